// How a piece of work's cost grows with its size: the same work at n and at 16 n, each timed in
// this thread's CPU time, the least of a few interleaved tries. A ratio, unlike an absolute bound,
// holds on a loaded machine: the load slows both sizes alike. Linear work grows about 16 times,
// quadratic work 256 times.
#pragma once

#include <time.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "under_sanitizer.h"

namespace testsupport {

inline double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The cost at 16 n over the cost at n. `work(n)` does the work of size n; what it builds before
// the timed part belongs outside it (pass the built input through `prepare`).
template <typename Input>
double CostGrowthAt16n(const std::function<Input(int)>& prepare, const std::function<void(const Input&)>& work,
                       int n, int tries = 5) {
  const Input small = prepare(n);
  const Input large = prepare(16 * n);
  double least_small = std::numeric_limits<double>::max();
  double least_large = std::numeric_limits<double>::max();
  for (int i = 0; i < tries; ++i) {
    for (const bool is_large : {false, true}) {
      const double started = ThreadCpuSeconds();
      work(is_large ? large : small);
      const double took = ThreadCpuSeconds() - started;
      double& least = is_large ? least_large : least_small;
      least = std::min(least, took);
    }
  }
  // A clock tick's worth keeps a too-small first measure from making the ratio meaningless.
  return least_large / std::max(least_small, 1e-6);
}

}  // namespace testsupport
