// A sealed installer stopped (SIGTERM) or killed (SIGKILL) while one of the setup programs runs:
// neither the setup program nor anything it started is left running, a stop rolls the run back, and
// the next plain run installs fully, with every registry value and shortcut a clean install leaves.
// A setup program that ends by itself keeps what it started running.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/multi_inst.h"
#include "platform/kernel_objects.h"
#include "platform/process_by_id.h"
#include "platform/registry.h"
#include "platform/sandbox.h"
#include "platform/text.h"
#include "tests/support/installer/install_traces.h"
#include "tests/support/installer/sealed_run.h"
#include "tests/support/sandbox_env.h"

namespace {

using namespace installer::testing;

// The descendant a setup program leaves running while its spawn file exists (in a session of its
// own, its parent gone): the spawn file, and the descendant's process id once it runs (0: none came).
fs::path SpawnFile(const std::string& component) {
  return testsupport::SandboxRoot() / "fixture-spawns" / (component + "-Setup.exe");
}
pid_t SpawnedDescendant(const std::string& component, Clock::time_point deadline) {
  const fs::path pid_file = SpawnFile(component).string() + ".pid";
  while (!fs::exists(pid_file) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  return pid;
}

// Whether the process runs (a zombie that nobody reaps has ended).
bool Runs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z' && text[paren + 2] != 'X';
}

bool EndsWithin(pid_t pid, std::chrono::seconds within) {
  const auto deadline = Clock::now() + within;
  while (Runs(pid) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return !Runs(pid);
}

enum class Stop { kSignalTerm, kKill };
void PrintTo(Stop stop, std::ostream* out) { *out << (stop == Stop::kKill ? "SIGKILL" : "SIGTERM"); }

using SetupStopCase = std::tuple<std::string, Stop>;  // the component whose setup program runs

class SetupStopTest : public InstallerProcessTest, public ::testing::WithParamInterface<SetupStopCase> {
 protected:
  const std::vector<std::string> kArgs = {"--engine-type", "1"};  // all three setup programs run
};

TEST_P(SetupStopTest, TheSetupProgramEndsWithTheRunAndTheNextRunInstallsFully) {
  const auto& [component, stop] = GetParam();
  const InstallTraces clean = CleanInstallTraces(kArgs);
  ASSERT_FALSE(clean.registry.empty());
  ASSERT_EQ(clean.shortcuts.size(), 2u);

  // The setup program holds while this file exists.
  const fs::path hold = testsupport::SandboxRoot() / "fixture-holds" / (component + "-Setup.exe");
  fs::create_directories(hold.parent_path());
  std::ofstream(hold).close();
  // And it leaves a descendant that would run on.
  fs::create_directories(SpawnFile(component).parent_path());
  std::ofstream(SpawnFile(component)).close();
  struct Release {
    fs::path hold, spawn;
    ~Release() {
      fs::remove(hold);
      fs::remove(spawn);
    }
  } release{hold, SpawnFile(component)};

  auto run = StartInstaller(SilentChannel(), kArgs);
  ASSERT_TRUE(run->started());
  const fs::path pid_file = hold.string() + ".pid";
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (run->Running() && !fs::exists(pid_file) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(fs::exists(pid_file)) << "the setup program of " << component << " never ran: " << LastRunLog();
  pid_t setup_pid = 0;
  std::ifstream(pid_file) >> setup_pid;
  auto setup = platform::OpenProcess(platform::SYNCHRONIZE | platform::PROCESS_TERMINATE, setup_pid);
  ASSERT_TRUE(setup.handle);
  const pid_t descendant = SpawnedDescendant(component, deadline);
  ASSERT_GT(descendant, 0) << LastRunLog();

  const auto stopped = Clock::now();
  run->Signal(stop == Stop::kKill ? SIGKILL : SIGTERM);
  const int code = run->Wait({}, std::chrono::seconds(30));
  const auto took = Clock::now() - stopped;
  // The setup program does not outlive the installer (a killed one's is ended by the system).
  const bool setup_ended = setup.handle->Wait(10000) == platform::WaitResult::kSignaled;
  if (!setup_ended) setup.handle->Terminate();
  EXPECT_TRUE(setup_ended);
  // Nor does what it started, though it left its process group and its parent is gone.
  const bool descendant_ended = EndsWithin(descendant, std::chrono::seconds(10));
  if (!descendant_ended) kill(descendant, SIGKILL);
  EXPECT_TRUE(descendant_ended);
  if (stop == Stop::kSignalTerm) {
    // Cancelled within the stop's wait (103 when the stop gives up on the run), through the
    // roll-back: no registry root, no extracted files.
    const std::string log = LastRunLog();
    EXPECT_EQ(code, 102) << log;
    EXPECT_LT(took, std::chrono::seconds(15)) << log;
    const std::wstring root = ProductRoot();
    EXPECT_FALSE(KeyExists(platform::HKEY_LOCAL_MACHINE, root));
    EXPECT_FALSE(KeyExists(platform::HKEY_CURRENT_USER, root));
    for (const char* name : {"KestrunStore", "KestrunEngine", "KestrunAndroid"}) {
      EXPECT_FALSE(fs::exists(platform::HostPath(L"C:\\Program Files\\Corvane\\KestrunData\\Component\\" +
                                                 platform::WidenUtf8(name))))
          << name;
    }
  }

  // The next plain run installs again, in full.
  fs::remove(hold);
  fs::remove(SpawnFile(component));
  const fs::path setup_calls = testsupport::SandboxRoot() / "fixture-records" / (component + "-Setup.exe.jsonl");
  const std::size_t calls_before = JsonLines(setup_calls).size();
  ASSERT_EQ(RunInstaller(SilentChannel(), kArgs), 0) << LastRunLog();
  const std::string log = LastRunLog();
  EXPECT_NE(log.find("not install lmr"), std::string::npos) << log;
  EXPECT_EQ(JsonLines(setup_calls).size(), calls_before + 1);
  const InstallTraces after = Traces();
  for (const auto& [name, data] : clean.registry) {
    const auto found = after.registry.find(name);
    EXPECT_EQ(found == after.registry.end() ? "(missing)" : found->second, data) << name;
  }
  EXPECT_EQ(after.shortcuts, clean.shortcuts);
}

// A setup program that ends by itself may leave a program running on purpose (the store): the run
// ends nothing it started.
TEST_F(InstallerProcessTest, WhatASetupProgramLeavesRunningOutlivesANormalRun) {
  const std::string component = "KestrunEngine";
  fs::create_directories(SpawnFile(component).parent_path());
  std::ofstream(SpawnFile(component)).close();
  ASSERT_EQ(RunInstaller(SilentChannel(), {"--engine-type", "1"}), 0) << LastRunLog();
  const pid_t descendant = SpawnedDescendant(component, Clock::now() + std::chrono::seconds(10));
  ASSERT_GT(descendant, 0);
  EXPECT_TRUE(Runs(descendant));
  fs::remove(SpawnFile(component));
  EXPECT_TRUE(EndsWithin(descendant, std::chrono::seconds(10)));
}

std::string CaseName(const ::testing::TestParamInfo<SetupStopCase>& info) {
  return std::get<0>(info.param) + (std::get<1>(info.param) == Stop::kKill ? "Killed" : "Stopped");
}

INSTANTIATE_TEST_SUITE_P(EachSetupProgram, SetupStopTest,
                         ::testing::Combine(::testing::Values("KestrunStore", "KestrunEngine", "KestrunAndroid"),
                                            ::testing::Values(Stop::kSignalTerm, Stop::kKill)),
                         CaseName);

}  // namespace
