// A silent install killed (SIGKILL) between each two of its writes to the machine's stores from the
// start of its run on: every registry commit, the task states, the shortcuts, the install's records
// and the component folders' exchanges, between the two hives' "Version" and after them. The run is
// held in the system call of each write (held_writes.h), so a kill lands exactly before that write
// while the rest of the run stands. The next plain run must leave what a clean install leaves, never
// take the cut install for a whole one. The same over an earlier install whose values differ from
// the run's, with stops during the extraction and the roll-back besides, and a failed "Version"
// write and kills in its roll-back: the earlier install is found whole afterwards.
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
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/sandbox.h"
#include "platform/text.h"

#include "tests/support/installer/held_writes.h"
#include "tests/support/installer/install_traces.h"
#include "tests/support/installer/sealed_run.h"
#include "tests/support/sandbox_env.h"

namespace {

using namespace installer::testing;

// Every unit of a whole run (116 with the install's records and exchanges and the task states' copy
// in the user's folder, on a quiet machine and beside a build alike; background writes at start-up
// may split some more, 12 were seen once) and past its last: the table must reach the run's end.
constexpr int kKillPoints = 129;
// How many fewer units a row's own run may start than the reference run, whose start-up split more.
constexpr int kSplitSlack = 12;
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
  // Every point the reference run reached kills the run, unless this run split fewer units at its
  // start-up and truly ended first.
  if (point < static_cast<int>(clean_units_.size())) {
    ASSERT_TRUE(run.killed || (run.units <= point && point + kSplitSlack >= static_cast<int>(clean_units_.size())))
        << LastRunLog();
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

// The user's "Version" (its REG_SZ bytes) added to the user's root in the registry roots a killed run
// left in the machine at `root`, so the next start's put-back keeps it.
void AddUserVersionToRecord(const fs::path& root, const std::string& bytes) {
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(root, ec)) {
    if (entry.path().filename() != "registry_roots.json") continue;
    nlohmann::json record = nlohmann::json::parse(ReadText(entry.path()), nullptr, false);
    if (!record.is_array()) continue;
    std::string hex;
    for (const unsigned char c : bytes) {
      hex += "0123456789ABCDEF"[c >> 4];
      hex += "0123456789ABCDEF"[c & 15];
    }
    for (auto& hive_root : record) {
      if (hive_root["hive"] == "HKCU") {
        hive_root["tree"]["values"].push_back({{"name", "Version"}, {"type", platform::REG_SZ}, {"data", hex}});
      }
    }
    std::ofstream(entry.path(), std::ios::binary | std::ios::trunc) << record.dump();
  }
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

// The earlier install's values differ from what the run writes (the user's BrandCode 7 against the
// run's 0, the machine's ExperimentId), so every row's run changes what a kill or a roll-back could
// lose. The rows: a kill at each unit of the run (kEarlierUnits on a quiet machine; a loaded one may
// split a few more) and past its last; a stop (SIGTERM) or a kill as a component's new folder is
// extracted, and a stop there followed by a kill at each of the next units (the roll-back's); the
// "Version" write failing on the user's hive locked by another process, and a kill at each unit of
// that roll-back. Each is followed by the next start.
constexpr int kEarlierUnits = 19;
constexpr int kEarlierKillPoints = kEarlierUnits + 3;
constexpr int kExtractionStops = 6;
constexpr int kStopRollBackUnits = 5;  // the roll-back's units after the stop
constexpr int kRollBackKills = kStopRollBackUnits + 2;
constexpr int kVersionRollBackUnits = 8;
constexpr int kVersionRows = 1 + kVersionRollBackUnits + 1;  // the failure alone, a kill at each unit, past
constexpr int kStopRows = kEarlierKillPoints;
constexpr int kRollBackRows = kStopRows + kExtractionStops;
constexpr int kVersionFailureRows = kRollBackRows + kRollBackKills;
constexpr int kEarlierRows = kVersionFailureRows + kVersionRows;

// A test over the earlier install: a whole silent install of the channel.
class EarlierInstallTest : public InstallerProcessTest {
 protected:
  fs::path MadeEarlierInstall() {
    return EarlierInstall([&](const fs::path& machine) {
      const std::string own_root = std::getenv("KESTRUN_ROOT");
      setenv("KESTRUN_ROOT", machine.c_str(), 1);
      const int code = RunInstaller(SilentChannel(), kArgs);
      std::error_code ec;
      fs::remove_all(platform::KernelObjectFolder(), ec);
      setenv("KESTRUN_ROOT", own_root.c_str(), 1);
      return code == 0;
    });
  }
};

class EarlierInstallKillPointTest : public EarlierInstallTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    EarlierInstallTest::SetUp();
    const fs::path earlier = MadeEarlierInstall();
    ASSERT_FALSE(earlier.empty()) << "the earlier install could not be made";
    // This machine is the earlier install's, with this test's settings.
    const fs::path root = platform::SandboxRoot();
    ASSERT_EQ(std::system(("cp -a '" + earlier.string() + "/.' '" + root.string() + "'").c_str()), 0);
    testsupport::UseSettings(settings_);
    SetValue(platform::HKEY_CURRENT_USER, kProductRoot + L"\\Kestrun", L"BrandCode", platform::REG_QWORD,
             std::string("\x07\0\0\0\0\0\0\0", 8));
    SetValue(platform::HKEY_LOCAL_MACHINE, kProductRoot, L"ExperimentId", platform::REG_SZ,
             platform::WideToUtf16LeBytes(std::wstring(L"exp_earlier") + L'\0'));
    earlier_ = Traces();
    earlier_files_ = ComponentFiles();
    ASSERT_EQ(earlier_.shortcuts.size(), 2u);
    ASSERT_FALSE(earlier_files_.empty());
    // The run installs again: the user's own "Version" is gone (another user of the machine, or
    // deleted), while the machine's and everything else the earlier install left stay.
    version_ = earlier_.registry.at("HKCU\\SOFTWARE\\Corvane\\Kestrun\\Version").substr(3);
    SetUserVersion(false);
  }

