// The event reporter's cost per event. Direct: a report whose hand-over evaluates every per-event
// getter, against the same registry, memory and screen reads made raw (time_vs_raw, goal at most
// 2). Queued: a report while the worker holds its first hand-over, against a push of the same
// copies onto a locked deque (time_vs_deque, goal at most 3). Contenders interleave; medians of 7.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <string>
#include <utility>

#include "app/multi_inst.h"
#include "base/registry.h"
#include "platform/memory_status.h"
#include "platform/screen.h"
#include "report/reporter.h"
#include "sysinfo/volatile_params.h"
#include "bench_support.h"
#include "interleaved_rounds.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 7;
// Queued times all 2000 reports per run; Direct times a tenth, 200, since each direct report
// evaluates every getter.
constexpr int kEventsPerRun = 2000;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Six entries, so params.size() in GetterPort::Report starts each event's size at 6.
const kestrun_report::EventParams kParams = {{"state", "1"}, {"begin", "1"}, {"type", "3"}, {"duration", "0"},
                                             {"error_code", "0"}, {"appid", "com.example.app"}};

// Evaluates the getters as the SDK does for each event; can hold the first hand-over.
class GetterPort : public kestrun_report::TravikPort {
 public:
  void InitSDK(const TravikConfig&) override {}
  void SetCommonParams(const TravikClient::Params&) override {}
  // Keeps the getters so each Report can call all of them, as a hand-over does.
  void SetCommonParamGetters(const TravikClient::Getters& getters) override { getters_ = getters; }
  // Blocks while the hold is on, releases the lock, then calls every getter outside the mutex;
  // size is the param count plus the length of each getter's result.
  void Report(const std::string&, const TravikClient::Params& params) override {
    {
      std::unique_lock lock(mutex_);
      // The predicate rechecks hold_ after each wake-up, so only Hold(false) lets a waiting Report
      // go on.
      held_.wait(lock, [this] { return !hold_; });
    }
    std::size_t size = params.size();
    for (const auto& [key, getter] : getters_) size += getter().size();
    // Counts hand-overs that got past the hold; Direct and Queued compare it with the number of
    // reports they made.
    handed_ += 1;
    benchmark::DoNotOptimize(size);
  }
  // The flag changes under the lock and waiters are notified after it is released; Hold(false)
  // frees any Report waiting in Report.
  void Hold(bool hold) {
    {
      std::lock_guard lock(mutex_);
      hold_ = hold;
    }
    held_.notify_all();
  }
  std::size_t handed() const { return handed_; }

 private:
  TravikClient::Getters getters_;
  std::mutex mutex_;
  std::condition_variable held_;
  bool hold_ = false;
  std::size_t handed_ = 0;  // written by one thread at a time
};

// The map param::InitVolatileParams fills in, handed to the reporter in Direct.
TravikClient::Getters Getters() {
  TravikClient::Getters getters;
  param::InitVolatileParams(getters);
  return getters;
}

// The reads the registry, memory and screen getters make, without the getter map around them.
std::size_t RawReads() {
  const app::MultiInst& inst = app::MultiInst::Instance();
  const std::wstring root = inst.GetPath(0);
  const std::wstring user = inst.GetPath(1);
  std::size_t size = 0;
  // Five product kinds, each read from both HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE: ten string
  // reads.
  for (const app::ProductKind kind : {201, 2, 4, 1, 3}) {
    size += base::RegGetString(base::HKEY_CURRENT_USER, inst.GetPath(kind), L"Version", L"").size();
    size += base::RegGetString(base::HKEY_LOCAL_MACHINE, inst.GetPath(kind), L"Version", L"").size();
  }
  size += base::RegGetString(base::HKEY_CURRENT_USER, root, L"Version", L"").size();
  // Qword values are added into size too, so no read's result goes unused; the sum has no meaning
  // of its own.
  size += base::RegGetQword(base::HKEY_CURRENT_USER, root, L"ClientType", 0);
  size += base::RegGetQword(base::HKEY_LOCAL_MACHINE, root, L"HyperVState", 0);
  size += base::RegGetQword(base::HKEY_LOCAL_MACHINE, root, L"VtState", 0);
  size += base::RegGetQword(base::HKEY_CURRENT_USER, user, L"is_system_tray_mode", 0);
  size += base::RegGetQword(base::HKEY_CURRENT_USER, inst.GetEnvKeyPath(), L"ImageBootCount", 0);
  size += base::RegGetQword(base::HKEY_CURRENT_USER, user, L"VirtualEngineType", 0);
  size += base::RegGetString(base::HKEY_CURRENT_USER, user, L"CurrentDpi", L"").size();
  size += base::RegGetQword(base::HKEY_LOCAL_MACHINE, root, L"SecuritySoftwareType", 0);
  platform::MemoryStatus memory;
  // Added only when the call succeeds.
  if (platform::GlobalMemoryStatusEx(memory)) size += memory.available_physical >> 20;
  for (int i = 0; i < 2; ++i) {
    if (const auto caps = platform::GetScreenDeviceCaps()) size += static_cast<std::size_t>(caps->width_mm);
  }
  size += static_cast<std::size_t>(platform::GetSystemMetrics(platform::SM_CXSCREEN));
  size += static_cast<std::size_t>(platform::GetSystemMetrics(platform::SM_CYSCREEN));
  return size;
}

