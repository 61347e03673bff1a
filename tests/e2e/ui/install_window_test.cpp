// The installer window on the headless backend with the fake clock: its first state, its run, its
// close paths, the events other threads post to it, its links and its feedback group.
#include "ui/installer/install_window.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/global_config.h"
#include "app/install_state.h"
#include "app/multi_inst.h"
#include "base/logger.h"
#include "base/registry.h"
#include "engine/core/engine_timings.h"
#include "engine/core/install.h"
#include "net/event_reporter.h"
#include "platform/files.h"
#include "platform/machine_profile.h"
#include "platform/paths.h"
#include "sandbox_env.h"
#include "session_bus.h"
#include "tests/support/engine/engine_helpers.h"
#include "tests/support/ui/sink_setup.h"
#include "tools/devserver/api_endpoints.h"
#include "tools/devserver/devserver.h"
#include "ui/installer/cards.h"
#include "ui/installer/existing_install.h"
#include "ui_driver/driver.h"
#include "ui_driver/test_windows.h"
#include "ui/toolkit/ui_context.h"

namespace ui::installer {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ui::toolkit::testing::ControlState;

// These are the window names the driver looks up: the installer's main window and its message box.
constexpr const wchar_t* kMain = L"kestrun_install";
constexpr const wchar_t* kBox = L"kestrun_install_messagebox";

using IdleWork = testing::CancelWaitingWork;

// The window with its custom messages counted and its protected state readable.
class TestWindow : public InstallWindow {
 public:
  // Counts the feedback-loaded and install-event messages, then always forwards them to the base
  // handler, so the window behaves as usual while the test thread reads the counts.
  LRESULT OnCustomMessage(Message& msg, bool& handled) override {
    if (msg.msg == kMsgFeedbackConfigLoaded) ++feedback_loaded;
    if (msg.msg == kMsgInstallEvent) ++events_handled;
    return InstallWindow::OnCustomMessage(msg, handled);
  }
  // These accessors expose protected state and steps so that tests can drive and inspect them
  // directly.
  const std::wstring& verb() const { return verb_; }
  bool stopped() const { return stop_.load(); }
  void Busy(bool busy) { SetInstallBusy(busy); }
  void Start() { StartTask(); }
  // Sets the flag directly. The quit test relies on it to make closing hand the application over
  // to the store.
  void FlowStarted() { app_flow_started_ = true; }

