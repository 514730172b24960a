/* Lists the boards that Tarnok finds: index, device ID and name. A program of one's own in
 * C; README.md ("Using Tarnok from your own program") shows how to build and run it. */
#include <stdint.h>
#include <stdio.h>

#include <Tarnok.h>

int main(void) {
  /* All ones: no board (no driver, or no card that the library accepts). */
  const uint64_t highest = BRD_GetHighestBoardIndex();
  if (highest == UINT64_MAX) {
    printf("no boards\n");
    return 1;
  }
  int failed = 0;
  for (uint64_t iBoard = 0; iBoard <= highest; ++iBoard) {
    uint32_t id = 0;
    uint32_t status = BRD_GetDeviceID(iBoard, &id);
    /* The name comes without a terminating NUL; its length comes separately. The names are
     * in the registry: without its keys every board gives 67 (ERROR_BAD_NET_NAME). */
    char name[64];
    uint32_t length = 0;
    if (status == 0) status = BRD_GetNameA(iBoard, sizeof name - 1, name, &length);
    if (status != 0) {
      fprintf(stderr, "board %llu: error %lu\n", (unsigned long long)iBoard,
              (unsigned long)status);
      failed = 1;
      continue;
    }
    name[length < sizeof name - 1 ? length : sizeof name - 1] = '\0';
    printf("board %llu: device ID 0x%04lX, %s\n", (unsigned long long)iBoard,
           (unsigned long)id, length > 0 ? name : "(no name)");
  }
  return failed;
}
