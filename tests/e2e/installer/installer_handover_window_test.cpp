// Windowed runs that end in another installer or in a reinstall, end to end under Xvfb: a sealed
// windowed channel run as the real program against the devserver, driven through its driver socket
// by tools/ui-driver. Each scenario keeps its screenshots in build/artifacts/ui/<scenario>/<process id>/.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/install_state.h"
#include "app/multi_inst.h"
#include "base/md5.h"
#include "engine/core/reinstall.h"
#include "ipc/ipc_packet.h"
#include "platform/files.h"
#include "tests/support/engine/engine_helpers.h"
#include "tests/support/installer/windowed_run.h"
#include "tools/fake-store/fake_store_process.h"

namespace {

using namespace installer::testing;

json Channel(int install_mode) {
  return {{"channel_id", 2101}, {"build_id", 42}, {"install_mode", install_mode}, {"pullup_type", 0}};
}

// The time of day of the first line of `log` that holds `marker`, in milliseconds (lines begin
// "[MM-DD HH:MM:SS.mmm] "); -1 when no line does.
long LineTimeMs(const std::string& log, const std::string& marker) {
  const auto at = log.find(marker);
  if (at == std::string::npos) return -1;
  const auto line = log.rfind('\n', at) + 1;
  int month = 0, day = 0, hours = 0, minutes = 0, seconds = 0, millis = 0;
  if (std::sscanf(log.c_str() + line, "[%d-%d %d:%d:%d.%d]", &month, &day, &hours, &minutes, &seconds, &millis) != 6) return -1;
  return ((hours * 60L + minutes) * 60L + seconds) * 1000L + millis;
}

class WindowedHandOverTest : public WindowedRunTest {
 protected:
  // The devserver names `program` as the newer installer; its digest.
  std::string ServeNewerInstaller(const fs::path& program) {
    const std::string md5 = base::Md5HexOfString(ReadText(program));
    fs::create_directories(dir_ / "server" / "installer");
    fs::copy_file(program, dir_ / "server" / "installer" / "KestrunInstaller.exe", fs::copy_options::overwrite_existing);
    UseApiScript({{"need_update", true}});
    return md5;
  }
};

// The windowed parent, started by the SDK's caller for its window variant, starts its install at once
// (install mode 1) and hands over: the newer installer opens its window where the parent's was and
// tells the parent, which closes 1000 ms later through its stop; the newer installer runs the install
// to its end, and the SDK's caller hears it end.
TEST_F(WindowedHandOverTest, TheParentWindowClosesOnTheChildsNoticeAndTheChildInstalls) {
  const fs::path newer = Seal(Channel(1));
  ASSERT_FALSE(newer.empty());
  const fs::path served = dir_ / "newer" / "KestrunInstaller.exe";
  fs::create_directories(served.parent_path());
  fs::rename(newer, served);
  ServeNewerInstaller(served);
  // The parent waits for the child's notice as long as a loaded machine may take to start the
  // child and open its window (five seconds by default, which the test below holds to).
  settings_["self_update"] = {{"child_ready_wait_ms", 60000}};
  testsupport::UseSettings(settings_);

  fakestore::FakeStoreProcess sdk({ipc::kDevevEza, json::object(), false, ""});
  ASSERT_TRUE(sdk.ready());
  auto parent = StartInstaller(Channel(1), {"--install-ui", "1", "--auto-authorize", "1", "--sdk-product", "sdkA"});
  const Scenario s(socket_, "handover_window");
  const auto shown = s.Do({Op("wait", kMain), s.Shot(kMain, "parent.png")});
  EXPECT_EQ(shown.code, 0u) << ReadText(dir_ / "stderr.txt");
  // Once the newer installer is fetched, the components come slowly: the child still installs when
  // the parent ends.
  bool slowed = false;
  const int code = parent->Wait([&] {
    if (slowed || WholeLog().find("[report] installer_update_end:") == std::string::npos) return;
    devserver::FileFaults slow;
    slow.bytes_per_second = 100000;
    server_->SetFileFaults(slow);
    slowed = true;
  });
  // The child's lines come between the parent's: the parent's are those with its process id.
  const std::string parent_log = WholeLog();
  EXPECT_EQ(code, 105) << parent_log;
  EXPECT_EQ(Reported("installer_update_end", "result"), std::vector<std::string>{"0"});
  EXPECT_TRUE(Reported("installer_update_exception", "type").empty());
  // The notice, then the pause and the stop's wait for an install task that never reaches a final
  // stage (the hand-over leaves it at 0).
  const std::string parent_pid = PidOfLine(parent_log, "need self update\n");
  const std::string own = "." + parent_pid + "][";
  ASSERT_FALSE(parent_pid.empty()) << parent_log;
  const auto own_line = [&](const std::string& text) {
    for (auto at = parent_log.find(text); at != std::string::npos; at = parent_log.find(text, at + 1)) {
      const auto line = parent_log.rfind('\n', at) + 1;
      if (parent_log.substr(line, at - line).find(own) != std::string::npos) return parent_log.substr(line);
    }
    return std::string();
  };
  const std::string notice = own_line("recieve child installer msg. delay exit");
  const std::string stopped = own_line("install_task exit, error_code: 105");
  ASSERT_FALSE(notice.empty()) << parent_log;
  ASSERT_FALSE(stopped.empty()) << parent_log;
  EXPECT_EQ(own_line("wait for 5s. but not get msg from child"), "") << parent_log;
  const long pause_and_wait = LineTimeMs(stopped, "install_task exit") - LineTimeMs(notice, "recieve child");
  EXPECT_GE(pause_and_wait, 1000 + 3000 - 50) << parent_log;
  EXPECT_LT(pause_and_wait, 1000 + 3000 + 2000) << parent_log;
  EXPECT_EQ(own_line("NotifyStart"), "") << parent_log;

  // The child runs on: its window, placed where the parent's was, then its install to the end.
  // It read the same settings as the parent and took the driver socket over.
  EXPECT_FALSE(RunEnded(WholeLog(), PidOfLine(RunLogWith("disable self update."), "disable self update.")));
  const auto child_shown = s.Do({Op("wait", kMain), Op("read", kMain, "installing_card"), s.Shot(kMain, "child.png")});
  ASSERT_EQ(child_shown.answers.size(), 3u);
  EXPECT_EQ(child_shown.code, 0u);
  EXPECT_EQ(child_shown.answers[1]["shown"], true);
  std::string child_log;
  const auto deadline = Clock::now() + std::chrono::seconds(90);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    child_log = RunLogWith("disable self update.");
  } while (!RunEnded(child_log, PidOfLine(child_log, "disable self update.")) && Clock::now() < deadline);
  const std::string child_pid = PidOfLine(child_log, "disable self update.");
  ASSERT_TRUE(RunEnded(child_log, child_pid)) << "the newer installer did not finish: " << child_log;
  EXPECT_NE(child_pid, parent_pid);
  EXPECT_NE(child_log.find("specify window pos"), std::string::npos) << child_log;
  EXPECT_NE(child_log.find("do send msg. result true"), std::string::npos) << child_log;
  EXPECT_EQ(child_log.find("too bad! get singleton mutex failed"), std::string::npos) << child_log;
  EXPECT_NE(child_log.find("install_task exit, success"), std::string::npos) << child_log;
  EXPECT_TRUE(fs::exists(testsupport::SandboxRoot() / "fixture-records" / "KestrunStore-Setup.exe.jsonl"));
  const auto cmd = child_log.find("[cmd]: ");
  ASSERT_NE(cmd, std::string::npos) << child_log;
  const std::string command_line = child_log.substr(cmd, child_log.find('\n', cmd) - cmd);
  EXPECT_NE(command_line.find("--install-ui 1"), std::string::npos) << command_line;
  EXPECT_NE(command_line.find("--auto-authorize 1"), std::string::npos) << command_line;
  const auto states = sdk.PacketsInSendOrder(ipc::kMsgInstallerState, [](const json& packet) {
    return packet["data"].get<std::string>().find("end_install") != std::string::npos;
  });
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back()["data"], R"({"product_id":"sdkA","state":"end_install"})");
  // Each window tells its start: the parent's, then the newer installer's.
  std::size_t starts = 0;
  for (const json& state : states) starts += state["data"].get<std::string>().find("start_install") != std::string::npos;
  EXPECT_EQ(starts, 2u);
  EXPECT_TRUE(s.Kept("parent.png"));
  EXPECT_TRUE(s.Kept("child.png"));
}

