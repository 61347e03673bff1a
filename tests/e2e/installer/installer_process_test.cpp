// The installer program end to end: a sealed channel copy run as a real process against the
// devserver and the report receiver on loopback, in this test's sandbox root, watched from outside
// as the store's SDK process, the firewall and the report server see it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/multi_inst.h"
#include "base/md5.h"
#include "base/registry.h"
#include "base/text.h"
#include "engine/core/task_state.h"
#include "engine/teemo/download_index.h"
#include "identity/device_id.h"
#include "ipc/ipc_packet.h"
#include "machine/named_mutex.h"
#include "machine/system_probe.h"
#include "platform/firewall.h"
#include "platform/machine_profile.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/resource_zip.h"
#include "platform/sandbox.h"
#include "platform/text.h"
#include "report_keys.h"
#include "report_receiver.h"
#include "tests/support/installer/sealed_run.h"
#include "tests/support/sandbox_env.h"
#include "tools/devserver/api_endpoints.h"
#include "tools/devserver/devserver.h"
#include "tools/fake-store/fake_store_process.h"

namespace {

using namespace installer::testing;

// The user's de-elevated process updates each of its files and folders ("user:PATH") and writes
// none of the administrator's ("admin:PATH") nor the machine's environment key (the first argument).
const testsupport::ChildBody kUserUpdatesOnlyItsOwn("user-updates-only-its-own", [](const std::vector<std::string>& args) {
  const auto refused = [](const std::string& what) {
    std::printf("%s\n", what.c_str());
    return false;
  };
  for (const auto& arg : args) {
    const fs::path path = arg.substr(arg.find(':') + 1);
    if (arg.starts_with("user:")) {
      bool ok = true;
      if (fs::is_directory(fs::symlink_status(path))) {
        // A folder the user can add to and take from.
        const fs::path probe = path / "user-probe";
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ok = fd >= 0 && ::close(fd) == 0 && ::unlink(probe.c_str()) == 0;
      } else if (ReadText(path).starts_with(std::string("SQLite format 3", 16))) {
        try {
          SQLite::Database db(path.string(), SQLite::OPEN_READWRITE);
          db.exec("BEGIN IMMEDIATE; CREATE TABLE user_probe(x); DROP TABLE user_probe; COMMIT");
        } catch (const SQLite::Exception& e) {
          return refused(path.string() + ": " + e.what());
        }
      } else if (path.filename().string().find(".db-") == std::string::npos) {
        const int fd = ::open(path.c_str(), O_RDWR | O_APPEND);
        ok = fd >= 0 && ::close(fd) == 0;
      }
      if (!ok) return refused("the user cannot update " + path.string());
    } else if (arg.starts_with("admin:")) {
      const fs::path target = fs::is_directory(fs::symlink_status(path)) ? path / "planted.exe" : path;
      const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT, 0755);
      if (fd >= 0) {
        ::close(fd);
        return refused("the user wrote " + target.string());
      }
    }
  }
  platform::HKEY key = nullptr;
  const std::wstring env = platform::WidenUtf8(args.at(0));
  return platform::RegCreateKeyExW(platform::HKEY_LOCAL_MACHINE, env.c_str(), 0, platform::KEY_SET_VALUE, &key, nullptr) ==
         platform::kErrorAccessDenied;
});

// The user's process reads its own task states (the file the first argument names): the run's
// last row says "Installed".
const testsupport::ChildBody kUserReadsTheInstalledRow("user-reads-the-installed-row", [](const std::vector<std::string>& args) {
  try {
    SQLite::Database db(args.at(0), SQLite::OPEN_READONLY);
    SQLite::Statement row(db, "SELECT install_state FROM install_states WHERE package_name = ''");
    if (!row.executeStep()) return false;
    const json state = json::parse(row.getColumn(0).getString());
    std::printf("%s\n", state.dump().c_str());
    return state.value("status", "") == "Installed";
  } catch (const std::exception& e) {
    std::printf("%s\n", e.what());
    return false;
  }
});

std::wstring FirewallApplication() {
  const auto rules = platform::FirewallRules::Open();
  const auto rule = rules ? rules->Item(L"Kestrun Installer") : std::nullopt;
  if (!rule || !rule->GetEnabled().value_or(false)) return {};
  return rule->GetApplicationName().value_or(std::nullopt).value_or(L"");
}

TEST_F(InstallerProcessTest, SilentChannelInstallEndsWithExitCodeZero) {
  settings_.erase("app");  // the product's own pause between the two hives' "Version"
  testsupport::UseSettings(settings_);
  auto run = StartInstaller(SilentChannel());
  ASSERT_TRUE(run->started());
  // The firewall rule, as anything outside sees it while the installer runs.
  std::wstring rule_while_running;
  const int code = run->Wait([&] {
    if (rule_while_running.empty()) rule_while_running = FirewallApplication();
  });
  const std::string log = LastRunLog();
  ASSERT_EQ(code, 0) << log;
  app::MultiInst::Instance().Init(L"Kestrun");
  const std::wstring env = app::MultiInst::Instance().GetEnvKeyPath();
  EXPECT_EQ(base::RegGetString(base::HKEY_LOCAL_MACHINE, env, L"svid", L"").size(), 32u);
  EXPECT_EQ(base::RegGetString(base::HKEY_CURRENT_USER, env, L"svid", L"").size(), 32u);
  EXPECT_TRUE(fs::exists(testsupport::SandboxRoot() / "fixture-records" / "KestrunStore-Setup.exe.jsonl"));

  // The start and the end of the run, and a begin and an end for the download (state 1) and the
  // install (state 3) stages.
  const std::vector<std::string> stages = StageLines(log);
  std::size_t engine_stages = 0;
  for (const auto& line : stages) {
    if (line.find(", state=1,") != std::string::npos || line.find(", state=3,") != std::string::npos) ++engine_stages;
  }
  EXPECT_EQ(engine_stages, 4u) << log;
  EXPECT_EQ(stages.size(), 2u + engine_stages) << log;
  EXPECT_NE(log.find("install_task exit, success"), std::string::npos);

  // The rule allows this copy of the installer while it runs, and is gone after.
  EXPECT_EQ(rule_while_running, platform::WindowsPathOf(dir_ / "KestrunInstaller.exe"));
  EXPECT_EQ(FirewallApplication(), L"");

  // Shut-down order: the last stage event carries the run time and the result; the reporter is
  // drained before the analytics SDK stops, so that event still reaches the report server; the log
  // closes last.
  ASSERT_FALSE(stages.empty());
  const std::string& last = stages.back();
  EXPECT_NE(last.find(" begin=0,"), std::string::npos) << last;
  EXPECT_NE(last.find(", state=0,"), std::string::npos) << last;
  EXPECT_NE(last.find(", error_code=0,"), std::string::npos) << last;
  EXPECT_EQ(last.find(", duration=0,"), std::string::npos) << last;
  EXPECT_EQ(log.find("[report]", log.find(last) + last.size()), std::string::npos) << "a report after the last stage";
  const auto end = log.rfind("log end");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(log.find("]", log.find('\n', end)), std::string::npos) << "a line after the log's end";
  bool last_stage_arrived = false;
  for (const auto& event : receiver_->Events()) {
    if (event.event_code == "installer_stage" && event.params.count("begin") && event.params.at("begin") == "0" &&
        event.params.count("state") && event.params.at("state") == "0") {
      last_stage_arrived = true;
    }
  }
  EXPECT_TRUE(last_stage_arrived) << receiver_->Events().size() << " events arrived";
}

