// The installer window's progress and completion, headless: engine events, the store's reports on
// the target application, the environment check and the completion sequence.
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/core/continue_install.h"
#include "ipc/ipc_context.h"
#include "ipc/ipc_packet.h"
#include "tests/support/engine/engine_helpers.h"
#include "tests/support/ui/install_window_setup.h"
#include "tools/fake-store/fake_store_process.h"

namespace ui::installer {
namespace {

using namespace testing;
using engine::InstallerAppInstallState;
using engine::InstallEvent;
using engine::testing::Occurrences;
using engine::testing::ReadLog;

// Control-flag value the cases call app mode; other tests OR 1 (ask for the environment check) and
// 8 (failures uninstall and close) onto it.
constexpr std::int32_t kAppMode = 4;
// Label text colour expected once a failure is shown.
constexpr ui::toolkit::Argb kRed = 0xFFFF0055;

// Adds helpers for building store reports and reading the label colour to the shared window
// fixture.
class ProgressTest : public WindowTestBase {
 protected:
  // Builds a store report for "com.corvane.sample", the app id the expectations below treat as the
  // configured target; progress is a string fraction, so "0.5" means half done.
  static InstallerAppInstallState App(std::string state, std::string progress = "0") {
    InstallerAppInstallState s;
    s.app_id = "com.corvane.sample";
    s.state = std::move(state);
    s.progress = std::move(progress);
    return s;
  }
  // Reads the colour of the percent label; the control name is used exactly as the window defines
  // it.
  std::uint32_t LabelColour() const {
    return window->FindControl<ui::toolkit::Label>(L"installing_precent_label")->GetTextColorForTesting();
  }
};

// Each case opens a fresh window, feeds one engine event or one store report, and checks the label
// text, the bar, the close button and the busy state.
TEST_F(ProgressTest, TextsBarsAndBusyState) {
  // A case sets the configuration first (ctrl flags, install-ui, error code), then sends either an
  // engine event or a store report.
  struct Case {
    const char* name;
    std::int32_t ctrl = 0, install_ui = 0, error_code = 0;
    std::optional<InstallEvent> event;
    std::optional<InstallerAppInstallState> app;
    std::wstring text;  // "{title}" stands for the window title
    int bar = -1;       // -1: not checked
    std::optional<bool> close_shown;
    bool red = false;
  };
  const std::wstring title = L"{title}";
  // Store progress in app mode fits 18 plus 82 times the fraction: 0.5 gives 59.00, 0.1 gives
  // 26.20 and 0.95 gives 95.90. "abc" stays at 18.00, as for 0, and 5 is capped at 100.00. Without
  // app mode, 100.00 is shown. An engine download at 100 in app mode gives 18.
  const Case cases[] = {
      {"download 100 in app mode", kAppMode, 0, 0, InstallEvent{.code = 3, .percent = 100.0}, {},
       L"18.00% 正在下载Lumora组件，请稍候...", 18},
      {"download without percent or type", 0, 0, 0, InstallEvent{.code = 3}, {}, L"0.00% 正在下载Lumora组件，请稍候...", 0},
      {"download of type 12 has no label", 0, 0, 0, InstallEvent{.code = 3, .component_type = 12, .percent = 42.5}, {},
       L"42.50% 正在下载，请稍候...", 42},
      {"install step in app mode", kAppMode, 0, 0, InstallEvent{.code = 6, .component_type = 2}, {},
       L"正在安装虚拟化组件，请稍候...", 18},
      {"install step", 0, 0, 0, InstallEvent{.code = 6}, {}, L"正在安装Lumora组件，请稍候...", 100},
      {"store download 0.5 in app mode", kAppMode, 0, 0, {}, App("app_downloading", "0.5"),
       L"59.00% 正在下载" + title + L"，请稍候...", 59, true},
      {"store download 0.1 in app mode", kAppMode, 0, 0, {}, App("app_downloading", "0.1"),
       L"26.20% 正在下载" + title + L"，请稍候...", 26, true},
      {"store download above 90 % is busy", kAppMode, 0, 0, {}, App("app_downloading", "0.95"),
       L"95.90% 正在下载" + title + L"，请稍候...", 95, false},
      {"store download without app mode", 0, 0, 0, {}, App("app_downloading", "0.5"),
       L"100.00% 正在下载" + title + L"，请稍候...", 100},
      {"progress that is no number", kAppMode, 0, 0, {}, App("app_downloading", "abc"),
       L"18.00% 正在下载" + title + L"，请稍候...", 18},
      {"progress above one", kAppMode, 0, 0, {}, App("app_downloading", "5"),
       L"100.00% 正在下载" + title + L"，请稍候...", 100, false},
      {"store install step", kAppMode, 0, 0, {}, App("app_installing"), L"正在安装" + title + L"，请稍候...", 100,
       false},
      {"network failure", 0, 0, engine::kDownloadFailed, InstallEvent{.code = 100}, {},
       L"网络下载失败，请检查网络后重新安装", -1, true, true},
      {"list failure", 0, 0, engine::kListRequestFailed, InstallEvent{.code = 101}, {},
       L"网络下载失败，请检查网络后重新安装", -1, true, true},
      {"extract failure", 0, 0, engine::kExtractFailed, InstallEvent{.code = 100}, {}, L"安装失败，请重试", -1, true,
       true},
      {"user cancel", 0, 0, engine::kCancelledByUser, InstallEvent{.code = 101}, {}, L"安装失败，请重试", -1, true, true},
      {"failure with install-ui 1", 0, 1, engine::kDownloadFailed, InstallEvent{.code = 100}, {},
       L"安装失败，请重新尝试下载", -1, true, true},
  };
  // The configuration is written before Open, so each window starts from that case's settings.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config().ctrl_flags = c.ctrl;
    config().install_ui = c.install_ui;
    config().error_code = c.error_code;
    InstallWindow& w = Open();
    w.SetInstallBusy(true);  // failures and store reports below 90 % end the busy state
    if (c.event) w.OnInstallCtrl(*c.event);
    if (c.app) w.OnAppInstallCtrl(*c.app);
    std::wstring expected = c.text;
    // Only the first "{title}" is replaced, by the title of the window that was actually opened;
    // the store cases hold just one.
    if (const auto at = expected.find(title); at != std::wstring::npos) expected.replace(at, title.size(), w.window_title());
    EXPECT_EQ(Read(L"installing_precent_label").text, expected);
    if (c.bar >= 0) {
      EXPECT_EQ(Read(L"installing_progress").value, c.bar);
    }
    // The close button is shown and enabled exactly when the window is no longer busy. Reports
    // below 90 % free it, but 95 % and the store install step keep it locked.
    if (c.close_shown) {
      EXPECT_EQ(Read(L"close_btn").shown, *c.close_shown);
      EXPECT_EQ(Read(L"close_btn").enabled, *c.close_shown);
      EXPECT_EQ(w.busy(), !*c.close_shown);
    }
    // A failure turns the label red and reports one jq_error event for this case.
    if (c.red) {
      EXPECT_EQ(LabelColour(), kRed);
      EXPECT_EQ(Events("jq_error").size(), 1u);
      EXPECT_TRUE(WindowOpen());  // without bit 8 the window stays on the failure
    }
    // Closing the window and resetting the reporter between cases keeps one case's events and
    // state out of the next.
    w.DestroyWindow();
    window.reset();
    NewReporter();
  }
}

// Reports are matched on the exact app id. A different id, or the same id in upper case, leaves
// the label, the bar and the window as they were.
TEST_F(ProgressTest, StoreReportsForAnotherApplicationChangeNothing) {
  config().ctrl_flags = kAppMode;
  InstallWindow& w = Open();
  const std::wstring before = Read(L"installing_precent_label").text;
  for (const char* state : {"app_downloading", "app_install_complete", "kestrun_store_exit", "app_download_error"}) {
    InstallerAppInstallState s = App(state, "0.5");
    s.app_id = "com.corvane.sample2";
    w.OnAppInstallCtrl(s);
    s.app_id = "COM.CORVANE.SAMPLE";
    w.OnAppInstallCtrl(s);
  }
  // Runs any posted work, so a close queued by the exit or error reports would show before the
  // checks.
  driver.PumpUntilIdle();
  EXPECT_TRUE(WindowOpen());
  EXPECT_EQ(Read(L"installing_precent_label").text, before);
  EXPECT_EQ(Read(L"installing_progress").value, 0);
}

// A store exit that arrives before any download step is logged and ignored. After a download step
// it raises the quit box once.
TEST_F(ProgressTest, StoreExitClosesOnlyOnceTheApplicationFlowStarted) {
  config().ctrl_flags = kAppMode;
  InstallWindow& w = Open();
  int boxes = 0;
  w.OnAppInstallCtrl(App("kestrun_store_exit"));
  driver.PumpUntilIdle();
  EXPECT_TRUE(WindowOpen());

  // After a download step the exit asks to close as the close button does: the quit box, kept.
  w.OnAppInstallCtrl(App("app_downloading", "0.5"));
  // The modal handler counts quit boxes and answers cancel, which keeps the window open.
  driver.OnModal(kBox, [&](ui::toolkit::WindowImplBase&) {
    ++boxes;
    driver.Click(kBox, L"cancel_btn");
  });
  w.OnAppInstallCtrl(App("kestrun_store_exit"));
  driver.PumpUntilIdle();
  EXPECT_EQ(boxes, 1);
  EXPECT_TRUE(WindowOpen());
  const std::string log = ReadLog();
  // The log lines are matched as written, spelling included, so rewording them breaks this test.
  EXPECT_EQ(Occurrences(log, "not start install yet. ignore app ctrl msg state kestrun_store_exit"), 1u);
  EXPECT_EQ(Occurrences(log, "error happended. close. kestrun_store_exit"), 1u);
}

// Without bit 8, a store error with code 7 leaves the window on the complete card and closes it,
// with no box.
TEST_F(ProgressTest, StoreDownloadErrorWithoutBit8FinishesOnTheCompleteCard) {
  config().ctrl_flags = kAppMode;
  InstallWindow& w = Open();
  w.OnAppInstallCtrl(App("app_downloading", "0.5"));
  InstallerAppInstallState error = App("app_download_error");
  error.error_code = 7;
  w.OnAppInstallCtrl(error);
  EXPECT_EQ(w.current_card(), kCompleteCard);
  EXPECT_FALSE(WindowOpen());
}

// With bit 8, the error box adds the store's code to its text, the placed uninstaller runs once,
// and the window closes.
TEST_F(ProgressTest, StoreDownloadErrorWithBit8ShowsItsCodeUninstallsAndCloses) {
  config().ctrl_flags = kAppMode | 8;
  const auto uninstalled = PlaceUninstaller();
  InstallWindow& w = Open();
  BoxSeen seen;
  // Answers the next box and stores its title and content in seen.
  AnswerBox(seen);
  InstallerAppInstallState error = App("app_install_error");
  error.error_code = 7;
  w.OnAppInstallCtrl(error);
  EXPECT_EQ(seen.title, w.window_title() + L"安装失败");
  EXPECT_EQ(seen.content, L"请重新安装，错误码7");
  EXPECT_EQ(Recorded(uninstalled).size(), 1u);
  EXPECT_FALSE(WindowOpen());
}

// The engine path has the same bit-8 behaviour, but its box text carries no code.
TEST_F(ProgressTest, EngineFailureWithBit8ShowsTheBoxUninstallsAndCloses) {
  config().ctrl_flags = 8;
  config().error_code = engine::kSetupFailed;
  const auto uninstalled = PlaceUninstaller();
  InstallWindow& w = Open();
  BoxSeen seen;
  AnswerBox(seen);
  w.OnInstallCtrl({.code = 100});
  EXPECT_EQ(seen.title, w.window_title() + L"安装失败");
  EXPECT_EQ(seen.content, L"请重新安装");
  EXPECT_EQ(Recorded(uninstalled).size(), 1u);
  EXPECT_FALSE(WindowOpen());
}

// Events 9 to 12 act once, and only when the configuration asks for the check.
TEST_F(ProgressTest, EnvironmentResultsActOnceAndOnlyWhenTheCheckWasAsked) {
  config().ctrl_flags = kAppMode;  // bit 1 clear
  InstallWindow& w = Open();
  // With bit 1 clear, each of events 9 to 12 is discarded and logged, and none closes the window.
  for (int code : {9, 10, 11, 12}) w.OnInstallCtrl({.code = code});
  driver.PumpUntilIdle();
  EXPECT_TRUE(WindowOpen());
  // True means the result was discarded.
  EXPECT_TRUE(w.HandleCheckEnvironmentResult(9));

  // The flags are changed after Open and take effect, because they are read when a result is
  // handled.
  config().ctrl_flags = kAppMode | 1;
  EXPECT_FALSE(w.HandleCheckEnvironmentResult(12));  // the first is taken
  EXPECT_TRUE(w.HandleCheckEnvironmentResult(9));    // a second is discarded
  w.OnInstallCtrl({.code = 12, .message = "x"});
  driver.PumpUntilIdle();
  EXPECT_TRUE(WindowOpen());  // no box, no close
  // Seven discards: four events, the direct 9 above, the second 9 and the event 12 that follows
  // the taken result.
  EXPECT_EQ(Occurrences(ReadLog(), "discard check environment result"), 7u);
}

// Event 9 is a passed check. The window then waits for the store and finishes on the complete
// card.
TEST_F(ProgressTest, PassedCheckHandsTheAppToTheStoreAndFinishesWhenTheStoreEnds) {
  config().ctrl_flags = kAppMode | 1;
  InstallWindow& w = Open();
  w.OnInstallCtrl({.code = 9});
  // No store runs: the wait ends at its first look and the complete card finishes the run.
  ASSERT_TRUE(PumpUntil([&] { return !WindowOpen(); }));
  EXPECT_EQ(w.current_card(), kCompleteCard);
}

// Event 10 is a cancelled check. For a new install it runs the uninstaller and closes, with no
// box.
TEST_F(ProgressTest, CancelledCheckOnANewInstallUninstallsAndCloses) {
  config().ctrl_flags = kAppMode | 1 | 8;
  const auto uninstalled = PlaceUninstaller();
  InstallWindow& w = Open();
  w.OnInstallCtrl({.code = 10});
  EXPECT_EQ(Recorded(uninstalled).size(), 1u);
  EXPECT_FALSE(WindowOpen());
}

// With the store already installed, a cancelled check shows a box instead and runs no uninstaller.
TEST_F(ProgressTest, CancelledCheckWithTheStoreInstalledSaysSoAndCloses) {
  engine::testing::LeaveStoreInstalled();
  config().ctrl_flags = kAppMode | 1 | 8;
  const auto uninstalled = PlaceUninstaller();
  InstallWindow& w = Open();
  BoxSeen seen;
  AnswerBox(seen);
  w.OnInstallCtrl({.code = 10});
  EXPECT_EQ(seen.title, L"已为你取消安装");
  EXPECT_EQ(seen.content, L"期待您再次回来");
  // Waits 300 ms for the uninstaller to be recorded, so a late run would still be caught.
  EXPECT_TRUE(Recorded(uninstalled, std::chrono::milliseconds(300)).empty());
  EXPECT_FALSE(WindowOpen());
}

// Events 11 and 12 share a box body. An event 12 with a message uses that message as its title.
TEST_F(ProgressTest, FailedAndTimedOutChecksShowTheirTitleAndUninstallANewInstall) {
  struct Case {
    std::int32_t code;
    const char* message;  // none: null
    std::wstring title;
  };
  const Case cases[] = {{11, nullptr, L"环境检测不支持"}, {12, nullptr, L"环境检测不支持"}, {12, "显卡驱动过旧", L"显卡驱动过旧"}};
  // The uninstaller is placed once, so its records add up across the cases and runs counts the
  // total expected.
  const auto uninstalled = PlaceUninstaller();
  std::size_t runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    InstallEvent event{.code = c.code};
    if (c.message) event.message = c.message;
    config().ctrl_flags = kAppMode | 1 | 8;
    InstallWindow& w = Open();
    BoxSeen seen;
    AnswerBox(seen);
    w.OnInstallCtrl(event);
    EXPECT_EQ(seen.title, c.title);
    EXPECT_EQ(seen.content, L"当前设备无法运行软件，期待您再次回来");
    ++runs;
    // The uninstaller record can come after the box, so this polls for up to 3 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (Recorded(uninstalled).size() < runs && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(Recorded(uninstalled).size(), runs);
    EXPECT_FALSE(WindowOpen());
    // Drops the closed window before the next case opens a new one.
    window.reset();
  }
}

