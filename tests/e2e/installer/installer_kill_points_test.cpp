// A silent install killed (SIGKILL) between each two of its writes to the machine's stores from the
// start of its run on: every registry commit, the task states, the shortcuts, between the two hives'
// "Version" and after them. The run is held in the system call of each write (held_writes.h), so a
// kill lands exactly before that write while the rest of the run stands. The next plain run must
// leave what a clean install leaves, never take the cut install for a whole one. The same over an
// earlier install, with stops during the extraction and the roll-back besides: the earlier install
// is found whole afterwards.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"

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

const std::wstring kComponents = L"C:\\Program Files\\Corvane\\KestrunData\\Component";
const std::wstring kProductRoot = L"SOFTWARE\\Corvane\\Kestrun";
const char* const kComponentNames[] = {"KestrunStore", "KestrunEngine", "KestrunAndroid"};

// Every file below the component folder (the components' folders and their archives) with its bytes.
std::map<std::string, std::string> ComponentFiles() {
  std::map<std::string, std::string> files;
  const fs::path top = platform::HostPath(kComponents);
  if (!fs::exists(top)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), top).string()] = ReadText(entry.path());
  }
  return files;
}

// One whole install, made once for every row of the table (each row is a process of its own) and
// copied into each row's machine: the first row to come makes it under a lock, beside the installer
// it was made by, so a rebuilt installer makes it again.
fs::path EarlierInstall(const std::function<bool(const fs::path& machine)>& make) {
  const fs::path installer = KESTRUN_INSTALLER_PATH;
  const auto stamp = static_cast<std::uint64_t>(fs::last_write_time(installer).time_since_epoch().count());
  const fs::path made = installer.parent_path() / ("earlier-install-" + std::to_string(stamp));
  const int lock = open((installer.parent_path() / "earlier-install.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) return {};
  if (!fs::exists(made)) {
    // One made by an earlier build of the installer is of no more use.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(installer.parent_path(), ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("earlier-install-", 0) == 0 && entry.is_directory()) fs::remove_all(entry.path(), ec);
    }
    const fs::path machine = testsupport::MakeTempDir("earlier-machine");
    const fs::path partial = made.string() + ".partial";
    if (make(machine) && std::system(("cp -a '" + machine.string() + "' '" + partial.string() + "'").c_str()) == 0) {
      fs::rename(partial, made, ec);
    }
  }
  close(lock);
  return fs::exists(made) ? made : fs::path();
}

// Rows past the kill points: a stop (SIGTERM) or a kill as a component's new folder is extracted,
// and a stop there followed by a kill at each of the next writes (the roll-back's). Then kills over
// an earlier install whose values differ from what the run writes: as a component is extracted
// (after the run's first registry writes) and at the first shortcut (after its last values but
// "Version").
constexpr int kExtractionStops = 6;
constexpr int kRollBackKills = 8;
constexpr int kOtherValueKills = 2;
constexpr int kOtherValueRows = kKillPoints + kExtractionStops + kRollBackKills;

class EarlierInstallKillPointTest : public InstallerProcessTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    InstallerProcessTest::SetUp();
    const fs::path earlier = EarlierInstall([&](const fs::path& machine) {
      const std::string own_root = std::getenv("KESTRUN_ROOT");
      setenv("KESTRUN_ROOT", machine.c_str(), 1);
      const int code = RunInstaller(SilentChannel(), kArgs);
      std::error_code ec;
      fs::remove_all(platform::KernelObjectFolder(), ec);
      setenv("KESTRUN_ROOT", own_root.c_str(), 1);
      return code == 0;
    });
    ASSERT_FALSE(earlier.empty()) << "the earlier install could not be made";
    // This machine is the earlier install's, with this test's settings.
    const fs::path root = platform::SandboxRoot();
    ASSERT_EQ(std::system(("cp -a '" + earlier.string() + "/.' '" + root.string() + "'").c_str()), 0);
    testsupport::UseSettings(settings_);
    if (GetParam() >= kOtherValueRows) SetUserQword(kProductRoot + L"\\Kestrun", L"BrandCode", 7);
    earlier_ = Traces();
    earlier_files_ = ComponentFiles();
    ASSERT_EQ(earlier_.shortcuts.size(), 2u);
    ASSERT_FALSE(earlier_files_.empty());
    // The run installs again: the user's own "Version" is gone (another user of the machine, or
    // deleted), while the machine's and everything else the earlier install left stay.
    version_ = earlier_.registry.at("HKCU\\SOFTWARE\\Corvane\\Kestrun\\Version").substr(3);
    SetUserVersion(false);
  }

  void SetUserQword(const std::wstring& path, const std::wstring& name, std::uint64_t value) {
    platform::HKEY key = nullptr;
    ASSERT_EQ(platform::RegOpenKeyExW(platform::HKEY_CURRENT_USER, path.c_str(), 0, platform::KEY_ALL_ACCESS, &key), 0);
    EXPECT_EQ(platform::RegSetValueExW(key, name.c_str(), platform::REG_QWORD, reinterpret_cast<const platform::BYTE*>(&value),
                                       sizeof value),
              0);
    platform::RegCloseKey(key);
  }

  // The user's "Version" as the earlier install wrote it, also in the registry roots a killed run
  // kept for the next run to put back: the user comes back to an install they had before that run.
  void UserComesBack() {
    SetUserVersion(true);
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(platform::SandboxRoot(), ec)) {
      if (entry.path().filename() != "registry_roots.json") continue;
      nlohmann::json record = nlohmann::json::parse(ReadText(entry.path()));
      const std::string bytes = platform::WideToUtf16LeBytes(platform::WidenUtf8(version_) + L'\0');
      std::string hex;
      for (const unsigned char c : bytes) {
        hex += "0123456789ABCDEF"[c >> 4];
        hex += "0123456789ABCDEF"[c & 15];
      }
      for (auto& root : record) {
        if (root["hive"] == "HKCU") root["tree"]["values"].push_back({{"name", "Version"}, {"type", platform::REG_SZ}, {"data", hex}});
      }
      std::ofstream(entry.path(), std::ios::binary | std::ios::trunc) << record.dump();
    }
  }

  // Deletes the user's "Version", or puts it back as the earlier install wrote it.
  void SetUserVersion(bool present) {
    platform::HKEY key = nullptr;
    ASSERT_EQ(platform::RegOpenKeyExW(platform::HKEY_CURRENT_USER, kProductRoot.c_str(), 0, platform::KEY_ALL_ACCESS, &key), 0);
    if (present) {
      const std::string bytes = platform::WideToUtf16LeBytes(platform::WidenUtf8(version_) + L'\0');
      EXPECT_EQ(platform::RegSetValueExW(key, L"Version", platform::REG_SZ,
                                         reinterpret_cast<const platform::BYTE*>(bytes.data()),
                                         static_cast<platform::DWORD>(bytes.size())),
                0);
    } else {
      EXPECT_EQ(platform::RegDeleteValueW(key, L"Version"), 0);
    }
    platform::RegCloseKey(key);
  }

  InstallTraces earlier_;
  std::map<std::string, std::string> earlier_files_;
  std::string version_;
};

