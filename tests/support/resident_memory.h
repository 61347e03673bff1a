// Resident memory of this process, for benchmarks that show a transfer's memory stays flat.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "under_sanitizer.h"

namespace testsupport {

// Under a sanitizer the resident size holds the sanitizer's shadow and the freed blocks it keeps
// back, so it says nothing about what our code holds: memory bounds are checked in the plain build.
#ifdef KESTRUN_UNDER_SANITIZER
inline constexpr bool kResidentSizeIsOurs = false;
#else
inline constexpr bool kResidentSizeIsOurs = true;
#endif

inline long ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The highest resident size seen above the starting one while `work` runs.
template <class F>
long PeakAddedKiB(F&& work) {
  const long base = ResidentKiB();
  std::atomic<long> peak{base};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), ResidentKiB());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  work();
  done = true;
  sampler.join();
  return std::max(0L, peak.load() - base);
}

}  // namespace testsupport