// Event 13 shows a notice and closes the window; its text names the engine, not the configured
// sdk_product.
TEST_F(ProgressTest, AnotherInstallerRunningIsToldWithoutAParent) {
  config().sdk_product = "Wendrix";
  Open();
  BoxSeen seen;
  AnswerBox(seen);
  window->OnInstallCtrl({.code = 13});
  EXPECT_EQ(seen.title, L"提示");
  EXPECT_EQ(seen.content, L"检测到Lumora引擎已在运行中，请稍候");
  EXPECT_FALSE(WindowOpen());
}

// Device-check runs keep the watcher paused and create the data root, so a completion can store
// its continue-install task.
class DeviceCheckTest : public ProgressTest {
 protected:
  void SetUp() override {
    ProgressTest::SetUp();
    engine::EngineTimings timings = engine::Timings();
    timings.watcher_pause = std::chrono::milliseconds(60000);  // the watcher stays in its first pause
    engine::SetTimingsForTesting(timings);
    // The continue-install task and its files are written below this root.
    ASSERT_TRUE(platform::CreateDirectories(app::MultiInst::Instance().GetDataRoot()));
  }
  // Completes a run that asks for the device check; whether the installer was set to start at logon.
  bool CompleteAndSeeAutoStart() {
    // The per-user Run key; a KestrunInstaller value there starts the installer at logon.
    constexpr const wchar_t* kRun = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
    // Clears any saved task, so each call starts without one.
    engine::RemoveContinueInstallTask("", 0, 0);
    config().ctrl_flags = kAppMode | 1;
    InstallWindow& w = Open();
    const auto started = std::chrono::steady_clock::now();
    // Event 8 completes the engine run. Because bit 1 is set, the window asks for the device check
    // and keeps waiting.
    w.OnInstallCtrl({.code = 8});
    EXPECT_TRUE(WindowOpen());  // the result of the check is awaited
    // The Run value is read while the window is still open, after the completion has handled
    // auto-start.
    const bool auto_start = !base::RegGetString(base::HKEY_CURRENT_USER, kRun, L"KestrunInstaller", L"").empty();
    // The window goes mid-check: its watcher is stopped and joined, not left waiting its pause.
    window.reset();
    // Well under the 60 s pause, so the teardown did not wait for the watcher.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    return auto_start;
  }
};