  // The counters are atomic because the window's thread increments them while the test thread
  // reads them.
  std::atomic<int> feedback_loaded{0};
  std::atomic<int> events_handled{0};
};

class InstallWindowTest : public testing::SinkTestBase {
 protected:
  void SetUp() override {
    // The embedded skins and the logger are set up before the base fixture's SetUp runs.
    ui::toolkit::testing::UseEmbeddedSkinsHeadless();
    base::Logger::Instance().Open("kestrun_install");
    testing::SinkTestBase::SetUp();
    ASSERT_TRUE(server_.ok());
    // The API endpoints are mounted on the TLS devserver, serving files from files_.
    devserver::MountApiEndpoints(server_, files_, {});
    // Links open through a recording copy of the fixture program.
    const fs::path dir = testsupport::MakeTempDir("opener");
    chmod(dir.c_str(), 0777);
    opener_ = dir / "opener";
    opened_ = dir / "opened.jsonl";
    // The copied fixture reads its sidecar .fixture.json to find where to write its record.
    // Recorded later reads that file as JSON lines.
    fs::copy_file(KESTRUN_FIXTURE_PROGRAM, opener_);
    std::ofstream(opener_.string() + ".fixture.json") << json{{"record", opened_.string()}}.dump();
    // The opener, both links and both hosts point at the fixture and the devserver. The privacy
    // link's upper-case scheme is checked later to arrive unchanged.
    testsupport::UseSettings(
        {{"platform", {{"url_opener", opener_.string()}}},
         {"installer_ui", {{"agreement_page", "https://127.0.0.1/agreement"}, {"privacy_page", "HTTPS://127.0.0.1/privacy"}}},
         {"net", {{"ca_bundle", devserver::BuiltTestCerts().ca()},
                  {"production_host", "127.0.0.1:" + std::to_string(server_.port())},
                  {"test_host", "127.0.0.1:" + std::to_string(server_.port())}}}});
    // Every test starts from no control flags, no space requirement, this install directory and
    // install mode 0.
    config().ctrl_flags = 0;
    config().disk_space_required = 0;
    config().SetInstallDirectoryForTesting(L"C:\\Program Files\\Corvane\\Kestrun");
    config().UpdateInstallConfig([](app::InstallConfig& c) { c.install_mode = 0; });
  }
  // A store of that version, installed fully or not (a version from 3.0.87.0 on without its UI
  // library is not fully installed).
  static void PlantStore(const wchar_t* version) {
    // The version is written under both hives for both instance paths. Only an empty Kestrun.exe
    // is then planted in version folder 1; tests add KestrunStore.exe or a recorder to vary the
    // store's state.
    const app::MultiInst& inst = app::MultiInst::Instance();
    for (const base::HKEY hive : {base::HKEY_LOCAL_MACHINE, base::HKEY_CURRENT_USER}) {
      ASSERT_TRUE(base::RegSetString(hive, inst.GetPath(1), L"Version", version));
      ASSERT_TRUE(base::RegSetString(hive, inst.GetPath(0), L"Version", version));
    }
    const std::wstring folder = inst.GetVersionFolder(1, true);
    ASSERT_TRUE(platform::WriteFileBytes(folder + L"\\Kestrun.exe", ""));
  }
  // A recording fixture program at that Windows path; its record file.
  static fs::path PlantRecorder(const std::wstring& path) {
    // HostPath maps the Windows-style path to its location in the sandbox.
    const fs::path host = platform::HostPath(path);
    fs::create_directories(host.parent_path());
    // Each recorder gets its own temporary directory named after the program's stem, so two
    // recorders never share a record.
    const fs::path record = testsupport::MakeTempDir("record-" + host.stem().string()) / "argv.jsonl";
    // Overwriting lets a recorder replace a file already planted at that path.
    fs::copy_file(KESTRUN_FIXTURE_PROGRAM, host, fs::copy_options::overwrite_existing);
    std::ofstream(host.string() + ".fixture.json") << json{{"record", record.string()}}.dump();
    return record;
  }
  // The JSON lines a recorder wrote, waiting up to 5 s for the first.
  static std::vector<json> Recorded(const fs::path& record) {
    // Polls up to 500 times at 10 ms intervals and stops as soon as any line is present. A caller
    // that expects a second line must poll for it itself, as the link test does.
    std::vector<json> lines;
    for (int i = 0; i < 500 && lines.empty(); ++i) {
      std::ifstream in(record);
      for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
      if (lines.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lines;
  }
  // MakeInstallNotify builds the window as a shared object.
  std::shared_ptr<TestWindow> MakeWindow() { return engine::MakeInstallNotify<TestWindow>(); }
  // Runs the window (Exec) with the steps scripted on its loop; the window is gone afterwards.
  void Run(const std::shared_ptr<TestWindow>& window) {
    // Exec blocks while the driver runs the steps scripted with OnModal. The main window must be
    // gone once it returns.
    window->Exec();
    EXPECT_EQ(driver.FindWindow(kMain), nullptr);
  }

  ui::toolkit::testing::Driver driver;
  // files_ is declared before server_, so it already exists when the server is constructed with it
  // as its root.
  fs::path files_ = testsupport::MakeTempDir("files");
  devserver::DevServer server_{devserver::Options{.root = files_, .tls = true}};
  fs::path opener_, opened_;
};

// Each row sets consent and the space requirement. The window is only created, not run, and the
// controls are read in their first state.
TEST_F(InstallWindowTest, FirstStateOfTheControls) {
  struct Case {
    const char* name;
    std::int32_t auto_authorize;
    std::uint64_t required;
    bool authorized, space_row;
  };
  const Case cases[] = {
      {"consent given on the command line", 1, 0, true, false},
      {"a required space shows the space row", 0, 3ull << 30, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config().UpdateInstallConfig([&](app::InstallConfig& i) { i.auto_authorize = c.auto_authorize; });
    config().disk_space_required = c.required;
    auto window = MakeWindow();
    // Create builds the controls without entering the loop, so they are read before any run logic
    // acts.
    ASSERT_TRUE(window->Create(0, L"t", 0x86C80000, 0));
    EXPECT_EQ(driver.Read(kMain, L"authorize_option").selected, c.authorized);
    EXPECT_EQ(window->FindControl<ui::toolkit::Container>(L"space_info_layout")->IsVisible(), c.space_row);
    if (c.space_row) {
      // The 3 GiB requirement prints through the size formatter as 3.00 GB.
      EXPECT_EQ(driver.Read(kMain, L"need_space_label").text, L"所需剩余空间3.00 GB");
    }
    EXPECT_FALSE(driver.Read(kMain, L"title_tag_label").shown);
    EXPECT_EQ(driver.Read(kMain, L"mini_btn").padding.left, 340);
    // The sandbox's C: is an SSD.
    const ControlState disk = driver.Read(kMain, L"disk_label");
    EXPECT_EQ(disk.text, L"SSD");
    EXPECT_EQ(driver.Read(kMain, L"installing_brand_hint").text,
              L"Kestrun｜Powered by Lumora");
    // The path box shows the directory set in SetUp.
    EXPECT_EQ(driver.Read(kMain, L"install_path_edit").text, L"C:\\Program Files\\Corvane\\Kestrun");
    window->DestroyWindow();
  }
}

TEST_F(InstallWindowTest, AStoreInstalledButNotFullyStartsTheBarAtHalf) {
  PlantStore(L"3.1.0.0");
  ASSERT_TRUE(platform::WriteFileBytes(app::MultiInst::Instance().GetVersionFolder(1, true) + L"\\KestrunStore.exe", ""));
  auto window = MakeWindow();
  ASSERT_TRUE(window->Create(0, L"t", 0x86C80000, 0));
  EXPECT_EQ(driver.Read(kMain, L"installing_precent_label").text, L"50.00% 正在下载，请稍候...");
  EXPECT_EQ(driver.Read(kMain, L"installing_progress").value, 50);
  window->DestroyWindow();
}

TEST_F(InstallWindowTest, AnArm64MachineNamesItsProcessor) {
  // The changed profile is saved before the window exists, so the window reads it and adds "for
  // ARM64" to the brand hint.
  platform::MachineProfile profile = platform::LoadMachineProfile();
  profile.processor_architecture = 12;
  ASSERT_TRUE(platform::SaveMachineProfile(profile));
  auto window = MakeWindow();
  ASSERT_TRUE(window->Create(0, L"t", 0x86C80000, 0));
  EXPECT_EQ(driver.Read(kMain, L"installing_brand_hint").text, L"Kestrun｜Powered by Lumora for ARM64");
  window->DestroyWindow();
}

TEST_F(InstallWindowTest, AFullyInstalledStoreWithoutTargetAppIsOpenedAndNoWindowShows) {
  PlantStore(L"3.0.80.0");
  const fs::path store =
      PlantRecorder(app::MultiInst::Instance().GetVersionFolder(1, true) + L"\\KestrunStore.exe");
  // With no target app and pullup_type 1, Exec opens the store instead of showing the window.
  config().UpdateInstallConfig([](app::InstallConfig& c) {
    c.app_id.reset();
    c.pullup_type = 1;
  });
  auto window = MakeWindow();
  // Exec returns 0, no window is found and the run is marked stopped.
  EXPECT_EQ(window->Exec(), 0);
  EXPECT_EQ(driver.FindWindow(kMain), nullptr);
  EXPECT_TRUE(window->stopped());
  const std::vector<json> started = Recorded(store);
  ASSERT_EQ(started.size(), 1u);
  // The store was started once, with the window-activate link in its arguments.
  EXPECT_NE(started[0].dump().find("kestrun://client/windowActive"), std::string::npos) << started[0];
  EXPECT_NE(engine::testing::ReadLog().find("kestrun already install"), std::string::npos);
}

TEST_F(InstallWindowTest, PlacedWindowWithTheRunVerb) {
  // install_ui 1 with a saved position places the window at (40, 30). app_type 3 is expected to
  // give the 运行 verb.
  config().install_ui = 1;
  config().window_left = 40;
  config().window_top = 30;
  config().UpdateInstallConfig([](app::InstallConfig& c) { c.app_type = 3; });
  auto window = MakeWindow();
  driver.OnModal(kMain, [&](ui::toolkit::WindowImplBase& w) {
    EXPECT_TRUE(w.IsVisible());
    EXPECT_EQ(w.GetWindowRect().left, 40);
    EXPECT_EQ(w.GetWindowRect().top, 30);
    EXPECT_EQ(window->current_card(), kStartCard);
    window->StopAndClose();
  });
  Run(window);
  EXPECT_EQ(window->verb(), L"运行");
}

TEST_F(InstallWindowTest, BusyKeepsTheWindowUntilTheTimerThenTheQuitBoxDecides) {
  struct Case {
    std::size_t components;  // none: no work object
    std::int64_t busy_ms;
  };
  // With two components the busy period lasts 40000 ms; with no work object it lasts 20000 ms. The
  // timer is advanced to one millisecond short of that, when the close button is still hidden, and
  // then one more, when it shows.
  for (const Case c : {Case{2, 40000}, Case{0, 20000}}) {
    SCOPED_TRACE(c.components);
    auto window = MakeWindow();
    if (c.components) window->SetWork(std::make_shared<IdleWork>(window, c.components));
    ControlState quit_content;
    driver.OnModal(kMain, [&](ui::toolkit::WindowImplBase& w) {
      window->Busy(true);
      driver.PumpUntilIdle();
      EXPECT_FALSE(driver.Read(kMain, L"close_btn").shown);
      // A system close while busy neither closes the window nor shows the close button.
      w.Close(1);  // the system close while busy
      driver.PumpUntilIdle();
      driver.Advance(c.busy_ms - 1);
      EXPECT_TRUE(w.IsVisible());
      EXPECT_FALSE(driver.Read(kMain, L"close_btn").shown);
      driver.Advance(1);
      EXPECT_TRUE(driver.Read(kMain, L"close_btn").shown);
      EXPECT_TRUE(driver.Click(kMain, L"close_btn"));
    });
    // The first quit box is cancelled, and the next main-window step checks the window stayed and
    // the run was not stopped.
    driver.OnModal(kBox, [&](ui::toolkit::WindowImplBase&) {
      quit_content = driver.Read(kBox, L"content_label");
      EXPECT_TRUE(driver.Click(kBox, L"cancel_btn"));
    });
    driver.OnModal(kMain, [&](ui::toolkit::WindowImplBase& w) {
      EXPECT_TRUE(w.IsVisible());  // cancelled: the window stays
      EXPECT_FALSE(window->stopped());
      EXPECT_TRUE(driver.Click(kMain, L"close_btn"));
    });
    // The second quit box is confirmed, which ends the run.
    driver.AnswerModal(kBox, L"confirm_btn");
    Run(window);
    EXPECT_EQ(quit_content.text, L"确定要退出安装CorvaneLumora程序吗？");
    EXPECT_TRUE(window->stopped());
    // Every scripted answer was used.
    EXPECT_EQ(driver.PendingAnswers(), 0u);
  }
}

TEST_F(InstallWindowTest, QuitOnANewInstallWithBit8UninstallsAndAStartedAppFlowGoesToTheStore) {
  // Flag 8 makes quitting uninstall, and HadEarlierInstall being false marks this as a new
  // install.
  config().ctrl_flags = 8 | 4;
  config().SetDisplayName("Sample Game");
  ASSERT_FALSE(app::HadEarlierInstall());  // at the run's start
  const fs::path uninstaller =
      PlantRecorder(app::MultiInst::Instance().GetInstallFolder(1, false) + L"\\Uninstall.exe");
  // Marks the uninstaller as made by this run, which the quit path needs before it runs it.
  engine::NoteInstallMade();  // this run's install stage put it there
  // The store's program is there but the store is not installed (no client beside it).
  const fs::path store = PlantRecorder(app::MultiInst::Instance().GetVersionFolder(1, true) + L"\\KestrunStore.exe");
  auto window = MakeWindow();
  ControlState content;
  driver.OnModal(kMain, [&](ui::toolkit::WindowImplBase&) {
    // The application flow is marked started, so confirming the quit also hands the app to the
    // store.
    window->FlowStarted();
    EXPECT_TRUE(driver.Click(kMain, L"close_btn"));
  });
  driver.OnModal(kBox, [&](ui::toolkit::WindowImplBase&) {
    content = driver.Read(kBox, L"content_label");
    EXPECT_TRUE(driver.Click(kBox, L"confirm_btn"));
  });
  Run(window);
  EXPECT_EQ(content.text, L"确定要退出安装Sample Game程序吗？");
  const std::vector<json> runs = Recorded(uninstaller);
  ASSERT_EQ(runs.size(), 1u);
  // The uninstaller ran once with cancel-install in its arguments.
  EXPECT_NE(runs[0].dump().find("cancel-install"), std::string::npos) << runs[0];
  // The application flow had started: the store is asked to take the application over.
  const std::vector<json> handed = Recorded(store);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_NE(handed[0].dump().find("installAndNoticeDownloader"), std::string::npos) << handed[0];
  const std::string log = engine::testing::ReadLog();
  EXPECT_NE(log.find("on close. try do uninstall"), std::string::npos);
}

TEST_F(InstallWindowTest, TheStoresStopFromAnIpcThreadEndsTheRunOnceAndReturnsAfterIt) {
  // The stop's source must match sdk_product for the store's stop to act.
  config().sdk_product = "sdkA";
  auto window = MakeWindow();
  window->SetWork(std::make_shared<IdleWork>(window, 1));
  bool stopped_when_returned = false;
  std::thread ipc;
  driver.OnModal(kMain, [&](ui::toolkit::WindowImplBase&) {
    window->Start();
    ipc = std::thread([&] {
      window->OnUserInstallCtrl({.code = engine::UserInstallCtrl::kStop, .app_id = "com.corvane.sample", .source = "sdkA"});
      // Read right after OnUserInstallCtrl returns, this shows the call waits until the run has
      // stopped.
      stopped_when_returned = window->stopped();
    });
  });
  Run(window);
  ipc.join();
  EXPECT_TRUE(stopped_when_returned);
  // A second stop, from either side, does nothing.
  std::thread([&] { window->StopAndClose(); }).join();
  window->StopAndClose();
  const std::string log = engine::testing::ReadLog();
  // Either cleanup line may appear depending on whether the data directory exists, but only one of
  // them, once.
  EXPECT_EQ(engine::testing::Occurrences(log, "data dir not exist") +
                engine::testing::Occurrences(log, "remove continue install task file"),
            1u);
  EXPECT_EQ(engine::testing::Occurrences(log, "install_task exit, success"), 1u);
  EXPECT_EQ(engine::testing::Occurrences(log, "[user-ctrl] stop"), 1u);
}

TEST_F(InstallWindowTest, FeedbackMessageIsMarkedHandledAndANewerInstallersNoticeEndsTheRun) {
  auto window = MakeWindow();
  auto work = std::make_shared<IdleWork>(window, 1);
  window->SetWork(work);
  driver.OnModal(kMain, [&](ui::toolkit::WindowImplBase& w) {
    // The feedback message is handled and leaves the window up.
    ASSERT_TRUE(ui::toolkit::PostMessage(w.GetHWND(), kMsgFeedbackConfigLoaded, 0, 0));
    driver.PumpUntilIdle();
    EXPECT_TRUE(w.IsVisible());
    // The child-ready message delays the exit, so the run lasts at least 1000 ms of wall-clock
    // time.
    ASSERT_TRUE(ui::toolkit::PostMessage(w.GetHWND(), kMsgChildInstallerReady, 0, 0));
  });
  const auto started = std::chrono::steady_clock::now();
  Run(window);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
  // The work object has recorded the child-ready signal by the time Run returns.
  EXPECT_TRUE(work->WaitChildReady(std::chrono::milliseconds(0)));
  EXPECT_GE(window->feedback_loaded.load(), 1);
  EXPECT_NE(engine::testing::ReadLog().find("recieve child installer msg. delay exit"), std::string::npos);
}

TEST_F(InstallWindowTest, EventsPostedAcrossTheCloseAreEachHandledOrFreedOnce) {
  auto window = MakeWindow();
  std::atomic<int> posted{0};
  std::vector<std::thread> posters;
  driver.OnModal(kMain, [&](ui::toolkit::WindowImplBase&) {
    // Four threads each post 300 progress events with 64-character messages, racing the close
    // below.
    for (int t = 0; t < 4; ++t) {
      posters.emplace_back([&] {
        for (int i = 0; i < 300; ++i) {
          // PostInstallCtrl returns whether the event was queued, and only queued ones are
          // counted.
          if (window->PostInstallCtrl({.code = engine::kDownloadProgress, .component_type = 2, .percent = 1.0 * i,
                                       .message = std::string(64, 'x')})) {
            ++posted;
          }
          if (i % 50 == 0) std::this_thread::yield();
        }
      });
    }
    // The app event is posted just before StopAndClose, so it too crosses the close.
    window->PostAppInstallCtrl({.app_id = "other", .state = "app_downloading", .progress = "0.5"});
    window->StopAndClose();
  });
  Run(window);
  for (auto& t : posters) t.join();
  // Posts after the window went failed and freed their copies; the rest were handled before it went.
  EXPECT_LE(window->events_handled.load(), posted.load());
  // Once the window is gone, posting fails.
  EXPECT_FALSE(window->PostInstallCtrl({.code = engine::kRunComplete}));
}

// The run's start event, and no other, shows the toast when the run asks for install tips, as the
// event arrives: through the window and through the silent run alike.
TEST_F(InstallWindowTest, TheRunsStartShowsTheToastWhenTheRunAsksForTips) {
  testsupport::SessionBus bus;
  bus.Use();
  ASSERT_TRUE(bus.StartNotificationServer(KESTRUN_NOTIFICATION_SERVER));
  // The same sequence goes to the window and to the silent run.
  const std::shared_ptr<engine::IInstallNotify> sinks[] = {MakeWindow(), engine::MakeInstallNotify<InstallSilent>()};
  for (const auto& sink : sinks) {
    // Each sink gets run-started and install-started with tips off and then on. Only run-started
    // with tips on shows a toast, so there is one toast per sink, two in all.
    for (const bool tips : {false, true}) {
      config().show_install_tips = tips;
      for (const std::int32_t code : {engine::kRunStarted, engine::kInstallStarted}) sink->NotifyInstallCtrl({.code = code});
    }
  }
  const json toast = {{"app", "CorvaneLumora安装器"},
                      {"summary", "CorvaneLumora开始下载"},
                      {"body", "CorvaneLumora将为您在电脑上启动手机软件，请稍候"}};
  EXPECT_EQ(bus.Notifications(), (std::vector<json>{toast, toast}));
}

TEST_F(InstallWindowTest, AgreementAndPrivacyLinksOpenThroughTheOpener) {
  auto window = MakeWindow();
  driver.OnModal(kMain, [&](ui::toolkit::WindowImplBase&) {
    EXPECT_TRUE(driver.Click(kMain, L"agreement_label"));
    // Recorded waits for the first line itself. The second click is polled for by hand below
    // because Recorded returns as soon as any line is there.
    EXPECT_EQ(Recorded(opened_).size(), 1u);
    EXPECT_TRUE(driver.Click(kMain, L"policy_label"));
    for (int i = 0; i < 500 && Recorded(opened_).size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    window->StopAndClose();
  });
  Run(window);
  const std::vector<json> opened = Recorded(opened_);
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].at(1), "https://127.0.0.1/agreement");
  EXPECT_EQ(opened[1].at(1), "HTTPS://127.0.0.1/privacy");
  // One jq_clck count per link clicked.
  EXPECT_EQ(Count("jq_clck"), 2);
}

TEST_F(InstallWindowTest, TheServersFeedbackGroupArrivesAfterTheWindowIsUp) {
  // Before the window is up, the group link is still the default.
  const net::KWGroupCfg defaults;
  auto window = MakeWindow();
  EXPECT_EQ(window->FeedbackGroup().kw_group_link, defaults.kw_group_link);
  driver.OnModal(kMain, [&](ui::toolkit::WindowImplBase&) {
    // Pumps for up to 1000 rounds of 10 ms until the feedback-loaded message arrives from the
    // server fetch.
    for (int i = 0; i < 1000 && window->feedback_loaded.load() == 0; ++i) {
      driver.PumpUntilIdle();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    window->StopAndClose();
  });
  Run(window);
  // The message is handled exactly once, and the group number is the devserver's.
  EXPECT_EQ(window->feedback_loaded.load(), 1);
  EXPECT_EQ(window->FeedbackGroup().kw_number, "602718354");
}

TEST(CardTable, TextsOfTheCards) {
  struct Case {
    CardText card;
    const char* id;
    std::wstring title, content;
    bool cancel;
  };
  // ExistingInstallCard compares the name case-sensitively: "Wendrix" and "wendrix" give different
  // titles and texts.
  const Case cases[] = {
      {QuitInstallCard(L"CorvaneLumora"), "quit_install_card", L"退出安装", L"确定要退出安装CorvaneLumora程序吗？", true},
      {ExistingInstallCard("Wendrix"), "existing_install_card", L"提示", L"检测到Lumora引擎已在运行中，请稍候", false},
      {ExistingInstallCard("wendrix"), "existing_install_card", L"下载提示", L"检测到有另一安装进程运行中。", false},
      {InstallAppFailedCard(L"Game", 0), "install_app_failed_card", L"Game安装失败", L"请重新安装，错误码0", false},
      {CheckEnvFailedCard(""), "check_env_failed_card", L"环境检测不支持", L"当前设备无法运行软件，期待您再次回来", false},
      {CheckEnvFailedCard("虚拟化未开启"), "check_env_failed_card", L"虚拟化未开启", L"当前设备无法运行软件，期待您再次回来", false},
      {RemoveableTipCard(L'E'), "removeable_tip_card", L"安装建议",
       L"该目录所在的E盘不是 NTFS 格式分区，可能会导致安装失败，建议选择其他硬盘分区（NTFS 格式且为本地硬盘）", false},
      {InstallSsdTipCard(L'D', L'C'), "install_ssd_tip_card", L"安装建议",
       L"该目录位于机械硬盘D盘，可能会导致应用出现卡顿、无响应，建议选择固态硬盘C盘，以获得更流畅的体验", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.card.card_id, c.id);
    EXPECT_EQ(c.card.title, c.title) << c.id;
    EXPECT_EQ(c.card.content, c.content) << c.id;
    // Every card has a confirm text. Only the quit card has a cancel. Advice cards are exactly
    // those whose id ends in "_tip_card".
    EXPECT_FALSE(c.card.confirm.empty());
    EXPECT_EQ(!c.card.cancel.empty(), c.cancel) << c.id;
    EXPECT_EQ(IsAdviceCard(c.id), std::string_view(c.id).ends_with("_tip_card")) << c.id;
  }
  // Only "Wendrix" switches the notice to the SDK window class. Any other name keeps the main
  // class.
  EXPECT_EQ(BuildExistingInstallNotice("Wendrix").window_class, L"kestrun_install_sdk");
  EXPECT_EQ(BuildExistingInstallNotice("other").window_class, L"kestrun_install");
}

}  // namespace
}  // namespace ui::installer
