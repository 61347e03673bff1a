// The segmented downloader against `curl -o` and `aria2c -x N -s N` on loopback: the same file of
// random bytes from the same devserver, each connection held to the same rate (or not held at all in
// the uncapped rows), the contenders taking turns after a warm-up round; every result's MD5 is
// checked. Reports throughput ratios (ours / theirs, from median times) and the fraction of the file
// fetched twice: for a download killed at half and resumed, and for a plain download.
//
// KESTRUN_BENCH_DOWNLOAD_MIB (default 1024) sets the file's size, KESTRUN_BENCH_RATE_MIB (default
// 64) the rate of each connection in MiB/s, KESTRUN_BENCH_ROUNDS (default 5) the measured rounds.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/md5.h"
#include "engine/teemo/teemo.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/text.h"
#include "bench_support.h"
#include "interleaved_rounds.h"
#include "resident_memory.h"
#include "run_quiet.h"
#include "sandbox_env.h"
#include "tools/devserver/devserver.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::int64_t kMiB = 1024 * 1024;
const std::int64_t kFileBytes = testsupport::EnvNumber("KESTRUN_BENCH_DOWNLOAD_MIB", 1024) * kMiB;
const std::int64_t kRateBytes = testsupport::EnvNumber("KESTRUN_BENCH_RATE_MIB", 64) * kMiB;
const int kRounds = static_cast<int>(std::max<std::int64_t>(5, testsupport::EnvNumber("KESTRUN_BENCH_ROUNDS", 5)));

struct Backend {
  Backend() {
    www = testsupport::MakeTempDir("bench-www");
    downloads = testsupport::MakeTempDir("bench-downloads");
    // Random bytes: a file of zeros would hide a misplaced block.
    std::ofstream out(www / "big.bin", std::ios::binary);
    std::mt19937_64 random(20);
    std::vector<std::uint64_t> block(kMiB / sizeof(std::uint64_t));
    for (std::int64_t written = 0; written < kFileBytes; written += kMiB) {
      for (auto& word : block) word = random();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(std::min(kMiB, kFileBytes - written)));
    }
    out.close();
    md5 = base::Md5HexOfFile(platform::WindowsPathOf(www / "big.bin")).value_or("");
    server = std::make_unique<devserver::DevServer>(devserver::Options{.root = www});
    Cap(true);
  }
  // Each connection held to the rate, or sent as fast as the machine goes.
  void Cap(bool capped) const {
    devserver::FileFaults limit;
    limit.bytes_per_second = capped ? static_cast<std::uint64_t>(kRateBytes) : 0;
    server->SetFileFaults(limit);
  }
  // Whether a download gave the served file, byte for byte.
  bool Whole(const std::filesystem::path& target) const {
    return base::Md5HexOfFile(platform::WindowsPathOf(target)).value_or("") == md5;
  }
  std::string Url() const { return server->Url("/big.bin"); }
  std::filesystem::path Target(const std::string& name) const {
    std::error_code ec;
    std::filesystem::remove(downloads / name, ec);
    return downloads / name;
  }
  std::filesystem::path www, downloads;
  std::string md5;
  std::unique_ptr<devserver::DevServer> server;
};

Backend& TheBackend() {
  static Backend backend;
  return backend;
}

bool FetchOurs(int segments, const std::filesystem::path& target, long* peak_added_kib) {
  teemo::Result result = teemo::Result::UNKNOWN_ERROR;
  const long added = testsupport::PeakAddedKiB([&] {
    teemo::Teemo teemo;
    teemo.setThreadCount(segments);
    result = teemo.start(TheBackend().Url(), platform::NarrowUtf8(platform::WindowsPathOf(target)), [](teemo::Result) {})
                 .get();
  });
  if (peak_added_kib) *peak_added_kib = std::max(*peak_added_kib, added);
  return result == teemo::Result::SUCCESSED;
}

bool FetchCurl(const std::filesystem::path& target) {
  return testsupport::RunQuiet({"curl", "-s", "-S", "-o", target.string(), TheBackend().Url()}) == 0;
}

bool FetchAria2c(int connections, const std::filesystem::path& target) {
  const std::string n = std::to_string(connections);
  return testsupport::RunQuiet({"aria2c", "-q", "--no-conf", "-x", n, "-s", n, "-k", "1M", "--file-allocation=falloc",
                     "--allow-overwrite=true", "--auto-file-renaming=false", "--max-tries=1",
                     "-d", target.parent_path().string(), "-o", target.filename().string(), TheBackend().Url()}) == 0;
}

