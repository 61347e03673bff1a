// Foundation benchmarks: MD5 of a large file against md5sum in the same run, logger throughput
// from four threads, registry reads. Run: build/bench/foundation_bench (KESTRUN_BENCH_MD5_MB sets
// the file size, 1024 by default).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "base/md5.h"
#include "base/registry.h"
#include "platform/paths.h"
#include "bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A Windows-style path: base::Md5HexOfFile takes it as is, while the file is created and handed to
// md5sum through platform::HostPath.
const std::wstring kBigFile = L"C:\\bench\\big.bin";

// Returns the file's size in bytes, mb << 20 (1024 MiB gives 1073741824).
std::uint64_t PrepareBigFile() {
  const auto mb = static_cast<std::uint64_t>(testsupport::EnvNumber("KESTRUN_BENCH_MD5_MB", 1024));
  const auto host = platform::HostPath(kBigFile);
  std::filesystem::create_directories(host.parent_path());
  std::error_code ec;
  // The file is rewritten only when its size differs, so later runs reuse it; a missing file makes
  // file_size set ec and return the all-ones value, which never matches.
  if (std::filesystem::file_size(host, ec) != mb << 20) {
    std::ofstream out(host, std::ios::binary | std::ios::trunc);
    std::vector<char> block(1 << 20);
    // Each byte comes from bits above the 13th of the index times a fixed multiplier, so the block
    // is not one repeated value; the same 1 MiB block is then written mb times.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 13);
    for (std::uint64_t i = 0; i < mb; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  return mb << 20;
}

void BM_Md5HexOfFileVsMd5sum(benchmark::State& state) {
  const std::uint64_t bytes = PrepareBigFile();
  // Output goes to /dev/null so only hashing and process start-up are timed; std::system also
  // starts a shell, which lands in md5sum's time.
  const std::string command = "md5sum '" + platform::HostPath(kBigFile).string() + "' > /dev/null";
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(base::Md5HexOfFile(kBigFile));
    ours += Seconds(Clock::now() - start);
    start = Clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("md5sum failed");
    theirs += Seconds(Clock::now() - start);
  }
  // Both timers add up over every iteration, so the data is the file's MiB times the iteration
  // count: 1024 MiB over 3 iterations gives 3072 MiB.
  const double mib = static_cast<double>(bytes) / (1 << 20) * static_cast<double>(state.iterations());
  state.counters["ours_MiBps"] = mib / ours;
  state.counters["md5sum_MiBps"] = mib / theirs;
  // Above 1 means ours is faster: ours 2.0 s against md5sum 1.8 s gives 0.9.
  state.counters["ratio_vs_md5sum"] = theirs / ours;  // goal: at least 0.9
}
BENCHMARK(BM_Md5HexOfFileVsMd5sum)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_LoggerLinesFromFourThreads(benchmark::State& state) {
  constexpr int kThreads = 4, kLines = 50000;
  for (auto _ : state) {
    // A new logger each iteration, so opening and closing the log are part of the timed work.
    base::Logger logger;
    logger.Open("bench_log");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&logger, t] {
        // 4 threads times 50000 lines give 200000 lines per iteration.
        for (int i = 0; i < kLines; ++i) base::LogTo(logger, "worker {} wrote line {} of the benchmark", t, i);
      });
    }
    for (auto& th : threads) th.join();
    logger.Close();  // counts the time until every line is on disk
  }
  // kIsRate divides the line count by the measured time, which UseRealTime makes wall-clock time.
  state.counters["lines_per_s"] =
      benchmark::Counter(static_cast<double>(kThreads * kLines) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
// Real time, because the work runs on the four worker threads and the main thread's CPU time would
// miss most of it.
BENCHMARK(BM_LoggerLinesFromFourThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RegistryReads(benchmark::State& state) {
  const std::wstring key = L"SOFTWARE\\Corvane\\Kestrun";
  // Both values are written before the loop, so every read finds an existing value rather than its
  // default.
  base::RegSetQword(base::HKEY_LOCAL_MACHINE, key, L"ChannelId", 2000);
  base::RegSetString(base::HKEY_LOCAL_MACHINE, key, L"InstallPath", L"C:\\Program Files\\Corvane\\Kestrun");
  for (auto _ : state) {
    benchmark::DoNotOptimize(base::RegGetQword(base::HKEY_LOCAL_MACHINE, key, L"ChannelId", 0));
    benchmark::DoNotOptimize(base::RegGetString(base::HKEY_LOCAL_MACHINE, key, L"InstallPath", L""));
  }
  // Two reads per iteration, one qword and one string.
  state.counters["reads_per_s"] =
      benchmark::Counter(2.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RegistryReads);

}  // namespace

int main(int argc, char** argv) { return testsupport::SandboxBenchmarkMain(argc, argv); }
