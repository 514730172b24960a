/* What the example programs share: the status codes they may meet, their error lines, the
 * line for a machine without boards, and the board argument. Included by each example as
 * "../example_support.h". */
#ifndef TARNOK_EXAMPLE_SUPPORT_H
#define TARNOK_EXAMPLE_SUPPORT_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* A status code's name and what it means for these programs. */
static inline const char* status_text(uint32_t status) {
  switch (status) {
    case 8: return "ERROR_NOT_ENOUGH_MEMORY: the acquisition reached its memory bound";
    case 13: return "ERROR_INVALID_DATA: a value the card cannot take";
    case 21: return "ERROR_NOT_READY: the sequencer has no acquisition";
    case 30: return "ERROR_READ_FAULT: the card delivered fewer rows than commanded";
    case 66: return "ERROR_BAD_DEV_TYPE: the board cannot acquire";
    case 67: return "ERROR_BAD_NET_NAME: the registry keys of the board names are missing";
    case 87: return "ERROR_INVALID_PARAMETER: not a range of the board";
    case 170: return "ERROR_BUSY: an acquisition runs on the board";
    case 487: return "ERROR_INVALID_ADDRESS: an output cannot be written";
    case 1359: return "ERROR_INTERNAL_ERROR: a failure inside the library";
    case 1413: return "ERROR_INVALID_INDEX: no such board, or a count out of range";
    case 1426: return "ERROR_INVALID_HOOK_FILTER: not a callback type";
    case 1427: return "ERROR_INVALID_FILTER_PROC: the acquisition delivers to a callback";
    case 1460: return "ERROR_TIMEOUT: the card delivered no rows in time";
    default: return "a code of the driver, passed on";
  }
}

/* The error line of a call that failed; 1, the programs' exit status for it. */
static inline int report(uint64_t iBoard, const char* what, uint32_t status) {
  fprintf(stderr, "board %llu: %s: error %lu (%s)\n", (unsigned long long)iBoard, what,
          (unsigned long)status, status_text(status));
  return 1;
}

/* No board: no driver, or no card that the library accepts. On Linux the cards are those of
 * the simulated machine that KESTRIN_MACHINE names. */
static inline void report_no_boards(void) {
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

/* The optional board index of the command line in *iBoard (0 without one) and whether one was
 * given in *given: -1 to go on, else the exit status: 0 after the usage for -h and --help, 2
 * after it for anything but one number. */
static inline int parse_board_argument(int argc, char** argv, const char* usage,
                                       uint64_t* iBoard, int* given) {
  *iBoard = 0;
  *given = argc > 1;
  if (argc < 2) return -1;
  if (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0) {
    printf("%s", usage);
    return 0;
  }
  char* end = NULL;
  *iBoard = strtoull(argv[1], &end, 0);
  if (argc > 2 || argv[1][0] < '0' || argv[1][0] > '9' || *end != '\0') {
    fprintf(stderr, "%s", usage);
    return 2;
  }
  return -1;
}

#endif
