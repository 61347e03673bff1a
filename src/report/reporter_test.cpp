/*
 * Tests the Reporter and its task pool against a port that records every SDK call with the calling
 * thread and can hold the next hand-over. The hold tests call HoldNext, Report and then
 * WaitHolding, so the worker sits inside the first hand-over and later reports pile up in its
 * queue. Release comes from a second thread whenever the main thread blocks in Stop or Init. The
 * checks cover the order of events, which thread handed each one over, and that draining finishes
 * before Stop or Init returns.
 */
#include "report/reporter.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kestrun_report {
namespace {

// Records every SDK call with its thread; can hold the next hand-over until released.
class RecordingPort : public TravikPort {
 public:
  // The thread id lets a test tell a queued hand-over, made on the worker, from a direct one made
  // on the test thread.
  struct Call {
    std::string event;
    EventParams params;
    std::thread::id thread;
  };

  // The steps keep the SDK set-up order, with only the sizes of the parameter sets: the fixture's
  // Init gives "init:K", "params:1", "getters:1".
  void InitSDK(const TravikConfig& config) override {
    std::lock_guard lock(mutex_);
    steps_.push_back("init:" + config.app_key);
  }
  void SetCommonParams(const TravikClient::Params& params) override {
    std::lock_guard lock(mutex_);
    steps_.push_back("params:" + std::to_string(params.size()));
  }
  void SetCommonParamGetters(const TravikClient::Getters& getters) override {
    std::lock_guard lock(mutex_);
    steps_.push_back("getters:" + std::to_string(getters.size()));
  }
  void Report(const std::string& event, const TravikClient::Params& params) override {
    std::unique_lock lock(mutex_);
    // The hold is one-shot: the flag is cleared before waiting, so only one call blocks. The wait
    // gives up mutex_, so Calls and Release still work, and the held call is recorded only after
    // release.
    if (hold_next_) {
      hold_next_ = false;
      holding_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !holding_; });
    }
    calls_.push_back({event, params, std::this_thread::get_id()});
  }

  void HoldNext() {
    std::lock_guard lock(mutex_);
    hold_next_ = true;
  }
  // Returns once a Report is held, which means the worker is busy with the first hand-over.
  void WaitHolding() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return holding_; });
  }
  void Release() {
    {
      std::lock_guard lock(mutex_);
      holding_ = false;
    }
    changed_.notify_all();
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> Steps() const {
    std::lock_guard lock(mutex_);
    return steps_;
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_next_ = false;
  bool holding_ = false;
  std::vector<Call> calls_;
  std::vector<std::string> steps_;
};

std::vector<std::string> Names(const std::vector<RecordingPort::Call>& calls) {
  std::vector<std::string> names;
  for (const auto& call : calls) names.push_back(call.event);
  return names;
}

// Port is declared first, so it exists when the reporter is built from it, and the reporter is
// destroyed before it.
struct ReporterTest : ::testing::Test {
  std::shared_ptr<RecordingPort> port = std::make_shared<RecordingPort>();
  Reporter reporter{port};

  void Init() {
    TravikConfig config;
    config.app_key = "K";
    reporter.Init(config, {{"biz_id", "Kestrun"}}, {{"region", [] { return std::string("CN"); }}});
  }
};

TEST_F(ReporterTest, BeforeInitAndAfterStopReportsGoStraightToTheSdkOnTheCallingThread) {
  // No pool exists before Init, so this call goes straight to the SDK.
  reporter.Report("early", {});
  Init();
  reporter.Stop();
  reporter.Report("late", {{"k", "v"}});
  const auto calls = port->Calls();
  ASSERT_EQ(Names(calls), (std::vector<std::string>{"early", "late"}));
  EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
  EXPECT_TRUE(calls[0].params.empty());
  EXPECT_EQ(calls[1].thread, std::this_thread::get_id());
  EXPECT_EQ(calls[1].params, (EventParams{{"k", "v"}}));
  EXPECT_EQ(port->Steps(), (std::vector<std::string>{"init:K", "params:1", "getters:1"}));
}

TEST_F(ReporterTest, HeldFirstHandOverQueuesLaterReportsInOrderThenTheNextGoesDirect) {
  Init();
  port->HoldNext();
  reporter.Report("first", {});
  port->WaitHolding();
  // These queue, because direct stays false until the held hand-over returns, which is why no call
  // is recorded yet.
  for (const char* name : {"a", "b", "c"}) reporter.Report(name, {{"n", name}});
  EXPECT_TRUE(port->Calls().empty());
  EXPECT_FALSE(reporter.direct());
  port->Release();
  // The worker sets the flag after the first hand-over returns; wait for it.
  while (!reporter.direct()) std::this_thread::yield();
  reporter.Report("direct", {});
  reporter.Stop();
  const auto calls = port->Calls();
  std::vector<std::string> queued;
  std::thread::id worker;
  for (const auto& call : calls) {
    if (call.event == "direct") {
      EXPECT_EQ(call.thread, std::this_thread::get_id());
    } else {
      queued.push_back(call.event);
      // The first queued call fixes the worker's id; each later one must match it, since the pool
      // has one worker.
      if (worker == std::thread::id()) worker = call.thread;
      EXPECT_EQ(call.thread, worker);
      EXPECT_NE(call.thread, std::this_thread::get_id());
    }
  }
  EXPECT_EQ(queued, (std::vector<std::string>{"first", "a", "b", "c"}));
  // Five calls: first, a, b, c and direct, each handed over once.
  EXPECT_EQ(calls.size(), 5u);
}

TEST_F(ReporterTest, StopReturnsOnlyAfterTheQueueIsHandedOver) {
  Init();
  port->HoldNext();
  reporter.Report("first", {});
  port->WaitHolding();
  // Fifty queued reports plus the held first make the 51 counted after Stop.
  for (int i = 0; i < 50; ++i) reporter.Report("queued" + std::to_string(i), {});
  // Stop blocks the test thread until the queue drains, so the release must come from another
  // thread.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    port->Release();
  });
  reporter.Stop();
  EXPECT_EQ(port->Calls().size(), 51u);
  releaser.join();
}

