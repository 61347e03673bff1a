// The installer's messages to the store's SDK process: the download-task state with its stored
// row, and the installer state; the uninstaller a cancelled install starts.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "tests/support/engine/engine_helpers.h"

#include "app/multi_inst.h"
#include "base/logger.h"
#include "engine/core/install_notify.h"
#include "engine/core/task_state.h"
#include "ipc/ipc_context.h"
#include "platform/files.h"
#include "platform/machine_profile.h"
#include "platform/paths.h"
#include "sandbox_env.h"
#include "tools/fake-store/fake_store_process.h"

namespace engine {
namespace {

using namespace testing;
using fakestore::FakeStoreProcess;
using nlohmann::json;

// Every test runs as the session user with the installer's log, instance and IPC identity set up,
// so the sends under test go out from the installer and ReadLog can find their lines.
class StoreMessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseSessionUser();
    base::Logger::Instance().Open("kestrun_install");
    app::MultiInst::Instance().Init(L"Kestrun");
    ipc::IpcContext::Instance().Init(ipc::kInstaller);
  }

  // The stored-state database in the instance's run-db folder. Tests check that it is absent, read
  // its rows, or put a folder in its place.
  static std::wstring DatabasePath() {
    return platform::PathJoin(app::MultiInst::Instance().GetRunDbFolder(), L"install_states.db");
  }

  // package name -> stored state
  static std::map<std::string, json> Rows() {
    std::map<std::string, json> rows;
    // SQLiteCpp opens read-only by default, so a missing database throws here rather than being
    // created.
    SQLite::Database db(platform::HostPath(DatabasePath()).string());
    SQLite::Statement select(db, "SELECT package_name, install_state FROM install_states");
    while (select.executeStep()) rows[select.getColumn(0).getString()] = json::parse(select.getColumn(1).getString());
    return rows;
  }

  // The fake store as the store's SDK process; de-elevated it listens in the session's namespace.
  static fakestore::FakeStoreOptions Sdk(bool de_elevated) {
    // Elevated case: the fake store runs as built, under the SDK process name the installer sends
    // to.
    if (!de_elevated) return {ipc::kDevevEza, json::object(), false, ""};
    const auto folder = testsupport::MakeTempDir("de-elevated");
    // De-elevated case: the fake-store binary is copied into a fresh temp folder, and that copy's
    // path is handed to the options.
    return {ipc::kDevevEza, json::object(), true, fakestore::CopyFakeStore(folder.string(), "fake_store")};
  }

  static json NextData(FakeStoreProcess& store, std::int32_t msg_id) {
    // Packets with other message ids are skipped. Each wait is 5000 ms, so a missing message ends
    // the loop on a timeout and returns null, which the callers' object or field checks then
    // reject.
    while (const auto event = store.WaitFor("packet", 5000)) {
      if ((*event)["packet"]["msg_id"] == msg_id) return (*event)["packet"];
    }
    return nullptr;
  }
};

