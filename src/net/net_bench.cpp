// Loopback TLS POST latency and a 1 GiB download over both stacks, each against the curl command
// on the same devserver. Downloads report throughput and the peak memory they added; the goal for
// the fallback stack is to stay flat in memory.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include <benchmark/benchmark.h>

#include "net/curl_client.h"
#include "net/winhttp_client.h"
#include "platform/paths.h"
#include "resident_memory.h"
#include "sandbox_env.h"
#include "tools/devserver/devserver.h"

extern char** environ;

namespace testsupport {
void CreateSandbox();
void RemoveSandbox();
}  // namespace testsupport

namespace {

constexpr std::uint64_t kDownloadSize = 1ull << 30;

struct Backend {
  Backend() {
    testsupport::UseSettings({{"net", {{"ca_bundle", devserver::BuiltTestCerts().ca()}}}});
    const auto root = testsupport::MakeTempDir("bench-www");
    // Sparse: the server reads zeros without the disk holding a gigabyte.
    std::filesystem::resize_file((std::ofstream(root / "big.bin"), root / "big.bin"), kDownloadSize);
    server = std::make_unique<devserver::DevServer>(devserver::Options{.root = root, .tls = true});
    server->Script("/api", {devserver::Status(200, "{\"code\":0}")});
  }
  std::unique_ptr<devserver::DevServer> server;
};

Backend& TheBackend() {
  static Backend backend;
  return backend;
}

// Runs the curl command; returns its exit code and its peak resident size.
int RunCurl(std::vector<std::string> args, long* max_rss_kib) {
  args.insert(args.begin(), {"curl", "-s", "-S", "--cacert", devserver::BuiltTestCerts().ca()});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (max_rss_kib) *max_rss_kib = usage.ru_maxrss;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::map<std::string, double>& Seconds() {
  static std::map<std::string, double> seconds;
  return seconds;
}

void Record(benchmark::State& state, const std::string& name, std::chrono::steady_clock::time_point started) {
  Seconds()[name] = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() /
                    static_cast<double>(state.iterations());
}

void BM_TlsPost_CurlCommand(benchmark::State& state) {
  const std::string url = TheBackend().server->Url("/api");
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state)
    if (RunCurl({"-X", "POST", "-H", "Content-Type:", "--data-binary", "{}", url}, nullptr) != 0)
      state.SkipWithError("curl failed");
  Record(state, "post curl command", started);
}

void BM_TlsPost_Curl(benchmark::State& state) {
  const std::string url = TheBackend().server->Url("/api");
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state)
    if (net::PostFailed(net::HttpPostCurl(url, "{}", 0, 0))) state.SkipWithError("post failed");
  Record(state, "post libcurl", started);
}

void BM_TlsPost_Fallback(benchmark::State& state) {
  const std::string url = TheBackend().server->Url("/api");
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state)
    if (net::PostFailed(net::HttpPostWinHttp(url, "{}", ""))) state.SkipWithError("post failed");
  Record(state, "post fallback", started);
}

void BM_Download1GiB_CurlCommand(benchmark::State& state) {
  const std::string url = TheBackend().server->Url("/big.bin");
  long rss = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state)
    if (RunCurl({"-o", "/dev/null", url}, &rss) != 0) state.SkipWithError("curl failed");
  Record(state, "download curl -o", started);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDownloadSize));
  state.counters["peak_rss_MiB"] = static_cast<double>(rss) / 1024.0;
}

template <class Download>
void DownloadBench(benchmark::State& state, const std::string& name, Download download) {
  const std::string url = TheBackend().server->Url("/big.bin");
  const std::wstring target = platform::WindowsPathOf("/dev/null");
  long added = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    net::HttpResult r;
    added = std::max(added, testsupport::PeakAddedKiB([&] { r = download(url, target); }));
    if (net::TransferFailed(r)) state.SkipWithError("download failed");
  }
  Record(state, name, started);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDownloadSize));
  state.counters["peak_added_MiB"] = static_cast<double>(added) / 1024.0;
}

void BM_Download1GiB_Curl(benchmark::State& state) {
  DownloadBench(state, "download libcurl",
                [](const std::string& url, const std::wstring& target) { return net::HttpDownloadCurl(url, target); });
}

void BM_Download1GiB_Fallback(benchmark::State& state) {
  DownloadBench(state, "download fallback", [](const std::string& url, const std::wstring& target) {
    return net::HttpDownloadWinHttp(url, target, nullptr, std::nullopt);
  });
}

BENCHMARK(BM_TlsPost_CurlCommand)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_TlsPost_Curl)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_TlsPost_Fallback)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_Download1GiB_CurlCommand)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Download1GiB_Curl)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Download1GiB_Fallback)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void PrintRatio(const char* what, const std::string& ours, const std::string& baseline) {
  const auto& s = Seconds();
  if (!s.count(ours) || !s.count(baseline) || s.at(baseline) <= 0) return;
  std::printf("%-20s %-20s / %-18s = %.2f\n", what, ours.c_str(), baseline.c_str(), s.at(ours) / s.at(baseline));
}

}  // namespace

int main(int argc, char** argv) {
  testsupport::CreateSandbox();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nTime ratios against the curl command (below 1: faster than curl):\n");
  PrintRatio("TLS POST", "post libcurl", "post curl command");
  PrintRatio("TLS POST", "post fallback", "post curl command");
  PrintRatio("1 GiB download", "download libcurl", "download curl -o");
  PrintRatio("1 GiB download", "download fallback", "download curl -o");
  benchmark::Shutdown();
  TheBackend().server.reset();
  testsupport::RemoveSandbox();
  return 0;
}