// A newer installer that starts but never reports in: after 5 s the parent gives up waiting,
// reports it, and its own event 14 closes the window with 105.
TEST_F(WindowedHandOverTest, AChildThatNeverReportsEndsTheParentAfterFiveSeconds) {
  const std::string md5 = ServeNewerInstaller(KESTRUN_FIXTURE_PROGRAM);
  const fs::path record = testsupport::SandboxRoot() / "newer.jsonl";
  fs::create_directories(NewerInstallerFolder(md5));
  std::ofstream(NewerInstallerFolder(md5) / "KestrunInstaller.exe.fixture.json")
      << json{{"record", record.string()}, {"sleep_ms", 9000}}.dump();

  auto parent = StartInstaller(Channel(1));
  const Scenario s(socket_, "handover_silent_child");
  EXPECT_EQ(s.Do({Op("wait", kMain), s.Shot(kMain, "waiting.png")}).code, 0u) << ReadText(dir_ / "stderr.txt");
  const int code = parent->Wait();
  const std::string log = LastRunLog();
  EXPECT_EQ(code, 105) << log;
  EXPECT_NE(log.find("wait for 5s. but not get msg from child. try work"), std::string::npos) << log;
  EXPECT_EQ(log.find("recieve child installer msg"), std::string::npos) << log;
  EXPECT_EQ(Reported("installer_update_end", "result"), std::vector<std::string>{"0"});
  EXPECT_EQ(Reported("installer_update_exception", "type"), std::vector<std::string>{"3"});
  EXPECT_NE(log.find("install_task exit, error_code: 105"), std::string::npos) << log;
  // Timed by the parent's own lines, from the child's start (reported at once): the wait is the
  // 5 s bound, not the child's 9 s; then the stop's wait for the install task (3 s) closes the window.
  const long started = LineTimeMs(log, "[report] installer_update_end:");
  const long gave_up = LineTimeMs(log, "wait for 5s. but not get msg from child");
  const long ended = LineTimeMs(log, "install_task exit, error_code: 105");
  EXPECT_GE(gave_up - started, 5000 - 50) << log;
  EXPECT_LT(gave_up - started, 9000) << log;
  EXPECT_LT(ended - gave_up, 3000 + 3000) << log;
  // The child was started with the window's options.
  const auto calls = JsonLines(record);
  ASSERT_EQ(calls.size(), 1u);
  const std::string argv = calls[0].dump();
  for (const char* option : {"--parent-installer-window-handle", "--window-left", "--window-top"}) {
    EXPECT_NE(argv.find(option), std::string::npos) << argv;
  }
  EXPECT_NE(argv.find("\"--mode\",\"1\""), std::string::npos) << argv;
  EXPECT_TRUE(s.Kept("waiting.png"));
}

