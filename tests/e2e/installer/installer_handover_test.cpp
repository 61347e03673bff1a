// A run that hands over to a newer installer gets from it what it was asked to do: the newer one
// receives the run's own options besides the configuration, so a download-only run stays one, an
// engine-type run installs the same components and a run for the SDK's window removes its archives.
// The named objects' folder goes with the last process of the two.
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/kernel_objects.h"
#include "platform/paths.h"
#include "tests/support/installer/install_traces.h"
#include "tests/support/installer/sealed_run.h"
#include "tests/support/sandbox_env.h"

namespace {

using namespace installer::testing;

class HandOverTest : public InstallerProcessTest {
 protected:
  // Runs a silent parent with `args` against a server that offers a sealed copy of this installer
  // as the newer one; the newer installer's part of the log once it ended.
  std::string HandOverAndWaitForTheNewerInstaller(const std::vector<std::string>& args) {
    const fs::path newer = Seal(SilentChannel());
    EXPECT_FALSE(newer.empty());
    fs::create_directories(dir_ / "server" / "installer");
    fs::rename(newer, dir_ / "server" / "installer" / "KestrunInstaller.exe");
    UseApiScript({{"need_update", true}});
    const int code = RunInstaller(SilentChannel(), args);
    EXPECT_EQ(code, 105) << RunLogWith("need self update\n");
    const auto child_pid = [](const std::string& log) { return PidOfLine(log, "disable self update."); };
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    std::string child_log;
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      child_log = RunLogWith("disable self update.");
    } while (!RunEnded(child_log, child_pid(child_log)) && Clock::now() < deadline);
    EXPECT_TRUE(RunEnded(child_log, child_pid(child_log))) << "the newer installer did not finish: " << child_log;
    return child_log;
  }

  // Waits until the process `pid` (not this one's child) has ended, its exit handlers run.
  static bool WaitForProcessEnd(const std::string& pid) {
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, std::stoi(pid), 0));
    if (fd < 0) return errno == ESRCH;
    pollfd ended = {fd, POLLIN, 0};
    const bool done = poll(&ended, 1, 60000) == 1;
    close(fd);
    return done;
  }
};

TEST_F(HandOverTest, ADownloadOnlyRunStaysOneAfterTheHandOver) {
  const std::string child_log = HandOverAndWaitForTheNewerInstaller({"--install-action", "1", "--sdk-product", "sdkA"});
  EXPECT_NE(child_log.find("install_task exit, success"), std::string::npos) << child_log;
  // Nothing installed: no setup program ran, no shortcut, no installed state.
  const InstallTraces traces = Traces();
  EXPECT_TRUE(traces.setups.empty()) << *traces.setups.begin();
  EXPECT_TRUE(traces.shortcuts.empty());
  EXPECT_EQ(child_log.find("NotifyInstallStart"), std::string::npos) << child_log;
  // The archive is downloaded, whole.
  const fs::path archive =
      platform::HostPath(L"C:\\Program Files\\Corvane\\KestrunData\\Component\\KestrunStore.7z");
  EXPECT_EQ(ReadText(archive), ReadText(components_ / "KestrunStore.7z"));
}

TEST_F(HandOverTest, AnEngineTypeRunInstallsWhatItDoesWithoutTheHandOver) {
  const std::vector<std::string> args = {"--engine-type", "1"};
  const std::string child_log = HandOverAndWaitForTheNewerInstaller(args);
  EXPECT_NE(child_log.find("install_task exit, success"), std::string::npos) << child_log;
  const InstallTraces handed_over = Traces();
  // The same run without a hand-over, in a machine of its own.
  UseApiScript({{"need_update", false}});
  const InstallTraces clean = CleanInstallTraces(args);
  EXPECT_EQ(clean.setups.size(), 3u);  // the store, the engine and the Android subsystem
  EXPECT_EQ(handed_over.setups, clean.setups);
}

// The options for the SDK's window and the consent go as given: the newer installer shows the SDK's
// variant, which removes each archive once its component is in, as the run does without a hand-over.
TEST_F(HandOverTest, TheSdkWindowAndConsentOptionsGoAsGivenAndTheObjectsGoWithTheLastProcess) {
  const std::vector<std::string> args = {"--install-ui", "1", "--auto-authorize", "1", "--window-config", "w=1&h=2",
                                         "--sdk-product", "sdkA"};
  const std::string child_log = HandOverAndWaitForTheNewerInstaller(args);
  EXPECT_NE(child_log.find("install_task exit, success"), std::string::npos) << child_log;
  const auto cmd = child_log.find("[cmd]: ");
  ASSERT_NE(cmd, std::string::npos) << child_log;
  const std::string command_line = child_log.substr(cmd, child_log.find('\n', cmd) - cmd);
  for (const char* option : {"--install-ui 1", "--auto-authorize 1", "--window-config w=1&h=2", "--sdk-product sdkA"}) {
    EXPECT_NE(command_line.find(option), std::string::npos) << option << " not in " << command_line;
  }
  EXPECT_EQ(Traces().setups.size(), 1u);  // the store
  EXPECT_FALSE(fs::exists(platform::HostPath(L"C:\\Program Files\\Corvane\\KestrunData\\Component\\KestrunStore.7z")));
  // Once both have ended, whichever last (the parent ends when its stop gives up waiting for its
  // task, by a quick exit), no named object of theirs is left.
  ASSERT_TRUE(WaitForProcessEnd(PidOfLine(child_log, "disable self update.")));
  EXPECT_FALSE(fs::exists(platform::KernelObjectFolder())) << platform::KernelObjectFolder();
}

}  // namespace
