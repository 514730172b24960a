/* Streams a board's sequencer 0 twice, first read by polling, then delivered to a callback,
 * and checks every row it gets; each stream is ended, and the callback's data is freed only
 * when no callback can touch it any more. A program of one's own in C (C11, with its threads
 * for a mutex and a sleep); README.md ("Using Tarnok from your own program") shows how to
 * build and run it.
 *
 *   stream-rows [BOARD]     BOARD: the board index; when not given, the first board that can
 *                           stream
 *
 * The checks read bits 24-30 of each row, which the library passes on without interpreting
 * them: on the simulated card they hold a sequence count that goes up by one per row
 * converted (modulo 128), so a row lost or doubled shows as a gap. Bits 20-23 hold the
 * channel, which goes round the scanned channels from 0, where the simulated card starts its
 * scan: so a stream that lost its first rows shows too. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <threads.h>
#include <time.h>

#include <Tarnok.h>

#include "../example_support.h"

#define CHANNELS 2u       /* scanned channels, single-ended */
#define RANGE_5V 1u       /* range code 1: +-5 V */
#define RATE_HZ 10000.0   /* a rate counts rows: 5000 scans of the two channels per second */
#define ROWS 8192u        /* rows checked in each mode: under a second of the stream */
#define WAIT_STEP_MS 10
#define WAIT_STEPS 3000   /* the rows may take up to about 30 s, far more than they need */

static const char USAGE[] =
    "usage: stream-rows [BOARD]\n"
    "Streams sequencer 0 of board BOARD (when not given, the first board that can stream),\n"
    "by polling and then to a callback, and checks every row.\n";

/* what the checks found so far. */
struct check {
  uint32_t rows;      /* rows checked */
  int next_sequence;   /* -1 before the first row */
  int next_channel;    /* 0 before the first row */
  char failure[160];  /* empty while every row is as expected */
};

static void reset_check(struct check* check) {
  check->rows = 0;
  check->next_sequence = -1;
  check->next_channel = 0;
  check->failure[0] = '\0';
}

/* Checks DataCt rows that follow the rows checked before; stops at the first bad one. */
static void check_rows(struct check* check, const uint32_t* data, uint32_t DataCt) {
  for (uint32_t i = 0; i < DataCt && check->failure[0] == '\0'; ++i) {
    const uint32_t row = data[i];
    const int sequence = (int)(row >> 24 & 0x7F);
    const int channel = (int)(row >> 20 & 0xF);
    if ((row & 0x80000000u) != 0)
      snprintf(check->failure, sizeof check->failure, "row %lu: no data (0x%08lX)",
               (unsigned long)check->rows, (unsigned long)row);
    else if (check->next_sequence >= 0 && sequence != check->next_sequence)
      snprintf(check->failure, sizeof check->failure,
               "row %lu: sequence count %d where %d was due (rows lost or doubled)",
               (unsigned long)check->rows, sequence, check->next_sequence);
    else if (channel != check->next_channel)
      snprintf(check->failure, sizeof check->failure, "row %lu: channel %d where %d was due",
               (unsigned long)check->rows, channel, check->next_channel);
    check->next_sequence = (sequence + 1) & 0x7F;
    check->next_channel = (channel + 1) % (int)CHANNELS;
    ++check->rows;
  }
}

static void sleep_step(void) {
  const struct timespec step = {0, WAIT_STEP_MS * 1000000L};
  thrd_sleep(&step, NULL);
}

/* The first board that can stream, in *iBoard: a board that cannot acquire (the 16-bit
 * boards) answers a start with 66 and starts nothing; on the first that can, the trial
 * stream is ended at once. 0, or 1 after an error line. */
static int find_streaming_board(uint64_t highest, uint64_t* iBoard) {
  for (uint64_t candidate = 0; candidate <= highest; ++candidate) {
    uint32_t status = ADC_AcquireStream(candidate, 0);
    if (status == 66) continue;
    if (status != 0) return report(candidate, "ADC_AcquireStream", status);
    status = ADC_AcquireEnd(candidate, 0);
    if (status != 0) return report(candidate, "ADC_AcquireEnd", status);
    *iBoard = candidate;
    return 0;
  }
  fprintf(stderr, "no board can stream: each answers 66 (ERROR_BAD_DEV_TYPE)\n");
  return 1;
}

/* --- polling: the program takes the rows with ADC_GetDataRaw --------------------------- */

static int stream_polling(uint64_t iBoard) {
  uint32_t status = ADC_SetCallback(iBoard, 0, TARNOK_CT_NONE, NULL);
  if (status != 0) return report(iBoard, "ADC_SetCallback", status);
  uint32_t* data = malloc(ROWS * sizeof *data);
  if (data == NULL) {
    fprintf(stderr, "out of memory\n");
    return 1;
  }

  status = ADC_AcquireStream(iBoard, 0);
  if (status != 0) {
    free(data);
    return report(iBoard, "ADC_AcquireStream", status);
  }
  uint32_t total = 0;
  for (int step = 0; total < ROWS; ++step) {
    uint32_t got = 0;
    /* 0: all the rows asked for; 38: fewer were waiting (got says how many). */
    status = ADC_GetDataRaw(iBoard, 0, ROWS - total, &got, data + total);
    total += got;
    if (status != 0 && status != 38) break;
    if (total < ROWS) {
      if (step == WAIT_STEPS) break;
      sleep_step();
    }
  }
  /* Needed after every start; it frees what was not read. */
  const uint32_t end_status = ADC_AcquireEnd(iBoard, 0);

  struct check check;
  reset_check(&check);
  check_rows(&check, data, total);
  free(data);
  if (status != 0 && status != 38) return report(iBoard, "ADC_GetDataRaw", status);
  if (total < ROWS) {
    fprintf(stderr, "polling: %lu of %u rows came\n", (unsigned long)total, ROWS);
    return 1;
  }
  if (end_status != 0) return report(iBoard, "ADC_AcquireEnd", end_status);
  if (check.failure[0] != '\0') {
    fprintf(stderr, "polling: %s\n", check.failure);
    return 1;
  }
  printf("polling: %u rows, sequence unbroken\n", ROWS);
  return 0;
}

