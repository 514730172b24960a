// How the wine stage's programs report a check: one line each, "ok: ..." or "FAILED: ...",
// flushed at once (a program that hangs or dies after it still shows it), and a count of
// the failures for the exit status.
#pragma once

#include <cstdarg>
#include <cstdio>

namespace windows_test {

inline int failures = 0;

inline void Report(bool ok, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::printf("%s: ", ok ? "ok" : "FAILED");
  std::vprintf(format, args);
  std::printf("\n");
  va_end(args);
  std::fflush(stdout);
  if (!ok) ++failures;
}

}  // namespace windows_test