// For a store that is not installed: the task is saved below three continues, and the installer
// starts again at logon when the user turned the store's start with Windows off.
TEST_F(DeviceCheckTest, TaskAndAutoStartForANewInstall) {
  // Auto-start is set only when auto_start_market is 0. A nullopt or 1 leaves it off, and a
  // continue count of 3 stores no task. A stored task counts continue_count plus one, for example
  // 0 becomes 1.
  struct Case {
    std::optional<std::int32_t> auto_start_market;
    std::int32_t continue_count;
    bool saved, auto_start;
  };
  const Case cases[] = {{0, 0, true, true}, {1, 0, true, false}, {std::nullopt, 1, true, false}, {0, 3, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.continue_count);
    config().continue_count = c.continue_count;
    config().UpdateInstallConfig([&](app::InstallConfig& i) { i.auto_start_market = c.auto_start_market; });
    EXPECT_EQ(CompleteAndSeeAutoStart(), c.auto_start);
    const auto task = engine::TryGetContinueInstallTaskInfo();
    EXPECT_EQ(task.has_value(), c.saved);
    if (task) {
      EXPECT_EQ(task->count, c.continue_count + 1);
      EXPECT_EQ(nlohmann::json::parse(task->installer_param).at("app_id"), "com.corvane.sample");
    }
  }
  // Each of the four completions logs its request for the check, including the one that stored no
  // task.
  EXPECT_EQ(Occurrences(ReadLog(), "check env require"), 4u);
}

