/*
 * Tests the install pipeline from end to end. FakeStepsInstall replaces each download and install
 * step of Install with a recorder that can fail with a chosen result code, cancel after a named
 * step, or call a test's hook. The base class's Main() drives those steps in its own order. Tests
 * then check four things: the codes sent to a RecordingInstallNotify sink, the task states a fake
 * store process received, the events the reporter recorded, and the registry. The global config is
 * shared by the steps and the assertions: Step() writes error_code there, and the fixture's
 * Configure resets it before each run. Cases that need a fresh process run a ChildBody, which
 * prints one JSON line for the parent to compare.
 */
#include "engine/core/install.h"

#include <unistd.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "base/logger.h"
#include "tests/support/engine/engine_helpers.h"

#include "app/global_config.h"
#include "app/install_state.h"
#include "app/multi_inst.h"
#include "base/registry.h"
#include "base/text.h"
#include "engine/core/engine_timings.h"
#include "engine/core/install_task.h"
#include "engine/shell_registry/shell_integration.h"
#include "ipc/ipc_context.h"
#include "machine/named_mutex.h"
#include "platform/com.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/text.h"
#include "sandbox_env.h"
#include "session_bus.h"
#include "tests/support/engine/recording_install_notify.h"
#include "tests/support/net/recording_event_reporter.h"
#include "tools/fake-store/fake_store_process.h"

namespace engine {
namespace {

using net::data::Component;
using nlohmann::json;

// Only name, type and size are set; every other field of the component keeps its default.
Component Comp(const std::string& name, ComponentType type, std::int64_t size = 100) {
  Component c;
  c.name = name;
  c.type = type;
  c.size = size;
  return c;
}

net::data::ClientUpdateInfo ThreeClients() {
  net::data::ClientUpdateInfo info;
  info.version = "5.2.0.1";
  for (const char* name : {"store", "store-res", "store-ext"}) info.components.push_back(Comp(name, ComponentType::kStoreClient));
  return info;
}

// The download and install steps played by the test: each can fail with a given result code, and
// the download holds at every component while the run is paused.
class FakeStepsInstall : public Install {
 public:
  using Install::Install;
  using Install::list_from_cache_;

  // FetchCompInfo returns this field as it stands, so a test edits it before Main to change what
  // the run sees.
  std::optional<net::data::ClientUpdateInfo> list = ThreeClients();
  // Step() compares each step's name with fail_step. On a match it stores fail_code in the global
  // error_code and returns false, and Main then returns that code.
  std::string fail_step;
  std::int32_t fail_code = 0;
  std::string cancel_after;         // the step after which the user cancels
  std::vector<std::string> steps;  // the steps that ran
  // Called once per component, before the pause check, so a test can count how far a paused
  // download got.
  std::function<void()> at_each_download;
  std::function<void()> at_post;  // runs as the install's last values are written

  // Returns a copy of list on every call.
  std::optional<net::data::ClientUpdateInfo> FetchCompInfo() override { return list; }
  bool CheckComponentCache() override { return false; }
  // For each component the hook runs first, then WaitWhilePaused. A false return there ends the
  // download before Step records it, so "download" never enters steps.
  bool Download() override {
    for (std::size_t i = 0; i < ComponentCount(); ++i) {
      if (at_each_download) at_each_download();
      if (!WaitWhilePaused()) return false;
    }
    return Step("download");
  }
  bool SetPreRegistry() override { return Step("pre"); }
  bool ReleaseUnzipTool() override { return Step("codec"); }
  // One installing notice per component, with its index and type, comes before the step is
  // recorded. These notices give the sink its installing events and the store its Installing
  // states.
  bool InstallComps() override {
    const auto components = Components();
    for (std::size_t i = 0; i < components.size(); ++i) NotifyInstalling(i, static_cast<std::int32_t>(components[i].type));
    return Step("comps");
  }
  // These steps succeed without writing anything, and steps does not record them.
  bool SetPostRegistry() override { return true; }
  // The hook runs before Step, so a test sees the state just before the last value. With fail_step
  // set to "post", whatever the hook writes is then rolled back.
  bool SetMainVersion() override {
    if (at_post) at_post();
    return Step("post");
  }
  bool RegisterUninstall() override { return true; }
  bool SetAutoStartSwitch() override { return true; }
  void MarkOemCounter() override {}

