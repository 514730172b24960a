/* Lists the boards that Tarnok finds: index, device ID and name. A program of one's own in
 * C; README.md ("Using Tarnok from your own program") shows how to build and run it. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <Tarnok.h>

/* The status codes this program may meet, with their names and what they mean here. */
static const char* status_text(uint32_t status) {
  switch (status) {
    case 67: return "ERROR_BAD_NET_NAME: the registry keys of the board names are missing";
    case 487: return "ERROR_INVALID_ADDRESS: an output cannot be written";
    case 1359: return "ERROR_INTERNAL_ERROR: a failure inside the library";
    case 1413: return "ERROR_INVALID_INDEX: no such board";
    default: return "a code of the driver, passed on";
  }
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

int main(int argc, char** argv) {
  /* Line by line: results and error lines keep their order also in one file. */
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (argc > 1) {
    const int help = strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0;
    fprintf(help ? stdout : stderr,
            "usage: list-boards\nLists every board that Tarnok finds: index, device ID, name.\n");
    return help ? 0 : 2;
  }

  /* All ones: no board. */
  const uint64_t highest = BRD_GetHighestBoardIndex();
  if (highest == UINT64_MAX) {
    report_no_boards();
    return 1;
  }
  int failed = 0;
  for (uint64_t iBoard = 0; iBoard <= highest; ++iBoard) {
    uint32_t id = 0;
    const char* what = "BRD_GetDeviceID";
    uint32_t status = BRD_GetDeviceID(iBoard, &id);
    /* The name comes without a terminating NUL; its length comes separately. */
    char name[64];
    uint32_t length = 0;
    if (status == 0) {
      what = "BRD_GetNameA";
      status = BRD_GetNameA(iBoard, sizeof name - 1, name, &length);
    }
    if (status != 0) {
      fprintf(stderr, "board %llu: %s: error %lu (%s)\n", (unsigned long long)iBoard, what,
              (unsigned long)status, status_text(status));
      failed = 1;
      continue;
    }
    name[length < sizeof name - 1 ? length : sizeof name - 1] = '\0';
    printf("board %llu: device ID 0x%04lX, %s\n", (unsigned long long)iBoard,
           (unsigned long)id, length > 0 ? name : "(no name)");
  }
  return failed;
}