// A stop is final: a run that ends with success after the window's stop-and-close (the stop came
// after its last cancel) neither saves the continue-install task again nor starts the store.
TEST_F(DeviceCheckTest, TheEndOfARunAfterItsStopSavesNoTask) {
  // A fresh log makes the zero count below belong to this test only.
  engine::testing::StartFreshLog();
  engine::RemoveContinueInstallTask("", 0, 0);
  config().ctrl_flags = kAppMode | 1;
  config().continue_count = 0;
  InstallWindow& w = Open();
  // The stop comes before the completion event, as when that event was posted but not yet handled.
  w.StopAndClose();
  // The run's end, posted before the window closed, is handled after the stop.
  w.OnInstallCtrl({.code = 8});
  EXPECT_FALSE(engine::TryGetContinueInstallTaskInfo().has_value());
  const std::string log = ReadLog();
  EXPECT_EQ(Occurrences(log, "check env require"), 0u);
  EXPECT_EQ(Occurrences(log, "the run ended after its stop"), 1u);
}

// For an installed store the store's own start-with-Windows switch decides.
TEST_F(DeviceCheckTest, AutoStartForAnInstalledStoreFollowsItsSwitch) {
  // With the store installed, auto_start_market 0 is ignored. Switch 1 leaves no Run value and
  // switch 0 sets one.
  engine::testing::LeaveStoreInstalled();
  const std::wstring settings = app::MultiInst::Instance().GetStoreSettingsKeyPath();
  config().UpdateInstallConfig([](app::InstallConfig& i) { i.auto_start_market = 0; });
  ASSERT_TRUE(base::RegSetQword(base::HKEY_LOCAL_MACHINE, settings, L"AppStoreAutoStartSwitch", 1));
  EXPECT_FALSE(CompleteAndSeeAutoStart());
  ASSERT_TRUE(base::RegSetQword(base::HKEY_LOCAL_MACHINE, settings, L"AppStoreAutoStartSwitch", 0));
  EXPECT_TRUE(CompleteAndSeeAutoStart());
}