// Rounds of every contender in turn, after a warm-up round; each result is checked whole.
void Segments(benchmark::State& state, bool capped) {
  const int n = static_cast<int>(state.range(0));
  TheBackend().Cap(capped);
  long peak_added_kib = 0;
  bool failed = false;
  const auto contender = [&](const char* name, std::function<bool(const std::filesystem::path&)> fetch) {
    return [&failed, name, fetch = std::move(fetch)] {
      const auto target = TheBackend().Target(std::string("big-") + name + ".bin");
      const auto started = Clock::now();
      const bool ok = fetch(target);
      const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
      if (!ok || !TheBackend().Whole(target)) {
        std::fprintf(stderr, "%s: the download failed or is not the served file\n", name);
        failed = true;
      }
      std::filesystem::remove(target);
      return seconds;
    };
  };
  for (auto _ : state) {
    const std::vector<double> medians = testsupport::InterleavedMedians(
        {contender("ours", [&](const auto& target) { return FetchOurs(n, target, &peak_added_kib); }),
         contender("curl", FetchCurl),
         contender("aria2c", [&](const auto& target) { return FetchAria2c(n, target); })},
        kRounds);
    if (failed) {
      state.SkipWithError("a download failed or is not the served file");
      break;
    }
    state.SetIterationTime(medians[0]);
    state.counters["ratio_vs_curl"] = medians[1] / medians[0];
    state.counters["ratio_vs_aria2c"] = medians[2] / medians[0];
    state.counters["ours_MiB_per_s"] = static_cast<double>(kFileBytes) / kMiB / medians[0];
  }
  state.counters["peak_added_MiB"] = static_cast<double>(peak_added_kib) / 1024.0;
  state.SetBytesProcessed(kFileBytes * state.iterations());
  TheBackend().Cap(true);
}

// The connections of the downloads that count what was fetched twice.
constexpr int kRefetchSegments = 4;

// Our download of the file to its end, begun at `started` when the server had sent `served_before`:
// its time, and what the server sent beyond one copy of the file as the fraction fetched twice.
void OursToTheEnd(benchmark::State& state, const std::filesystem::path& target, Clock::time_point started,
                  std::uint64_t served_before, double goal_fraction) {
  const bool ok = FetchOurs(kRefetchSegments, target, nullptr);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const std::uint64_t served = TheBackend().server->BytesServed() - served_before;
  if (!ok || !TheBackend().Whole(target)) {
    state.SkipWithError("the download failed or is not the served file");
    return;
  }
  std::filesystem::remove(target);
  state.SetIterationTime(seconds);
  state.counters["refetched_fraction"] =
      static_cast<double>(static_cast<std::int64_t>(served) - kFileBytes) / static_cast<double>(kFileBytes);
  state.counters["goal_fraction"] = goal_fraction;
}

// The fetch program killed at half the file, then run again to the end: what the server sent
// beyond one copy of the file is what was fetched twice.
void Resume(benchmark::State& state) {
  TheBackend().Cap(true);
  for (auto _ : state) {
    const auto target = TheBackend().Target("big-resume.bin");
    const std::wstring windows_target = platform::WindowsPathOf(target);
    platform::RemoveFile(windows_target + L".efdindex");
    platform::RemoveFile(windows_target + L".efdpart");
    const std::uint64_t served_before = TheBackend().server->BytesServed();
    const auto started = Clock::now();

    platform::StartOptions options;
    options.command_line = L"\"" + platform::WindowsPathOf(TEEMO_FETCH_BINARY) + L"\" --threads " +
                           std::to_wstring(kRefetchSegments) + L" " + platform::WidenUtf8(TheBackend().Url()) + L" \"" +
                           windows_target + L"\"";
    options.capture_output = true;
    platform::StartResult first = platform::StartProcess(options);
    if (!first.process) {
      state.SkipWithError("the fetch program did not start");
      return;
    }
    // Its progress lines: "progress <total> <downloaded>".
    FILE* out = fdopen(dup(first.process->OutputFd()), "r");
    char line[256];
    long long total = 0, downloaded = 0;
    while (std::fgets(line, sizeof line, out))
      if (std::sscanf(line, "progress %lld %lld", &total, &downloaded) == 2 && total > 0 && downloaded * 2 >= total)
        break;
    first.process->Terminate(9);
    first.process->Wait(platform::kWaitInfinite);
    std::fclose(out);

    OursToTheEnd(state, target, started, served_before, 0.02);
  }
}

// A plain download, nothing killed: every byte the server sent beyond one copy was fetched twice.
void NoKill(benchmark::State& state) {
  TheBackend().Cap(true);
  for (auto _ : state) {
    const std::uint64_t served_before = TheBackend().server->BytesServed();
    OursToTheEnd(state, TheBackend().Target("big-nokill.bin"), Clock::now(), served_before, 0.005);
  }
}

BENCHMARK_CAPTURE(Segments, capped, true)->Name("segments:1")->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Segments, capped, true)->Name("segments:4")->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Segments, capped, true)->Name("segments:8")->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Segments, uncapped, false)
    ->Name("segments:1-uncapped")->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Segments, uncapped, false)
    ->Name("segments:4-uncapped")->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Resume)->Name("resume")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(NoKill)->Name("no-kill")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return testsupport::LoopbackBenchmarkMain(argc, argv, [] { TheBackend().server.reset(); });
}
