/* Reads the eight inputs of a board's sequencer 0 once, single-ended, in volts, and prints
 * them. A program of one's own in C; README.md ("Using Tarnok from your own program") shows
 * how to build and run it.
 *
 *   scan-inputs [BOARD]     BOARD: the board index, 0 when not given
 *
 * A board keeps its input settings in its registers. The library sets them when it loads
 * only on the 16-bit boards 0x8258-0x825A, 0x82E8-0x82EA, 0xC258-0xC25A and 0xC2E8-0xC2EA
 * (single-ended, 8 channels); every other board, 0x0C40 and 0x0E63 included, starts with
 * what its card holds, on the simulated card differential inputs, where a scan gives four
 * channel pairs. So the mode is set first; the range comes with the scan. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <Tarnok.h>

#include "../example_support.h"

/* Range code 1: +-5 V, 16000 counts at full scale (0.3125 mV per count). */
#define RANGE_5V 1u

static const char USAGE[] =
    "usage: scan-inputs [BOARD]\n"
    "Reads the eight inputs of sequencer 0 of board BOARD (0 when not given) in volts.\n";

int main(int argc, char** argv) {
  /* Line by line: results and error lines keep their order also in one file. */
  setvbuf(stdout, NULL, _IOLBF, 0);
  uint64_t iBoard = 0;
  int given = 0;
  const int done = parse_board_argument(argc, argv, USAGE, &iBoard, &given);
  if (done >= 0) return done;
  if (BRD_GetHighestBoardIndex() == UINT64_MAX) {
    report_no_boards();
    return 1;
  }

  /* Single-ended on both sequencers: channel c converts its own input. */
  uint32_t status = ADC_SetDifferential(iBoard, 0);
  if (status != 0) return report(iBoard, "ADC_SetDifferential", status);

  /* One conversion of every channel, all at +-5 V. A board that scans both sequencers
   * writes 16 values, the others 8: room for 16 serves every board. Sequencer 0's channel
   * c is at index c. */
  double volts[16];
  status = ADC_GetImmediateScanV(iBoard, volts, RANGE_5V);
  if (status != 0) return report(iBoard, "ADC_GetImmediateScanV", status);

  printf("board %llu, sequencer 0, single-ended, +-5 V:\n", (unsigned long long)iBoard);
  for (int c = 0; c < 8; ++c) {
    /* NaN: no conversion filled the entry. */
    if (volts[c] != volts[c])
      printf("channel %d: no data\n", c);
    else
      printf("channel %d: %+.4f V\n", c, volts[c]);
  }
  return 0;
}