// The float percent is sent as text with six decimals, so 0.5f becomes "0.500000". A download-only
// task with sdk "sdkA" is sent and stored under "com.deveveza.install.sdkA" rather than the
// package passed in.
TEST_F(StoreMessagesTest, TaskStateIsBuiltFromTheEngineValues) {
  FakeStoreProcess store(Sdk(false));
  ASSERT_TRUE(store.ready());
  struct Case {
    bool download_only;
    const char* sdk;
    float percent;
    const char* percent_text;
    const char* pkgname;
  };
  const std::vector<Case> cases = {
      {false, "", 0, "", "com.example.app"},
      {false, "sdkA", 0.5f, "0.500000", "com.example.app"},
      {true, "sdkA", 100, "100.000000", "com.deveveza.install.sdkA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.percent_text);
    // Positional values: "dir1" comes back as recommend_id, "12" as completedLength and "34" as
    // totalLength.
    BuildAndSendTaskState("active", c.download_only, c.sdk, "com.example.app", "dir1", c.percent, "12", "34");
    const json packet = NextData(store, ipc::kMsgDownloadTaskState);
    ASSERT_TRUE(packet.is_object());
    EXPECT_EQ(packet["to"], ipc::kDevevEza);
    EXPECT_EQ(packet["handle_self_ipc"], false);
    const json& data = packet["data"];
    EXPECT_EQ(data["percent"], c.percent_text);
    EXPECT_EQ(data["pkgname"], c.pkgname);
    EXPECT_EQ(data["source"], c.sdk);
    EXPECT_EQ(data["status"], "active");
    EXPECT_EQ(data["completedLength"], "12");
    EXPECT_EQ(data["totalLength"], "34");
    EXPECT_EQ(data["recommend_id"], "dir1");
    EXPECT_EQ(data["notify_source"], 2);
    // What is stored is the same task with the stored status.
    json stored = Rows().at(c.pkgname);
    EXPECT_EQ(stored["status"], "paused");
    stored["status"] = "active";
    EXPECT_EQ(stored, data);
    // The stored row equals the sent data once its status is restored, so these fields are in the
    // packet as well.
    EXPECT_EQ(stored["gameType"], 0);
    EXPECT_EQ(stored["installing_market"], true);
    EXPECT_FALSE(stored.contains("progress_info") || stored.contains("code") || stored.contains("engine_name"));
  }
}

// INIT, removed and lower-case "installed" are never stored. Installed, NeedUpdate and the launch
// statuses become "Installed", and every other listed status becomes "paused". The match is
// case-sensitive: "installed" and "Installed" differ.
TEST_F(StoreMessagesTest, StatusesMapOntoTheTwoStoredStates) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"INIT", nullptr},         {"active", "paused"},        {"paused", "paused"},
      {"complete", "paused"},    {"error", "paused"},         {"BeginInstall", "paused"},
      {"Installing", "paused"},  {"InstallError", "paused"},  {"BeginUninstall", "paused"},
      {"UnInstalling", "paused"}, {"UnInstallError", "paused"}, {"Installed", "Installed"},
      {"NeedUpdate", "Installed"}, {"BeginLaunch", "Installed"}, {"CompleteLaunch", "Installed"},
      {"LaunchError", "Installed"}, {"removed", nullptr},       {"installed", nullptr},
  };
  for (const auto& [status, stored] : cases) {
    TaskState task;
    task.status = status;
    task.pkgname = "p";
    const auto normalized = NormalizeTaskState(task);
    // The status is streamed in the message so a failure names the case.
    ASSERT_EQ(normalized.has_value(), stored != nullptr) << status;
    if (normalized) {
      EXPECT_EQ(normalized->status, stored) << status;
    }
  }
}

TEST_F(StoreMessagesTest, StoredRowFollowsTheLaterStateAndNeedUpdateIsInstalled) {
  FakeStoreProcess store(Sdk(false));
  ASSERT_TRUE(store.ready());
  TaskState task;
  task.pkgname = "com.example.app";
  task.status = "Installing";
  SendTaskState(task);
  task.status = "NeedUpdate";
  SendTaskState(task);
  const auto sent = store.PacketsInSendOrder(ipc::kMsgDownloadTaskState,
                                             [](const json& p) { return p["data"]["status"] == "NeedUpdate"; });
  // Both sends reach the store in order. Only the row is collapsed: one package gives one row, and
  // it holds the later status mapped to "Installed".
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["data"]["status"], "Installing");
  EXPECT_EQ(sent[1]["data"]["status"], "NeedUpdate");
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.at("com.example.app")["status"], "Installed");
}

TEST_F(StoreMessagesTest, UnstoredStatusesOpenNoDatabaseAndReachBothNamespaces) {
  for (const bool de_elevated : {false, true}) {
    // The skip comes after the elevated round has already run, so a non-root run still checks that
    // half.
    if (de_elevated && geteuid() != 0) GTEST_SKIP() << "a de-elevated store needs an elevated installer";
    FakeStoreProcess store(Sdk(de_elevated));
    ASSERT_TRUE(store.ready());
    for (const char* status : {"INIT", "removed"}) {
      TaskState task;
      task.pkgname = "com.example.app";
      task.status = status;
      SendTaskState(task);
      const json packet = NextData(store, ipc::kMsgDownloadTaskState);
      // The elevated store hears the Global send, the de-elevated one the session's.
      EXPECT_EQ(packet["data"]["status"], status);
    }
    // Neither status is stored, so after both sends the database file must still not exist.
    EXPECT_FALSE(platform::PathExists(DatabasePath()));
  }
}

TEST_F(StoreMessagesTest, DatabaseThatCannotBeOpenedStillSendsTheTask) {
  // With a directory at the file's path the open fails. The checks below show the send does not
  // depend on it.
  ASSERT_TRUE(platform::CreateDirectories(DatabasePath()));  // a folder where the file belongs
  FakeStoreProcess store(Sdk(false));
  ASSERT_TRUE(store.ready());
  TaskState task;
  task.pkgname = "com.example.app";
  task.status = "Installed";
  EXPECT_THROW(OpenInstallStatesDatabase(), std::exception);
  SendTaskState(task);
  EXPECT_EQ(NextData(store, ipc::kMsgDownloadTaskState)["data"]["status"], "Installed");
  // The failed open makes the state write return false rather than throw, and the log records the
  // open failure.
  EXPECT_FALSE(SetInstallState(InstallStatesDatabase(), task));
  EXPECT_NE(ReadLog().find("open install_states.db fail"), std::string::npos);
}

