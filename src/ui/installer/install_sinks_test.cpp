/*
 * Tests the sinks with FakeWork, a work object whose Main either completes, sending kRunComplete,
 * or hangs until released, optionally after sending a chosen event first. Most tests run Exec on
 * its own thread, then check the error code, the detach flag, counted report events and the work
 * object's control counts. Each loop calls the fixture's SetUp again for every case. Every hung
 * Main is released at the end of its case. A further test drives CreateInstallShortcuts against
 * the real desktop and common-programs folders and removes the links and the mark key after each
 * case.
 */
#include "ui/installer/install_sinks.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/global_config.h"
#include "app/install_settings.h"
#include "app/multi_inst.h"
#include "base/logger.h"
#include "base/registry.h"
#include "engine/core/engine_timings.h"
#include "net/event_reporter.h"
#include "platform/com.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/paths.h"
#include "tests/support/engine/engine_helpers.h"
#include "tests/support/ui/sink_setup.h"

namespace ui::installer {
namespace {

using engine::InstallEvent;

// A work object whose main operation does what the test scripts and counts the controls it gets.
class FakeWork : public engine::InstallImpl {
 public:
  // kComplete sets the final stage and sends kRunComplete; kHang blocks until ReleaseAndWait is
  // called.
  enum class Ending { kComplete, kHang };
  FakeWork(std::weak_ptr<engine::IInstallNotify> sink, Ending ending, std::int32_t event_first = 0)
      : InstallImpl(std::move(sink)), ending_(ending), event_first_(event_first) {}

  engine::InstErrorCode Main() override {
    // Lets WaitStarted return once Main is running on the task.
    started_.set_value();
    if (event_first_ != 0) {
      // A non-zero event_first is sent to the sink before the ending, the way a final event from
      // another installer would arrive.
      if (auto sink = sink_.lock()) sink->NotifyInstallCtrl({.code = event_first_});
    }
    if (ending_ == Ending::kHang) {
      release_.get_future().wait();
    } else {
      {
        // The stage is set under the base's finished_mutex_, and finished_'s waiters are woken
        // before the sink hears of the completion.
        std::lock_guard lock(finished_mutex_);
        SetStage(engine::kRunComplete);
      }
      finished_.notify_all();
      if (auto sink = sink_.lock()) sink->NotifyInstallCtrl({.code = engine::kRunComplete});
    }
    // ended_ is set only after any notification, so ReleaseAndWait returns only once Main is done
    // with the sink.
    ended_.set_value();
    return engine::kSuccess;
  }
  // The controls only count their calls, so tests can check how often the sink passed each one on.
  void Cancel() override { ++cancels; }
  void Pause() override { ++pauses; }
  void Resume() override { ++resumes; }

  void WaitStarted() { started_future_.wait(); }
  // Lets a hung main operation return and waits until it has.
  void ReleaseAndWait() {
    // Only a hanging Main waits on release_, so only that ending is released; each FakeWork's
    // promise is set at most once per case.
    if (ending_ == Ending::kHang) release_.set_value();
    ended_future_.wait();
  }

  std::atomic<int> cancels{0}, pauses{0}, resumes{0};