// After a silent install run elevated, the user's de-elevated processes read and update everything
// the installer made under the user's profile, and write nothing of the administrator's.
TEST_F(InstallerProcessTest, TheUserKeepsWhatASilentInstallMadeForItAndCannotWriteTheAdministrators) {
  if (geteuid() != 0) GTEST_SKIP() << "an elevated installer needs root";
  ASSERT_TRUE(UseSeparateSandboxUser());
  ASSERT_EQ(RunInstaller(), 0) << LastRunLog();
  const auto under = [](const std::wstring& windows_folder) {
    std::vector<fs::path> found;
    const fs::path folder = platform::HostPath(windows_folder);
    found.push_back(folder);
    for (const auto& entry : fs::recursive_directory_iterator(folder)) found.push_back(entry.path());
    return found;
  };
  const auto user_files = under(L"C:\\Users\\Alice");
  app::MultiInst::Instance().Init(L"Kestrun");
  const std::wstring install_path = app::MultiInst::Instance().GetInstallPath(false);
  ASSERT_TRUE(install_path.starts_with(L"C:\\Program Files\\")) << platform::NarrowUtf8(install_path);
  const auto admin_files = under(install_path);
  // The analytics counters and identifier record, the log, the task states the store reads. The
  // run's SQLite files (the OEM table, which decides what an elevated run fetches, the task states,
  // the event store) are root's own: the user's copy of the task states is written by the user's
  // helper.
  std::set<std::string> names;
  for (const auto& path : user_files) names.insert(path.filename().string());
  for (const char* name : {"K3RT9PQZ6YVX2HLC.ini", "GlobalMgr.db", "kestrun_install.log", "install_states.db"}) {
    EXPECT_TRUE(names.count(name)) << name;
  }
  for (const char* name : {"OTable.db", "tv_K3RT9PQZ6YVX2HLC_0e.db"}) EXPECT_FALSE(names.count(name)) << name;
  for (const char* name : {"OTable.db", "install_states.db", "tv_K3RT9PQZ6YVX2HLC_0e.db"}) {
    EXPECT_TRUE(fs::exists(platform::HostPath(L"C:\\ProgramData\\Corvane\\Kestrun\\db\\" + platform::WidenUtf8(name))))
        << name;
  }
  const std::wstring users_states = app::MultiInst::Instance().GetUserDataFolder(app::UserDataFolderId::kDb, false) +
                                    L"\\install_states.db";
  EXPECT_TRUE(testsupport::RunChildBody(true, kUserReadsTheInstalledRow, {platform::HostPath(users_states).string()}));
  std::vector<std::string> args = {platform::NarrowUtf8(app::MultiInst::Instance().GetEnvKeyPath())};
  for (const auto& path : user_files) args.push_back("user:" + path.string());
  for (const auto& path : admin_files) args.push_back("admin:" + path.string());
  EXPECT_TRUE(testsupport::RunChildBody(true, kUserUpdatesOnlyItsOwn, args));
}

