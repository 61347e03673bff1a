// A silent install killed (SIGKILL) at each line it logs from the start of its install stage on:
// every registry write, the task states, the shortcuts, between the two hives' "Version" and after
// them. The next plain run must leave what a clean install leaves, never take the cut install for a
// whole one. The log is written by a thread of its own, so a kill lands at its line or a little
// after it: the table covers every step between the lines all the same.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/installer/install_traces.h"
#include "tests/support/installer/sealed_run.h"
#include "tests/support/resident_memory.h"
#include "tests/support/sandbox_env.h"

namespace {

using namespace installer::testing;

// From the install stage's first line to the run's last lines, after the shortcuts.
constexpr int kKillPoints = 45;
const std::vector<std::string> kArgs = {"--engine-type", "1"};  // all three setup programs run

// The complete lines of a run's log from its install stage's first line on.
std::vector<std::string> InstallStageLines(const std::string& log) {
  std::vector<std::string> lines;
  const auto at = log.find("NotifyInstallStart");
  if (at == std::string::npos) return lines;
  for (auto start = log.rfind('\n', at) + 1;;) {
    const auto end = log.find('\n', start);
    if (end == std::string::npos) break;
    lines.push_back(log.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The run's log as it grows: found once, then read from where the last read ended, so that a kill
// follows its line closely.
class LogFollower {
 public:
  const std::string& Read() {
    if (!in_.is_open()) {
      std::error_code ec;
      for (fs::recursive_directory_iterator it(testsupport::SandboxRoot(), ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() == "kestrun_install.log") {
          in_.open(it->path(), std::ios::binary);
          break;
        }
      }
      if (!in_.is_open()) return text_;
    }
    in_.clear();
    char block[65536];
    while (in_.read(block, sizeof block) || in_.gcount() > 0) text_.append(block, static_cast<std::size_t>(in_.gcount()));
    return text_;
  }

 private:
  std::ifstream in_;
  std::string text_;
};

// What the line says, without its time and thread.
std::string Message(const std::string& line) {
  const auto at = line.find("]: ");
  return at == std::string::npos ? line : line.substr(at + 3);
}

class KillPointTest : public InstallerProcessTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    // Forty-five whole installs, each run three times, cost the sanitizer pass some twenty minutes
    // of CPU for an order of writes the sanitizers do not change: the plain pass runs them.
    if (!testsupport::kResidentSizeIsOurs) GTEST_SKIP() << "run in the plain build";
    InstallerProcessTest::SetUp();
    // The pause between the two hives' "Version" stays long enough for a kill to land in it.
    settings_["app"] = {{"main_version_retry_ms", 300}};
    testsupport::UseSettings(settings_);
    if (!clean_) {
      clean_ = std::make_unique<InstallTraces>(CleanInstallTraces(kArgs));
      clean_lines_ = InstallStageLines(LastRunLog());
    }
  }
  static void TearDownTestSuite() { clean_.reset(); }

  static std::unique_ptr<InstallTraces> clean_;
  static std::vector<std::string> clean_lines_;  // a clean run's install-stage lines
};
std::unique_ptr<InstallTraces> KillPointTest::clean_;
std::vector<std::string> KillPointTest::clean_lines_;

TEST_P(KillPointTest, TheNextRunInstallsAsACleanRunDoes) {
  const int point = GetParam();
  ASSERT_FALSE(clean_->registry.empty());
  ASSERT_EQ(clean_->shortcuts.size(), 2u);
  ASSERT_FALSE(clean_->task_states.empty());
  // The table reaches past the last line of the run: the run with the kill after its last write
  // must still be whole.
  ASSERT_GE(clean_lines_.size() + 1, static_cast<std::size_t>(kKillPoints)) << "the install logs fewer lines";
  const bool past_end = static_cast<std::size_t>(point) >= clean_lines_.size();
  const std::string where = past_end ? "(end)" : Message(clean_lines_[point]);
  SCOPED_TRACE("killed at line " + std::to_string(point) + ": " + where);

  auto run = StartInstaller(SilentChannel(), kArgs);
  ASSERT_TRUE(run->started());
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  LogFollower log;
  while (run->Running() && Clock::now() < deadline &&
         InstallStageLines(log.Read()).size() <= static_cast<std::size_t>(point)) {
    std::this_thread::yield();
  }
  // Held at once, then killed. Only the run's last few lines may come as it ends by itself.
  run->Signal(SIGSTOP);
  if (static_cast<std::size_t>(point) + 3 < clean_lines_.size()) {
    ASSERT_TRUE(run->Running()) << "the run ended before its line " << point << ": " << LastRunLog();
  }
  run->Kill();

  ASSERT_EQ(RunInstaller(SilentChannel(), kArgs), 0) << LastRunLog();
  const InstallTraces after = Traces();
  for (const auto& [name, data] : clean_->registry) {
    const auto found = after.registry.find(name);
    EXPECT_EQ(found == after.registry.end() ? "(missing)" : found->second, data) << name;
  }
  EXPECT_EQ(after.shortcuts, clean_->shortcuts);
  EXPECT_EQ(after.task_states, clean_->task_states);
}

INSTANTIATE_TEST_SUITE_P(EachLoggedStep, KillPointTest, ::testing::Range(0, kKillPoints),
                         [](const ::testing::TestParamInfo<int>& info) { return "Line" + std::to_string(info.param); });

}  // namespace