 private:
  Ending ending_;
  std::int32_t event_first_;
  std::promise<void> started_;
  // Each future is taken once, at construction, because a promise hands out only one future.
  std::future<void> started_future_ = started_.get_future();
  std::promise<void> release_;
  std::promise<void> ended_;
  std::future<void> ended_future_ = ended_.get_future();
};

using SinkTest = testing::SinkTestBase;

// A hung task: Stop must wait out the stop wait, give up and detach.
TEST_F(SinkTest, StopOfAHungTaskTurnsSuccessAndUserCancelInto103AndDetaches) {
  struct Case {
    std::int32_t before, after;
    int errors;
  };
  // Success (0) and user cancel (102) become 103 with one error report; failure 3 stays 3 with
  // none.
  for (const Case c : {Case{0, 103, 1}, Case{102, 103, 1}, Case{3, 3, 0}}) {
    SCOPED_TRACE(c.before);
    // The fixture is reset by hand because one test runs several cases.
    SetUp();
    auto sink = std::make_shared<InstallSilent>();
    auto work = std::make_shared<FakeWork>(sink, FakeWork::Ending::kHang);
    sink->SetWork(work);
    config().error_code = c.before;
    // Exec runs on its own thread because it blocks until the stop wakes it.
    std::thread exec([&] { sink->Exec(); });
    work->WaitStarted();
    const auto started = std::chrono::steady_clock::now();
    sink->Stop();
    // The stop must have waited at least 190 ms for the hung task before giving up.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(190));
    exec.join();
    EXPECT_TRUE(sink->task_detached());
    EXPECT_EQ(config().error_code.load(), c.after);
    EXPECT_EQ(Count("jq_error"), c.errors);
    // Exactly one Cancel reached the work object over the whole stop.
    EXPECT_EQ(work->cancels.load(), 1);
    sink->Stop();  // a second stop does nothing
    EXPECT_EQ(work->cancels.load(), 1);
    // Releases Main so the detached task ends before the case's objects go out of scope.
    work->ReleaseAndWait();
  }
}

TEST_F(SinkTest, EventsEndingTheSilentRun) {
  struct Case {
    const char* name;
    FakeWork::Ending ending;
    std::int32_t first_event;
    std::int32_t result;
    bool detached;
    int complete_events, errors;
  };
  // Each case gives the ending, the first event, the expected code, the detach flag, the extra
  // common_action events and the error reports.
  const Case cases[] = {
      {"completed: the stop joins the task", FakeWork::Ending::kComplete, 0, 0, false, 1, 0},
      {"another installer took over: the stop waits and detaches", FakeWork::Ending::kHang,
       engine::kOtherInstallerRunning, 103, true, 0, 1},
      {"a newer installer took over", FakeWork::Ending::kHang, engine::kNewerInstallerTookOver, 103, true, 0, 1},
      {"a task that returns without a final event still ends the run", FakeWork::Ending::kHang, 0, 103, true, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto sink = std::make_shared<InstallSilent>();
    auto work = std::make_shared<FakeWork>(sink, c.ending, c.first_event);
    sink->SetWork(work);
    std::thread exec([&] { sink->Exec(); });
    // With no first event, a hung Main is released here, so it returns without a final stage and
    // only the task's return ends the wait.
    if (c.first_event == 0 && c.ending == FakeWork::Ending::kHang) {
      work->WaitStarted();
      work->ReleaseAndWait();  // returns with no final stage
    }
    // Exec must return on its own in every case; the test never calls Stop.
    exec.join();
    EXPECT_EQ(sink->task_detached(), c.detached);
    EXPECT_EQ(config().error_code.load(), c.result);
    // The start report always counts once; a completed run adds its "complete" report.
    EXPECT_EQ(Count("common_action"), 1 + c.complete_events);
    EXPECT_EQ(Count("jq_error"), c.errors);
    // Hung cases with a first event are released only now, after the run has ended and the task
    // was detached.
    if (c.ending == FakeWork::Ending::kHang && c.first_event != 0) work->ReleaseAndWait();
  }
}

TEST_F(SinkTest, ControlRequestsActOnlyForTheConfiguredAppAndProduct) {
  struct Case {
    std::int32_t code;
    std::optional<std::string> app_id, source;
    int resumes, pauses, cancels;
    const char* line;
  };
  // Codes 0, 1 and 2 are resume, pause and stop. The cases expect the configured app id
  // "com.corvane.sample" and a product that an empty or missing source matches; "Wendrix", another
  // app and a missing app id all do nothing.
  const Case cases[] = {
      {0, "com.corvane.sample", std::nullopt, 1, 0, 0, "[user-ctrl] resume"},
      {1, "com.corvane.sample", "", 0, 1, 0, "[user-ctrl] pause"},
      {2, "com.corvane.sample", std::nullopt, 0, 0, 1, "[user-ctrl] stop"},
      {1, "com.other", std::nullopt, 0, 0, 0, nullptr},
      {1, std::nullopt, std::nullopt, 0, 0, 0, nullptr},
      {1, "com.corvane.sample", "Wendrix", 0, 0, 0, nullptr},
      {7, "com.corvane.sample", std::nullopt, 0, 0, 0, nullptr},
  };
  // Opens the log that ReadLog reads afterwards, so each user-control line can be counted.
  base::Logger::Instance().Open("installer_tests");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto sink = std::make_shared<InstallSilent>();
    auto work = std::make_shared<FakeWork>(sink, FakeWork::Ending::kComplete);
    sink->SetWork(work);
    // Each case gets a fresh sink and work object, so the counts checked below are per case.
    sink->OnUserInstallCtrl({.code = c.code, .app_id = c.app_id, .source = c.source});
    EXPECT_EQ(work->resumes.load(), c.resumes);
    EXPECT_EQ(work->pauses.load(), c.pauses);
    EXPECT_EQ(work->cancels.load(), c.cancels);
  }
  // Without a work object nothing happens at all.
  InstallSilent empty;
  // A stop for the configured app on a sink without work writes no line, so the stop line still
  // counts once.
  empty.OnUserInstallCtrl({.code = 2, .app_id = "com.corvane.sample"});
  const std::string log = engine::testing::ReadLog();
  // Across all cases, each control line is expected exactly once.
  EXPECT_EQ(engine::testing::Occurrences(log, "[user-ctrl] resume"), 1u);
  EXPECT_EQ(engine::testing::Occurrences(log, "[user-ctrl] pause"), 1u);
  EXPECT_EQ(engine::testing::Occurrences(log, "[user-ctrl] stop"), 1u);
}

TEST_F(SinkTest, DesktopShortcutRule) {
  // COM is initialised on this thread for the shortcut calls and released at the end of the test.
  platform::CoInitializeEx(nullptr, platform::COINIT_APARTMENTTHREADED);
  // The expected links: one on the user's desktop and one in the common programs folder, both with
  // the same file name.
  const std::wstring desktop_link = platform::PathJoin(platform::GetKnownFolder(platform::KnownFolder::Desktop),
                                                       L"CorvaneLumora-畅玩手机软件游戏.lnk");
  const std::wstring start_link = platform::PathJoin(
      platform::GetKnownFolder(platform::KnownFolder::CommonPrograms), L"CorvaneLumora-畅玩手机软件游戏.lnk");
  struct Case {
    const char* name;
    bool toggled;
    std::int32_t desktop, start_menu;
    bool mark_before;
    bool desktop_made, start_made;
    bool mark_after;
  };
  // The first case, not toggled with settings 1 and 1 and no mark, expects both links and a set
  // mark afterwards.
  const Case cases[] = {
      {"first install makes both and marks the desktop one", false, 1, 1, false, true, true, true},
      {"refused in the window: mark set, none made", true, 0, 1, false, false, true, true},
      {"made before: no second desktop shortcut", false, 1, 0, true, false, false, true},
      {"switched off by the channel", false, 0, 0, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const app::InstallMark mark(kDesktopLinkMark);
    // A case that needs an earlier shortcut starts with the mark already set.
    if (c.mark_before) mark.Set();
    config().desktop_link_toggled = c.toggled;
    config().SetCreateDesktopLink(c.desktop);
    config().SetCreateStartMenuLink(c.start_menu);
    CreateInstallShortcuts();
    EXPECT_EQ(platform::PathExists(desktop_link), c.desktop_made);
    EXPECT_EQ(platform::PathExists(start_link), c.start_made);
    EXPECT_EQ(mark.IsSet(), c.mark_after);
    // Resets the toggle and removes both links and the Mark key under the instance's path, so the
    // next case starts with none of them.
    config().desktop_link_toggled = false;
    platform::RemoveFile(desktop_link);
    platform::RemoveFile(start_link);
    base::RegDeleteKeyTree(base::HKEY_CURRENT_USER, app::MultiInst::Instance().GetPath(0) + L"\\Mark");
  }
  platform::CoUninitialize();
}

}  // namespace
}  // namespace ui::installer