TEST_F(InstallerProcessTest, EveryStageEventCarriesAllParametersUnderOneSessionPerRun) {
  const std::vector<std::string> own = {"state", "begin", "type", "duration", "error_code"};
  const std::vector<std::string> common = {
      "appid", "apptype", "channel_id", "build_id", "installer_version", "from_source", "new_install", "exp_id",
      "sdk_product", "engine_type", "brand_code", "disk_strategy", "is_relate_engine", "is_request_envtest",
      "is_show_progress", "from", "is_update"};
  const std::vector<std::string> fixed = {
      "architecture", "architecture_machine", "biz_id", "cpu_core_number", "logic_cpu_core_number",
      "windows_manufacturer", "locale", "system_type", "system_version", "physical_memory", "session_id",
      "install_source", "cpu_vendor", "cpu_model", "laptop", "ac_status", "power_strategy", "opengl_demo_enable",
      "image_type", "win_oaid", "pc_oaid", "mobile_oaid", "pc_old_oaid"};
  const std::vector<std::string> per_event = {
      "pelvo_version", "main_version", "kobux_version", "applet_version", "kestrun_version", "image_version",
      "client_type", "media_channel", "hyperv_enable", "vt_enable", "is_system_tray_mode", "image_boot_count",
      "virtual_engine_type", "vdi_disc_type", "vdi_disk_bus_type", "dpi", "screen_inch", "resolution",
      "memory_avail_phys", "cpu_special_instruction", "graphics_type", "graphics_vendor", "opengl_version",
      "graphics_driver_version", "graphics_driver_publish_date", "graphics_card_count", "second_graphics_type",
      "second_graphics_vendor", "second_graphics_driver_version", "second_graphics_driver_publish_date",
      "security_software_type", "wifi", "imei", "login_openid", "login_type", "region", "q36", "guid", "vync40",
      "vync32"};
  ASSERT_EQ(common.size() + fixed.size() + per_event.size(), 80u);
  ASSERT_EQ(RunInstaller(), 0) << LastRunLog();
  const std::size_t first_run_events = receiver_->Events().size();
  ASSERT_EQ(RunInstaller(), 0) << LastRunLog();  // installed now: a short run

  std::vector<std::set<std::string>> sessions(2);
  std::size_t index = 0;
  for (const auto& event : receiver_->Events()) {
    const std::size_t run = index++ < first_run_events ? 0 : 1;
    if (event.event_code != "installer_stage") continue;
    EXPECT_EQ(event.app_key, "K3RT9PQZ6YVX2HLC");
    for (const auto* keys : {&own, &common, &fixed, &per_event}) {
      for (const auto& key : *keys) EXPECT_TRUE(event.params.count(key)) << key;
    }
    if (event.params.count("session_id")) sessions[run].insert(event.params.at("session_id"));
  }
  ASSERT_EQ(sessions[0].size(), 1u);
  ASSERT_EQ(sessions[1].size(), 1u);
  EXPECT_NE(*sessions[0].begin(), *sessions[1].begin());
}

TEST_F(InstallerProcessTest, ASilentServerEndsTheSilentInstallWithinItsBounds) {
  // A back end that accepts every API call and never answers.
  server_ = std::make_unique<devserver::DevServer>(devserver::Options{.root = dir_ / "server", .tls = true});
  ASSERT_TRUE(server_->ok());
  devserver::MountApiEndpoints(*server_, dir_ / "server", devserver::ApiScript{.silent = true});
  const std::string host = "127.0.0.1:" + std::to_string(server_->port());
  settings_["net"]["production_host"] = host;
  settings_["net"]["test_host"] = host;
  settings_["net"]["stall_seconds"] = 2;
  settings_["net"]["request_deadline_seconds"] = 4;
  settings_["server_api"] = {{"client_update_tries", 2}, {"client_update_retry_delay_ms", 0}};
  testsupport::UseSettings(settings_);
  const auto started = Clock::now();
  const int code = StartInstaller(SilentChannel())->Wait({}, std::chrono::seconds(120));
  const auto took = Clock::now() - started;
  const std::string log = LastRunLog();
  // The component list could not be had: the request failure's code, from the installer itself.
  EXPECT_EQ(code, 1) << log;
  EXPECT_LT(took, std::chrono::seconds(60)) << log;
  EXPECT_NE(log.find("winhttp post error"), std::string::npos) << log;
}

TEST_F(InstallerProcessTest, ComponentListRequestCarriesTheEnvironmentRecord) {
  // The maker's identifier library beside the installer, and the store running.
  fs::copy_file(KESTRUN_ZORBE_FIXTURE, dir_ / "zorbe.dll");
  std::ofstream(dir_ / "zorbe.json") << json{{"id", "e2e-zorbe-4411"}}.dump();
  const auto store_folder = testsupport::MakeTempDir("running-store");
  fakestore::FakeStoreProcess store(fakestore::FakeStoreOptions{
      ipc::kAppStore, json::object(), false, fakestore::CopyFakeStore(store_folder.string(), "KestrunStore.exe")});
  ASSERT_TRUE(store.ready());

  ASSERT_EQ(RunInstaller(), 0) << LastRunLog();
  std::vector<json> bodies;
  for (const auto& request : server_->Requests()) {
    if (request.path == "/v3/daruv_client_update") bodies.push_back(json::parse(request.body, nullptr, false));
  }
  ASSERT_FALSE(bodies.empty());
  const json& env = bodies.front()["env_info"];
  EXPECT_EQ(env.size(), 30u) << env;
  EXPECT_EQ(env["zorbe"], "e2e-zorbe-4411");
  EXPECT_EQ(env["guid"], VwmiciOaohim::YhjqrtOzujbxRv());
  EXPECT_EQ(env["cpu_core_number"], std::thread::hardware_concurrency());
  EXPECT_EQ(env["is_open_market"], 1);
  EXPECT_EQ(env["vt_state"], machine::GetVtState());
}

TEST_F(InstallerProcessTest, SecondInstallerWhileOneRunsStopsEarlyWithExitCodeZero) {
  // This process plays the installer that already runs: it holds the single-instance mutex.
  ASSERT_EQ(machine::TestAndHoldInstallerMutex(2101, 0, machine::IsProcessElevated()), machine::NamedMutexTest::kHeldHere);
  const int code = RunInstaller();
  machine::ReleaseInstallerMutex(2101, 0, machine::IsProcessElevated());
  EXPECT_EQ(code, 0);
  const std::string log = LastRunLog();
  EXPECT_EQ(Occurrences(log, "[report] installer_stage:"), 2u) << log;
  EXPECT_NE(log.find("[report] jq_error:"), std::string::npos);
  EXPECT_NE(log.find("error_code=101"), std::string::npos);
  EXPECT_EQ(log.find("message box"), std::string::npos);  // silent: no box
  EXPECT_EQ(log.find("not install lmr"), std::string::npos);  // no sink, no work object
  // Shut-down order: the last stage event, then the reporter drained, then the log closed last.
  const auto last_stage = log.rfind("[report] installer_stage:");
  const auto end = log.rfind("log end");
  ASSERT_NE(end, std::string::npos);
  EXPECT_LT(last_stage, end);
  EXPECT_NE(log.find("begin=0", last_stage), std::string::npos);
}

