/*
 * End-to-end tests for the environment watcher. SetUp opens the installer log, sets short timings
 * and clears the last check-running time. Each test then drives IsWebviewReady,
 * IsEnvironmentCheckWorking or the CheckEnvironmentWatcher loop against a fake store process that
 * answers the store-state query from a script. Tests judge the outcome by the events a recording
 * sink receives, by elapsed time, and by counting lines in the log read back at the end. Tests
 * that need other timings copy Timings(), change one field and set it again, so SetUp's other
 * values still hold.
 */
#include "engine/core/environment_watcher.h"

#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/engine/engine_helpers.h"

#include "base/logger.h"
#include "engine/core/engine_timings.h"
#include "engine/core/installer_records.h"
#include "ipc/ipc_context.h"
#include "ipc/store_launch/market_launch.h"
#include "platform/paths.h"
#include "sandbox_env.h"
#include "tests/support/engine/recording_install_notify.h"
#include "tools/fake-store/fake_store_process.h"

namespace engine {
namespace {

using namespace testing;
using fakestore::FakeStoreProcess;
using nlohmann::json;
using std::chrono::milliseconds;

class EnvironmentWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Logger::Instance().Open("kestrun_install");
    ipc::IpcContext::Instance().Init(ipc::kInstaller);
    EngineTimings timings;
    timings.watcher_pause = milliseconds(20);
    timings.check_alive_window = milliseconds(600);
    SetTimingsForTesting(timings);
    // Clears the check-running timestamp so a message from an earlier test cannot count as recent
    // within check_alive_window.
    LastCheckEnvironmentTime() = 0;
  }

  // The fake store running as "KestrunStore.exe", answering the store-state query with `state`.
  static std::unique_ptr<FakeStoreProcess> Store(const json& state) {
    // The script has one entry: a query with id kQueryStoreState is answered with `state`.
    const json script = {{"answer", json::array({{{"query_id", ipc::kQueryStoreState}, {"with", state}}})}};
    // A fresh temp directory per store, with the copy named KestrunStore.exe so the code under
    // test finds a process by that name.
    const auto copy = fakestore::CopyFakeStore(testsupport::MakeTempDir("store").string(), "KestrunStore.exe");
    auto store = std::make_unique<FakeStoreProcess>(fakestore::FakeStoreOptions{ipc::kAppStore, script, false, copy});
    // ASSERT_* cannot be used in a function that returns a value, so a store that fails to start
    // is recorded but still returned.
    EXPECT_TRUE(store->ready());
    return store;
  }
};

TEST_F(EnvironmentWatcherTest, NoStoreProcessAsksNothing) {
  // A query would wait out its time-out, twice: far beyond the bound below.
  EngineTimings timings = Timings();
  timings.store_query_timeout = milliseconds(20000);
  SetTimingsForTesting(timings);
  const auto started = std::chrono::steady_clock::now();
  const bool webview_ready = IsWebviewReady();
  const bool check_working = IsEnvironmentCheckWorking();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(webview_ready);
  EXPECT_FALSE(check_working);
  EXPECT_LT(took, milliseconds(5000));
  const std::string log = ReadLog();
  // Each of the two calls logs the missing process once and never reaches a query.
  EXPECT_EQ(Occurrences(log, "process not exist"), 2u);
  EXPECT_EQ(Occurrences(log, "query store"), 0u);
}

TEST_F(EnvironmentWatcherTest, WebviewReadyOnlyWithBothFlags) {
  struct Case {
    json answer;
    bool ready;
    const char* logged;
  };
  // Only a boolean state together with webview_loaded true is ready. A missing webview_loaded and
  // a string state fail with different log lines.
  const std::vector<Case> cases = {
      {{{"state", true}, {"webview_loaded", true}}, true, nullptr},
      {{{"state", true}}, false, "query store state failed. value invalid"},
      {{{"state", "yes"}, {"webview_loaded", true}}, false, "query store json failed"},
  };
  for (const Case& c : cases) {
    // Each case gets its own store, destroyed at the end of the iteration before the next one
    // starts.
    const auto store = Store(c.answer);
    EXPECT_EQ(IsWebviewReady(), c.ready) << c.answer.dump();
  }
  // The log is read once after all cases, so each failure line appearing exactly once also shows
  // the other cases did not log it.
  const std::string log = ReadLog();
  for (const Case& c : cases) {
    if (c.logged) {
      EXPECT_EQ(Occurrences(log, c.logged), 1u) << c.logged;
    }
  }
}

