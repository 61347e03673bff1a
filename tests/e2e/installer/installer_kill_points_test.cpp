// A silent install killed (SIGKILL) between each two of its writes to the machine's stores from the
// start of its run on: every registry commit, the task states, the shortcuts, between the two hives'
// "Version" and after them. The run is held in the system call of each write (held_writes.h), so a
// kill lands exactly before that write while the rest of the run stands. The next plain run must
// leave what a clean install leaves, never take the cut install for a whole one.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/installer/held_writes.h"
#include "tests/support/installer/install_traces.h"
#include "tests/support/installer/sealed_run.h"
#include "tests/support/sandbox_env.h"

namespace {

using namespace installer::testing;

// Every unit of a whole run (84 on a quiet machine; background writes at start-up may split some
// more, and a loaded machine more still: 96 was reached once beside a build) and past its last: the
// table must reach the run's end.
constexpr int kKillPoints = 128;
const std::vector<std::string> kArgs = {"--engine-type", "1"};  // all three setup programs run

class KillPointTest : public InstallerProcessTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    InstallerProcessTest::SetUp();
    // The product's pause between the two hives' "Version" is no matter here: the kill lands in
    // the write itself.
    if (!clean_) {
      // A clean install, held at each write but never killed, in a machine of its own.
      const std::string own_root = std::getenv("KESTRUN_ROOT");
      const fs::path machine = testsupport::MakeTempDir("clean-machine");
      setenv("KESTRUN_ROOT", machine.c_str(), 1);
      std::vector<std::string> units;
      const HeldRunResult run =
          RunHeldAtWrites(Seal(SilentChannel()), kArgs, dir_ / "stderr.txt", platform::SandboxRoot(),
                          [&](int, const HeldWrite& write) {
                            units.push_back((write.rename ? "rename " : "write ") + write.path);
                            return false;
                          });
      clean_ = std::make_unique<InstallTraces>(Traces());
      clean_units_ = units;
      std::error_code ec;
      fs::remove_all(platform::KernelObjectFolder(), ec);
      setenv("KESTRUN_ROOT", own_root.c_str(), 1);
      ASSERT_EQ(run.code, 0) << LastRunLog();
    }
  }
  static void TearDownTestSuite() { clean_.reset(); }

  static std::unique_ptr<InstallTraces> clean_;
  static std::vector<std::string> clean_units_;  // a clean run's units, each by its first write
};
std::unique_ptr<InstallTraces> KillPointTest::clean_;
std::vector<std::string> KillPointTest::clean_units_;

TEST_P(KillPointTest, TheNextRunInstallsAsACleanRunDoes) {
  const int point = GetParam();
  ASSERT_FALSE(clean_->registry.empty());
  ASSERT_EQ(clean_->shortcuts.size(), 2u);
  ASSERT_FALSE(clean_->task_states.empty());
  ASSERT_LT(clean_units_.size(), static_cast<std::size_t>(kKillPoints)) << "the table ends before the run does";
  ASSERT_GE(clean_units_.size(), 30u) << "the watched writes were not seen";
  const bool past_end = static_cast<std::size_t>(point) >= clean_units_.size();
  SCOPED_TRACE("killed before unit " + std::to_string(point) + ": " + (past_end ? "(end)" : clean_units_[point]));

  std::string held_at = "(the run ended first)";
  const HeldRunResult run = RunHeldAtWrites(Seal(SilentChannel()), kArgs, dir_ / "stderr.txt", platform::SandboxRoot(),
                                            [&](int unit, const HeldWrite& write) {
                                              if (unit != point) return false;
                                              held_at = (write.rename ? "rename " : "write ") + write.path;
                                              return true;
                                            });
  SCOPED_TRACE("held at " + held_at);
  // Only a point at the run's last units may miss its kill: background writes at start-up split a
  // few units more in one run than in another.
  if (point + 12 < static_cast<int>(clean_units_.size())) {
    ASSERT_TRUE(run.killed) << LastRunLog();
  }

  ASSERT_EQ(RunInstaller(SilentChannel(), kArgs), 0) << LastRunLog();
  const InstallTraces after = Traces();
  for (const auto& [name, data] : clean_->registry) {
    const auto found = after.registry.find(name);
    EXPECT_EQ(found == after.registry.end() ? "(missing)" : found->second, data) << name;
  }
  EXPECT_EQ(after.shortcuts, clean_->shortcuts);
  EXPECT_EQ(after.task_states, clean_->task_states);
}

// A stop (SIGTERM) while a write to the user's hive is held for good, a wait no stop reaches: the
// run's roll-back waits behind it. The run still ends with the stop's code once its bound has
// passed, its log naming the held file and standard error giving the exit line.
TEST_F(InstallerProcessTest, AStopThatCannotEndTheRunEndsItWithinItsBound) {
  settings_["stop"] = {{"end_within_seconds", 2}};
  testsupport::UseSettings(settings_);
  std::string held_at;
  Clock::time_point stopped_at{};
  const HeldRunResult run = RunHeldAtWrites(
      Seal(SilentChannel()), kArgs, dir_ / "stderr.txt", platform::SandboxRoot(),
      [&](int unit, const HeldWrite& write) {
        // A write well into the install, to the user's hive.
        if (unit < 10 || write.rename || write.path.find("/HKCU.db") == std::string::npos) return false;
        held_at = write.path;
        stopped_at = Clock::now();
        return true;
      },
      std::chrono::seconds(120), SIGTERM);
  ASSERT_FALSE(held_at.empty()) << "no write to the user's hive was held";
  EXPECT_EQ(run.code, 102) << LastRunLog();
  // Generous: the bound is 2 s; only a run the guard never ended reaches the watch's limit.
  EXPECT_LT(Clock::now() - stopped_at, std::chrono::seconds(100));
  const std::string log = LastRunLog();
  const std::size_t line = log.find("the stop did not end the run within 2 s: ended now; waiting on: ");
  ASSERT_NE(line, std::string::npos) << log;
  EXPECT_NE(log.substr(line, log.find('\n', line) - line).find(fs::path(held_at).filename().string()), std::string::npos)
      << log.substr(line);
  EXPECT_NE(ReadText(dir_ / "stderr.txt").find("exit 102 (stopped"), std::string::npos) << ReadText(dir_ / "stderr.txt");
}

INSTANTIATE_TEST_SUITE_P(EachWrite, KillPointTest, ::testing::Range(0, kKillPoints),
                         [](const ::testing::TestParamInfo<int>& info) { return "Unit" + std::to_string(info.param); });

}  // namespace