// The run's one line names the true cause; what the window library's display clients print while
// it probes them (with no XDG_RUNTIME_DIR, a warning) goes to the log.
TEST_F(InstallerProcessTest, AWindowedRunWithoutADisplayEndsWith120AndSaysWhy) {
  settings_["ui"] = {{"backend", "sdl"}};
  testsupport::UseSettings(settings_);
  std::vector<std::pair<std::string, std::string>> saved;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"}) {
    if (const char* value = std::getenv(name)) saved.emplace_back(name, value);
    unsetenv(name);
  }
  const int code = RunInstaller({{"channel_id", 2101}, {"install_mode", 0}});
  for (const auto& [name, value] : saved) setenv(name.c_str(), value.c_str(), 1);
  EXPECT_EQ(code, 120);
  const std::string said = ReadText(dir_ / "stderr.txt");
  EXPECT_TRUE(said.starts_with("KestrunInstaller: exit 120 (the installer window could not be made): ui backend sdl "
                               "cannot start: no display (video driver "))
      << said;
  EXPECT_EQ(Occurrences(said, "\n"), 1u) << said;
  const std::string log = LastRunLog();
  EXPECT_NE(log.find("could not be made"), std::string::npos) << log;
  EXPECT_NE(log.find("log end"), std::string::npos);
}