TEST_F(ReporterTest, SecondInitStopsTheOldPoolAfterTheNewIsIn) {
  Init();
  port->HoldNext();
  reporter.Report("first", {});
  port->WaitHolding();
  reporter.Report("second", {});
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    port->Release();
  });
  Init();  // returns once the old pool has handed over both
  releaser.join();
  // Both came from the old pool, which had drained before Init returned.
  EXPECT_EQ(Names(port->Calls()), (std::vector<std::string>{"first", "second"}));
  reporter.Report("after", {});
  reporter.Stop();
  EXPECT_EQ(port->Calls().size(), 3u);
}

TEST_F(ReporterTest, ManyThreadsReportingAcrossStopHandEveryEventOverOnce) {
  Init();
  constexpr int kThreads = 8;
  constexpr int kEach = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) reporter.Report(std::to_string(t) + ":" + std::to_string(i), {});
    });
  }
  // The short sleep lets Stop land while threads are still reporting, so some events are queued
  // and some go direct. The multiset then shows 2400 events, each seen exactly once.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  reporter.Stop();
  for (auto& thread : threads) thread.join();
  std::multiset<std::string> seen;
  for (const auto& call : port->Calls()) seen.insert(call.event);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(seen.count(std::to_string(t) + ":" + std::to_string(i)), 1u);
  }
}

TEST(ReportTaskPoolTest, DestroyingThePoolRunsEveryQueuedTask) {
  std::atomic<int> ran{0};
  {
    // Leaving the scope destroys the pool, which must run all 200 tasks before it joins the 3
    // workers.
    ReportTaskPool pool(3);
    for (int i = 0; i < 200; ++i) pool.Post([&] { ran.fetch_add(1); });
  }
  EXPECT_EQ(ran.load(), 200);
}

}  // namespace
}  // namespace kestrun_report
