/* A program that uses the library the way an outside program does: linked to nothing of the
 * project, it loads the library named by argv[1] with dlopen on the machine of
 * machines/outside-program (named by KESTRIN_MACHINE). Four threads acquire at once, each on
 * a board of its own: blocks taken by polling, then streams delivered to a callback, so
 * library threads start and end while the program's threads run. Meanwhile one more thread
 * calls an export and stays alive; main returns with the library loaded and that thread
 * still there. It is built with the configuration's flags: under the sanitizer presets it is
 * a sanitized program, whose checks at exit (leaks, races) must pass as well. Exit status 0
 * when everything went as planned. */
#define _POSIX_C_SOURCE 200809L

#include <dlfcn.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "Tarnok.h"

enum { kBoards = 4, kCycles = 3, kBlockRows = 1024, kStreamRows = 768, kGuardSeconds = 60 };

typedef uint32_t(TARNOK_CDECL* SetRateFn)(uint64_t, uint32_t, double);
typedef uint32_t(TARNOK_CDECL* SetCallbackFn)(uint64_t, uint32_t, uint32_t, TPCallbackProc);
typedef uint32_t(TARNOK_CDECL* AcquireBlockFn)(uint64_t, uint32_t, uint32_t);
typedef uint32_t(TARNOK_CDECL* AcquireFn)(uint64_t, uint32_t);
typedef uint32_t(TARNOK_CDECL* GetDataRawFn)(uint64_t, uint32_t, uint32_t, uint32_t*, uint32_t*);
typedef uint32_t(TARNOK_CDECL* GetDeviceIdFn)(uint64_t, uint32_t*);

static SetRateFn setRate;
static SetCallbackFn setCallback;
static AcquireBlockFn acquireBlock;
static AcquireFn acquireStream;
static AcquireFn acquireEnd;
static GetDataRawFn getDataRaw;
static GetDeviceIdFn getDeviceId;

static atomic_uint streamedRows[kBoards];

static pthread_mutex_t lingerLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t lingerCalled = PTHREAD_COND_INITIALIZER;
static int lingerDone = 0;  /* guarded by lingerLock */
static uint32_t lingerStatus = 0;

static void TARNOK_STDCALL CountRows(uint64_t iBoard, uint32_t iSequencer, uint32_t RowCt,
                                     uint32_t* pRaw) {
  (void)iSequencer, (void)pRaw;
  atomic_fetch_add(&streamedRows[iBoard], RowCt);
}

static void* Symbol(void* library, const char* name) {
  void* symbol = dlsym(library, name);
  if (symbol == NULL) fprintf(stderr, "%s not found: %s\n", name, dlerror());
  return symbol;
}

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static void Nap(void) {
  const struct timespec t = {0, 1000000};
  nanosleep(&t, NULL);
}

/* 0 when every step answered as it should; otherwise a message on standard error. */
static int Acquire(uint64_t board) {
  static uint32_t rows[kBoards][kBlockRows];
  int cycle;
  for (cycle = 0; cycle < kCycles; ++cycle) {
    uint32_t taken = 0;
    uint32_t status = setCallback(board, 0, TARNOK_CT_NONE, NULL);
    const double end = Now() + kGuardSeconds;
    if (status == 0) status = acquireBlock(board, 0, kBlockRows);
    while (status == 0 && taken < kBlockRows) {
      uint32_t got = 0;
      const uint32_t read = getDataRaw(board, 0, kBlockRows - taken, &got, rows[board] + taken);
      taken += got;
      if (read != 0 && read != 38) status = read;
      else if (taken < kBlockRows && Now() > end) status = 1460;
      else if (taken < kBlockRows) Nap();
    }
    if (status == 0) status = acquireEnd(board, 0);
    if (status == 0) {
      status = setCallback(board, 0, TARNOK_CT_RAW, (TPCallbackProc)&CountRows);
      atomic_store(&streamedRows[board], 0);
    }
    if (status == 0) status = acquireStream(board, 0);
    while (status == 0 && atomic_load(&streamedRows[board]) < kStreamRows) {
      if (Now() > end) status = 1460;
      else Nap();
    }
    if (status == 0) status = acquireEnd(board, 0);
    if (status != 0) {
      fprintf(stderr, "board %u, cycle %d: answered %u\n", (unsigned)board, cycle,
              (unsigned)status);
      return 1;
    }
  }
  return 0;
}

static char acquireFailed;

static void* Acquiring(void* board) {
  return Acquire((uint64_t)(uintptr_t)board) != 0 ? &acquireFailed : NULL;
}

/* Calls an export, says so, and waits for good: it is still there when the process ends. */
static void* Lingering(void* unused) {
  uint32_t id = 0;
  const uint32_t status = getDeviceId(0, &id);
  (void)unused;
  pthread_mutex_lock(&lingerLock);
  lingerStatus = status;
  lingerDone = 1;
  pthread_cond_broadcast(&lingerCalled);
  for (;;) pthread_cond_wait(&lingerCalled, &lingerLock);
  return NULL;
}

int main(int argc, char** argv) {
  void* library;
  pthread_t lingering;
  pthread_t acquiring[kBoards];
  uint64_t board;
  int failed = 0;
  if (argc != 2) {
    fprintf(stderr, "usage: %s LIBRARY\n", argv[0]);
    return 2;
  }
  library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  setRate = (SetRateFn)Symbol(library, "ADC_SetRate");
  setCallback = (SetCallbackFn)Symbol(library, "ADC_SetCallback");
  acquireBlock = (AcquireBlockFn)Symbol(library, "ADC_AcquireBlock");
  acquireStream = (AcquireFn)Symbol(library, "ADC_AcquireStream");
  acquireEnd = (AcquireFn)Symbol(library, "ADC_AcquireEnd");
  getDataRaw = (GetDataRawFn)Symbol(library, "ADC_GetDataRaw");
  getDeviceId = (GetDeviceIdFn)Symbol(library, "BRD_GetDeviceID");
  if (!setRate || !setCallback || !acquireBlock || !acquireStream || !acquireEnd ||
      !getDataRaw || !getDeviceId)
    return 1;

  if (pthread_create(&lingering, NULL, &Lingering, NULL) != 0) return 1;
  pthread_mutex_lock(&lingerLock);
  while (!lingerDone) pthread_cond_wait(&lingerCalled, &lingerLock);
  pthread_mutex_unlock(&lingerLock);
  if (lingerStatus != 0) {
    fprintf(stderr, "BRD_GetDeviceID answered %u\n", (unsigned)lingerStatus);
    return 1;
  }

  for (board = 0; board < kBoards; ++board) {
    const uint32_t status = setRate(board, 0, 20000.0);
    if (status != 0) {
      fprintf(stderr, "board %u: ADC_SetRate answered %u\n", (unsigned)board, (unsigned)status);
      return 1;
    }
  }
  for (board = 0; board < kBoards; ++board)
    if (pthread_create(&acquiring[board], NULL, &Acquiring, (void*)(uintptr_t)board) != 0)
      return 1;
  for (board = 0; board < kBoards; ++board) {
    void* result = NULL;
    pthread_join(acquiring[board], &result);
    if (result != NULL) failed = 1;
  }
  return failed;
}