void Direct(benchmark::State& state) {
  // Must come before Getters() and RawReads, which build their registry keys from MultiInst paths.
  app::MultiInst::Instance().Init(L"Kestrun");
  auto port = std::make_shared<GetterPort>();
  kestrun_report::Reporter reporter(port);
  reporter.Init(TravikConfig{}, {}, Getters());
  // Waits until the reporter has switched to direct hand-overs, so the timed reports skip the
  // queue.
  reporter.Report("installer_stage", kParams);  // the first, queued hand-over switches to direct
  while (!reporter.direct()) std::this_thread::yield();
  // Taken after the first report arrived, so the final check counts only timed reports.
  const std::size_t before = port->handed();
  // Counts every call of report, whenever InterleavedMedians makes it, so the final check holds
  // however many runs there are.
  int runs = 0;
  const auto report = [&] {
    ++runs;
    const auto start = Clock::now();
    for (int i = 0; i < kEventsPerRun / 10; ++i) reporter.Report("installer_stage", kParams);
    return Seconds(Clock::now() - start);
  };
  const auto raw = [&] {
    const auto start = Clock::now();
    for (int i = 0; i < kEventsPerRun / 10; ++i) benchmark::DoNotOptimize(RawReads());
    return Seconds(Clock::now() - start);
  };
  for (auto _ : state) {
    const auto medians = testsupport::InterleavedMedians({report, raw}, kRounds);
    state.SetIterationTime(medians[0]);
    state.counters["time_vs_raw"] = medians[0] / medians[1];  // goal: at most 2
    // Per-event time is the median over 200 events: 0.01 s gives 50 µs.
    state.counters["report_us"] = medians[0] / (kEventsPerRun / 10) * 1e6;
    state.counters["raw_us"] = medians[1] / (kEventsPerRun / 10) * 1e6;
  }
  reporter.Stop();
  // Stop has returned, so each of the runs times 200 reports must have reached the port.
  if (port->handed() - before != static_cast<std::size_t>(runs) * (kEventsPerRun / 10)) {
    state.SkipWithError("an event was not handed over");
  }
}
BENCHMARK(Direct)->Name("report_direct")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void Queued(benchmark::State& state) {
  auto port = std::make_shared<GetterPort>();
  kestrun_report::Reporter reporter(port);
  // No getters here, so the queued hand-overs cost nothing beyond the hold.
  reporter.Init(TravikConfig{}, {}, {});
  // Set before the first report, so the worker blocks inside Report on it.
  port->Hold(true);
  reporter.Report("installer_stage", kParams);  // the worker holds this one: later reports queue
  // Starts at 1 for the held first report.
  std::size_t queued = 1;
  std::mutex mutex;
  std::deque<std::pair<std::string, kestrun_report::EventParams>> deque;
  const auto report = [&] {
    // Counted before the loop, once per call, so every report made is included.
    queued += kEventsPerRun;
    const auto start = Clock::now();
    for (int i = 0; i < kEventsPerRun; ++i) reporter.Report("installer_stage", kParams);
    return Seconds(Clock::now() - start);
  };
  const auto push = [&] {
    const auto start = Clock::now();
    for (int i = 0; i < kEventsPerRun; ++i) {
      // The pair is copied outside the lock, and only the push is locked.
      std::pair<std::string, kestrun_report::EventParams> event("installer_stage", kParams);
      std::lock_guard lock(mutex);
      deque.push_back(std::move(event));
    }
    return Seconds(Clock::now() - start);
  };
  for (auto _ : state) {
    const auto medians = testsupport::InterleavedMedians({report, push}, kRounds);
    state.SetIterationTime(medians[0]);
    state.counters["time_vs_deque"] = medians[0] / medians[1];  // goal: at most 3
    // 0.002 s over 2000 events gives 1000 ns.
    state.counters["report_ns"] = medians[0] / kEventsPerRun * 1e9;
    state.counters["deque_ns"] = medians[1] / kEventsPerRun * 1e9;
  }
  // Checked while the hold is still on: the held first report must have kept the reporter out of
  // direct mode.
  if (reporter.direct()) state.SkipWithError("a report went direct while the first was held");
  // Freeing the first hand-over lets the worker pass on the queued events before Stop returns.
  port->Hold(false);
  reporter.Stop();
  // Every report made, the held one included, must have reached the port.
  if (port->handed() != queued) state.SkipWithError("a queued event was lost");
}
BENCHMARK(Queued)->Name("report_queued")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return testsupport::SandboxBenchmarkMain(argc, argv); }
