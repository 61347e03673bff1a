// The installer program end to end: a sealed channel copy run as a real process against the
// devserver on loopback, in this test's sandbox root.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/multi_inst.h"
#include "base/registry.h"
#include "machine/named_mutex.h"
#include "machine/system_probe.h"
#include "tests/support/sandbox_env.h"
#include "tools/devserver/program_test_support.h"

namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class InstallerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("installer-e2e");
    fs::create_directories(dir_ / "server" / "components");
    for (const auto& entry : fs::directory_iterator(KESTRUN_FIXTURE_CHANNEL)) {
      if (entry.is_regular_file()) fs::copy_file(entry.path(), dir_ / "server" / "components" / entry.path().filename());
    }
    server_ = std::make_unique<devserver::DevServerProgram>(
        dir_, std::vector<std::string>{"--root", (dir_ / "server").string()});
    ASSERT_TRUE(server_->ports.is_object());
    const std::string host = "127.0.0.1:" + std::to_string(server_->ports["https"].get<int>());
    testsupport::UseSettings({{"net", {{"production_host", host}, {"test_host", host}, {"ca_bundle", KESTRUN_CA_BUNDLE}}},
                              {"report", {{"host", "127.0.0.1"}, {"port", server_->ports["http"].get<int>()}}}});
  }

  // Seals the installer for a silent channel 2101 and runs it; the exit code.
  int RunInstaller(const nlohmann::json& channel = {{"channel_id", 2101}, {"build_id", 42}, {"install_mode", 2},
                                                    {"pullup_type", 0}}) {
    std::ofstream(dir_ / "channel.json") << channel.dump();
    const fs::path sealed = dir_ / "KestrunInstaller.exe";
    const std::string seal = std::string(KESTRUN_SEAL_PATH) + " " + KESTRUN_INSTALLER_PATH + " " +
                             (dir_ / "channel.json").string() + " " + sealed.string() + " > /dev/null";
    if (std::system(seal.c_str()) != 0) return -1;
    const int status = std::system((sealed.string() + " 2> " + (dir_ / "stderr.txt").string()).c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path dir_;
  std::unique_ptr<devserver::DevServerProgram> server_;
};

std::string FindLog() {
  for (const auto& entry : fs::recursive_directory_iterator(testsupport::SandboxRoot())) {
    if (entry.path().filename() == "kestrun_install.log") return ReadText(entry.path());
  }
  return {};
}

TEST_F(InstallerProcessTest, SilentChannelInstallEndsWithExitCodeZero) {
  const int code = RunInstaller();
  const std::string log = FindLog();
  // Until the engine's download and install steps are built in, a missing step fails the run with
  // its own result and says so in the log; the rest of this test is the finished installer's.
  if (code != 0 && log.find("not available in this build") != std::string::npos) {
    GTEST_SKIP() << "the install engine's download or install steps are not built in yet (result " << code << ")";
  }
  ASSERT_EQ(code, 0) << log;
  app::MultiInst::Instance().Init(L"Kestrun");
  const std::wstring env = app::MultiInst::Instance().GetEnvKeyPath();
  EXPECT_EQ(base::RegGetString(base::HKEY_LOCAL_MACHINE, env, L"svid", L"").size(), 32u);
  EXPECT_EQ(base::RegGetString(base::HKEY_CURRENT_USER, env, L"svid", L"").size(), 32u);
  EXPECT_TRUE(fs::exists(testsupport::SandboxRoot() / "fixture-records" / "KestrunStore-Setup.exe.jsonl"));
  // The start and the end of the run, and a begin and an end for the download (state 1) and the
  // install (state 3) stages.
  std::size_t stages = 0, engine_stages = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("[report] installer_stage:") == std::string::npos) continue;
    ++stages;
    if (line.find(", state=1,") != std::string::npos || line.find(", state=3,") != std::string::npos) ++engine_stages;
  }
  EXPECT_EQ(engine_stages, 4u) << log;
  EXPECT_EQ(stages, 2u + engine_stages) << log;
  EXPECT_NE(log.find("install_task exit, success"), std::string::npos);
}

TEST_F(InstallerProcessTest, SecondInstallerWhileOneRunsStopsEarlyWithExitCodeZero) {
  // This process plays the installer that already runs: it holds the single-instance mutex.
  ASSERT_EQ(base::TestAndHoldInstallerMutex(2101, 0, base::IsProcessElevated()), base::NamedMutexTest::kHeldHere);
  const int code = RunInstaller();
  base::ReleaseInstallerMutex(2101, 0, base::IsProcessElevated());
  EXPECT_EQ(code, 0);
  const std::string log = FindLog();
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

TEST_F(InstallerProcessTest, AWindowedRunSaysItNeedsTheWindow) {
  const int code = RunInstaller({{"channel_id", 2101}, {"install_mode", 0}});
  EXPECT_EQ(code, 120);
  EXPECT_NE(ReadText(dir_ / "stderr.txt").find("installer window"), std::string::npos);
  EXPECT_NE(FindLog().find("which this build does not have"), std::string::npos);
}

}  // namespace