 private:
  // The cancel is requested after the name is recorded, so it takes effect only at a later point
  // of the pipeline. A cancel after "post" comes once the run is complete.
  bool Step(const std::string& name) {
    steps.push_back(name);
    if (cancel_after == name) Cancel();
    if (fail_step != name) return true;
    app::GetGlobalConfig().error_code = fail_code;
    return false;
  }
};

// A run that fails at its last values, on a machine an earlier install left ("earlier": the user
// then deleted its own "Version", so that the run installs again) or on a fresh one. It prints what
// its roll-back and an uninstall request (the store's message to a failed new install) left.
const testsupport::ChildBody kRolledBackRun("rolled-back-run", [](const std::vector<std::string>& args) {
  // The parent passes "fresh" or "earlier"; any argument other than "earlier" acts as a fresh
  // machine.
  const bool earlier = args.at(0) == "earlier";
  // Gives a fresh log, so the search for "uninstall skipped" below sees only this run's lines.
  testing::StartFreshLog();
  platform::CoInitializeEx(nullptr, platform::COINIT_APARTMENTTHREADED);  // for the shortcuts
  app::MultiInst::Instance().Init(L"Kestrun");
  // The product's registry root; the run and the roll-back act on it in both hives.
  const std::wstring root = app::MultiInst::Instance().GetPath(0);
  const std::wstring desktop = platform::GetKnownFolder(platform::KnownFolder::Desktop);
  const std::wstring start_menu = platform::GetKnownFolder(platform::KnownFolder::CommonPrograms);
  if (earlier) {
    testing::LeaveStoreInstalled();
    for (const base::HKEY hive : {base::HKEY_LOCAL_MACHINE, base::HKEY_CURRENT_USER}) {
      base::RegSetQword(hive, root, L"Earlier", 1);
    }
    base::RegRemoveValue(root, {L"Version"});
    // The earlier install's one start-menu link; it accounts for start_menu_links being 1 in the
    // parent's expectations.
    ShortcutSpec spec{.target = L"C:\\Kestrun\\KestrunLauncher.exe",
                      .link_path = platform::PathJoin(start_menu, L"CorvaneLumora-畅玩手机软件游戏.lnk")};
    CreateShellLink(spec);
  }
  ipc::IpcContext::Instance().Init(ipc::kInstaller);
  net::SetEventReporter(std::make_shared<net::testing::RecordingEventReporter>());
  auto& config = app::GetGlobalConfig();
  // Action 0 runs every stage, so the run reaches its failing last step.
  config.install_action = 0;
  config.disable_self_update = true;
  config.UpdateInstallConfig([](app::InstallConfig& c) { c.channel_id = 77; });
  const auto sink = MakeInstallNotify<testing::RecordingInstallNotify>();
  const auto install = std::make_shared<FakeStepsInstall>(sink);
  std::size_t made_links = 0;
  // The hook captures made_links by reference; this is valid because Main runs on this thread. The
  // count is taken here, while the run's links still exist.
  install->at_post = [&] {
    // What the run writes: a value of its own, one the earlier install had, and the shortcuts.
    for (const base::HKEY hive : {base::HKEY_LOCAL_MACHINE, base::HKEY_CURRENT_USER}) {
      base::RegSetQword(hive, root, L"Marker", 1);
      base::RegSetQword(hive, root, L"Earlier", 2);
    }
    CreateDesktopShortcut();
    CreateStoreShortcut(CreateStartMenuShortcut, kFromStartMenuShortcut);
    made_links = platform::ListDirectory(desktop).size() + platform::ListDirectory(start_menu).size();
  };
  // A failure at "post" comes after every other step, so the roll-back has the most to undo.
  install->fail_step = "post";
  install->fail_code = kRegistryWriteFailed;
  // Uninstall follows the failed run. The parent expects the log to show it skipped over an
  // earlier install, and not skipped on a fresh machine.
  install->Main();
  Uninstall();
  // Collects what remains after the roll-back, including HKLM Version read with an empty default.
  // The parent compares the whole object, so every key here must match its table.
  json left = {{"result", app::GetGlobalConfig().error_code.load()},
               {"made_links", made_links},
               {"uninstall_skipped", testing::ReadLog().find("uninstall skipped") != std::string::npos},
               {"desktop_links", platform::ListDirectory(desktop).size()},
               {"start_menu_links", platform::ListDirectory(start_menu).size()},
               {"version", base::WideToUtf8(base::RegGetString(base::HKEY_LOCAL_MACHINE, root, L"Version", L""))}};
  // Narrow names build the JSON keys, for example "hklm_marker".
  for (const auto& [hive, name] : {std::pair{base::HKEY_LOCAL_MACHINE, "hklm"}, std::pair{base::HKEY_CURRENT_USER, "hkcu"}}) {
    left[std::string(name) + "_marker"] = base::RegGetQword(hive, root, L"Marker", 0);
    left[std::string(name) + "_earlier"] = base::RegGetQword(hive, root, L"Earlier", 0);
  }
  // Printed as one line starting with "{", which lets the parent pick it out from the run's log
  // output.
  std::cout << left.dump() << std::endl;
  return true;
});

// The roll-back removes what the run made, its shortcuts among them, and nothing an earlier install
// left; nor does an uninstall request take an install the run did not make.
TEST(RollBackTest, RemovesWhatTheRunMadeAndKeepsWhatAnEarlierInstallLeft) {
  // On a fresh machine the roll-back leaves nothing: no links, no Version, and Marker and Earlier
  // both read as their default 0, while made_links shows two links did exist.
  const json fresh = {{"result", 4}, {"made_links", 2}, {"uninstall_skipped", false}, {"desktop_links", 0}, {"start_menu_links", 0},
                      {"version", ""}, {"hklm_marker", 0}, {"hkcu_marker", 0}, {"hklm_earlier", 0}, {"hkcu_earlier", 0}};
  json earlier = fresh;
  earlier.update({{"uninstall_skipped", true}, {"start_menu_links", 1}, {"version", "3.1.0.0"},
                  {"hklm_earlier", 1}, {"hkcu_earlier", 1}});
  for (const auto& [machine, expected] : {std::pair{"fresh", fresh}, std::pair{"earlier", earlier}}) {
    SCOPED_TRACE(machine);
    // The machines share one sandbox. Each child therefore starts with the product root deleted in
    // both hives and with Desktop and common Programs emptied.
    app::MultiInst::Instance().Init(L"Kestrun");
    for (const base::HKEY hive : {base::HKEY_LOCAL_MACHINE, base::HKEY_CURRENT_USER}) {
      base::RegDeleteKeyTree(hive, app::MultiInst::Instance().GetPath(0));
    }
    for (const auto folder : {platform::KnownFolder::Desktop, platform::KnownFolder::CommonPrograms}) {
      platform::RemoveAll(platform::GetKnownFolder(folder));
    }
    auto child = testsupport::StartChildBody(false, kRolledBackRun, {machine});
    ASSERT_TRUE(child);
    std::string line;
    // Skips the child's other output until the JSON line. An empty line ends the loop, and the
    // ASSERT below then fails the case.
    do {
      line = testsupport::ReadLine(*child);  // the run's own output comes first
    } while (!line.empty() && !line.starts_with("{"));
    EXPECT_TRUE(child->Wait(60000));
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(json::parse(line), expected);
  }
}

class InstallPipelineTest : public ::testing::Test {
 protected:
  // Short timings keep the stop query to a 300 ms wait and download retries to 5 ms, so a run
  // waiting on an absent peer ends quickly.
  void SetUp() override {
    app::MultiInst::Instance().Init(L"Kestrun");
    ipc::IpcContext::Instance().Init(ipc::kInstaller);
    net::SetEventReporter(reporter_);
    EngineTimings timings;
    timings.stop_query_timeout = std::chrono::milliseconds(300);
    timings.download_retry_pause = std::chrono::milliseconds(5);
    SetTimingsForTesting(timings);
    Configure(0);
  }
  // Unhooks the fixture's reporter so that later tests do not record into it.
  void TearDown() override { net::SetEventReporter(nullptr); }

