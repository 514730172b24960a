// ExceptionState (Windows): the C++ runtime's per-thread exception state, kept in a TLS slot
// of the library's own that unloading frees, in place of the runtime's emulated thread-local
// storage, which takes winpthreads' TLS index and a thread record (a duplicated thread handle
// and an event) for each thread that catches an exception, never freed when the library is
// unloaded.
//
// Raising needs the raising thread's state, and nothing can be raised when it cannot be
// made. So the slot is taken when the library loads (a load without a free slot fails), and
// code that catches what it runs makes the thread's state first (ThreadExceptionStateReady)
// and answers a failure as it answers an exception, instead of raising without one.
#pragma once

#if defined(_WIN32)
// DLL_PROCESS_ATTACH, first: takes the TLS slot and makes the loading thread's state. False
// when either fails (nothing is kept then): the load fails.
bool BeginExceptionStates() noexcept;
// The calling thread has its state (made now if need be); false when it cannot be made.
bool ThreadExceptionStateReady() noexcept;
// DLL_THREAD_DETACH: frees the calling thread's state.
void EndThreadExceptionState() noexcept;
// DLL_PROCESS_DETACH, last: frees every thread's state and the TLS slot. Exceptions raised
// and caught after this (on the unloading thread only) use one state of the module's own.
void EndExceptionStates() noexcept;
#else
// The C++ runtime keeps the state in its own thread-local storage.
inline bool ThreadExceptionStateReady() noexcept { return true; }
#endif
