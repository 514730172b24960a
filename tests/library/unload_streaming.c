/* Unloading with a stream running, as a program that loads the library by name does: each
 * cycle loads the library, starts a stream on board 0 of machines/unload-streaming (named by
 * KESTRIN_MACHINE), unloads it at once and checks that it is gone. argv[1] is the mode:
 * "poll" or "callback". Every copy to and from caller memory goes through the platform's
 * per-thread pipe, the path taken where the system offers no cross-memory calls (qemu's user
 * mode, sandboxes): a thread of the library or the driver may make its first copy during the
 * unload. A hang is a failure: ctest bounds the run. Exit status 0 when every cycle passed. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "Tarnok.h"

typedef uint32_t(TARNOK_CDECL* SetRateFn)(uint64_t, uint32_t, double);
typedef uint32_t(TARNOK_CDECL* SetCallbackFn)(uint64_t, uint32_t, uint32_t, TPCallbackProc);
typedef uint32_t(TARNOK_CDECL* AcquireStreamFn)(uint64_t, uint32_t);
typedef void (*ForcePipeCopiesFn)(int);

static void TARNOK_STDCALL TakeRows(uint64_t iBoard, uint32_t iSequencer, uint32_t RowCt,
                                    uint32_t* pRaw) {
  (void)iBoard, (void)iSequencer, (void)RowCt, (void)pRaw;
}

/* The exported function, or null with a message. */
static void* Symbol(void* library, const char* name) {
  void* symbol = dlsym(library, name);
  if (symbol == NULL) fprintf(stderr, "%s not found: %s\n", name, dlerror());
  return symbol;
}

int main(int argc, char** argv) {
  enum { kCycles = 20 };
  int polling;
  int cycle;
  if (argc != 2 || (strcmp(argv[1], "poll") != 0 && strcmp(argv[1], "callback") != 0)) {
    fprintf(stderr, "usage: %s poll|callback\n", argv[0]);
    return 2;
  }
  polling = strcmp(argv[1], "poll") == 0;
  setvbuf(stdout, NULL, _IONBF, 0);
  for (cycle = 0; cycle < kCycles; ++cycle) {
    void* library = dlopen(TARNOK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ForcePipeCopiesFn forcePipeCopies;
    SetRateFn setRate;
    SetCallbackFn setCallback;
    AcquireStreamFn acquireStream;
    uint32_t status;
    if (library == NULL) {
      fprintf(stderr, "cycle %d: %s\n", cycle, dlerror());
      return 1;
    }
    /* The platform library is loaded with the library and goes with it. */
    forcePipeCopies = (ForcePipeCopiesFn)Symbol(library, "PlatForcePipeCopies");
    setRate = (SetRateFn)Symbol(library, "ADC_SetRate");
    setCallback = (SetCallbackFn)Symbol(library, "ADC_SetCallback");
    acquireStream = (AcquireStreamFn)Symbol(library, "ADC_AcquireStream");
    if (!forcePipeCopies || !setRate || !setCallback || !acquireStream) return 1;
    forcePipeCopies(1);
    status = setRate(0, 0, 100000.0);
    if (status == 0) {
      status = polling ? setCallback(0, 0, TARNOK_CT_NONE, NULL)
                       : setCallback(0, 0, TARNOK_CT_RAW, (TPCallbackProc)&TakeRows);
    }
    if (status == 0) status = acquireStream(0, 0);
    if (status != 0) {
      fprintf(stderr, "cycle %d: starting the stream answered %u\n", cycle, (unsigned)status);
      return 1;
    }
    printf("cycle %d: streaming, unloading ... ", cycle);
    if (dlclose(library) != 0) {
      fprintf(stderr, "cycle %d: %s\n", cycle, dlerror());
      return 1;
    }
    library = dlopen(TARNOK_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (library != NULL) {
      fprintf(stderr, "cycle %d: the library is still loaded after dlclose\n", cycle);
      dlclose(library);
      return 1;
    }
    printf("unloaded\n");
  }
  return 0;
}