  // Resets the global fields a run reads or writes. A test that runs Main more than once calls
  // this between runs, because error_code and the action persist in the global config.
  static void Configure(std::int32_t action, std::string sdk_product = {}) {
    auto& config = app::GetGlobalConfig();
    config.install_action = action;
    config.sdk_product = std::move(sdk_product);
    config.error_code = 0;
    config.full_install = false;
    config.engine_type = 0;
    // The self-update check has tests of its own; here it asks no server.
    config.disable_self_update = true;
    // Channel 77 is the row the install-only test caches its list under, and the data sent with
    // the stop-download query.
    config.UpdateInstallConfig([](app::InstallConfig& c) {
      c.app_id = "com.example.app";
      c.channel_id = 77;
    });
  }

  // The work object takes the current sink_, so a test that replaces sink_ must do so before
  // calling Make.
  std::shared_ptr<FakeStepsInstall> Make() { return std::make_shared<FakeStepsInstall>(sink_); }

  // The status of every download-task state the store received, up to and including `last`.
  // The task states the store was sent, up to and with the status `last`, in the order sent.
  static std::vector<json> TaskStates(fakestore::FakeStoreProcess& store, const std::string& last) {
    std::vector<json> states;
    for (const json& packet : store.PacketsInSendOrder(
             ipc::kMsgDownloadTaskState, [&](const json& p) { return p["data"]["status"] == last; })) {
      states.push_back(packet["data"]);
    }
    return states;
  }

