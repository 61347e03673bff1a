// Helpers of benchmark programs: sizes from the environment, and the main of a program whose
// contenders talk to servers on loopback.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>

#include <benchmark/benchmark.h>

#include "sandbox_env.h"

namespace testsupport {

// A positive number from the environment variable, else `fallback`.
inline std::int64_t EnvNumber(const char* name, std::int64_t fallback) {
  const char* value = std::getenv(name);
  return value && std::atoll(value) > 0 ? std::atoll(value) : fallback;
}

// No contender may take a proxy from the environment, and the program runs in a sandbox root of
// its own. `finish` runs after the benchmarks, before the sandbox goes (to stop servers that serve
// from it).
inline int LoopbackBenchmarkMain(int argc, char** argv, const std::function<void()>& finish = {}) {
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    unsetenv(name);
  CreateSandbox();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (finish) finish();
  RemoveSandbox();
  return 0;
}

}  // namespace testsupport
