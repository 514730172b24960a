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

/* Range code 1: +-5 V, 16000 counts at full scale (0.3125 mV per count). */
#define RANGE_5V 1u

static const char USAGE[] =
    "usage: scan-inputs [BOARD]\n"
    "Reads the eight inputs of sequencer 0 of board BOARD (0 when not given) in volts.\n";

/* The status codes this program may meet, with their names and what they mean here. */
static const char* status_text(uint32_t status) {
  switch (status) {
    case 30: return "ERROR_READ_FAULT: the card delivered fewer rows than commanded";
    case 87: return "ERROR_INVALID_PARAMETER: not a range of the board";
    case 170: return "ERROR_BUSY: an acquisition runs on the board";
    case 487: return "ERROR_INVALID_ADDRESS: an output cannot be written";
    case 1359: return "ERROR_INTERNAL_ERROR: a failure inside the library";
    case 1413: return "ERROR_INVALID_INDEX: no such board";
    case 1460: return "ERROR_TIMEOUT: the card delivered no rows in time";
    default: return "a code of the driver, passed on";
  }
}

static int report(uint64_t iBoard, const char* what, uint32_t status) {
  fprintf(stderr, "board %llu: %s: error %lu (%s)\n", (unsigned long long)iBoard, what,
          (unsigned long)status, status_text(status));
  return 1;
}

/* No board: no driver, or no card that the library accepts. On Linux the cards are those of
 * the simulated machine that KESTRIN_MACHINE names. */
static void report_no_boards(void) {
#ifndef _WIN32
  const char* machine = getenv("KESTRIN_MACHINE");
  if (machine == NULL || machine[0] == '\0') {
    printf("no boards: KESTRIN_MACHINE is not set; it names the folder of a simulated machine,\n"
           "for example KESTRIN_MACHINE=$PWD/build/run/demo-machine after ./run-flash-writer\n");
    return;
  }
  printf("no boards on the simulated machine in %s\n", machine);
#else
  printf("no boards\n");
#endif
}

/* The board index of the command line: 0 without one; 0 and a usage for -h and --help, 2
 * for anything but a number. */
static int parse_arguments(int argc, char** argv, uint64_t* iBoard) {
  *iBoard = 0;
  if (argc < 2) return -1;
  if (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0) {
    printf("%s", USAGE);
    return 0;
  }
  char* end = NULL;
  *iBoard = strtoull(argv[1], &end, 0);
  if (argc > 2 || argv[1][0] < '0' || argv[1][0] > '9' || *end != '\0') {
    fprintf(stderr, "%s", USAGE);
    return 2;
  }
  return -1;
}

int main(int argc, char** argv) {
  /* Line by line: results and error lines keep their order also in one file. */
  setvbuf(stdout, NULL, _IOLBF, 0);
  uint64_t iBoard = 0;
  const int done = parse_arguments(argc, argv, &iBoard);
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