// A store installed but not fully: the window's run is the reinstall, which puts back the store's
// library, registers the finishing steps and tells the running store how to show itself.
TEST_F(WindowedHandOverTest, AReinstallRunsUnderTheWindowToItsEnd) {
  app::MultiInst::Instance().Init(L"Kestrun");
  engine::testing::LeaveStoreInstalled();
  const std::string library = std::string("MZ\0store ui", 11);
  ASSERT_TRUE(platform::CreateDirectories(platform::PathParent(engine::GetStoreUiBackupPath())));
  ASSERT_TRUE(platform::WriteFileBytes(engine::GetStoreUiBackupPath(), library));
  fakestore::FakeStoreProcess store({ipc::kAppStore, json::object(), false, ""});
  ASSERT_TRUE(store.ready());

  auto installer = StartInstaller(Channel(0));
  const Scenario s(socket_, "reinstall");
  const auto start = s.Do({Op("wait", kMain), Op("read", kMain, "install_btn"), s.Shot(kMain, "start.png"),
                           Op("click", kMain, "authorize_option"), Op("click", kMain, "install_btn")});
  ASSERT_EQ(start.answers.size(), 5u) << ReadText(dir_ / "stderr.txt");
  EXPECT_EQ(start.code, 0u);
  EXPECT_EQ(installer->Wait(), 0) << LastRunLog();
  const std::string log = LastRunLog();
  EXPECT_NE(log.find("reinstall"), std::string::npos) << log;
  EXPECT_EQ(log.find("switch to normal mode fail"), std::string::npos) << log;
  EXPECT_NE(log.find("install_task exit, success"), std::string::npos) << log;
  EXPECT_EQ(platform::ReadFileBytes(app::GetStoreUiDllPath()), library);
  const auto packets = store.PacketsInSendOrder(ipc::kMsgShowStore, [](const json&) { return true; });
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0]["data"].dump(), json({{"show_tray", true}, {"show_main_window", false}}).dump());
  EXPECT_TRUE(s.Kept("start.png"));
}

}  // namespace
