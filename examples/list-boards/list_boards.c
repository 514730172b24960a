/* Lists the boards that Tarnok finds: index, device ID and name. A program of one's own in
 * C; README.md ("Using Tarnok from your own program") shows how to build and run it. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <Tarnok.h>

#include "../example_support.h"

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
      failed = report(iBoard, what, status);
      continue;
    }
    name[length < sizeof name - 1 ? length : sizeof name - 1] = '\0';
    printf("board %llu: device ID 0x%04lX, %s\n", (unsigned long long)iBoard,
           (unsigned long)id, length > 0 ? name : "(no name)");
  }
  return failed;
}