TEST_F(StoreMessagesTest, InstallerStateIsAStringOfTheObject) {
  FakeStoreProcess store(Sdk(false));
  ASSERT_TRUE(store.ready());
  // 0x1A2B is 6699, which appears as hwnd in the string below. The keys come out sorted.
  SendInstallerState("start_install", "sdkA", 0x1A2B);
  const json start = NextData(store, ipc::kMsgInstallerState);
  EXPECT_EQ(start["data"], R"({"hwnd":6699,"product_id":"sdkA","state":"start_install"})");
  // Unlike the task state, this message sets handle_self_ipc and names the installer as its
  // sender.
  EXPECT_EQ(start["handle_self_ipc"], true);
  EXPECT_EQ(start["from"], ipc::kInstaller);
  SendInstallerState("end_install", "sdkA");
  // No hwnd was given to this send, so the key is absent rather than zero.
  EXPECT_EQ(NextData(store, ipc::kMsgInstallerState)["data"], R"({"product_id":"sdkA","state":"end_install"})");
  const std::string log = ReadLog();
  EXPECT_EQ(Occurrences(log, "send state:start_install"), 1u);
  // The store listens in Global only: the session's send fails and says so.
  EXPECT_EQ(Occurrences(log, "send ipc to pclmrsdk uac failed.is uac mode:false"), 2u);
  EXPECT_EQ(Occurrences(log, "send ipc to pclmrsdk failed. is uac mode:true"), 0u);
}

TEST_F(StoreMessagesTest, InstallerStateReachesAStoreListeningOnlyInTheSession) {
  if (geteuid() != 0) GTEST_SKIP() << "a de-elevated store needs an elevated installer";
  FakeStoreProcess store(Sdk(true));
  ASSERT_TRUE(store.ready());
  SendInstallerState("cancel_install", "sdkA");
  const json packet = NextData(store, ipc::kMsgInstallerState);
  EXPECT_EQ(packet["data"], R"({"product_id":"sdkA","state":"cancel_install"})");
  const std::string log = ReadLog();
  // Here the Global send fails once and the session's send reaches the store, so no "uac failed"
  // line appears.
  EXPECT_EQ(Occurrences(log, "send ipc to pclmrsdk failed. is uac mode:true"), 1u);
  EXPECT_EQ(Occurrences(log, "uac failed"), 0u);
}

TEST_F(StoreMessagesTest, InstallerStateWithNobodyListeningLogsTwoLines) {
  // With no store at all, each namespace's send fails and logs its own line.
  SendInstallerState("end_install", "");
  const std::string log = ReadLog();
  EXPECT_EQ(Occurrences(log, "send ipc to pclmrsdk failed. is uac mode:true"), 1u);
  EXPECT_EQ(Occurrences(log, "send ipc to pclmrsdk uac failed.is uac mode:false"), 1u);
}

TEST_F(StoreMessagesTest, UninstallStartsTheUninstallerWithoutWaiting) {
  NoteInstallMade();  // this run's install stage began
  // The install folder has no uninstaller yet, so this call only logs that it is missing.
  Uninstall();
  EXPECT_NE(ReadLog().find("uninstaller not exist."), std::string::npos);

  const auto folder = platform::HostPath(app::MultiInst::Instance().GetInstallFolder(1, true));
  const auto temp = testsupport::MakeTempDir("uninstall");
  const auto record = temp / "argv.jsonl";
  // The uninstaller runs until the test removes this file (two minutes at most).
  const auto hold = temp / "hold";
  std::ofstream(hold) << "";
  // The fixture program stands in as the uninstaller. Its side file tells it where to record its
  // argv and which file to wait on.
  std::filesystem::copy_file(KESTRUN_FIXTURE_PROGRAM, folder / "Uninstall.exe");
  std::ofstream(folder / "Uninstall.exe.fixture.json") << json{{"record", record.string()}, {"hold", hold.string()}}.dump();
  const auto started = std::chrono::steady_clock::now();
  Uninstall();
  // The fixture keeps running while the hold file exists, so a return within 30 s shows Uninstall
  // does not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  json argv;
  // Polls up to 500 times at 10 ms, about 5 s in all. An empty or missing record just retries.
  for (int i = 0; i < 500 && argv.is_null(); ++i) {
    std::ifstream in(record);
    std::string line;
    if (std::getline(in, line)) argv = json::parse(line);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The hold is removed before the assertions, so a failing ASSERT cannot leave the fixture
  // running its full two minutes.
  std::filesystem::remove(hold);
  ASSERT_TRUE(argv.is_array());
  // argv[0] is the program path and is skipped. Only the flags are compared.
  EXPECT_EQ(json(std::vector<json>(argv.begin() + 1, argv.end())),
            (json{"--cancel-install", "1", "--force-uninstall", "1"}));
}

}  // namespace
}  // namespace engine
