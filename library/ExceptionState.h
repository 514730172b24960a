// ExceptionState (Windows): the C++ runtime's per-thread exception state, kept in a TLS slot
// of the library's own that unloading frees, in place of the runtime's emulated thread-local
// storage, which takes winpthreads' TLS index and a thread record (a duplicated thread handle
// and an event) for each thread that catches an exception, never freed when the library is
// unloaded.
#pragma once

#if defined(_WIN32)
// DLL_THREAD_DETACH: frees the calling thread's state.
void EndThreadExceptionState() noexcept;
// DLL_PROCESS_DETACH, last: frees every thread's state and the TLS slot. Exceptions raised
// and caught after this (on the unloading thread only) use one state of the module's own.
void EndExceptionStates() noexcept;
#endif
