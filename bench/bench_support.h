// Steps every benchmark against the loaded libTarnok.so shares: a simulated machine with its
// trace off, the library loaded by TARNOK_LIBRARY_PATH, checked symbol lookups and the
// one-register-access anchor.
#pragma once

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "kestrin-sim/control.h"

namespace bench {

// Installs the machine with tracing off: the trace is the simulator's test aid, not part of
// the stack being measured.
inline void InstallUntraced(const ksim::MachineDescription& machine) {
  ksim::InstallMachine(machine);
  ksim::SetTraceCapacity(0);
}

// A machine of default cards with these device IDs, in this order.
inline void InstallCards(std::initializer_list<uint32_t> deviceIds) {
  ksim::MachineDescription machine;
  for (const uint32_t id : deviceIds) {
    ksim::CardDescription card;
    card.deviceId = id;
    machine.cards.push_back(card);
  }
  InstallUntraced(machine);
}

// Loads libTarnok.so, or ends the program with a message.
inline void* LoadTarnok() {
  void* handle = dlopen(TARNOK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", TARNOK_LIBRARY_PATH, dlerror());
    std::exit(1);
  }
  return handle;
}

// The export `name` as a Fn, or ends the program with a message.
template <class Fn>
Fn Symbol(void* handle, const char* name) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) {
    std::fprintf(stderr, "%s lacks %s\n", TARNOK_LIBRARY_PATH, name);
    std::exit(1);
  }
  return reinterpret_cast<Fn>(symbol);
}

using In32Fn = uint32_t (*)(uint64_t, uint32_t);

// Seconds per register read (PIO_In32 of a plain register), over `reads` reads.
inline double SecondsPerAccess(In32Fn in32, uint64_t board, int reads) {
  constexpr uint32_t kScratch = 0x100;  // a plain register
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < reads; ++i) benchmark::DoNotOptimize(in32(board, kScratch));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / reads;
}

}  // namespace bench
