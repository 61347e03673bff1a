// Loopback TLS POST latency and a 1 GiB download over both stacks, each against the curl command
// on the same devserver, in interleaved rounds after a warm-up (so the first contender does not pay
// for a cold page cache) with medians of the rounds. Downloads also report the peak memory they
// added; the goal for the fallback stack is to stay flat in memory.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "net/curl_client.h"
#include "net/winhttp_client.h"
#include "platform/paths.h"
#include "interleaved_rounds.h"
#include "resident_memory.h"
#include "bench_support.h"
#include "sandbox_env.h"
#include "tools/devserver/devserver.h"

// posix_spawnp passes this process's environment on to the curl child.
extern char** environ;

namespace {

// 2^30 bytes. The sparse file below is resized to exactly this.
constexpr std::uint64_t kDownloadSize = 1ull << 30;

// Built once by TheBackend. It points the net settings' CA bundle at the dev server's test CA, so
// both stacks verify its certificate. It then serves the sparse file and a scripted /api reply
// over TLS.
struct Backend {
  Backend() {
    testsupport::UseSettings({{"net", {{"ca_bundle", devserver::BuiltTestCerts().ca()}}}});
    const auto root = testsupport::MakeTempDir("bench-www");
    // Sparse: the server reads zeros without the disk holding a gigabyte.
    std::filesystem::resize_file((std::ofstream(root / "big.bin"), root / "big.bin"), kDownloadSize);
    server = std::make_unique<devserver::DevServer>(devserver::Options{.root = root, .tls = true});
    // Each POST to /api gets a 200 with a short JSON body.
    server->Script("/api", {devserver::Status(200, "{\"code\":0}")});
  }
  std::unique_ptr<devserver::DevServer> server;
};

Backend& TheBackend() {
  // A function-local static, created on the first contender's first call. main's callback drops
  // its server before the process ends.
  static Backend backend;
  return backend;
}

// Runs the curl command; returns its exit code and its peak resident size.
int RunCurl(std::vector<std::string> args, long* max_rss_kib) {
  // --cacert makes the curl command trust the same test CA. -s hides progress, while -S still
  // shows errors.
  args.insert(args.begin(), {"curl", "-s", "-S", "--cacert", devserver::BuiltTestCerts().ca()});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output goes to /dev/null, so a downloaded body never reaches the
  // terminal. Standard error is left as it is.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A failed spawn and an abnormal exit both give -1, which every caller counts as failure, like
  // any nonzero exit code.
  if (spawned != 0) return -1;
  int status = 0;
  rusage usage{};
  // wait4 reaps the child and returns its resource usage. ru_maxrss is its peak resident size, in
  // kibibytes on Linux.
  wait4(pid, &status, 0, &usage);
  if (max_rss_kib) *max_rss_kib = usage.ru_maxrss;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point started) {
  return std::chrono::duration<double>(Clock::now() - started).count();
}

constexpr int kPostsPerRun = 50;

// Seconds per POST over a run of kPostsPerRun; a failed POST marks the run.
template <class Post>
testsupport::Contender PostRun(bool& failed, Post post) {
  // failed is captured by reference and must outlive the contender. Every POST of the run still
  // executes after one fails, and failed only ever turns true.
  return [&failed, post] {
    const std::string url = TheBackend().server->Url("/api");
    const auto started = Clock::now();
    // The URL is built before the clock starts, so the timing covers only the POSTs. The result is
    // the mean per POST.
    for (int i = 0; i < kPostsPerRun; ++i) failed = !post(url) || failed;
    return SecondsSince(started) / kPostsPerRun;
  };
}

// Seconds of one whole download; `added` keeps the highest resident size it added.
template <class Download>
testsupport::Contender DownloadRun(bool& failed, long& added, Download download) {
  return [&failed, &added, download] {
    const std::string url = TheBackend().server->Url("/big.bin");
    const auto started = Clock::now();
    bool ok = false;
    // The timed span includes PeakAddedKiB's own measuring. added keeps the largest value over all
    // rounds.
    added = std::max(added, testsupport::PeakAddedKiB([&] { ok = download(url); }));
    const double seconds = SecondsSince(started);
    failed = !ok || failed;
    return seconds;
  };
}

// Entry 0 is the curl command, so its own ratio is 1.00. Example: curl at 2 ms and fallback at 3
// ms print 1.50. A zero baseline prints 0.00 rather than dividing by zero.
void PrintRatios(const char* what, const std::vector<const char*>& names, const std::vector<double>& medians) {
  std::printf("%s, medians of interleaved rounds after a warm-up (below 1: faster than the curl command):\n", what);
  for (size_t i = 0; i < names.size(); ++i)
    std::printf("  %-22s %9.3f ms   / curl command = %.2f\n", names[i], medians[i] * 1e3,
                medians[0] > 0 ? medians[i] / medians[0] : 0.0);
}

void BM_TlsPost(benchmark::State& state) {
  bool failed = false;
  // The contenders' order sets the order of the medians: curl command, libcurl, fallback. The
  // counters and PrintRatios below rely on that order.
  const std::vector<testsupport::Contender> contenders{
      PostRun(failed, [](const std::string& url) {
        // The empty "Content-Type:" header tells curl to leave out the Content-Type it would
        // otherwise send with --data-binary.
        return RunCurl({"-X", "POST", "-H", "Content-Type:", "--data-binary", "{}", url}, nullptr) == 0;
      }),
      PostRun(failed, [](const std::string& url) { return !net::PostFailed(net::HttpPostCurl(url, "{}", 0, 0)); }),
      PostRun(failed, [](const std::string& url) { return !net::PostFailed(net::HttpPostWinHttp(url, "{}", "")); }),
  };
  std::vector<double> medians;
  // With one iteration, the loop body runs once and computes every median. A failure in any round
  // suppresses the counters.
  for (auto _ : state) medians = testsupport::InterleavedMedians(contenders);
  if (failed) return state.SkipWithError("a POST failed");
  state.counters["curl_command_ms"] = medians[0] * 1e3;
  state.counters["libcurl_ms"] = medians[1] * 1e3;
  state.counters["fallback_ms"] = medians[2] * 1e3;
  PrintRatios("TLS POST", {"curl command", "libcurl", "fallback"}, medians);
}

void BM_Download1GiB(benchmark::State& state) {
  bool failed = false;
  long curl_rss = 0, libcurl_added = 0, fallback_added = 0;
  // Both library downloads write to /dev/null, as converted by platform::WindowsPathOf, so the
  // gigabyte is thrown away.
  const std::wstring target = platform::WindowsPathOf("/dev/null");
  const std::vector<testsupport::Contender> contenders{
      [&] {
        const auto started = Clock::now();
        // The curl command runs in its own process, so its figure is its whole peak resident size
        // rather than an added amount. Only the last round's value is kept.
        failed = RunCurl({"-o", "/dev/null", TheBackend().server->Url("/big.bin")}, &curl_rss) != 0 || failed;
        return SecondsSince(started);
      },
      DownloadRun(failed, libcurl_added,
                  [&](const std::string& url) { return !net::TransferFailed(net::HttpDownloadCurl(url, target)); }),
      DownloadRun(failed, fallback_added, [&](const std::string& url) {
        return !net::TransferFailed(net::HttpDownloadWinHttp(url, target, nullptr, std::nullopt));
      }),
  };
  std::vector<double> medians;
  for (auto _ : state) medians = testsupport::InterleavedMedians(contenders);
  if (failed) return state.SkipWithError("a download failed");
  state.counters["curl_command_ms"] = medians[0] * 1e3;
  state.counters["libcurl_ms"] = medians[1] * 1e3;
  state.counters["fallback_ms"] = medians[2] * 1e3;
  // Memory figures arrive in KiB and are divided by 1024 to report MiB.
  state.counters["curl_command_peak_rss_MiB"] = static_cast<double>(curl_rss) / 1024.0;
  state.counters["libcurl_peak_added_MiB"] = static_cast<double>(libcurl_added) / 1024.0;
  state.counters["fallback_peak_added_MiB"] = static_cast<double>(fallback_added) / 1024.0;
  PrintRatios("1 GiB download", {"curl -o", "libcurl", "fallback"}, medians);
}

// The interleaved rounds do their own repeating, so one benchmark iteration is enough. Real time
// is used because most of the work runs in other processes.
BENCHMARK(BM_TlsPost)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Download1GiB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The callback drops the dev server when the benchmark run is done.
  return testsupport::SandboxBenchmarkMain(argc, argv, [] { TheBackend().server.reset(); });
}