TEST_F(EnvironmentWatcherTest, CheckWorksOnlyWhileTheStoreSaysSoRecently) {
  {
    const auto store = Store({{"state", true}});
    EXPECT_FALSE(IsEnvironmentCheckWorking());  // no check-running message yet
    LastCheckEnvironmentTime() = MonotonicNowNs();
    EXPECT_TRUE(IsEnvironmentCheckWorking());
    // 700'000'000 ns is 700 ms, older than SetUp's 600 ms window, so the message counts as stale.
    LastCheckEnvironmentTime() = MonotonicNowNs() - 700'000'000;
    EXPECT_FALSE(IsEnvironmentCheckWorking());
  }
  LastCheckEnvironmentTime() = MonotonicNowNs();
  const auto store = Store({{"state", "yes"}});
  EXPECT_FALSE(IsEnvironmentCheckWorking());
  const std::string log = ReadLog();
  // The two stale-timestamp calls give the two "timestamp not match" lines, and the string state
  // in the second block gives the one "value invalid" line.
  EXPECT_EQ(Occurrences(log, "query store state failed. timestamp not match"), 2u);
  EXPECT_EQ(Occurrences(log, "query store state failed. value invalid"), 1u);
}

TEST_F(EnvironmentWatcherTest, TimesOutOnceTheCheckRunningMessagesStop) {
  // Twenty messages to a window: a loaded machine that holds this thread back between two of them
  // does not end the check.
  EngineTimings timings = Timings();
  timings.check_alive_window = milliseconds(2000);
  SetTimingsForTesting(timings);
  const auto sink = MakeInstallNotify<RecordingInstallNotify>();
  const auto store = Store({{"state", true}});
  // The store's check-running messages, handed to their handler as the packet layer would.
  const auto alive = [&sink] { HandleCheckEnvironmentResultMessage(*sink, {{"result", 1}}); };
  // One message before the watcher starts, so its first pass already finds the check working.
  alive();
  // Passing true goes with expecting no "check webview failed" line below. The jthread requests
  // stop and joins if the test exits early.
  std::jthread watcher([sink](std::stop_token stop) { CheckEnvironmentWatcher(stop, true, sink); });
  // The store keeps saying its check runs: no time-out.
  const auto keep_until = std::chrono::steady_clock::now() + milliseconds(1500);
  auto silent_from = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < keep_until) {
    alive();
    // Marks the last message, so the time-out delay is measured from when the store went silent.
    silent_from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_TRUE(sink->Events().empty());
  ASSERT_TRUE(sink->WaitUntil([](const RecordingInstallNotify& s) { return !s.Events().empty(); }, std::chrono::seconds(20)));
  // The alive window after the last message, then 16 failed checks one pause apart.
  EXPECT_GT(std::chrono::steady_clock::now() - silent_from, timings.check_alive_window + 15 * milliseconds(20));
  watcher.join();
  const auto events = sink->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, kEnvCheckTimedOut);
  // The time-out event carries neither a message nor a percent.
  EXPECT_FALSE(events[0].message || events[0].percent);
  const std::string log = ReadLog();
  EXPECT_EQ(Occurrences(log, "check env working failed to many times. notify time out"), 1u);
  EXPECT_GT(Occurrences(log, "check env working success"), 0u) << log;
  EXPECT_EQ(Occurrences(log, "check webview failed"), 0u);  // the store already ran
}

TEST_F(EnvironmentWatcherTest, StopDuringASleepEndsAtTheNextPass) {
  EngineTimings timings = Timings();
  // A 10 s pause, well above the 5 s bound below, so the test passes only if a stop request cuts
  // the sleep short.
  timings.watcher_pause = milliseconds(10000);
  SetTimingsForTesting(timings);
  const auto sink = MakeInstallNotify<RecordingInstallNotify>();
  // With false and no store running, the first pass fails the webview check and then pauses.
  std::jthread watcher([sink](std::stop_token stop) { CheckEnvironmentWatcher(stop, false, sink); });
  // The failed check is logged just before the pause begins.
  const auto log_path = platform::HostPath(base::Logger::Instance().path());
  // Reads the log file directly on each poll, checking every 5 ms for up to 30 s.
  const auto logged = [&log_path] {
    std::ifstream in(log_path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find("check webview failed") != std::string::npos;
  };
  for (const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !logged() && std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_TRUE(logged());
  const auto asked = std::chrono::steady_clock::now();
  watcher.request_stop();
  watcher.join();
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_LT(took, milliseconds(5000));
  EXPECT_TRUE(sink->Events().empty());
  const std::string log = ReadLog();
  EXPECT_EQ(Occurrences(log, "check webview failed"), 1u);
  // No environment-working check ran: the failed webview check was followed only by the
  // interrupted pause.
  EXPECT_EQ(Occurrences(log, "check env working"), 0u);
}

}  // namespace
}  // namespace engine
