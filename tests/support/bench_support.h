// Helpers of benchmark programs: sizes from the environment, and their main.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/broken_pipes.h"
#include "sandbox_env.h"

namespace testsupport {

// A positive number from the environment variable, else `fallback`.
inline std::int64_t EnvNumber(const char* name, std::int64_t fallback) {
  const char* value = std::getenv(name);
  return value && std::atoll(value) > 0 ? std::atoll(value) : fallback;
}

// Text-like data: words from a small vocabulary, so it compresses well but not trivially.
inline std::string CompressibleBytes(std::size_t size, std::uint32_t seed) {
  static const char* const kWords[] = {"kestrun ", "install ", "component ", "archive ", "android ", "engine ",
                                       "store ",   "channel ", "version ",   "7z ",      "setup\n",  "launcher "};
  std::mt19937 random(seed);
  std::string text;
  text.reserve(size + 16);
  while (text.size() < size) text += kWords[random() % std::size(kWords)];
  text.resize(size);
  return text;
}

// The main of a benchmark program: the benchmarks run in a sandbox root of the program's own.
// `finish` runs after them, before the sandbox goes (to print ratios, or stop servers that serve
// from it).
inline int SandboxBenchmarkMain(int argc, char** argv, const std::function<void()>& finish = {}) {
  platform::IgnoreBrokenPipes();
  CreateSandbox();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (finish) finish();
  RemoveSandbox();
  return 0;
}

// The same for a program whose contenders talk to servers on loopback: none of them may take a
// proxy from the environment.
inline int LoopbackBenchmarkMain(int argc, char** argv, const std::function<void()>& finish = {}) {
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    unsetenv(name);
  return SandboxBenchmarkMain(argc, argv, finish);
}

}  // namespace testsupport
