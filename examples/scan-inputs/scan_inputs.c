/* Reads the eight inputs of a board's sequencer 0 once, single-ended, in volts, and prints
 * them. A program of one's own in C; README.md ("Using Tarnok from your own program") shows
 * how to build and run it.
 *
 *   scan-inputs [BOARD]     BOARD: the board index, 0 when not given
 *
 * A board keeps its input settings in its registers, and the library does not set them for
 * the program (a simulated card of the 32-bit families powers up in differential mode, where
 * a scan gives four channel pairs): so the mode is set first; the range comes with the scan. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <Tarnok.h>

/* Range code 1: +-5 V, 16000 counts at full scale (0.3125 mV per count). */
#define RANGE_5V 1u

int main(int argc, char** argv) {
  const uint64_t iBoard = argc > 1 ? strtoull(argv[1], NULL, 0) : 0;
  if (BRD_GetHighestBoardIndex() == UINT64_MAX) {
    printf("no boards\n");
    return 1;
  }

  /* Single-ended on both sequencers: channel c converts its own input. */
  uint32_t status = ADC_SetDifferential(iBoard, 0);
  if (status != 0) {
    fprintf(stderr, "board %llu: ADC_SetDifferential: error %lu\n", (unsigned long long)iBoard,
            (unsigned long)status);
    return 1;
  }

  /* One conversion of every channel, all at +-5 V. A board that scans both sequencers
   * writes 16 values, the others 8: room for 16 serves every board. Sequencer 0's channel
   * c is at index c. */
  double volts[16];
  status = ADC_GetImmediateScanV(iBoard, volts, RANGE_5V);
  if (status != 0) {
    fprintf(stderr, "board %llu: ADC_GetImmediateScanV: error %lu\n", (unsigned long long)iBoard,
            (unsigned long)status);
    return 1;
  }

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
