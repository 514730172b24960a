/*
 * Writes test states straight into the board table Dev: a sequencer's acquire thread under that
 * sequencer's mutex, and a board's immediate mode with no lock.
 */
#include "TestSupport.h"

void SetAcquireThreadForTest(uint64_t iBoard, uint32_t iSequencer, TPoolAcquireThread* Thread) {
  auto Store = [&] { Dev[iBoard].SequencerAcq[iSequencer].AcquireThread = Thread; };
  WithSeqThreadingMutexHeld(iBoard, iSequencer, Store);
}

void SetImmediateModeForTest(uint64_t iBoard, TImmediateMode Mode) {
  Dev[iBoard].ImmediateMode = Mode;
}