/* --- callback: the library's callback thread delivers the rows ------------------------- */

/* The guard: a callback may still run after ADC_AcquireEnd has returned (chunks queued
 * before the end are still delivered), and the library offers no call that waits for the
 * last one. So the callback takes the guard and, once the program has set ended under it,
 * returns at once; after setting it the program may free what the callback used. The guard
 * itself must outlive every callback: it has static storage and is never destroyed. */
static mtx_t guard;
static int ended;                  /* under guard */
static struct check* shared_check; /* under guard; what the callback uses, freed after the end */

static void TARNOK_STDCALL on_rows(uint64_t iBoard, uint32_t iSequencer, uint32_t DataCt,
                                  uint32_t* pDataRaw) {
  (void)iBoard;
  (void)iSequencer;
  mtx_lock(&guard);
  /* pDataRaw is the library's, valid until this returns. */
  if (!ended) check_rows(shared_check, pDataRaw, DataCt);
  mtx_unlock(&guard);
}

static int stream_callback(uint64_t iBoard) {
  shared_check = malloc(sizeof *shared_check);
  if (shared_check == NULL) {
    fprintf(stderr, "out of memory\n");
    return 1;
  }
  reset_check(shared_check);
  ended = 0;

  const char* what = "ADC_SetCallback";
  uint32_t status = ADC_SetCallback(iBoard, 0, TARNOK_CT_RAW, (TPCallbackProc)on_rows);
  if (status == 0) {
    what = "ADC_AcquireStream";
    status = ADC_AcquireStream(iBoard, 0);
  }
  if (status != 0) {
    free(shared_check);
    shared_check = NULL;
    return report(iBoard, what, status);
  }
  struct check seen;
  for (int step = 0;; ++step) {
    mtx_lock(&guard);
    seen = *shared_check;
    mtx_unlock(&guard);
    if (seen.rows >= ROWS || seen.failure[0] != '\0' || step == WAIT_STEPS) break;
    sleep_step();
  }
  const uint32_t end_status = ADC_AcquireEnd(iBoard, 0);
  /* From here no callback touches shared_check: it can go. */
  mtx_lock(&guard);
  ended = 1;
  seen = *shared_check;
  mtx_unlock(&guard);
  free(shared_check);
  shared_check = NULL;
  /* The next acquisitions poll again. */
  ADC_SetCallback(iBoard, 0, TARNOK_CT_NONE, NULL);

  if (end_status != 0) return report(iBoard, "ADC_AcquireEnd", end_status);
  if (seen.failure[0] != '\0') {
    fprintf(stderr, "callback: %s\n", seen.failure);
    return 1;
  }
  if (seen.rows < ROWS) {
    fprintf(stderr, "callback: %lu of %u rows came\n", (unsigned long)seen.rows, ROWS);
    return 1;
  }
  printf("callback: %u rows or more, sequence unbroken\n", ROWS);
  return 0;
}

int main(int argc, char** argv) {
  /* Line by line: results and error lines keep their order also in one file. */
  setvbuf(stdout, NULL, _IOLBF, 0);
  uint64_t iBoard = 0;
  int given = 0;
  const int done = parse_board_argument(argc, argv, USAGE, &iBoard, &given);
  if (done >= 0) return done;
  const uint64_t highest = BRD_GetHighestBoardIndex();
  if (highest == UINT64_MAX) {
    report_no_boards();
    return 1;
  }
  if (!given && find_streaming_board(highest, &iBoard) != 0) return 1;
  if (mtx_init(&guard, mtx_plain) != thrd_success) {
    fprintf(stderr, "no mutex to be had\n");
    return 1;
  }

  /* The card keeps its settings; set every one the stream depends on. The mode comes first:
   * the channel count is taken in the mode the card is in. */
  uint32_t status = ADC_SetDifferential(iBoard, 0);
  if (status != 0) return report(iBoard, "ADC_SetDifferential", status);
  status = ADC_SetChannelCount(iBoard, 0, CHANNELS);
  if (status != 0) return report(iBoard, "ADC_SetChannelCount", status);
  status = ADC_SetRange1(iBoard, 0, 0xFFFFFFFFu, RANGE_5V);
  if (status != 0) return report(iBoard, "ADC_SetRange1", status);
  status = ADC_SetRate(iBoard, 0, RATE_HZ);
  if (status != 0) return report(iBoard, "ADC_SetRate", status);
  double hz = 0.0;
  status = ADC_GetRate(iBoard, 0, &hz);
  if (status != 0) return report(iBoard, "ADC_GetRate", status);

  printf("board %llu%s: %u channels, %.0f rows/s\n", (unsigned long long)iBoard,
         given ? "" : " (the first board that can stream)", CHANNELS, hz);
  if (stream_polling(iBoard) != 0) return 1;
  if (stream_callback(iBoard) != 0) return 1;
  return 0;
}