// With the store running as "KestrunStore.exe" the device check goes to it as a message, the app id
// percent-encoded; the window finishes once that store process ends.
TEST_F(ProgressTest, DeviceCheckUrlReachesTheRunningStoreAndTheEndOfItsProcessFinishes) {
  // The installer joins IPC under its own role so the fake store can receive its packets.
  ipc::IpcContext::Instance().Init(ipc::kInstaller);
  config().ctrl_flags = kAppMode | 1;
  // The ampersand checks the percent-encoding: "com.a&b" must reach the store as "com.a%26b".
  config().UpdateInstallConfig([](app::InstallConfig& i) { i.app_id = "com.a&b"; });
  // The fake store runs from a temporary copy under the store's executable name, so the window
  // sees it as the running store.
  const auto copy = fakestore::CopyFakeStore(testsupport::MakeTempDir("store").string(), "KestrunStore.exe");
  auto store = std::make_unique<fakestore::FakeStoreProcess>(
      fakestore::FakeStoreOptions{ipc::kAppStore, nlohmann::json::object(), false, copy});
  ASSERT_TRUE(store->ready());
  InstallWindow& w = Open();
  w.OnInstallCtrl({.code = 8});
  const auto packets =
      store->PacketsInSendOrder(ipc::kMsgPseudoProtocol, [](const nlohmann::json&) { return true; }, 5000, 100);
  // Exactly one pseudo-protocol message, the device check, is sent.
  ASSERT_EQ(packets.size(), 1u);
  const std::string url = packets[0].dump();
  EXPECT_NE(url.find("kestrun://client/openDeviceCheck?isSdk=false&source=installer&pkgname=com.a%26b&silent=1"),
            std::string::npos)
      << url;

  // The check passes; the window then waits for the store process and finishes when it ends.
  w.OnInstallCtrl({.code = 9});
  driver.PumpUntilIdle();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  driver.PumpUntilIdle();
  EXPECT_TRUE(WindowOpen());
  // Ending the store process ends the wait, and the window finishes on the complete card.
  store.reset();
  ASSERT_TRUE(PumpUntil([&] { return !WindowOpen(); }));
  EXPECT_EQ(w.current_card(), kCompleteCard);
}

// With no target app id, completing the run closes the window at once, without a device check or a
// wait.
TEST_F(ProgressTest, CompleteWithoutATargetAppFinishesAtOnce) {
  config().ctrl_flags = kAppMode | 1;
  config().UpdateInstallConfig([](app::InstallConfig& i) { i.app_id.reset(); });
  Open().OnInstallCtrl({.code = 8});
  EXPECT_FALSE(WindowOpen());
}

}  // namespace
}  // namespace ui::installer
