// How the library's exports are declared: C linkage, the C calling convention, and visible
// from the shared library. On Windows the export list (.def) names them instead.
#pragma once

#if defined(_WIN32)
#define TARNOK_EXPORT
#define TARNOK_CDECL __cdecl
#else
#define TARNOK_EXPORT __attribute__((visibility("default")))
#define TARNOK_CDECL
#endif