  // For a full three-component run this yields INIT, complete, BeginInstall, three Installing and
  // then Installed.
  static std::vector<std::string> Statuses(fakestore::FakeStoreProcess& store, const std::string& last) {
    std::vector<std::string> statuses;
    for (const json& state : TaskStates(store, last)) statuses.push_back(state["status"]);
    return statuses;
  }

  std::vector<std::string> ReportNames() const {
    std::vector<std::string> names;
    for (const auto& event : reporter_->Events()) names.push_back(event.name);
    return names;
  }

  // Returns the first recorded event of that name, or nullopt when none was reported.
  std::optional<net::testing::RecordingEventReporter::Event> FindReport(const std::string& name) const {
    for (const auto& event : reporter_->Events()) {
      if (event.name == name) return event;
    }
    return std::nullopt;
  }

  std::shared_ptr<net::testing::RecordingEventReporter> reporter_ =
      std::make_shared<net::testing::RecordingEventReporter>();
  std::shared_ptr<testing::RecordingInstallNotify> sink_ = MakeInstallNotify<testing::RecordingInstallNotify>();
};

TEST_F(InstallPipelineTest, InstallActionChoosesTheStages) {
  struct Case {
    std::int32_t action;
    std::vector<std::int32_t> events;
    std::int32_t result;
  };
  // Actions 1, 5 and -1 give the same two codes as a download-only run. Action 2 fails with result
  // 1 after code 5.
  const std::vector<Case> cases = {
      {0, {1, 5, 6, 6, 6, 7, 8}, 0},
      {1, {1, 8}, 0},
      // Install only, without a list in memory and without the channel's cached list.
      {2, {1, 5, 100}, 1},
      {5, {1, 8}, 0},
      {-1, {1, 8}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    // A new sink per case, so EventCodes holds only this run's codes.
    sink_ = MakeInstallNotify<testing::RecordingInstallNotify>();
    Configure(c.action);
    const auto install = Make();
    EXPECT_EQ(install->Main(), c.result);
    EXPECT_EQ(app::GetGlobalConfig().error_code, c.result);
    EXPECT_EQ(sink_->EventCodes(), c.events);
    // stage() ends equal to the last code the sink received.
    EXPECT_EQ(install->stage(), c.events.back());
  }
}

TEST_F(InstallPipelineTest, FullRunShowsTheStoreEveryStage) {
  fakestore::FakeStoreProcess store({ipc::kDevevEza, json::object(), false, ""});
  ASSERT_TRUE(store.ready());
  const auto install = Make();
  ASSERT_EQ(install->Main(), kSuccess);
  EXPECT_EQ(Statuses(store, "Installed"), (std::vector<std::string>{"INIT", "complete", "BeginInstall", "Installing",
                                                                      "Installing", "Installing", "Installed"}));
  // The last of three components.
  const auto events = sink_->Events();
  // The codes are {1, 5, 6, 6, 6, 7, 8}; index 4 is the third installing event.
  ASSERT_EQ(events.size(), 7u);
  const InstallEvent& last = events[4];
  EXPECT_EQ(last.code, kInstallingComponent);
  EXPECT_EQ(last.percent, 100.0);
  EXPECT_EQ(last.count, 3u);
  EXPECT_EQ(last.component_type, 1);
  // The first of three components reports a third of the way.
  EXPECT_DOUBLE_EQ(events[2].percent.value_or(0), 100.0 / 3);
  // The start event carries none of the optional fields.
  EXPECT_FALSE(events[0].percent || events[0].count || events[0].component_type || events[0].message);

  EXPECT_EQ(ReportNames(), (std::vector<std::string>{"installer_request_start", "installer_download_start",
                                                     "installer_download_complete", "installer_install_start",
                                                     "installer_install_complete"}));
  EXPECT_EQ(FindReport("installer_install_complete")->params.at("result"), "0");
  EXPECT_EQ(FindReport("installer_download_start")->params.count("build_id"), 1u);
  EXPECT_EQ(app::GetGlobalConfig().GetMainVersion(), "5.2.0.1");
  EXPECT_EQ(app::GetGlobalConfig().GetExperimentId(), "Empty");
  EXPECT_GT(app::GetGlobalConfig().install_duration, 0);
}

// The store counts as installed by the install's last value: the task state "Installed" and the
// event on which a silent run makes its shortcuts come before it, and nothing of the run after it.
TEST_F(InstallPipelineTest, TheLastValueComesAfterTheInstalledStateAndTheEndEvent) {
  const auto install = Make();
  std::vector<std::int32_t> events_before;
  install->at_post = [&] { events_before = sink_->EventCodes(); };
  ASSERT_EQ(install->Main(), kSuccess);
  ASSERT_FALSE(events_before.empty());
  EXPECT_EQ(events_before.back(), kInstallFinished);
  EXPECT_EQ(install->steps.back(), "post");
  EXPECT_EQ(sink_->EventCodes().back(), kRunComplete);
}

TEST_F(InstallPipelineTest, InstallOnlyRunTakesTheCachedList) {
  fakestore::FakeStoreProcess store({ipc::kDevevEza, json::object(), false, ""});
  ASSERT_TRUE(store.ready());
  Configure(2, "sdkA");
  // Channel 77 is the one Configure set, so the install-only run finds this list in the cache.
  net::oem::OemTable().PutClientUpdateInfo(77, ThreeClients());
  ASSERT_EQ(Make()->Main(), kSuccess);
  std::vector<json> installing;
  for (const json& state : TaskStates(store, "Installed")) {
    if (state["status"] == "Installing") installing.push_back(state);
  }
  ASSERT_EQ(installing.size(), 3u);
  // completedLength is the component's zero-based index, so the third component reports 2 of 3.
  EXPECT_EQ(installing[2]["completedLength"], "2");
  EXPECT_EQ(installing[2]["totalLength"], "3");
  EXPECT_EQ(installing[2]["source"], "sdkA");
  EXPECT_EQ(installing[2]["pkgname"], "com.example.app");
  // The install-only run took the cached list and removed the row after its success.
  EXPECT_FALSE(net::oem::OemTable().GetClientUpdateInfo(77));
}

TEST_F(InstallPipelineTest, FailuresRollBackAndEndTheRun) {
  fakestore::FakeStoreProcess store({ipc::kDevevEza, json::object(), false, ""});
  ASSERT_TRUE(store.ready());
  const std::wstring root = app::MultiInst::Instance().GetPath(0);
  struct Case {
    const char* step;
    std::int32_t code;
    const char* status;
    std::int32_t event;
    const char* report;
    const char* report_result;
  };
  // Code 102 at the download ends as code 101 with status "removed" and report result -2. The
  // other failures end as 100, with their stage's error status and -1.
  const std::vector<Case> cases = {
      {"download", 2, "error", 100, "installer_download_complete", "-1"},
      {"comps", 5, "InstallError", 100, "installer_install_complete", "-1"},
      {"post", 4, "InstallError", 100, "installer_install_complete", "-1"},
      {"download", 102, "removed", 101, "installer_download_complete", "-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " " + std::to_string(c.code));
    // A Marker in both hives stands for values the run made; the roll-back must remove both, as
    // checked at the end.
    ASSERT_TRUE(base::RegSetQword(base::HKEY_LOCAL_MACHINE, root, L"Marker", 1));
    ASSERT_TRUE(base::RegSetQword(base::HKEY_CURRENT_USER, root, L"Marker", 1));
    sink_ = MakeInstallNotify<testing::RecordingInstallNotify>();
    // A fresh reporter per case, so FindReport finds this run's report and not a previous case's.
    reporter_ = std::make_shared<net::testing::RecordingEventReporter>();
    net::SetEventReporter(reporter_);
    Configure(0);
    const auto install = Make();
    install->fail_step = c.step;
    install->fail_code = c.code;
    EXPECT_EQ(install->Main(), c.code);
    const auto codes = sink_->EventCodes();
    EXPECT_EQ(codes.back(), c.event);
    // Exactly one of the two ending codes, 100 or 101, is sent.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 100) + std::count(codes.begin(), codes.end(), 101), 1);
    EXPECT_EQ(Statuses(store, c.status).back(), c.status);
    const auto report = FindReport(c.report);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->params.at("result"), c.report_result);
    EXPECT_EQ(report->params.at("error_code"), std::to_string(c.code));
    EXPECT_EQ(base::RegGetQword(base::HKEY_LOCAL_MACHINE, root, L"Marker", 0), 0u);
    EXPECT_EQ(base::RegGetQword(base::HKEY_CURRENT_USER, root, L"Marker", 0), 0u);
  }
}

// A cancel is honoured before every later step: the run ends through the roll-back as cancelled.
// Once the product's registry values are complete the run is installed and ends as such.
TEST_F(InstallPipelineTest, ACancelAfterAnyStepEndsTheRunThroughTheRollBack) {
  const std::wstring root = app::MultiInst::Instance().GetPath(0);
  struct Case {
    const char* cancel_after;
    std::vector<std::string> steps;
    std::int32_t result;
  };
  // A cancel after a step stops the run before the next one. After "post" the run is already
  // complete, so it succeeds and keeps Marker.
  const std::vector<Case> cases = {
      {"download", {"download"}, kCancelledByUser},
      {"pre", {"download", "pre"}, kCancelledByUser},
      {"codec", {"download", "pre", "codec"}, kCancelledByUser},
      {"comps", {"download", "pre", "codec", "comps"}, kCancelledByUser},
      {"post", {"download", "pre", "codec", "comps", "post"}, kSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cancel_after);
    ASSERT_TRUE(base::RegSetQword(base::HKEY_LOCAL_MACHINE, root, L"Marker", 1));
    sink_ = MakeInstallNotify<testing::RecordingInstallNotify>();
    Configure(0);
    const auto install = Make();
    install->cancel_after = c.cancel_after;
    EXPECT_EQ(install->Main(), c.result);
    EXPECT_EQ(app::GetGlobalConfig().error_code, c.result);
    EXPECT_EQ(install->steps, c.steps);
    EXPECT_EQ(sink_->EventCodes().back(), c.result == kSuccess ? kRunComplete : kRunCancelled);
    EXPECT_EQ(base::RegGetQword(base::HKEY_LOCAL_MACHINE, root, L"Marker", 0), c.result == kSuccess ? 1u : 0u);
  }
}

// Two components of one name would share an archive and a folder: the list cannot be used.
TEST_F(InstallPipelineTest, AListNamingAComponentTwiceIsUnusable) {
  const auto install = Make();
  install->list->components[1].name = install->list->components[0].name;
  EXPECT_EQ(install->Main(), kListUnusable);
  // A list naming a component twice is refused before any step runs.
  EXPECT_TRUE(install->steps.empty());
  EXPECT_EQ(sink_->EventCodes().back(), kRunFailed);
}

TEST_F(InstallPipelineTest, StoreInstalledButNotFullyKeepsTheRegistryRoot) {
  const app::MultiInst& inst = app::MultiInst::Instance();
  testing::LeaveStoreInstalled();
  ASSERT_TRUE(app::IsAppStoreInstalledNotFully());
  ASSERT_TRUE(base::RegSetQword(base::HKEY_LOCAL_MACHINE, inst.GetPath(0), L"Marker", 1));
  const auto install = Make();
  install->fail_step = "comps";
  install->fail_code = 5;
  EXPECT_EQ(install->Main(), 5);
  EXPECT_EQ(sink_->EventCodes().back(), kRunFailed);
  EXPECT_EQ(base::RegGetQword(base::HKEY_LOCAL_MACHINE, inst.GetPath(0), L"Marker", 0), 1u);
  EXPECT_EQ(base::RegGetString(base::HKEY_CURRENT_USER, inst.GetPath(0), L"Version", L""), L"3.1.0.0");
}

TEST_F(InstallPipelineTest, GoneSinkDropsEventsAndTheRunCompletes) {
  const auto install = Make();
  // The work object was made with the sink, which is then destroyed; the run must still complete.
  sink_.reset();
  EXPECT_EQ(install->Main(), kSuccess);
  EXPECT_EQ(install->stage(), kRunComplete);
  // A deadline of now still succeeds, because the run has already finished.
  EXPECT_TRUE(install->WaitFinished(std::chrono::steady_clock::now()));
}

TEST_F(InstallPipelineTest, ComponentFilter) {
  std::vector<Component> all;
  for (int t = 0; t <= 6; ++t) all.push_back(Comp("c" + std::to_string(t), static_cast<ComponentType>(t)));
  struct Case {
    std::int32_t engine_type;
    std::int32_t client_type;
    std::vector<std::string> kept;
  };
  // c1 is kept in every case. Engine type 1 adds c2 and c3, engine type 2 or client type 4 adds
  // c4, and no case keeps c0, c5 or c6.
  const std::vector<Case> cases = {
      {0, -1, {"c1"}},
      {1, -1, {"c1", "c2", "c3"}},
      {2, -1, {"c1", "c4"}},
      {0, 4, {"c1", "c4"}},
      {1, 4, {"c1", "c2", "c3", "c4"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> kept;
    for (const auto& component : Install::FilterComponents(all, c.engine_type, c.client_type)) kept.push_back(component.name);
    EXPECT_EQ(kept, c.kept) << c.engine_type << " " << c.client_type;
  }
  // "full-install" keeps the list as the server sent it; without it the run filters.
  for (const bool full : {true, false}) {
    // A download-only run with engine type 0, so filtering leaves only c1 of the seven.
    Configure(1);
    app::GetGlobalConfig().full_install = full;
    const auto install = Make();
    install->list->components = all;
    ASSERT_EQ(install->Main(), kSuccess);
    EXPECT_EQ(install->ComponentCount(), full ? 7u : 1u);
  }
}

TEST_F(InstallPipelineTest, PauseHoldsTheDownloadUntilResume) {
  Configure(1);
  const auto install = Make();
  std::atomic<int> reached{0};
  install->at_each_download = [&] { ++reached; };
  // Paused before the task starts, so the first component's wait holds the worker thread.
  install->Pause();
  InstallTask task(install);
  task.Start();
  while (reached == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // While paused the run does not finish within 200 ms, and the hook has run only once.
  EXPECT_FALSE(install->WaitFinished(std::chrono::steady_clock::now() + std::chrono::milliseconds(200)));
  EXPECT_EQ(reached, 1);
  EXPECT_EQ(install->stage(), kRequestingList);
  install->Resume();
  // After Resume the download passes all three components, so the hook has run three times.
  EXPECT_TRUE(install->WaitFinished(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  EXPECT_EQ(reached, 3);
  EXPECT_TRUE(task.Stop(std::chrono::seconds(3)));
  EXPECT_EQ(sink_->EventCodes(), (std::vector<std::int32_t>{1, 8}));
}

TEST_F(InstallPipelineTest, PauseThenCancelEndsAsCancelled) {
  const auto install = Make();
  std::atomic<bool> reached{false};
  install->at_each_download = [&] { reached = true; };
  install->Pause();
  InstallTask task(install);
  task.Start();
  while (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The cancel comes from another thread while the worker waits paused; it is joined before Stop.
  std::thread canceller([&] { install->Cancel(); });
  canceller.join();
  EXPECT_TRUE(task.Stop(std::chrono::seconds(3)));
  EXPECT_EQ(app::GetGlobalConfig().error_code, kCancelledByUser);
  EXPECT_EQ(install->stage(), kRunCancelled);
  EXPECT_EQ(sink_->EventCodes(), (std::vector<std::int32_t>{1, 101}));
  EXPECT_EQ(install->run_state(), kCancelled);
}

// A fixture process holding a named mutex until its input ends.
class MutexHolder {
 public:
  explicit MutexHolder(const std::string& name) {
    platform::StartOptions options;
    options.command_line = L"\"" + platform::WindowsPathOf(KESTRUN_FIXTURE_PROGRAM) + L"\" hold-mutex " +
                           platform::WidenUtf8(name) + L" global";
    options.capture_output = true;
    options.input_pipe = true;
    process_ = std::move(platform::StartProcess(options).process);
    // Reads one byte at a time up to the newline, so answer stays empty if the process could not
    // be started or printed nothing.
    for (char c; process_ && read(process_->OutputFd(), &c, 1) == 1 && c != '\n';) answer += c;
  }
  ~MutexHolder() {
    process_->CloseInput();
    process_->Wait(10000);
  }
  std::string answer;

 private:
  std::optional<platform::Process> process_;
};

TEST_F(InstallPipelineTest, InstallingMarkerHeldElsewhereDoesNotStopTheRun) {
  Configure(1);
  {
    // Another process holds the marker, yet the run must still succeed with the download-only
    // codes.
    MutexHolder holder(machine::InstallingMarkerName());
    ASSERT_EQ(holder.answer, "held-here");
    EXPECT_EQ(Make()->Main(), kSuccess);
    EXPECT_EQ(sink_->EventCodes(), (std::vector<std::int32_t>{1, 8}));
  }
  // Held for the run and released after it.
  EXPECT_EQ(Make()->Main(), kSuccess);
  MutexHolder after(machine::InstallingMarkerName());
  EXPECT_EQ(after.answer, "held-here");
}

TEST_F(InstallPipelineTest, FullSdkInstallAsksTheDownloadOnlyInstallerToStop) {
  Configure(0, "sdkA");
  // Nobody answers: the run waits out the query and goes on.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Make()->Main(), kSuccess);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));  // not hung on the query

  // The fake downloader answers the stop-download query with stopped set to 1.
  const json script = {{"answer", json::array({{{"query_id", ipc::kQueryStopDownload}, {"with", {{"stopped", 1}}}}})}};
  fakestore::FakeStoreProcess downloader({ipc::kInstallerDownloader, script, false, ""});
  ASSERT_TRUE(downloader.ready());
  sink_ = MakeInstallNotify<testing::RecordingInstallNotify>();
  Configure(0, "sdkA");
  EXPECT_EQ(Make()->Main(), kSuccess);
  const auto asked = downloader.WaitFor("query");
  ASSERT_TRUE(asked);
  EXPECT_EQ((*asked)["query_id"], ipc::kQueryStopDownload);
  EXPECT_EQ((*asked)["data"], (json{{"channel_id", 77}}));
  EXPECT_EQ(sink_->EventCodes().back(), kRunComplete);

  // No query without an SDK product, or in a download-only run.
  for (const auto& [action, sdk] : {std::pair{0, ""}, std::pair{1, "sdkA"}}) {
    Configure(action, sdk);
    EXPECT_EQ(Make()->Main(), kSuccess);
  }
  EXPECT_FALSE(downloader.WaitFor("query", 500));
}

TEST_F(InstallPipelineTest, WorkObjectLivesAsLongAsItsTask) {
  Configure(1);
  auto install = Make();
  std::atomic<bool> release{false};
  std::atomic<bool> reached{false};
  install->at_each_download = [&] {
    reached = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  // Watches the work object once the test drops its own reference.
  const std::weak_ptr<InstallImpl> watch = install;
  auto task = std::make_unique<InstallTask>(install);
  // From here the task alone owns the work object.
  install.reset();
  task->Start();
  while (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The hook blocks the worker, so a 100 ms stop cannot finish.
  EXPECT_FALSE(task->Stop(std::chrono::milliseconds(100)));
  task.reset();
  // The task is gone, yet the blocked worker still keeps the work object alive.
  EXPECT_FALSE(watch.expired());
  release = true;
  // Polls for up to 5 s, until the worker ends and releases the object.
  for (int i = 0; i < 1000 && !watch.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(watch.expired());
  // Dropping the task ended the run as cancelled.
  EXPECT_EQ(sink_->EventCodes().back(), kRunCancelled);
}

// The start stamps the run and tells the sink first; the toast a run may ask for is the sink's to
// show (ui/installer), never the engine's.
TEST_F(InstallPipelineTest, StartStampsTheRunAndLeavesTheToastToTheSink) {
  testsupport::SessionBus bus;
  bus.Use();
  // A notification server on the session bus would catch any toast the engine showed.
  ASSERT_TRUE(bus.StartNotificationServer(KESTRUN_NOTIFICATION_SERVER));
  base::Logger::Instance().Open("kestrun_install");
  Configure(1);
  for (const bool tips : {false, true}) {
    app::GetGlobalConfig().show_install_tips = tips;
    sink_ = MakeInstallNotify<testing::RecordingInstallNotify>();
    // The run's start time must be no earlier than this stamp, taken in the same 100 ns units.
    const auto before = SystemTime100ns();
    EXPECT_EQ(Make()->Main(), kSuccess);
    EXPECT_GE(app::GetGlobalConfig().install_start_time, before);
    ASSERT_FALSE(sink_->EventCodes().empty());
    EXPECT_EQ(sink_->EventCodes().front(), kRunStarted);
  }
  EXPECT_TRUE(bus.Notifications().empty());
  const std::string log = testing::ReadLog();
  // Two runs, one for each tips setting, log one NotifyStart line each.
  EXPECT_EQ(testing::Occurrences(log, "[NotifyStart]: NotifyStart"), 2u);
}

TEST_F(InstallPipelineTest, SecondChildReadyNoticeIsIgnored) {
  const auto install = Make();
  // A zero wait before any notice returns false.
  EXPECT_FALSE(install->WaitChildReady(std::chrono::milliseconds(0)));
  std::thread first([&] { install->OnChildInstallerReady(); });
  first.join();
  // The second notice is ignored and leaves the ready state as it was.
  EXPECT_NO_THROW(install->OnChildInstallerReady());
  EXPECT_TRUE(install->WaitChildReady(std::chrono::milliseconds(0)));
}

TEST_F(InstallPipelineTest, UnbuiltStepsFailWithTheirResultCodes) {
  // The plain work object with no steps filled in never reports an install it did not make.
  struct Case {
    std::int32_t action;
    std::int32_t result;
  };
  // Action 1 fails with kDownloadFailed and action 2 with kListRequestFailed; both end with
  // kRunFailed.
  for (const Case c : {Case{1, kDownloadFailed}, Case{2, kListRequestFailed}}) {
    Configure(c.action);
    sink_ = MakeInstallNotify<testing::RecordingInstallNotify>();
    class ListOnly : public Install {
     public:
      using Install::Install;
      // Only the list is supplied; every other step is the base class's own.
      std::optional<net::data::ClientUpdateInfo> FetchCompInfo() override { return ThreeClients(); }
    };
    ListOnly install(sink_);
    EXPECT_EQ(install.Main(), c.result);
    EXPECT_EQ(sink_->EventCodes().back(), kRunFailed);
  }
}

}  // namespace
}  // namespace engine
