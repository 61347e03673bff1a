// The segmented downloader against `curl -o` and `aria2c -x N -s N` on loopback: the same file from
// the same devserver, each connection held to the same rate, the contenders taking turns after a
// warm-up round. Reports throughput ratios (ours / theirs, from median times) and, for a download
// killed at half and resumed, the fraction of the file fetched twice.
//
// KESTRUN_BENCH_DOWNLOAD_MIB (default 1024) sets the file's size, KESTRUN_BENCH_RATE_MIB (default
// 64) the rate of each connection in MiB/s, KESTRUN_BENCH_ROUNDS (default 3) the measured rounds.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/teemo/teemo.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/text.h"
#include "bench_support.h"
#include "resident_memory.h"
#include "run_quiet.h"
#include "sandbox_env.h"
#include "tools/devserver/devserver.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::int64_t kMiB = 1024 * 1024;
const std::int64_t kFileBytes = testsupport::EnvNumber("KESTRUN_BENCH_DOWNLOAD_MIB", 1024) * kMiB;
const std::int64_t kRateBytes = testsupport::EnvNumber("KESTRUN_BENCH_RATE_MIB", 64) * kMiB;
const int kRounds = static_cast<int>(std::max<std::int64_t>(3, testsupport::EnvNumber("KESTRUN_BENCH_ROUNDS", 3)));

struct Backend {
  Backend() {
    www = testsupport::MakeTempDir("bench-www");
    downloads = testsupport::MakeTempDir("bench-downloads");
    // Sparse: the server reads zeros without the disk holding the whole file.
    std::filesystem::resize_file((std::ofstream(www / "big.bin"), www / "big.bin"), static_cast<std::uintmax_t>(kFileBytes));
    server = std::make_unique<devserver::DevServer>(devserver::Options{.root = www});
    devserver::FileFaults limit;
    limit.bytes_per_second = static_cast<std::uint64_t>(kRateBytes);
    server->SetFileFaults(limit);
  }
  std::string Url() const { return server->Url("/big.bin"); }
  std::filesystem::path Target(const std::string& name) const {
    std::error_code ec;
    std::filesystem::remove(downloads / name, ec);
    return downloads / name;
  }
  std::filesystem::path www, downloads;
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

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One round is every contender once, in turn; the first round only warms up.
void Segments(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  struct Contender {
    const char* name;
    std::function<bool(const std::filesystem::path&)> fetch;
    std::vector<double> seconds;
  };
  long peak_added_kib = 0;
  std::vector<Contender> contenders = {
      {"ours", [&](const auto& target) { return FetchOurs(n, target, &peak_added_kib); }, {}},
      {"curl", FetchCurl, {}},
      {"aria2c", [&](const auto& target) { return FetchAria2c(n, target); }, {}},
  };
  for (auto _ : state) {
    for (int round = 0; round <= kRounds; ++round) {
      for (Contender& c : contenders) {
        const auto target = TheBackend().Target(std::string("big-") + c.name + ".bin");
        const auto started = Clock::now();
        const bool ok = c.fetch(target);
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        if (!ok || std::filesystem::file_size(target) != static_cast<std::uintmax_t>(kFileBytes)) {
          state.SkipWithError((std::string(c.name) + " failed").c_str());
          return;
        }
        std::filesystem::remove(target);
        if (round > 0) c.seconds.push_back(seconds);
      }
    }
    state.SetIterationTime(Median(contenders[0].seconds));
  }
  const double ours = Median(contenders[0].seconds);
  state.counters["ratio_vs_curl"] = Median(contenders[1].seconds) / ours;
  state.counters["ratio_vs_aria2c"] = Median(contenders[2].seconds) / ours;
  state.counters["ours_MiB_per_s"] = static_cast<double>(kFileBytes) / kMiB / ours;
  state.counters["peak_added_MiB"] = static_cast<double>(peak_added_kib) / 1024.0;
  state.SetBytesProcessed(kFileBytes * state.iterations());
}

// The fetch program killed at half the file, then run again to the end: what the server sent
// beyond one copy of the file is what was fetched twice.
void Resume(benchmark::State& state) {
  constexpr int kSegments = 4;
  for (auto _ : state) {
    const auto target = TheBackend().Target("big-resume.bin");
    const std::wstring windows_target = platform::WindowsPathOf(target);
    platform::RemoveFile(windows_target + L".efdindex");
    platform::RemoveFile(windows_target + L".efdpart");
    const std::uint64_t served_before = TheBackend().server->BytesServed();
    const auto started = Clock::now();

    platform::StartOptions options;
    options.command_line = L"\"" + platform::WindowsPathOf(TEEMO_FETCH_BINARY) + L"\" --threads " +
                           std::to_wstring(kSegments) + L" " + platform::WidenUtf8(TheBackend().Url()) + L" \"" +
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

    const bool ok = FetchOurs(kSegments, target, nullptr);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const std::uint64_t served = TheBackend().server->BytesServed() - served_before;
    if (!ok) {
      state.SkipWithError("the resumed download failed");
      return;
    }
    std::filesystem::remove(target);
    state.SetIterationTime(seconds);
    state.counters["refetched_fraction"] =
        static_cast<double>(static_cast<std::int64_t>(served) - kFileBytes) / static_cast<double>(kFileBytes);
    // The goal: 1 % plus what the connections bring in during one index interval.
    state.counters["goal_fraction"] =
        0.01 + static_cast<double>(kSegments * kRateBytes) * teemo::LoadTeemoSettings().index_interval_ms / 1000.0 /
                   static_cast<double>(kFileBytes);
  }
}

BENCHMARK(Segments)->Name("segments:1")->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Segments)->Name("segments:4")->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Segments)->Name("segments:8")->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Resume)->Name("resume")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return testsupport::LoopbackBenchmarkMain(argc, argv, [] { TheBackend().server.reset(); });
}
