// Hooks for the internal test suites that link tarnok-core: they put the board table into
// states that no device ID or public call produces on its own. Not exported; no product code
// calls them.
#pragma once

#include <cstdint>

#include "Core.h"

// Stores Thread as the sequencer's AcquireThread, under the sequencer's mutex, as the
// acquisition's start and end do; nil makes the sequencer idle again. The indexes must be
// valid. A test that sets a thread that is no real acquisition clears it before unloading.
void SetAcquireThreadForTest(uint64_t iBoard, uint32_t iSequencer, TPoolAcquireThread* Thread);

// Gives the board another immediate mode: imEmulated and imUnknown, which no device ID
// selects, reach their paths this way. Call it while no other thread uses the board.
void SetImmediateModeForTest(uint64_t iBoard, TImmediateMode Mode);