  void SetValue(platform::HKEY hive, const std::wstring& path, const std::wstring& name, platform::DWORD type,
                const std::string& bytes) {
    platform::HKEY key = nullptr;
    ASSERT_EQ(platform::RegOpenKeyExW(hive, path.c_str(), 0, platform::KEY_ALL_ACCESS, &key), 0);
    EXPECT_EQ(platform::RegSetValueExW(key, name.c_str(), type, reinterpret_cast<const platform::BYTE*>(bytes.data()),
                                       static_cast<platform::DWORD>(bytes.size())),
              0);
    platform::RegCloseKey(key);
  }

  // The user's "Version" as the earlier install wrote it, also in the registry roots a killed run
  // kept for the next run to put back: the user comes back to an install they had before that run.
  void UserComesBack() {
    SetUserVersion(true);
    AddUserVersionToRecord(platform::SandboxRoot(), platform::WideToUtf16LeBytes(platform::WidenUtf8(version_) + L'\0'));
  }

  // Deletes the user's "Version", or puts it back as the earlier install wrote it.
  void SetUserVersion(bool present) {
    if (present) {
      SetValue(platform::HKEY_CURRENT_USER, kProductRoot, L"Version", platform::REG_SZ,
               platform::WideToUtf16LeBytes(platform::WidenUtf8(version_) + L'\0'));
      return;
    }
    platform::HKEY key = nullptr;
    ASSERT_EQ(platform::RegOpenKeyExW(platform::HKEY_CURRENT_USER, kProductRoot.c_str(), 0, platform::KEY_ALL_ACCESS, &key), 0);
    EXPECT_EQ(platform::RegDeleteValueW(key, L"Version"), 0);
    platform::RegCloseKey(key);
  }

  InstallTraces earlier_;
  std::map<std::string, std::string> earlier_files_;
  std::string version_;
};