TEST_P(EarlierInstallKillPointTest, TheNextRunFindsTheEarlierInstallWhole) {
  const int row = GetParam();
  const fs::path sealed = Seal(SilentChannel());
  if (row < kKillPoints) {
    SCOPED_TRACE("killed before unit " + std::to_string(row));
    const HeldRunResult run = RunHeldAtWrites(sealed, kArgs, dir_ / "stderr.txt", platform::SandboxRoot(),
                                              [&](int unit, const HeldWrite&) { return unit == row; });
    // The table reaches past the run's end.
    if (row == kKillPoints - 1) {
      ASSERT_FALSE(run.killed) << "the table ends before the run does";
    }
  } else if (row < kKillPoints + kExtractionStops) {
    const int stop = row - kKillPoints;
    const int signal = stop % 2 == 0 ? SIGTERM : SIGKILL;
    const std::string component = kComponentNames[stop / 2];
    SCOPED_TRACE(std::string(signal == SIGTERM ? "stopped" : "killed") + " as " + component + " is extracted");
    const fs::path staged = platform::HostPath(kComponents + L"\\" + platform::WidenUtf8(component) + L".kestrun-new");
    ChildRun run(sealed, kArgs, dir_ / "stderr.txt");
    bool sent = false;
    const int code = run.Wait([&] {
      if (!sent && fs::exists(staged)) {
        run.Signal(signal);
        sent = true;
      }
    });
    ASSERT_TRUE(sent) << LastRunLog();
    if (signal == SIGTERM) {
      EXPECT_EQ(code, 102) << LastRunLog();
    }
  } else if (row >= kOtherValueRows) {
    const bool at_extraction = row == kOtherValueRows;
    SCOPED_TRACE(at_extraction ? "killed as a component is extracted, over other values"
                               : "killed at the first shortcut, over other values");
    const fs::path staged = platform::HostPath(kComponents + L"\\KestrunStore.kestrun-new");
    bool killed = false;
    RunHeldAtWrites(sealed, kArgs, dir_ / "stderr.txt", platform::SandboxRoot(), [&](int, const HeldWrite& write) {
      killed = killed || (at_extraction ? fs::exists(staged) : write.path.find(".lnk") != std::string::npos);
      return killed;
    });
    ASSERT_TRUE(killed) << LastRunLog();
  } else {
    // The engine's folder is being extracted when the stop comes; the kill lands `offset` writes
    // later, in what the stop makes the run do.
    const int offset = row - kKillPoints - kExtractionStops + 1;
    SCOPED_TRACE("stopped during the extraction, killed " + std::to_string(offset) + " writes later");
    const fs::path staged = platform::HostPath(kComponents + L"\\KestrunEngine.kestrun-new");
    int stopped_at = -1;
    RunHeldAtWrites(sealed, kArgs, dir_ / "stderr.txt", platform::SandboxRoot(), [&](int unit, const HeldWrite& write) {
      if (stopped_at < 0 && fs::exists(staged)) {
        kill(write.process, SIGTERM);
        stopped_at = unit;
      }
      return stopped_at >= 0 && unit == stopped_at + offset;
    });
    ASSERT_GE(stopped_at, 0) << LastRunLog();
  }

  // The earlier install's user comes back: with the earlier install whole, nothing is installed.
  UserComesBack();
  ASSERT_EQ(RunInstaller(SilentChannel(), kArgs), 0) << LastRunLog();
  const InstallTraces after = Traces();
  for (const auto& [name, data] : earlier_.registry) {
    const auto found = after.registry.find(name);
    EXPECT_EQ(found == after.registry.end() ? "(missing)" : found->second, data) << name;
  }
  EXPECT_EQ(after.shortcuts, earlier_.shortcuts);
  EXPECT_EQ(after.task_states, earlier_.task_states);
  const auto files = ComponentFiles();
  EXPECT_EQ(files.size(), earlier_files_.size());
  for (const auto& [name, bytes] : earlier_files_) {
    const auto found = files.find(name);
    EXPECT_TRUE(found != files.end() && found->second == bytes) << name << " differs";
  }
}

INSTANTIATE_TEST_SUITE_P(EachWriteAndStop, EarlierInstallKillPointTest,
                         ::testing::Range(0, kOtherValueRows + kOtherValueKills),
                         [](const ::testing::TestParamInfo<int>& info) { return "Row" + std::to_string(info.param); });

}  // namespace