TEST_F(InstallerProcessTest, ASecondRunAfterAFullInstallDownloadsNothingAndLaunchesTheStoreAsAsked) {
  // The sandbox user is another account than the elevated installer's, so that a store can run
  // de-elevated.
  if (geteuid() != 0) GTEST_SKIP() << "an elevated installer needs root";
  ASSERT_TRUE(UseSeparateSandboxUser());
  ASSERT_EQ(RunInstaller(), 0) << LastRunLog();
  // The store's setup program left the store installed; its store program records how it is started.
  app::MultiInst::Instance().Init(L"Kestrun");
  ASSERT_TRUE(app::MultiInst::Instance().IsStoreInstalled());
  const fs::path launches = testsupport::SandboxRoot() / "fixture-records" / "KestrunStore-KestrunStore.exe.jsonl";
  // The store starts as the user, who records its start there too.
  fs::permissions(launches.parent_path(), fs::perms::all);

  enum class Running { kNone, kElevated, kDeElevated };
  struct Case {
    int pullup_type;
    Running store;  // a store that already runs when the installer ends
    bool started;   // the installer started the store program
    bool silent;    // ... with "--silent"
    bool messaged;  // the running store got the URL as a message
  };
  const Case cases[] = {
      {0, Running::kNone, false, false, false},
      {2, Running::kNone, true, true, false},
      {2, Running::kElevated, false, false, true},
      // The message goes to the Global namespace only, where a de-elevated store does not listen.
      {2, Running::kDeElevated, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("pullup_type " + std::to_string(c.pullup_type) + ", running store " +
                 std::to_string(static_cast<int>(c.store)));
    std::unique_ptr<fakestore::FakeStoreProcess> running;
    if (c.store != Running::kNone) {
      const bool de_elevated = c.store == Running::kDeElevated;
      const auto folder = testsupport::MakeTempDir(de_elevated ? "running-store-user" : "running-store-admin");
      running = std::make_unique<fakestore::FakeStoreProcess>(fakestore::FakeStoreOptions{
          ipc::kAppStore, json::object(), de_elevated, fakestore::CopyFakeStore(folder.string(), "KestrunStore.exe")});
      ASSERT_TRUE(running->ready());
    }
    fs::remove(launches);
    server_->ClearRequests();
    EXPECT_EQ(RunInstaller(SilentChannel(c.pullup_type)), 0);
    const std::string log = LastRunLog();
    EXPECT_TRUE(ComponentRequests().empty());
    EXPECT_NE(log.find("already install fully lmr. no actual install"), std::string::npos) << log;
    EXPECT_EQ(log.find("start download"), std::string::npos);
    const auto start = log.find("[report] common_action:");
    ASSERT_NE(start, std::string::npos) << log;
    EXPECT_NE(log.find("state=start", start), std::string::npos);
    const auto complete = log.find("[report] common_action:", start + 1);
    ASSERT_NE(complete, std::string::npos) << log;
    EXPECT_NE(log.find("state=complete", complete), std::string::npos);
    const auto launch = log.find("[report] installer_launch_store:");
    EXPECT_EQ(launch != std::string::npos, c.pullup_type != 0) << log;
    if (launch != std::string::npos) {
      EXPECT_NE(log.find("result=1", launch), std::string::npos) << log;
    }

    const char* const kUrl = "kestrun://client/windowActive?lmr_downloader_channel_id=2101";
    if (running) {
      const auto packet = running->WaitFor("packet", c.messaged ? 5000 : 200);
      ASSERT_EQ(packet.has_value(), c.messaged);
      if (packet) {
        EXPECT_EQ((*packet)["packet"]["msg_id"], ipc::kMsgPseudoProtocol);
        EXPECT_EQ((*packet)["packet"]["data"]["content"].get<std::string>().rfind(kUrl, 0), 0u) << *packet;
      }
    }
    // The store is started without waiting, so its record may come late.
    std::vector<json> started = JsonLines(launches);
    for (const auto deadline = Clock::now() + std::chrono::seconds(5); c.started && started.empty();) {
      if (Clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      started = JsonLines(launches);
    }
    ASSERT_EQ(started.size(), c.started ? 1u : 0u);
    if (!c.started) continue;
    const json& argv = started[0]["argv"];
    ASSERT_GE(argv.size(), 5u) << argv;
    EXPECT_EQ(argv[1], "--from");
    EXPECT_EQ(argv[2], "1002");
    EXPECT_EQ(argv[3], "--pseudo-protocol");
    EXPECT_EQ(argv[4].get<std::string>().rfind(kUrl, 0), 0u) << argv;
    EXPECT_EQ(argv.size() == 7u && argv[5] == "--silent", c.silent) << argv;
    EXPECT_EQ(started[0]["uid"], 65534);
  }
}

TEST_F(InstallerProcessTest, ASetupProgramExitingWithThreeFailsTheRunWithThreeAndRemovesTheProductRoot) {
  // The virtualization engine's setup program exits with 3; engine-type 1 takes the engine into
  // the run.
  fs::copy_file(fs::path(KESTRUN_FIXTURE_CHANNEL) / "faults" / "KestrunEngineSetupFails.7z", components_ / "KestrunEngine.7z",
                fs::copy_options::overwrite_existing);
  EXPECT_EQ(RunInstaller(SilentChannel(), {"--engine-type", "1"}), 3);
  const std::string log = LastRunLog();
  EXPECT_NE(log.find("execute setup fail, code: 3"), std::string::npos) << log;
  // The task ended in time, on a failure: no "success" for it.
  EXPECT_NE(log.find("install_task exit, error_code: 3"), std::string::npos) << log;
  EXPECT_TRUE(fs::exists(testsupport::SandboxRoot() / "fixture-records" / "KestrunEngineSetupFails-Setup.exe.jsonl"));
  const std::wstring root = ProductRoot();
  ASSERT_FALSE(root.empty());
  EXPECT_FALSE(KeyExists(platform::HKEY_LOCAL_MACHINE, root));
  EXPECT_FALSE(KeyExists(platform::HKEY_CURRENT_USER, root));
  // A failed install makes no shortcuts.
  for (const auto& entry : fs::recursive_directory_iterator(testsupport::SandboxRoot() / "drives")) {
    EXPECT_NE(entry.path().extension(), ".lnk") << entry.path();
  }
  EXPECT_NE(log.find("error_code=3"), std::string::npos);
  EXPECT_EQ(FirewallApplication(), L"");
}

// A run that ends before its work begins, or rolls back, leaves no product registry root: not what
// start-up wrote, nor the virtualization state that start-up's background detection records after
// its delay (kept at its default here, so that it may come after the roll-back).
TEST_F(InstallerProcessTest, AStoppedOrRolledBackRunLeavesNoProductRoot) {
  settings_.erase("sysinfo");
  settings_["server_api"] = {{"client_update_tries", 1}, {"client_update_retry_delay_ms", 0}};
  testsupport::UseSettings(settings_);
  const std::wstring root = ProductRoot();
  ASSERT_FALSE(root.empty());
  const auto no_root_left = [&] {
    // The detection's delay and then some: a late write would be there by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(KeyExists(platform::HKEY_LOCAL_MACHINE, root)) << LastRunLog();
    EXPECT_FALSE(KeyExists(platform::HKEY_CURRENT_USER, root)) << LastRunLog();
  };
  {
    SCOPED_TRACE("stopped before the work began");
    UseApiScript({{"silent", true}, {"apis", {"app_detail"}}});
    auto run = StartInstaller(SilentChannel());
    ASSERT_TRUE(run->started());
    const auto asked = [&] {
      for (const auto& request : server_->Requests())
        if (request.path == "/pc_lmr_client/daruv_get_app_detail") return true;
      return false;
    };
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (run->Running() && Clock::now() < deadline && !asked()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(run->Running()) << LastRunLog();
    run->Signal(SIGTERM);
    EXPECT_EQ(run->Wait({}, std::chrono::seconds(30)), 102) << LastRunLog();
    no_root_left();
  }
  {
    SCOPED_TRACE("rolled back at once: the list request fails");
    UseApiScript({{"fail_first", 100}});
    EXPECT_EQ(RunInstaller(), 1) << LastRunLog();
    no_root_left();
  }
}

TEST_F(InstallerProcessTest, KilledDuringTheDownloadTheNextRunResumesIt) {
  // Indexes saved often, and connections slow enough that the kill meets a download under way.
  settings_["teemo"] = {{"index_interval_ms", 50}};
  testsupport::UseSettings(settings_);
  const std::uint64_t size = fs::file_size(components_ / "KestrunStore.7z");
  devserver::FileFaults slow;
  slow.bytes_per_second = size / 8;
  server_->SetFileFaults(slow);
  const fs::path index =
      platform::HostPath(L"C:\\Program Files\\Corvane\\KestrunData\\Component\\KestrunStore.7z.efdindex");

  // What the index on the disk says has been written.
  const auto saved = [&index]() -> std::uint64_t {
    std::ifstream in(index, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::optional<teemo::DownloadIndex> parsed = teemo::ParseDownloadIndex(text);
    return parsed ? static_cast<std::uint64_t>(parsed->ReceivedForTesting()) : 0;
  };
  auto first = StartInstaller(SilentChannel());
  ASSERT_TRUE(first->started());
  // Killed once a quarter has been served and the saved index holds most of what was served: the
  // test is of the resume, not of how soon a loaded machine saves.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  const auto index_caught_up = [&] {
    const std::uint64_t served = server_->BytesServed();
    return served >= size / 4 && saved() >= served * 3 / 4;
  };
  while (first->Running() && Clock::now() < deadline && !index_caught_up()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(first->Running()) << "the download ended before it could be killed";
  // What the index holds at the kill is at least this: a loaded machine may kill later than the
  // check, while the server goes on sending bytes the index does not yet hold.
  const std::uint64_t saved_first = saved();
  first->Kill();
  const std::uint64_t served_first = server_->BytesServed();
  ASSERT_LT(served_first, size);

  server_->SetFileFaults({});
  server_->ClearRequests();
  EXPECT_EQ(RunInstaller(), 0) << LastRunLog();
  const std::uint64_t served_second = server_->BytesServed() - served_first;
  EXPECT_LT(served_second, size);
  EXPECT_LE(served_second, size - saved_first / 2) << "more than half of what the index held was fetched again";
  EXPECT_TRUE(fs::exists(testsupport::SandboxRoot() / "fixture-records" / "KestrunStore-Setup.exe.jsonl"));
  // The second run asks only for what is missing: no body request starts at the file's start.
  for (const auto& request : ComponentRequests()) {
    if (request.method != "GET") continue;
    const auto range = request.headers.find("Range");
    ASSERT_NE(range, request.headers.end());
    EXPECT_NE(range->second.rfind("bytes=0-", 0), 0u) << range->second;
  }
}

// A stop from outside (the system ending the program, Ctrl+C) cancels the run: it ends through the
// roll-back, the firewall rule is removed, and the exit code says cancelled.
TEST_F(InstallerProcessTest, StopSignalsCancelTheRunThroughItsRollBack) {
  const std::uint64_t size = fs::file_size(components_ / "KestrunStore.7z");
  devserver::FileFaults slow;
  slow.bytes_per_second = size / 64;  // per connection
  server_->SetFileFaults(slow);
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    server_->ClearRequests();
    auto run = StartInstaller(SilentChannel());
    ASSERT_TRUE(run->started());
    // Under way: this run has asked for an archive's bytes (the last run's replies may still trickle).
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    const auto asked = [&] {
      for (const auto& request : ComponentRequests())
        if (request.method == "GET" && request.headers.count("Range") && request.headers.find("Range")->second != "bytes=0-0")
          return true;
      return false;
    };
    while (run->Running() && Clock::now() < deadline && !asked()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(run->Running()) << "the download ended before the signal";
    run->Signal(signal);
    EXPECT_EQ(run->Wait({}, std::chrono::seconds(20)), 102);
    const std::string log = LastRunLog();
    EXPECT_NE(log.find("stop requested (signal " + std::to_string(signal) + ")"), std::string::npos) << log;
    EXPECT_NE(log.find("NotifyCancel"), std::string::npos) << log;
    EXPECT_EQ(FirewallApplication(), L"");
    const std::wstring root = ProductRoot();
    EXPECT_FALSE(KeyExists(platform::HKEY_LOCAL_MACHINE, root));
    // Only what the run itself prints reaches the console.
    std::ifstream err(dir_ / "stderr.txt");
    const std::string console((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    EXPECT_EQ(console.find("fail: send"), std::string::npos) << console;
  }
}

// A stop sent at exec is taken from the program's first instant: held pending here by the mask the
// program starts with, through the loader's time, it reaches the handlers as soon as they are in
// place, and the run ends as stopped before it asks for any component.
TEST_F(InstallerProcessTest, AStopSentAtExecEndsTheRunAsStopped) {
  const fs::path sealed = Seal(SilentChannel());
  ASSERT_FALSE(sealed.empty());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t held, broken_pipe;
  sigemptyset(&held);
  sigaddset(&held, SIGTERM);
  sigemptyset(&broken_pipe);
  sigaddset(&broken_pipe, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &held);
  posix_spawnattr_setsigdefault(&attributes, &broken_pipe);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir_ / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string program = sealed.string();
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ASSERT_EQ(spawned, 0);
  ::kill(pid, SIGTERM);
  int status = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "still running: the stop was not taken\n" << LastRunLog();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string log = LastRunLog();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 102) << log;
  EXPECT_NE(log.find("stopped during start-up"), std::string::npos) << log;
  EXPECT_TRUE(ComponentRequests().empty());
}

// The store's stop while the second stack downloads a component (the segmented download failed)
// ends that download at once and cancels the run: nothing more reaches the server, and the run ends
// with the cancelled code, not the download failure the stop caused nor the stop's time-out.
TEST_F(InstallerProcessTest, TheStoresStopDuringTheFallbackDownloadEndsWith102AndAsksNothingMore) {
  ServeComponentsOnlyToASlowFallback();
  fakestore::FakeStoreProcess store({ipc::kAppStore, json::object(), false, ""});
  ASSERT_TRUE(store.ready());
  auto run = StartInstaller(SilentChannel());
  ASSERT_TRUE(run->started());
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (run->Running() && Clock::now() < deadline && !FallbackAsked()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(FallbackAsked()) << LastRunLog();
  ASSERT_TRUE(run->Running()) << LastRunLog();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::size_t requests_before = server_->Requests().size();
  const auto stopped = Clock::now();
  store.Command({{"send", {{"to", ipc::kInstaller}, {"msg_id", ipc::kMsgInstallCtrl}, {"data", {{"code", 2}}}, {"uac", true}}}});
  const auto sent = store.WaitFor("sent");
  EXPECT_TRUE(sent && (*sent)["ok"] == true);
  EXPECT_EQ(run->Wait({}, std::chrono::seconds(30)), 102) << LastRunLog();
  EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(5)) << LastRunLog();
  EXPECT_NE(LastRunLog().find("[user-ctrl] stop"), std::string::npos) << LastRunLog();
  ExpectNoRequestAfter(requests_before);
}

// Tests run twice: elevated like this process, and de-elevated as the user's own processes run,
// the user played by another account than root's (a root test only).
class ElevationTest : public InstallerProcessTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    InstallerProcessTest::SetUp();
    if (!de_elevated()) return;
    if (geteuid() != 0) GTEST_SKIP() << "a de-elevated process needs an elevated test, run as root";
    ASSERT_TRUE(UseSeparateSandboxUser());
    platform::LayOutSandbox();  // the machine with the user's profile, as when the user signs in
  }
  bool de_elevated() const { return GetParam(); }
};

std::string ElevationName(const ::testing::TestParamInfo<bool>& info) { return info.param ? "DeElevated" : "Elevated"; }

// The store's SDK process (client type 20001) follows a silent install through its task states.
class StoreSdkPeerTest : public ElevationTest {};

TEST_P(StoreSdkPeerTest, SeesTheInstallAsOneTaskFromRequestToInstalled) {
  const std::string program = fakestore::CopyFakeStore(testsupport::MakeTempDir("sdk").string(), "fake_store");
  fakestore::FakeStoreProcess sdk({ipc::kDevevEza, json::object(), de_elevated(), program});
  ASSERT_TRUE(sdk.ready());
  EXPECT_EQ(sdk.ready_event()["elevated"], !de_elevated());

  ASSERT_EQ(RunInstaller(), 0) << LastRunLog();
  std::vector<std::string> statuses;
  for (const json& packet : sdk.PacketsInSendOrder(ipc::kMsgDownloadTaskState,
                                                   [](const json& p) { return p["data"]["status"] == "Installed"; })) {
    EXPECT_EQ(packet["from"], ipc::kInstaller);
    const json& task = packet["data"];
    EXPECT_EQ(task["installing_market"], true);
    statuses.push_back(task["status"]);
  }
  // Sent in both namespaces; each peer hears it in its own: every state once in order (progress
  // may repeat "active").
  std::vector<std::string> milestones;
  for (const auto& status : statuses) {
    if (status != "active") milestones.push_back(status);
  }
  EXPECT_EQ(milestones, (std::vector<std::string>{"INIT", "complete", "BeginInstall", "Installing", "Installed"}))
      << json(statuses).dump();
  // The store reads the same task from the install-state database when it starts later.
  app::MultiInst::Instance().Init(L"Kestrun");
  const engine::InstallStatesDatabase db = engine::OpenInstallStatesDatabase();
  ASSERT_NE(db.db(), nullptr);
  SQLite::Statement row(*db.db(), "SELECT install_state FROM install_states WHERE package_name = ''");
  ASSERT_TRUE(row.executeStep());
  EXPECT_EQ(json::parse(row.getColumn(0).getString())["status"], "Installed");
}

INSTANTIATE_TEST_SUITE_P(Elevation, StoreSdkPeerTest, ::testing::Values(false, true), ElevationName);

// ---- Self-update hand-over ----

json ChannelWithTargetApp() {
  json channel = SilentChannel();
  channel["app_id"] = "com.corvane.sample";
  // Text that must cross the command line intact.
  channel["client_pseudo_protocol"] = "kestrun://open?p=C:\\a b\\\"q\" 畅玩";
  return channel;
}

// A silent parent hands over to the newer installer, which takes the single-instance mutex the
// parent gave up and runs the install.
class SelfUpdateHandOverTest : public ElevationTest {};

TEST_P(SelfUpdateHandOverTest, ASilentParentHandsOverAndTheNewerInstallerRunsTheInstall) {
  // The newer installer is a sealed copy of this one.
  const fs::path newer = Seal(SilentChannel());
  ASSERT_FALSE(newer.empty());
  const std::string newer_md5 = base::Md5HexOfString(ReadText(newer));
  fs::create_directories(dir_ / "server" / "installer");
  fs::rename(newer, dir_ / "server" / "installer" / "KestrunInstaller.exe");
  UseApiScript({{"need_update", true}});

  const int code = RunInstaller(ChannelWithTargetApp(), {}, de_elevated());
  // Both runs write one log; the child may have begun its part before the parent ended.
  const std::string parent_log = RunLogWith("need self update\n");
  EXPECT_EQ(code, 105) << parent_log;
  // The parent never started its own pipeline.
  EXPECT_EQ(parent_log.find("NotifyStart"), std::string::npos) << parent_log;

  // The child runs on after the parent's end, in the same sandbox, with its own pipeline. The
  // parent's own "log end" may fall within the child's part: only the child's counts.
  const auto child_pid = [](const std::string& log) { return PidOfLine(log, "disable self update."); };
  const auto child_ended = [&](const std::string& log) { return RunEnded(log, child_pid(log)); };
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  std::string child_log;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    child_log = RunLogWith("disable self update.");
  } while (!child_ended(child_log) && Clock::now() < deadline);
  ASSERT_TRUE(child_ended(child_log)) << "the newer installer did not finish: " << child_log;
  EXPECT_EQ(Reported("installer_update_end", "result"), std::vector<std::string>{"0"});
  // It took the single-instance mutex and ran the install to its end.
  EXPECT_EQ(child_log.find("too bad! get singleton mutex failed"), std::string::npos) << child_log;
  EXPECT_NE(child_log.find("NotifyStart"), std::string::npos) << child_log;
  // A de-elevated child cannot write the administrator's download folder (below): its download ends
  // at once, without retries, and the task ends on that failure.
  EXPECT_NE(child_log.find(de_elevated() ? "install_task exit, error_code: 2" : "install_task exit, success"),
            std::string::npos)
      << child_log;
  EXPECT_EQ(Occurrences(child_log, "download 2 times"), 0u) << child_log;
  // Its own last stage line (the parent's lines may fall within the child's part).
  const auto stages = StageLines(child_log);
  const std::string own = "." + child_pid(child_log) + "][";
  const auto last = std::find_if(stages.rbegin(), stages.rend(), [&](const std::string& line) {
    return line.find(own) != std::string::npos && line.find(" begin=0,") != std::string::npos &&
           line.find(", state=0,") != std::string::npos;
  });
  ASSERT_NE(last, stages.rend()) << child_log;
  const bool installed = last->find(", error_code=0,") != std::string::npos;
  const bool setup_ran = fs::exists(testsupport::SandboxRoot() / "fixture-records" / "KestrunStore-Setup.exe.jsonl");
  if (!de_elevated()) {
    EXPECT_TRUE(installed) << *last;
    EXPECT_TRUE(setup_ran);
    return;
  }
  // De-elevated, the newer installer waited in a folder of the user's own that no other account
  // may enter. The child runs as the user too, who cannot write the administrator's folders under
  // Program Files: like any install without administrator rights it ends with an error, and no
  // setup program runs.
  struct stat folder {};
  ASSERT_EQ(::stat(NewerInstallerFolder(newer_md5, /*elevated=*/false).c_str(), &folder), 0);
  EXPECT_EQ(folder.st_uid, 65534u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_FALSE(installed) << *last;
  EXPECT_FALSE(setup_ran);
}

INSTANTIATE_TEST_SUITE_P(Elevation, SelfUpdateHandOverTest, ::testing::Values(false, true), ElevationName);

TEST_F(InstallerProcessTest, TheNewerInstallerGetsTheConfigurationAndTheResources) {
  // A recording program plays the newer installer.
  const std::string program = ReadText(KESTRUN_FIXTURE_PROGRAM);
  const std::string md5 = base::Md5HexOfString(program);
  fs::create_directories(dir_ / "server" / "installer");
  fs::copy_file(KESTRUN_FIXTURE_PROGRAM, dir_ / "server" / "installer" / "KestrunInstaller.exe");
  const fs::path record = testsupport::SandboxRoot() / "newer.jsonl";
  fs::create_directories(NewerInstallerFolder(md5));
  std::ofstream(NewerInstallerFolder(md5) / "KestrunInstaller.exe.fixture.json") << json{{"record", record.string()}}.dump();
  UseApiScript({{"need_update", true}});

  EXPECT_EQ(RunInstaller(ChannelWithTargetApp()), 105) << LastRunLog();
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (JsonLines(record).empty() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto calls = JsonLines(record);
  ASSERT_EQ(calls.size(), 1u);
  const json& argv = calls[0];
  // Key order; no sdk-product and no window options for a silent run without them.
  ASSERT_EQ(argv.size(), 9u) << argv;
  EXPECT_EQ(argv[1], "--disable-self-update");
  EXPECT_EQ(argv[2], "1");
  EXPECT_EQ(argv[3], "--from-source");
  EXPECT_EQ(argv[5], "--mode");
  EXPECT_EQ(argv[6], "2");
  EXPECT_EQ(argv[7], "--use-outer-resource");
  EXPECT_EQ(argv[8], "1");
  const json source = json::parse(argv[4].get<std::string>());
  EXPECT_EQ(source["client_pseudo_protocol"], ChannelWithTargetApp()["client_pseudo_protocol"]);
  EXPECT_EQ(source["channel_id"], 2101);
  EXPECT_EQ(argv[4].get<std::string>().find('\n'), std::string::npos);  // compact

  // The skin's images and the icon, for the target application.
  const auto skin = ReadText(KESTRUN_SKIN_ZIP);
  const auto zip = platform::ResourceZip::Open(
      std::span(reinterpret_cast<const std::uint8_t*>(skin.data()), skin.size()));
  ASSERT_TRUE(zip);
  const fs::path res = platform::HostPath(app::GetTrustedTempSubfolder(app::TempFolderId::kRoot) +
                                          L"installer_res\\com.corvane.sample");
  for (const char* name : {"img/app_logo.png", "img/main_app_btn_normal.png", "img/main_app_btn_hover.png",
                           "img/main_app_btn_disable.png"}) {
    SCOPED_TRACE(name);
    const auto item = zip->ReadItem(name);
    ASSERT_TRUE(item);
    EXPECT_EQ(ReadText(res / name), std::string(item->begin(), item->end()));
  }
  EXPECT_EQ(ReadText(res / "app.ico"), ReadText(KESTRUN_APP_ICO));
}

// A kill while the codec library was written out leaves its temporary beside it; the next run's start
// removes both from the administrator's temporary folder, as from the user's. A run that hands over
// to a newer installer writes no codec of its own.
TEST_F(InstallerProcessTest, TheNextStartRemovesTheAdministratorsCodecCopyAndWhatAKillLeft) {
  const fs::path own = platform::HostPath(app::GetTrustedTempSubfolder(app::TempFolderId::kInstallResources));
  std::ofstream(own / "7za.dll") << "an earlier run's codec";
  std::ofstream(own / ".7za.dll.0123456789abcdef.tmp") << "half a codec";
  fs::create_directories(dir_ / "server" / "installer");
  fs::copy_file(KESTRUN_FIXTURE_PROGRAM, dir_ / "server" / "installer" / "KestrunInstaller.exe");
  UseApiScript({{"need_update", true}});

  EXPECT_EQ(RunInstaller(ChannelWithTargetApp()), 105) << LastRunLog();
  EXPECT_FALSE(fs::exists(fs::symlink_status(own / "7za.dll")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(own / ".7za.dll.0123456789abcdef.tmp")));
}

TEST_F(InstallerProcessTest, ANewerInstallerThatIsNotTheOneNamedNeverRuns) {
  fs::create_directories(dir_ / "server" / "installer");
  fs::copy_file(KESTRUN_FIXTURE_PROGRAM, dir_ / "server" / "installer" / "KestrunInstaller.exe");
  const fs::path record = testsupport::SandboxRoot() / "newer.jsonl";
  const std::string named = base::Md5HexOfString("another installer");
  // A wrong file already where the named one would be kept, and the download gives another.
  fs::create_directories(NewerInstallerFolder(named));
  fs::copy_file(KESTRUN_FIXTURE_PROGRAM, NewerInstallerFolder(named) / "KestrunInstaller.exe");
  std::ofstream(NewerInstallerFolder(named) / "KestrunInstaller.exe.fixture.json") << json{{"record", record.string()}}.dump();
  UseApiScript({{"need_update", true}, {"installer_md5", named}});

  EXPECT_EQ(RunInstaller(ChannelWithTargetApp()), 0) << LastRunLog();
  EXPECT_NE(LastRunLog().find("need self update but download installer failed. continue myself"), std::string::npos);
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(Reported("installer_update_end", "result"), std::vector<std::string>{"1"});
}

TEST_F(InstallerProcessTest, ANewerInstallerThatIsNoProgramLeavesTheRunToThisOne) {
  fs::create_directories(dir_ / "server" / "installer");
  std::ofstream(dir_ / "server" / "installer" / "KestrunInstaller.exe") << "not a program";
  UseApiScript({{"need_update", true}});

  EXPECT_EQ(RunInstaller(ChannelWithTargetApp()), 0) << LastRunLog();
  const std::string log = LastRunLog();
  EXPECT_NE(log.find("sub process create failed"), std::string::npos) << log;
  EXPECT_NE(log.find("continue myself"), std::string::npos);
  EXPECT_EQ(Reported("installer_update_end", "result"), std::vector<std::string>{"2"});
  EXPECT_EQ(Reported("installer_update_exception", "type"), std::vector<std::string>{"1"});
}

}  // namespace