TEST_P(EarlierInstallKillPointTest, TheNextRunFindsTheEarlierInstallWhole) {
  const int row = GetParam();
  const fs::path sealed = Seal(SilentChannel());
  const auto trace_units = [](int unit, const HeldWrite& write) {
    if (std::getenv("KESTRUN_TRACE_UNITS")) std::fprintf(stderr, "unit %d: %s\n", unit, write.path.c_str());
  };
  if (row < kStopRows) {
    SCOPED_TRACE("killed before unit " + std::to_string(row));
    const HeldRunResult run = RunHeldAtWrites(sealed, kArgs, dir_ / "stderr.txt", platform::SandboxRoot(),
                                              [&](int unit, const HeldWrite& write) {
                                                trace_units(unit, write);
                                                return unit == row;
                                              });
    if (row < kEarlierUnits) {
      ASSERT_TRUE(run.killed) << "the run ended before unit " << row;
    }
    // The table reaches past the run's end.
    if (row == kStopRows - 1) {
      ASSERT_FALSE(run.killed) << "the table ends before the run does";
    }
    // A run that ends installs whole, with its own values.
    if (!run.killed) {
      ASSERT_EQ(run.code, 0) << LastRunLog();
      earlier_.registry["HKCU\\SOFTWARE\\Corvane\\Kestrun\\Kestrun\\BrandCode"] = "qword:0";
      earlier_.registry["HKLM\\SOFTWARE\\Corvane\\Kestrun\\ExperimentId"] = "sz:exp_1";
    }
  } else if (row < kRollBackRows) {
    const int stop = row - kStopRows;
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
  } else if (row < kVersionFailureRows) {
    // The engine's folder is being extracted when the stop comes; the kill lands `offset` units
    // later, in what the stop makes the run do.
    const int offset = row - kRollBackRows + 1;
    SCOPED_TRACE("stopped during the extraction, killed " + std::to_string(offset) + " units later");
    const fs::path staged = platform::HostPath(kComponents + L"\\KestrunEngine.kestrun-new");
    int stopped_at = -1;
    const HeldRunResult run =
        RunHeldAtWrites(sealed, kArgs, dir_ / "stderr.txt", platform::SandboxRoot(), [&](int unit, const HeldWrite& write) {
          trace_units(unit, write);
          if (stopped_at < 0 && fs::exists(staged)) {
            kill(write.process, SIGTERM);
            stopped_at = unit;
          }
          return stopped_at >= 0 && unit == stopped_at + offset;
        });
    ASSERT_GE(stopped_at, 0) << LastRunLog();
    if (offset <= kStopRollBackUnits) {
      ASSERT_TRUE(run.killed) << "the roll-back ended before its unit " << offset;
    }
  } else {
    // The user's hive is locked by another process from the record's commit on: the "Version"
    // write fails after its wait, and the roll-back cannot put the user's root back. Row 0 lets the
    // run end; the others kill it `offset` units into the roll-back, as it waits on the hive or
    // later.
    const int offset = row - kVersionFailureRows;
    SCOPED_TRACE(offset == 0 ? std::string("the \"Version\" write fails")
                             : "the \"Version\" write fails, killed " + std::to_string(offset) + " units later");
    std::optional<SQLite::Database> holder;
    int locked_at = -1;
    bool shortcut_made = false;
    const HeldRunResult run =
        RunHeldAtWrites(sealed, kArgs, dir_ / "stderr.txt", platform::SandboxRoot(), [&](int unit, const HeldWrite& write) {
          trace_units(unit, write);
          shortcut_made = shortcut_made || write.path.ends_with(".lnk");
          if (locked_at < 0 && shortcut_made && write.path.ends_with("component_swaps.txt")) {
            holder.emplace((platform::UserHiveFolder() / "HKCU.db").string(), SQLite::OPEN_READWRITE, 10000);
            holder->exec("BEGIN IMMEDIATE");
            locked_at = unit;
          }
          return offset > 0 && locked_at >= 0 && unit == locked_at + offset;
        });
    holder.reset();
    ASSERT_GE(locked_at, 0) << LastRunLog();
    if (offset == 0) {
      EXPECT_EQ(run.code, 4) << LastRunLog();
      // The roll-back put the machine's root back and dropped it from the record; the user's root
      // could not be put back and stays in it.
      std::vector<std::string> hives_left;
      std::error_code ec;
      for (const auto& entry : fs::recursive_directory_iterator(platform::SandboxRoot(), ec)) {
        if (entry.path().filename() != "registry_roots.json") continue;
        for (const auto& root : nlohmann::json::parse(ReadText(entry.path()))) hives_left.push_back(root["hive"]);
      }
      EXPECT_EQ(hives_left, std::vector<std::string>{"HKCU"});
      // The administrator changes the machine's root, which the roll-back put back, after the
      // failed run: the next start puts back only the user's root, so the change stays.
      SetValue(platform::HKEY_LOCAL_MACHINE, kProductRoot, L"AddedAfterTheRun", platform::REG_SZ,
               platform::WideToUtf16LeBytes(std::wstring(L"kept") + L'\0'));
      earlier_.registry["HKLM\\SOFTWARE\\Corvane\\Kestrun\\AddedAfterTheRun"] = "sz:kept";
    } else if (offset <= kVersionRollBackUnits) {
      ASSERT_TRUE(run.killed) << "the roll-back ended before its unit " << offset;
    }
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

// A power cut during a run over an earlier install: the machine is an ext4 image mounted through a loop
// device (metadata journalled apart from data, journal commits only when a flush asks for one),
// copied without a sync while the run is held at a write (or just after it ended), as the disk
// would hold it after the cut. The copy is repaired by e2fsck and the next start runs on it: it
// ends 0 with every component file whole (the earlier install's and the run's are the same), never
// counting an install whole over files the disk did not get.
enum class CutAt { kStoreMovedIn, kRecordCommitted, kUserVersion, kAfterTheEnd };
std::string CutName(CutAt at) {
  switch (at) {
    case CutAt::kStoreMovedIn: return "StoreMovedIn";
    case CutAt::kRecordCommitted: return "RecordCommitted";
    case CutAt::kUserVersion: return "UserVersion";
    case CutAt::kAfterTheEnd: break;
  }
  return "AfterTheEnd";
}

class PowerCutTest : public EarlierInstallTest, public ::testing::WithParamInterface<CutAt> {
 protected:
  static bool Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
};

TEST_P(PowerCutTest, TheNextStartFindsTheInstallWholeOrInstallsIt) {
  const fs::path work = testsupport::MakeTempDir("power-cut");
  const fs::path image = work / "disk.img", cut = work / "cut.img", mount = work / "mnt";
  fs::create_directories(mount);
  if (!Shell("truncate -s 256M '" + image.string() + "' && mkfs.ext4 -q -F '" + image.string() + "'") ||
      !Shell("mount -o loop,data=writeback,commit=60 '" + image.string() + "' '" + mount.string() + "'")) {
    GTEST_SKIP() << "no loop device can be mounted here";
  }
  // Whatever way the test ends, the image is let go and the test's own machine is its root again.
  const std::string own_root = std::getenv("KESTRUN_ROOT");
  struct Restore {
    const fs::path& mount;
    const std::string& root;
    ~Restore() {
      std::error_code ec;
      fs::remove_all(platform::KernelObjectFolder(), ec);
      setenv("KESTRUN_ROOT", root.c_str(), 1);
      if (!Shell("umount '" + mount.string() + "'")) Shell("umount -l '" + mount.string() + "'");
    }
  } restore{mount, own_root};
  const fs::path reference = MadeEarlierInstall();
  ASSERT_FALSE(reference.empty());
  const fs::path components = fs::path("drives/C/Program Files/Corvane/KestrunData/Component");
  const auto files_below = [&](const fs::path& machine) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(machine / components, ec); !ec && it != fs::end(it); ++it) {
      if (it->is_regular_file() && it->path().extension() != ".7z") {
        files[fs::relative(it->path(), machine / components).string()] = ReadText(it->path());
      }
    }
    return files;
  };
  const auto expected = files_below(reference);
  ASSERT_FALSE(expected.empty());

  // The earlier install, on the disk whole, with the user's "Version" gone so that the run installs.
  const fs::path machine = mount / "machine";
  ASSERT_TRUE(Shell("cp -a '" + reference.string() + "' '" + machine.string() + "'"));
  const auto user_hive = [&] {
    for (const auto& entry : fs::recursive_directory_iterator(machine / "registry" / "users")) {
      if (entry.path().filename() == "HKCU.db") return entry.path();
    }
    return fs::path();
  };
  const std::string user_version_key =
      "(SELECT k.id FROM keys k JOIN keys p ON k.parent = p.id JOIN keys g ON p.parent = g.id"
      " WHERE k.fold = 'KESTRUN' AND p.fold = 'CORVANE' AND g.fold = 'SOFTWARE')";
  std::string user_version;
  {
    SQLite::Database hive(user_hive().string(), SQLite::OPEN_READWRITE);
    SQLite::Statement read(hive, "SELECT data FROM vals WHERE fold = 'VERSION' AND key = " + user_version_key);
    ASSERT_TRUE(read.executeStep());
    user_version = read.getColumn(0).getString();
    hive.exec("DELETE FROM vals WHERE fold = 'VERSION' AND key = " + user_version_key);
  }
  ASSERT_TRUE(Shell("sync -f '" + mount.string() + "'"));

  const fs::path sealed = Seal(SilentChannel());
  setenv("KESTRUN_ROOT", machine.c_str(), 1);
  // The cut comes just after a journal commit that another program's flush asked for: every change
  // of names and sizes is on the disk, the data only where it was flushed.
  const auto cut_power = [&] {
    const int other = open((mount / "other-program").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const bool committed = other >= 0 && fsync(other) == 0;
    if (other >= 0) close(other);
    return committed && Shell("cp --sparse=always '" + image.string() + "' '" + cut.string() + "'");
  };
  bool copied = false, shortcut_made = false;
  const HeldRunResult run =
      RunHeldAtWrites(sealed, kArgs, dir_ / "stderr.txt", machine, [&](int, const HeldWrite& write) {
        shortcut_made = shortcut_made || write.path.ends_with(".lnk");
        const bool here = GetParam() == CutAt::kStoreMovedIn    ? write.path.ends_with("KestrunStore.kestrun-new")
                          : GetParam() == CutAt::kRecordCommitted ? shortcut_made && write.path.ends_with("component_swaps.txt")
                          : GetParam() == CutAt::kUserVersion     ? shortcut_made && write.path.ends_with("HKCU.db-wal")
                                                                  : false;
        if (!here || copied) return false;
        copied = cut_power();
        return true;
      });
  if (GetParam() == CutAt::kAfterTheEnd) {
    EXPECT_EQ(run.code, 0) << LastRunLog();
    copied = cut_power();
  }
  std::error_code ec;
  fs::remove_all(platform::KernelObjectFolder(), ec);
  if (!Shell("umount '" + mount.string() + "'")) Shell("umount -l '" + mount.string() + "'");
  ASSERT_TRUE(copied) << "the run was not held where the cut comes";

  // e2fsck ends 1 when it repaired something.
  const int fsck = std::system(("e2fsck -fy '" + cut.string() + "' >/dev/null 2>&1").c_str());
  EXPECT_TRUE(WIFEXITED(fsck) && WEXITSTATUS(fsck) <= 1) << fsck;
  ASSERT_TRUE(Shell("mount -o loop '" + cut.string() + "' '" + mount.string() + "'"));
  // The earlier install's user comes back.
  {
    SQLite::Database hive(user_hive().string(), SQLite::OPEN_READWRITE);
    SQLite::Statement write(hive, "INSERT OR REPLACE INTO vals(key, name, fold, type, data) SELECT " + user_version_key +
                                      ", 'Version', 'VERSION', 1, ?");
    write.bind(1, user_version.data(), static_cast<int>(user_version.size()));
    write.exec();
  }
  AddUserVersionToRecord(machine, user_version);
  const int next = RunInstaller(SilentChannel(), kArgs);
  const std::string log = LastRunLog();
  const auto files = files_below(machine);
  EXPECT_EQ(next, 0) << log;
  EXPECT_EQ(files.size(), expected.size()) << log;
  for (const auto& [name, bytes] : expected) {
    const auto found = files.find(name);
    EXPECT_TRUE(found != files.end() && found->second == bytes) << name << " differs";
  }
}

INSTANTIATE_TEST_SUITE_P(AtTheLastSteps, PowerCutTest,
                         ::testing::Values(CutAt::kStoreMovedIn, CutAt::kRecordCommitted, CutAt::kUserVersion,
                                           CutAt::kAfterTheEnd),
                         [](const ::testing::TestParamInfo<CutAt>& info) { return CutName(info.param); });

INSTANTIATE_TEST_SUITE_P(EachWriteAndStop, EarlierInstallKillPointTest, ::testing::Range(0, kEarlierRows),
                         [](const ::testing::TestParamInfo<int>& info) { return "Row" + std::to_string(info.param); });

}  // namespace
