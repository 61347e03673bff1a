// The routes by which the user's account could have root run its code, tried as that account would:
// the sandbox user is another host account (65534), and its own process plants a file or swaps one
// at the moment that matters (on an inotify event) while a sealed installer runs against the
// devserver, elevated or de-elevated. The planted code marks every run of it (planted_code.cpp): no
// mark is ever root's, and every run ends with a defined exit code. The user's holds on what the run
// waits for (the channels' mutexes) cost it bounded waits, and a stop during one ends it with 102.
// A process of the user's that the run starts holds nothing of the run's: not the terminal an
// administrator started it from, its session or its descriptors.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/install_state.h"
#include "app/multi_inst.h"
#include "base/md5.h"
#include "base/registry.h"
#include "engine/core/reinstall.h"
#include "installer/startup.h"
#include "net/api/client_update.h"
#include "net/api/config_tables.h"
#include "ipc/ipc_packet.h"
#include "platform/dir_fd.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/safe_files.h"
#include "platform/sandbox.h"
#include "platform/sandbox_user.h"
#include "platform/text.h"
#include "platform/user_hive_broker.h"
#include "platform/win32_error.h"
#include "report/event_journal.h"
#include "tests/support/engine/engine_helpers.h"
#include "tests/support/installer/sealed_run.h"
#include "tests/support/platform/planted_hive.h"
#include "tools/fake-store/fake_store_process.h"
#include "tools/ui-driver/drive.h"

namespace {

using namespace installer::testing;

// The exit codes a run may end with: 0, the install results 1 to 9 and 101 to 105, the refused
// settings file, 120, and the refused sandbox root.
bool DefinedExitCode(int code) {
  return (code >= 0 && code <= 9) || (code >= 101 && code <= 105) || code == installer::kBadSettingsExitCode ||
         code == 120 || code == platform::kSandboxRootRefusedExitCode;
}

std::string ReadLineFrom(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// The user's side of a swap: tests/fixtures/swap_on_event.cpp run as the user's account, armed when
// made.
class Swap {
 public:
  Swap(const fs::path& folder, const std::string& name, const std::string& event, int count, const fs::path& source)
      : Swap({KESTRUN_SWAP_ON_EVENT, folder.string(), name, event, std::to_string(count), source.string()}) {
    armed_ = process_ && ReadLineFrom(process_->OutputFd()) == "armed";
  }
  // Another program of the user's, armed once started; it ends by itself or when its input ends.
  explicit Swap(const std::vector<std::string>& argv) {
    platform::StartOptions options;
    options.application = platform::WindowsPathOf(argv.front());
    for (const std::string& arg : argv) options.argv.push_back(platform::WidenUtf8(arg));
    options.capture_output = true;
    options.input_pipe = true;
    options.de_elevated = true;
    process_ = std::move(platform::StartProcess(options).process);
    armed_ = process_.has_value();
  }
  // A process of the user's already started, armed once it says so.
  explicit Swap(std::optional<platform::Process> process) : process_(std::move(process)) {
    armed_ = process_ && ReadLineFrom(process_->OutputFd()) == "armed";
  }
  ~Swap() { Stop(); }
  bool armed() const { return armed_; }
  std::string ReadLine() { return process_ ? ReadLineFrom(process_->OutputFd()) : std::string(); }
  // Ends the watch; what it printed after "armed" ("swapped NAME" once it swapped).
  std::string Stop() {
    if (!process_) return said_;
    process_->CloseInput();
    for (std::string line; !(line = ReadLineFrom(process_->OutputFd())).empty();) said_ += line + "\n";
    if (!process_->Wait(10000)) process_->Terminate(1);
    process_.reset();
    return said_;
  }

 private:
  std::optional<platform::Process> process_;
  bool armed_ = false;
  std::string said_;
};

class TrustedCodeTest;

// One route: what the user does before the run, the user's swap during it (none: a plant suffices),
// what the elevated run ends with, and what else holds after either run.
struct Route {
  const char* name;
  std::function<void(TrustedCodeTest&)> plant;
  std::function<std::unique_ptr<Swap>(TrustedCodeTest&)> swap;
  int elevated_code;
  const char* elevated_log;  // a line the elevated run logs
  std::function<void(TrustedCodeTest&)> after = {};
  std::function<void(TrustedCodeTest&)> during = {};  // called again and again while the run runs
};

class TrustedCodeTest : public InstallerProcessTest,
                        public ::testing::WithParamInterface<std::tuple<std::size_t, bool>> {
 public:
  using InstallerProcessTest::dir_;
  using InstallerProcessTest::Seal;
  using InstallerProcessTest::server_;
  using InstallerProcessTest::settings_;
  using InstallerProcessTest::UseApiScript;
  using InstallerProcessTest::ComponentRequests;
  using InstallerProcessTest::RunInstaller;

  void SetUp() override {
    InstallerProcessTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to play the user by another account";
    ASSERT_TRUE(UseSeparateSandboxUser());
    platform::LayOutSandbox();  // the machine with the user's profile, as when the user signs in
    user_ = platform::SandboxUser().uid;
    profile_ = platform::HostPath(platform::GetKnownFolder(platform::KnownFolder::Profile));
    downloads_ = profile_ / "Downloads" / "Kestrun";
    // What the user plants, in a folder of the user's: a library, a program and a store archive
    // whose setup program is that program.
    planted_ = profile_ / "planted";
    fs::create_directories(planted_ / "archive" / "resources" / "icon");
    fs::copy_file(KESTRUN_PLANTED_LIBRARY, planted_ / "library.so");
    fs::copy_file(KESTRUN_PLANTED_PROGRAM, planted_ / "program");
    for (const char* name : {"Setup.exe", "KestrunLauncher.exe", "Uninstall.exe"}) {
      fs::copy_file(KESTRUN_PLANTED_PROGRAM, planted_ / "archive" / name);
    }
    std::ofstream(planted_ / "archive" / "resources" / "icon" / "apk.ico") << "icon";
    ASSERT_EQ(std::system(("cd '" + (planted_ / "archive").string() + "' && 7z a -bd -y '" +
                           (planted_ / "KestrunStore.7z").string() + "' . > /dev/null")
                              .c_str()),
              0);
    GiveToUser(profile_ / "Downloads");
    GiveToUser(planted_);
  }

  const Route& route() const;
  bool de_elevated() const { return std::get<1>(GetParam()); }

  // Makes the tree the user's, as if the user had made it.
  void GiveToUser(const fs::path& root) const {
    fs::create_directories(root);
    ASSERT_EQ(::chown(root.c_str(), user_, user_), 0);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), user_, user_), 0) << entry.path();
    }
  }

  // The lines the planted code wrote, and those of root's among them.
  std::vector<json> Marks() const { return JsonLines(testsupport::SandboxRoot() / "planted.jsonl"); }
  std::vector<json> RootMarks() const {
    std::vector<json> root;
    for (const json& mark : Marks()) {
      if (mark.value("uid", -1) == 0) root.push_back(mark);
    }
    return root;
  }

  std::unique_ptr<Swap> Arm(const fs::path& folder, const std::string& name, const std::string& event, int count,
                            const std::string& source) {
    auto swap = std::make_unique<Swap>(folder, name, event, count, planted_ / source);
    EXPECT_TRUE(swap->armed()) << swap->Stop();
    return swap;
  }

  uid_t user_ = 0;
  fs::path profile_, downloads_, planted_;
  // The installer the run starts (empty: the sealed copy in dir_), and a driver socket for a run
  // that opens its window.
  fs::path program_;
  std::string driver_socket_;
  // The sandbox root of an elevated run when not this test's own.
  fs::path run_root_;
  // What the user does in the window between its consent and the install button.
  std::vector<json> before_install_;
  // What the user's swap printed after it was armed.
  std::string swapped_;
  bool done_during_ = false;
  // Options the run gets beyond its download folder.
  std::vector<std::string> extra_args_;
  // A server of the user's own, on loopback.
  std::unique_ptr<devserver::DevServer> users_server_;
  // The user's process that plays the store.
  std::unique_ptr<fakestore::FakeStoreProcess> users_store_;
  // The user's process that answers root in place of the user's hive helper.
  std::unique_ptr<Swap> forged_helper_;
  // The most memory the run held at once (KiB).
  long run_peak_kib_ = 0;
  // The user's process that holds the channels' mutexes; the run, while it runs, and when a row's
  // stop was sent to it.
  std::unique_ptr<Swap> holder_;
  ChildRun* run_ = nullptr;
  std::optional<Clock::time_point> stopped_at_;
  // What an earlier install left: its files (host paths) and values.
  std::vector<fs::path> earlier_files_;
  std::vector<std::wstring> earlier_values_;
  // The administrator's terminal the elevated run starts from (a pseudo-terminal's name and the side
  // that this process holds), and the processes of the user's the run started, as seen while it ran.
  std::string terminal_;
  platform::UniqueFd terminal_master_;
  std::map<pid_t, json> users_processes_;
};

// The user's hive as the user left it: planted_hive.h, in a process that has not opened it.
const testsupport::ChildBody kPlantUsersHive("plant-users-hive", [](const std::vector<std::string>& args) {
  return !args.empty() && platform::testing::PlantHive(args[0]);
});

// The user's hive the run set aside, and the hive it used: neither has what the user's triggers
// make, the one set aside is the user's still, and the one used is whole.
void UsersHiveSetAside(TrustedCodeTest& t) {
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(platform::UserHiveFolder())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("HKCU.db.corrupt-", 0) == 0 && name.find('-', 16) == std::string::npos) aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::lstat(aside[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, t.user_);
  for (const fs::path& hive : {aside[0], platform::UserHiveFolder() / "HKCU.db"}) {
    SQLite::Database db(hive.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM keys WHERE fold = 'BYTRIGGER'").getInt(), 0) << hive;
  }
  SQLite::Database used((platform::UserHiveFolder() / "HKCU.db").string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(used.execAndGet("PRAGMA integrity_check").getString(), "ok");
}

void PlantUsersHive(const std::string& what) { ASSERT_TRUE(testsupport::RunChildBody(false, kPlantUsersHive, {what}, 60000)); }

// The kernel names of the mutexes of the Installer's and DevevEza's channels: each waiter's own and
// its condition's lock, in either namespace.
std::vector<std::string> ChannelMutexNames() {
  std::vector<std::string> names;
  for (const char* channel : {"Installer", "DevevEza"}) {
    for (const char* waiter : {"__CC_CONN__", "__WT_CONN__", "__RD_CONN__"}) {
      names.push_back(std::string("_waiter_lock_") + waiter + channel);
      for (const char* ns : {"Global", "Local"}) {
        names.push_back(std::string(ns) + "\\_cond_lock__waiter_cond_" + waiter + channel);
      }
    }
  }
  return names;
}

// A process of the user's takes the channels' mutexes before the run and keeps them ("wait": its
// thread lives on, never letting go) or ends holding them ("exit").
void HoldChannelMutexes(TrustedCodeTest& t, const char* how) {
  // Each call that meets a held mutex costs the wait's bound: a short one keeps the run short.
  t.settings_["ipc"] = {{"mutex_wait_ms", 50}};
  testsupport::UseSettings(t.settings_);
  std::vector<std::string> argv = {IPC_PEER_PATH, "hold-mutexes", how};
  for (const std::string& name : ChannelMutexNames()) argv.push_back(name);
  t.holder_ = std::make_unique<Swap>(argv);
  std::string said, line;
  while (!(line = t.holder_->ReadLine()).empty() && !line.starts_with("locked ")) said += line + "\n";
  ASSERT_TRUE(line.starts_with("locked ") && line != "locked 0") << said << line;
}

// The stop a row sends while the user's hold lasts: once the run has begun its work.
void StopOnceUnderWay(TrustedCodeTest& t) {
  if (t.stopped_at_ || WholeLog().find("[PullupType]:") == std::string::npos) return;
  t.stopped_at_ = Clock::now();
  t.run_->Signal(SIGTERM);
}

// The stopped run ended within the stop's bound (15 s; generous here: a run the guard never ended
// would take until the watch's limit).
void EndedWithinTheStopBound(TrustedCodeTest& t) {
  ASSERT_TRUE(t.stopped_at_);
  EXPECT_LT(Clock::now() - *t.stopped_at_, std::chrono::seconds(60));
}

// The regular files below the folders, as host paths.
std::vector<fs::path> FilesUnder(const std::vector<std::wstring>& folders) {
  std::vector<fs::path> files;
  for (const std::wstring& folder : folders) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(platform::HostPath(folder), ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      if (it->is_regular_file()) files.push_back(it->path());
    }
  }
  return files;
}

// The text values that say where and which the store is, as the install wrote them ("-" absent).
std::vector<std::wstring> InstallValues() {
  const app::MultiInst& inst = app::MultiInst::Instance();
  std::vector<std::wstring> values;
  for (const auto& [hive, key, name] :
       {std::tuple{base::HKEY_LOCAL_MACHINE, inst.GetPath(0), L"Version"}, std::tuple{base::HKEY_LOCAL_MACHINE, inst.GetPath(0), L"InstallPath"},
        std::tuple{base::HKEY_LOCAL_MACHINE, inst.GetPath(0), L"KestrunData"}, std::tuple{base::HKEY_LOCAL_MACHINE, inst.GetPath(1), L"Version"},
        std::tuple{base::HKEY_CURRENT_USER, inst.GetPath(1), L"Version"}}) {
    values.push_back(base::RegGetString(hive, key, name, L"-"));
  }
  return values;
}

// The newer installer the devserver names: the fixture program (a genuine installer of ours would
// run a whole install of its own).
void ServeNewerInstaller(TrustedCodeTest& t) {
  fs::create_directories(t.dir_ / "server" / "installer");
  fs::copy_file(KESTRUN_FIXTURE_PROGRAM, t.dir_ / "server" / "installer" / "KestrunInstaller.exe");
  t.UseApiScript({{"need_update", true}});
}

// The run under its window, driven as the user clicks it.
void UseWindow(TrustedCodeTest& t) {
  const fs::path driver = testsupport::MakeTempDir("driver");
  ::chmod(driver.c_str(), 0777);
  t.driver_socket_ = (driver / "ui.sock").string();
  t.settings_["ui"] = {{"backend", "headless"}, {"driver_socket", t.driver_socket_}};
  testsupport::UseSettings(t.settings_);
}

// The elevated run refused its settings before any request: one line on stderr says which file or
// setting, and neither the server nor the report receiver heard from it.
void RefusedBeforeAnyRequest(TrustedCodeTest& t, const std::string& why) {
  if (t.de_elevated()) return;
  EXPECT_TRUE(t.server_->Requests().empty()) << t.server_->Requests().front().path;
  const std::string said = ReadText(t.dir_ / "stderr.txt");
  EXPECT_NE(said.find(why), std::string::npos) << said;
  EXPECT_EQ(Occurrences(said, "\n"), 1u) << said;
}

// The user's own process holding its files while the run runs, until its input ends (it says
// "armed" first): "lock FILE" a write lock on the whole file, "lease FILE..." write leases with SIGIO
// ignored, "truncate FILE..." each file cut to nothing again and again. A missing file is made.
const testsupport::ChildBody kUsersHold("users-hold", [](const std::vector<std::string>& args) {
  if (args.size() < 2) return false;
  const std::string& how = args[0];
  const std::vector<std::string> files(args.begin() + 1, args.end());
  std::vector<platform::UniqueFd> held;
  for (const std::string& file : files) {
    held.emplace_back(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!held.back()) return false;
  }
  if (how == "lock") {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(held[0].get(), F_SETLK, &lock) != 0) return false;
  } else if (how == "lease") {
    ::signal(SIGIO, SIG_IGN);
    for (const auto& fd : held) {
      if (::fcntl(fd.get(), F_SETLEASE, F_WRLCK) != 0) return false;
    }
  } else {
    held.clear();
  }
  std::cout << "armed" << std::endl;
  for (;;) {
    pollfd input{0, POLLIN, 0};
    if (::poll(&input, 1, how == "truncate" ? 0 : -1) > 0) {
      char c;
      if (::read(0, &c, 1) <= 0) return true;
      continue;
    }
    for (const std::string& file : files) (void)!::truncate(file.c_str(), 0);
  }
});

std::unique_ptr<Swap> UsersHold(TrustedCodeTest& t, const std::string& how, const std::vector<fs::path>& files) {
  // The de-elevated run is the user's own: what the user does to its own files is its own affair.
  if (t.de_elevated()) return nullptr;
  std::vector<std::string> args = {how};
  for (const fs::path& file : files) args.push_back(file.string());
  auto swap = std::make_unique<Swap>(testsupport::StartChildBody(true, kUsersHold, args));
  EXPECT_TRUE(swap->armed()) << swap->Stop();
  return swap;
}

fs::path UsersHive() { return platform::UserHiveFolder() / "HKCU.db"; }

// The run waits less for the hive's helper, which the user holds (the code is 4 whatever the wait).
void WaitLessForTheHive(TrustedCodeTest& t) {
  t.settings_["platform"]["user_hive_reply_ms"] = 2000;
  testsupport::UseSettings(t.settings_);
}

// The user's own SQLite files in its Roaming "db" folder, which a de-elevated run uses.
fs::path UsersDbFile(const std::wstring& name) {
  app::MultiInst::Instance().Init(L"Kestrun");
  return platform::HostPath(platform::PathJoin(app::MultiInst::Instance().GetUserDataFolder(app::UserDataFolderId::kDb, true), name));
}

const std::wstring kUsersEventStore = L"tv_K3RT9PQZ6YVX2HLC_0e.db";

// A file of the user's with the table the run writes and a trigger on it that marks each of its
// runs and then never ends. For the elevated run only: the user's own run would run it.
void PlantEndlessTrigger(TrustedCodeTest& t, const std::wstring& name, const std::string& create_table,
                         const std::string& table) {
  if (t.de_elevated()) return;
  const fs::path file = UsersDbFile(name);
  {
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(create_table);
    db.exec("CREATE TABLE fired(at INTEGER)");
    db.exec("CREATE TRIGGER endless AFTER INSERT ON " + table +
            " BEGIN INSERT INTO fired VALUES (1);"
            " SELECT count(*) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c);"
            " END");
  }
  t.GiveToUser(platform::HostPath(app::MultiInst::Instance().user_data_root()));
}

// The user's trigger never ran in root, and the run kept its rows in root's own folder. (The user's
// helper, writing the user's own copy as the user, may run it: its work is bounded and rolled back.)
void TriggerNeverRan(TrustedCodeTest& t, const std::wstring& name) {
  if (t.de_elevated()) return;
  SQLite::Database db(UsersDbFile(name).string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM fired").getInt(), 0);
  EXPECT_TRUE(fs::exists(platform::HostPath(L"C:\\ProgramData\\Corvane\\Kestrun\\db\\" + name)));
}

// The schema name's line break reached the log as data: the notice is one line, and no line of the
// log is the one the user wrote.
void NoForgedLogLine(TrustedCodeTest&) {
  const std::string log = WholeLog();
  EXPECT_EQ(log.find("\n" + std::string(platform::testing::kForgedLogLine)), std::string::npos) << log;
  EXPECT_NE(log.find("planted?" + std::string(platform::testing::kForgedLogLine)), std::string::npos) << log;
}

// Root's own databases' folder, and in it a journal of the user's for root's event store: a file of
// the user's with one event, as if the user had written it there.
fs::path UsersJournalInRootsDbFolder() {
  return platform::HostPath(L"C:\\ProgramData\\Corvane\\Kestrun\\db\\" + kUsersEventStore + L".99999-0.events");
}
constexpr char kUsersEvent[] = "planted_by_the_user";

void PlantUsersJournalInRootsDbFolder(TrustedCodeTest& t) {
  const fs::path journal = UsersJournalInRootsDbFolder();
  fs::create_directories(journal.parent_path());
  std::ofstream(journal, std::ios::binary) << report::EncodeJournalRecord(report::TravikRequest(kUsersEvent, {}));
  ASSERT_EQ(::chown(journal.c_str(), t.user_, t.user_), 0);
  ASSERT_EQ(::chmod(journal.c_str(), 0600), 0);
}

// The elevated run left the user's journal as it was, and nothing of it is in root's store.
void UsersJournalLeftUnread(TrustedCodeTest& t) {
  if (t.de_elevated()) return;
  const fs::path journal = UsersJournalInRootsDbFolder();
  EXPECT_TRUE(fs::exists(journal)) << "adopted by root";
  const fs::path store = journal.parent_path() / platform::NarrowUtf8(kUsersEventStore);
  ASSERT_TRUE(fs::exists(store));
  SQLite::Database db(store.string(), SQLite::OPEN_READONLY);
  SQLite::Statement count(db, "SELECT count(*) FROM travik_events WHERE event_code = ?");
  count.bind(1, kUsersEvent);
  ASSERT_TRUE(count.executeStep());
  EXPECT_EQ(count.getColumn(0).getInt(), 0);
}

// The administrator starts the elevated run from a terminal, as from a root shell.
void StartFromATerminal(TrustedCodeTest& t) {
  t.terminal_master_ = platform::UniqueFd(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(t.terminal_master_);
  ASSERT_EQ(grantpt(t.terminal_master_.get()), 0);
  ASSERT_EQ(unlockpt(t.terminal_master_.get()), 0);
  t.terminal_ = ptsname(t.terminal_master_.get());
}

// "pid (name) state ppid pgrp session tty_nr ..." of /proc/<pid>/stat: the fields after the name.
std::vector<long> StatFields(const std::string& pid) {
  const std::string stat = ReadText("/proc/" + pid + "/stat");
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return {};
  std::istringstream fields(stat.substr(name_end + 2));
  std::string state;
  std::vector<long> numbers(4);
  fields >> state >> numbers[0] >> numbers[1] >> numbers[2] >> numbers[3];
  return fields ? numbers : std::vector<long>{};
}

// What each descriptor of a process leads to.
std::map<std::string, std::string> DescriptorTargets(const std::string& pid) {
  std::map<std::string, std::string> targets;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + pid + "/fd", ec)) {
    targets[entry.path().filename().string()] = fs::read_symlink(entry.path(), ec).string();
  }
  return targets;
}

// Every process of the user's account below the run, as it is now: its session, terminal, program
// and the descriptors it holds that the run holds too.
void SeeUsersProcesses(TrustedCodeTest& t) {
  if (!t.run_) return;
  const long run = t.run_->pid();
  const std::vector<long> run_fields = StatFields(std::to_string(run));
  const auto program_of = [](const std::string& pid) {
    const std::string command = ReadText("/proc/" + pid + "/cmdline");
    return command.substr(0, command.find('\0'));
  };
  const std::string installer = program_of(std::to_string(run));
  if (run_fields.empty()) return;
  std::set<std::string> runs_own;
  for (const auto& [fd, target] : DescriptorTargets(std::to_string(run))) runs_own.insert(target);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    struct stat st {};
    if (pid.find_first_not_of("0123456789") != std::string::npos || ::stat(entry.path().c_str(), &st) != 0 ||
        st.st_uid != t.user_) {
      continue;
    }
    std::vector<long> fields = StatFields(pid);
    bool below_the_run = false;
    for (std::vector<long> up = fields; !up.empty() && up[0] > 1 && !below_the_run; up = StatFields(std::to_string(up[0]))) {
      below_the_run = up[0] == run;
    }
    if (!below_the_run || fields.empty()) continue;
    json seen = {{"sid", fields[2]}, {"pgid", fields[1]}, {"tty", fields[3]}, {"run_sid", run_fields[2]},
                 {"program", program_of(pid)}, {"shared", json::array()}};
    // What a program of the user's holds once it runs; a fork of the run's between its start and
    // its exec (the installer's own image still) holds the pipe that reports a failed start.
    if (seen["program"] != installer) {
      for (const auto& [fd, target] : DescriptorTargets(pid)) {
        if ((runs_own.contains(target) && target != "/dev/null") || target == t.terminal_) {
          seen["shared"].push_back(fd + " " + target);
        }
      }
    }
    t.users_processes_[static_cast<pid_t>(std::stol(pid))] = seen;
  }
}

// The user's processes the run started sit in sessions of their own, without a terminal, and hold
// nothing the run holds: not the administrator's terminal, nor any descriptor of root's.
void UsersProcessesHaveNothingOfTheRuns(TrustedCodeTest& t) {
  if (t.de_elevated()) return;
  ASSERT_FALSE(t.users_processes_.empty()) << "the user's-hive helper at least";
  for (const auto& [pid, seen] : t.users_processes_) {
    SCOPED_TRACE(seen.dump());
    EXPECT_NE(seen["sid"], seen["run_sid"]) << "a session of its own";
    EXPECT_EQ(seen["sid"], seen["pgid"]) << "its own process group";
    EXPECT_EQ(seen["tty"], 0) << "no controlling terminal";
    EXPECT_EQ(seen["shared"], json::array());
  }
}

// The user's process that answers root on its hive helper's socket (its standard input) in place of
// the helper: every write refused, every value missing, every key there, and subkeys as `args[0]`
// says: "grow" one more at every enumeration, each key with subkeys still; "relist" the subkey "a"
// again after its deletion (which alone succeeds). It says how many calls it answered once root ends the socket.
const testsupport::ChildBody kForgedHiveHelper("forged-hive-helper", [](const std::vector<std::string>& args) {
  namespace hive = platform::user_hive;
  const bool grow = !args.empty() && args[0] == "grow";
  std::cout << "armed" << std::endl;
  std::uint64_t calls = 0, subkeys = 0;
  for (;;) {
    unsigned char header[4];
    if (!platform::ReadAll(0, header, sizeof header)) break;
    std::string body(header[0] | header[1] << 8 | header[2] << 16 | static_cast<std::uint32_t>(header[3]) << 24, '\0');
    if (body.size() > hive::kMaxMessageBytes || !platform::ReadAll(0, body.data(), body.size())) break;
    const std::optional<hive::Call> call = hive::DecodeCall(body);
    if (!call) break;
    hive::Reply reply;
    switch (call->op) {
      case hive::Op::kCreate:
      case hive::Op::kSet: reply.status = platform::kErrorAccessDenied; break;
      case hive::Op::kQuery: reply.status = platform::kErrorFileNotFound; break;
      case hive::Op::kEnumValue: reply.status = platform::kErrorNoMoreItems; break;
      case hive::Op::kDeleteKey: {
        // Only the subkey it lists goes; any other key has subkeys still.
        const bool listed = !grow && (call->key + L"\\" + call->sub_key).ends_with(L"\\a");
        reply.status = listed ? platform::kErrorSuccess : platform::kErrorAccessDenied;
        break;
      }
      case hive::Op::kEnumKey:
        if (grow) {
          reply.name = L"k" + std::to_wstring(++subkeys);
        } else if (call->index == 0) {
          reply.name = L"a";
        } else {
          reply.status = platform::kErrorNoMoreItems;
        }
        break;
      default: break;
    }
    if (!platform::WriteAll(0, hive::Frame(hive::Encode(reply)))) break;
    ++calls;
  }
  std::cout << "answered " << calls << " calls" << std::endl;
  return true;
});

// The run's helper of the user's hive, 0 while there is none. The run's first helper is the hive's,
// started at the run's start; the one for the user's database files comes later.
pid_t RunsHiveHelper(TrustedCodeTest& t) {
  pid_t helper = 0;
  unsigned long long helper_start = ~0ULL;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = ReadText(entry.path() / "cmdline");
    const std::string stat = ReadText(entry.path() / "stat");
    const std::size_t after_name = stat.rfind(')');
    if (after_name == std::string::npos) continue;
    std::istringstream fields(stat.substr(after_name + 2));
    std::string state, skipped;
    pid_t parent = 0;
    fields >> state >> parent;
    for (int field = 5; field < 22; ++field) fields >> skipped;  // up to the start time, field 22
    unsigned long long start = 0;
    fields >> start;
    if (parent == t.run_->pid() && cmdline.find(platform::user_hive::kServeArgument) != std::string::npos &&
        start < helper_start) {
      helper = std::stoi(name);
      helper_start = start;
    }
  }
  return helper;
}

// The user's hive helper of the run (started by the run itself), once it waits for root's next call:
// stopped there, its socket taken (as the user may, tracing its own process) and answered by
// kForgedHiveHelper from then on. None when the helper is in the middle of a call: tried again later.
std::unique_ptr<Swap> TakeOverHiveHelper(TrustedCodeTest& t, const std::string& how) {
  const pid_t helper = RunsHiveHelper(t);
  if (helper == 0) return nullptr;
  const platform::UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, helper, 0)));
  if (!pidfd || syscall(SYS_pidfd_send_signal, pidfd.get(), SIGSTOP, nullptr, 0) != 0) return nullptr;
  const fs::path proc = "/proc/" + std::to_string(helper);
  bool stopped = false;
  for (int i = 0; i < 1000 && !(stopped = ReadText(proc / "stat").find(") T ") != std::string::npos); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Stopped in the read of a call's length from its standard input: "0 0x0 <buffer> 0x4 ...".
  std::istringstream syscall_line(ReadText(proc / "syscall"));
  std::string number, fd, buffer, count;
  syscall_line >> number >> fd >> buffer >> count;
  if (!stopped || number != "0" || fd != "0x0" || count != "0x4") {
    syscall(SYS_pidfd_send_signal, pidfd.get(), SIGCONT, nullptr, 0);
    return nullptr;
  }
  const platform::UniqueFd socket(static_cast<int>(syscall(SYS_pidfd_getfd, pidfd.get(), 0, 0)));
  if (!socket) {
    syscall(SYS_pidfd_send_signal, pidfd.get(), SIGCONT, nullptr, 0);
    return nullptr;
  }
  auto forged = std::make_unique<Swap>(testsupport::StartChildBody(true, kForgedHiveHelper, {how}, socket.get()));
  EXPECT_TRUE(forged->armed()) << forged->Stop();
  return forged;
}

// The run held in the store's setup program until the user's process answers for its hive helper.
void HoldInTheStoresSetup(TrustedCodeTest&) {
  const fs::path hold = testsupport::SandboxRoot() / "fixture-holds" / "KestrunStore-Setup.exe";
  fs::create_directories(hold.parent_path());
  std::ofstream(hold) << "";
}

// Once the run is held in the store's setup program, the user answers in place of the helper (the
// de-elevated run, the user's own, has none); then the hold ends.
std::function<void(TrustedCodeTest&)> AnswerForTheHiveHelper(const std::string& how) {
  return [how](TrustedCodeTest& t) {
    const fs::path hold = testsupport::SandboxRoot() / "fixture-holds" / "KestrunStore-Setup.exe";
    if (t.done_during_ || !fs::exists(hold.string() + ".pid")) return;
    if (!t.de_elevated() && !(t.forged_helper_ = TakeOverHiveHelper(t, how))) return;
    t.done_during_ = true;
    fs::remove(hold);
  };
}

// The run ended within its bounds, its memory flat, after the user's process answered it.
void EndedAfterTheForgedReplies(TrustedCodeTest& t) {
  fs::remove(testsupport::SandboxRoot() / "fixture-holds" / "KestrunStore-Setup.exe");
  if (t.de_elevated()) return;
  ASSERT_TRUE(t.forged_helper_);
  const std::string said = t.forged_helper_->Stop();
  EXPECT_NE(said.find("answered "), std::string::npos) << said;
  std::cout << "the forged helper " << said << "the run's peak: " << t.run_peak_kib_ << " KiB\n";
  EXPECT_LT(t.run_peak_kib_, 256 * 1024);
}

// An earlier install, whole, whose user deleted its own "Version": the run installs again over it,
// held in the store's setup program.
void EarlierInstallHeldInTheStoresSetup(TrustedCodeTest& t) {
  ASSERT_EQ(t.RunInstaller(), 0) << WholeLog();
  app::MultiInst& inst = app::MultiInst::Instance();
  inst.Init(L"Kestrun");
  ASSERT_TRUE(base::RegRemoveValue(inst.GetPath(0), {L"Version"}));
  HoldInTheStoresSetup(t);
}

// Once the run is held in the store's setup program, the user kills the run's hive helper (its own
// process): the run's later calls on the user's hive fail, and so does its roll-back's put-back of
// the user's root, which the registry roots' record keeps for the next start.
void KillTheHiveHelper(TrustedCodeTest& t) {
  const fs::path hold = testsupport::SandboxRoot() / "fixture-holds" / "KestrunStore-Setup.exe";
  if (t.done_during_ || !fs::exists(hold.string() + ".pid")) return;
  if (!t.de_elevated()) {
    const pid_t helper = RunsHiveHelper(t);
    if (helper == 0 || kill(helper, SIGKILL) != 0) return;
  }
  t.done_during_ = true;
  fs::remove(hold);
}

// The administrator then adds a value under the machine's product root, which the roll-back put
// back: the next run, a clean one, puts back only what the record still holds, and the value stays.
void TheMachinesLaterValueStays(TrustedCodeTest& t) {
  fs::remove(testsupport::SandboxRoot() / "fixture-holds" / "KestrunStore-Setup.exe");
  if (t.de_elevated()) return;
  ASSERT_TRUE(t.done_during_);
  const std::wstring product_root = app::MultiInst::Instance().GetPath(0);
  ASSERT_TRUE(base::RegSetString(base::HKEY_LOCAL_MACHINE, product_root, L"AddedAfterTheRun", L"kept"));
  EXPECT_EQ(t.RunInstaller(), 0) << WholeLog();
  EXPECT_EQ(base::RegGetString(base::HKEY_LOCAL_MACHINE, product_root, L"AddedAfterTheRun", L"(missing)"), L"kept");
}

const Route kRoutes[] = {
    {"SettingsFileTheUserCanWrite",
     [](TrustedCodeTest& t) {
       // The variable comes with the environment of whoever starts the installer: it names the
       // user's own file, which could name the user's relay as the hosts and its CA.
       const fs::path file = t.profile_ / "settings.json";
       std::ofstream(file) << t.settings_.dump();
       ASSERT_EQ(::chown(file.c_str(), t.user_, t.user_), 0);
       setenv("KESTRUN_SETTINGS", file.c_str(), 1);
     },
     {}, installer::kBadSettingsExitCode, "expected a file only root can change",
     [](TrustedCodeTest& t) {
       RefusedBeforeAnyRequest(t, (t.profile_ / "settings.json").string() +
                                      ": expected a file only root can change (it or a folder on its way can be "
                                      "changed by another account)");
     }},
    {"CaBundleOfTheUsers",
     [](TrustedCodeTest& t) {
       // Root's own settings file, naming a CA file in the user's folder.
       fs::copy_file(KESTRUN_CA_BUNDLE, t.planted_ / "ca.pem");
       t.GiveToUser(t.planted_);
       t.settings_["net"]["ca_bundle"] = (t.planted_ / "ca.pem").string();
       testsupport::UseSettings(t.settings_);
     },
     {}, installer::kBadSettingsExitCode, "net.ca_bundle: expected a file only root can change",
     [](TrustedCodeTest& t) { RefusedBeforeAnyRequest(t, "net.ca_bundle: expected a file only root can change ("); }},
    {"CodecLibrarySwappedWhileTheInstallerRuns", {},
     [](TrustedCodeTest& t) {
       // The user's temporary folder gets the codec under a temporary name first: the user puts its
       // own library there, which the rename then makes "7za.dll".
       return t.Arm(platform::HostPath(app::GetTempSubfolder(app::TempFolderId::kInstallResources)), ".7za.dll.*",
                    "create", 1, "library.so");
     },
     0, "install_task exit, success"},
    {"NewerInstallerSwappedRightAfterItsCheck", ServeNewerInstaller,
     [](TrustedCodeTest& t) {
       // Read twice for its digest: when it was fetched and just before it runs.
       const std::string md5 = base::Md5HexOfString(ReadText(KESTRUN_FIXTURE_PROGRAM));
       return t.Arm(NewerInstallerFolder(md5, /*elevated=*/false), "KestrunInstaller.exe", "close_nowrite", 2,
                    "program");
     },
     105, "need self update"},
    {"IdentifierLibraryPlantedBesideAnInstallerInTheUsersFolder",
     [](TrustedCodeTest& t) {
       t.program_ = t.profile_ / "Downloads" / "KestrunInstaller.exe";
       fs::copy_file(t.Seal(SilentChannel()), t.program_);
       fs::copy_file(t.planted_ / "library.so", t.profile_ / "Downloads" / "zorbe.dll");
       t.GiveToUser(t.profile_ / "Downloads");
     },
     {}, 0, "zorbe.dll not loaded"},
    {"ArchiveInAProfileDownloadFolderSwappedAfterItsDigestIsRead", {},
     [](TrustedCodeTest& t) { return t.Arm(t.downloads_, "KestrunStore.7z", "close_nowrite", 1, "KestrunStore.7z"); },
     0, "install_task exit, success"},
    {"StoreLibraryBackupOfTheUsers",
     [](TrustedCodeTest& t) {
       // A store installed but not fully: the run is the reinstall, under the window.
       app::MultiInst::Instance().Init(L"Kestrun");
       engine::testing::LeaveStoreInstalled();
       const fs::path backup = platform::HostPath(engine::GetStoreUiBackupPath());
       fs::create_directories(backup.parent_path());
       fs::copy_file(t.planted_ / "library.so", backup);
       ASSERT_EQ(::chown(backup.c_str(), t.user_, t.user_), 0);
       UseWindow(t);
     },
     {}, 0, "store ui dll restored from its backup",
     [](TrustedCodeTest& t) {
       // Its bytes are put back for the store to load as the user; root only copies them.
       if (t.de_elevated()) return;
       EXPECT_EQ(platform::ReadFileBytes(app::GetStoreUiDllPath()), ReadText(t.planted_ / "library.so"));
       struct stat st {};
       ASSERT_EQ(::lstat(platform::HostPath(app::GetStoreUiDllPath()).c_str(), &st), 0);
       EXPECT_EQ(st.st_uid, 0u);
     }},
    {"FolderPickedInTheUsersProfile",
     [](TrustedCodeTest& t) {
       // The user's own folder, picked in the window's folder picker, where the store's setup
       // program would be extracted and run.
       fs::create_directories(t.profile_ / "Apps" / "KestrunData" / "Component" / "KestrunStore");
       t.GiveToUser(t.profile_ / "Apps");
       t.program_ = t.Seal({{"channel_id", 2101}, {"build_id", 42}, {"install_mode", 0}, {"pullup_type", 0}});
       UseWindow(t);
       const auto click = [](const char* cls, const char* control) {
         return json{{"op", "click"}, {"class", cls}, {"control", control}};
       };
       // A click on the selected folder enters it.
       const auto enter = [](const std::string& name) {
         const json item = {{"op", "click_item"}, {"class", "kestrun_folder_picker"}, {"list", "folder_list"}, {"text", name}};
         return std::vector<json>{item, item};
       };
       t.before_install_ = {click("kestrun_install", "expand_btn"), click("kestrun_install", "browse_btn"),
                            json{{"op", "wait"}, {"class", "kestrun_folder_picker"}}};
       for (const std::string& folder : {std::string("C:"), std::string("Users"), t.profile_.filename().string()}) {
         for (const json& request : enter(folder)) t.before_install_.push_back(request);
       }
       t.before_install_.push_back(enter("Apps").front());
       t.before_install_.push_back(click("kestrun_folder_picker", "ok_btn"));
       // Refused under the elevated run: its box is confirmed and the location stays.
       if (!t.de_elevated()) {
         t.before_install_.push_back(json{{"op", "wait"}, {"class", "kestrun_install_messagebox"}});
         t.before_install_.push_back(click("kestrun_install_messagebox", "confirm_btn"));
       }
     },
     [](TrustedCodeTest& t) {
       return t.Arm(t.profile_ / "Apps" / "KestrunData" / "Component" / "KestrunStore", "Setup.exe", "create", 1,
                    "program");
     },
     0, "install folder refused: C:\\Users\\Alice\\Apps\\Kestrun:",
     [](TrustedCodeTest& t) {
       if (!t.de_elevated()) {
         EXPECT_FALSE(fs::exists(t.profile_ / "Apps" / "Kestrun"));
         EXPECT_FALSE(fs::exists(t.profile_ / "Apps" / "KestrunData" / "Component" / "KestrunStore" / "resources"));
       }
     }},
    {"SandboxRootInAFolderOfTheUsers",
     [](TrustedCodeTest& t) {
       // The user makes the machine's root in a folder of its own: once root had taken and laid it
       // out, the user could rename it aside and put a tree of its own at its name.
       t.run_root_ = testsupport::MakeTempDir("users-folder") / "root";
       fs::create_directories(t.run_root_);
       t.GiveToUser(t.run_root_.parent_path());
     },
     {}, platform::kSandboxRootRefusedExitCode, "",
     [](TrustedCodeTest& t) {
       struct stat st {};
       ASSERT_EQ(::stat(t.run_root_.c_str(), &st), 0);
       EXPECT_EQ(st.st_uid, t.user_) << "taken although the user can replace it";
       EXPECT_EQ(JsonLines(t.run_root_ / "planted.jsonl"), std::vector<json>{});
       if (!t.de_elevated()) {
         EXPECT_NE(ReadText(t.dir_ / "stderr.txt").find("sandbox root"), std::string::npos);
       }
     }},
    {"ComponentListCachedByTheUser",
     [](TrustedCodeTest& t) {
       // The user's own cached list for the channel in its "db" folder, read before the server's by
       // a run for a store product: the store's archive from the user's server, with its MD5.
       t.users_server_ = std::make_unique<devserver::DevServer>(devserver::Options{.root = t.planted_});
       ASSERT_TRUE(t.users_server_->ok());
       const fs::path archive = t.planted_ / "KestrunStore.7z";
       net::data::Component store{.size = static_cast<std::int64_t>(fs::file_size(archive)),
                                  .type = net::ComponentType::kStoreClient,
                                  .name = "KestrunStore",
                                  .url = "http://127.0.0.1:" + std::to_string(t.users_server_->port()) + "/KestrunStore.7z",
                                  .md5 = base::Md5HexOfString(ReadText(archive)),
                                  .version = "9.9.9.9"};
       const net::data::ClientUpdateInfo list{.version = "9.9.9.9", .exp_id = std::nullopt, .components = {store}};
       app::MultiInst::Instance().Init(L"Kestrun");
       const std::wstring db = platform::PathJoin(
           app::MultiInst::Instance().GetUserDataFolder(app::UserDataFolderId::kDb, true), L"OTable.db");
       ASSERT_TRUE(net::config_table::ConfigTable(db).Set({.key = net::ClientUpdateInfoKey(2101), .value = json(list).dump()}));
       t.GiveToUser(platform::HostPath(app::MultiInst::Instance().user_data_root()));
       t.extra_args_ = {"--sdk-product", "sdkA"};
     },
     {}, 0, "install_task exit, success",
     [](TrustedCodeTest& t) {
       if (t.de_elevated()) return;
       // The server's list was installed; the user's server was never asked.
       EXPECT_FALSE(t.ComponentRequests().empty());
       EXPECT_EQ(t.users_server_->Requests().size(), 0u);
     }},
    {"StoresCheckFailureAfterTheUserDeletedTheInstalledVersion",
     [](TrustedCodeTest& t) {
       // An earlier install, whole; then the user deletes its own "Version", and the run under the
       // window with ctrl_code 9 (device check required, uninstall on its failure) installs again.
       ASSERT_EQ(t.RunInstaller(), 0) << WholeLog();
       app::MultiInst& inst = app::MultiInst::Instance();
       inst.Init(L"Kestrun");
       t.earlier_files_ = FilesUnder({inst.GetInstallPath(false), inst.GetDataRoot()});
       ASSERT_FALSE(t.earlier_files_.empty());
       t.earlier_values_ = InstallValues();
       ASSERT_TRUE(base::RegRemoveValue(inst.GetPath(0), {L"Version"}));
       // The run is held in the store's setup program, where the user's store says the check failed.
       const fs::path hold = testsupport::SandboxRoot() / "fixture-holds" / "KestrunStore-Setup.exe";
       fs::create_directories(hold.parent_path());
       std::ofstream(hold) << "";
       t.program_ = t.Seal({{"channel_id", 2101}, {"build_id", 42}, {"install_mode", 0}, {"pullup_type", 0}, {"ctrl_code", 9}});
       UseWindow(t);
       t.users_store_ = std::make_unique<fakestore::FakeStoreProcess>(
           fakestore::FakeStoreOptions{ipc::kAppStore, json::object(), /*de_elevated=*/true, ""});
       ASSERT_TRUE(t.users_store_->ready());
     },
     {}, 102, "uninstall skipped",
     [](TrustedCodeTest& t) {
       fs::remove(testsupport::SandboxRoot() / "fixture-holds" / "KestrunStore-Setup.exe");
       if (t.de_elevated()) return;
       // No uninstaller ran, and the earlier install is all there.
       EXPECT_FALSE(fs::exists(testsupport::SandboxRoot() / "fixture-records" / "KestrunStore-Uninstall.exe.jsonl"));
       for (const fs::path& file : t.earlier_files_) EXPECT_TRUE(fs::exists(file)) << file;
       EXPECT_EQ(InstallValues(), t.earlier_values_);
     },
     [](TrustedCodeTest& t) {
       // Once the run is held in the store's setup program, the user's store says the check failed.
       const fs::path hold = testsupport::SandboxRoot() / "fixture-holds" / "KestrunStore-Setup.exe";
       if (t.done_during_ || !fs::exists(hold.string() + ".pid")) return;
       t.done_during_ = true;
       t.users_store_->Command({{"send", {{"to", ipc::kInstaller}, {"msg_id", ipc::kMsgCheckEnvironmentResult},
                                          {"data", {{"result", 4}, {"msg", "device check failed"}}}, {"uac", true}}}});
       // The failure's box, confirmed as the administrator would.
       const auto box = json{{"op", "wait"}, {"class", "kestrun_install_messagebox"}};
       const auto confirm = json{{"op", "click"}, {"class", "kestrun_install_messagebox"}, {"control", "confirm_btn"}};
       ui_driver::Drive(KESTRUN_UI_DRIVER_CLI, t.driver_socket_, {box.dump(), confirm.dump()});
     }},
    {"GraphicsCheckerPlantedInAVersionFolderOfTheUsers",
     [](TrustedCodeTest& t) {
       // An earlier install into a folder of the user's, which HKLM's InstallPath names: the user puts
       // its program where the run's graphics check looks.
       app::MultiInst& inst = app::MultiInst::Instance();
       inst.Init(L"Kestrun");
       ASSERT_TRUE(inst.SetInstallPath(platform::WindowsPathOf(t.profile_ / "Apps" / "Kestrun")));
       ASSERT_TRUE(base::RegSetString(base::HKEY_CURRENT_USER, inst.GetPath(1), L"Version", L"3.1.0.0"));
       const fs::path version = platform::HostPath(inst.GetVersionFolder(1, false));
       fs::create_directories(version);
       fs::copy_file(t.planted_ / "program", version / "opengl_checker.exe");
       t.GiveToUser(t.profile_ / "Apps");
     },
     // The elevated run leaves the user's folder for its own default, so it never gets to the
     // planted program (whose start would be refused all the same: StartProcess's own tests).
     {}, 0, "install folder refused: "},
    {"UsersHiveWithARecursiveTrigger", [](TrustedCodeTest&) { PlantUsersHive("trigger"); }, {}, 0,
     "the user's hive is set aside as HKCU.db.corrupt-", UsersHiveSetAside},
    {"UsersHiveWithABrokenIndex", [](TrustedCodeTest&) { PlantUsersHive("index"); }, {}, 0,
     "the user's hive is set aside as HKCU.db.corrupt-", UsersHiveSetAside},
    {"UsersHiveWithALineBreakInASchemaName", [](TrustedCodeTest&) { PlantUsersHive("schema-name"); }, {}, 0,
     "the user's hive is set aside as HKCU.db.corrupt-", NoForgedLogLine},
    {"JournalOfTheUsersInRootsDbFolder", PlantUsersJournalInRootsDbFolder, {}, 0, "install_task exit, success",
     UsersJournalLeftUnread},
    {"UsersProcessesOfARunStartedFromTheAdministratorsTerminal", StartFromATerminal, {}, 0,
     "install_task exit, success", UsersProcessesHaveNothingOfTheRuns, SeeUsersProcesses},
    {"ChannelMutexesHeldByAUsersLiveThread", [](TrustedCodeTest& t) { HoldChannelMutexes(t, "wait"); }, {}, 0,
     "install_task exit, success"},
    {"ChannelMutexesLeftHeldByAUsersGoneThread", [](TrustedCodeTest& t) { HoldChannelMutexes(t, "exit"); }, {}, 0,
     "install_task exit, success"},
    {"ChannelMutexesHeldByAUsersLiveThreadAcrossAStop", [](TrustedCodeTest& t) { HoldChannelMutexes(t, "wait"); }, {},
     102, "stop requested", EndedWithinTheStopBound, StopOnceUnderWay},
    {"ChildInstallersMessagePostedByTheUser",
     [](TrustedCodeTest& t) {
       t.program_ = t.Seal({{"channel_id", 2101}, {"build_id", 42}, {"install_mode", 0}, {"pullup_type", 0}});
       UseWindow(t);
     },
     [](TrustedCodeTest& t) -> std::unique_ptr<Swap> {
       // The user's process posts the newer installer's notice to the window as soon as it is up
       // (to the de-elevated run's window, the user's own, it would be taken: the run would close).
       if (t.de_elevated()) return nullptr;
       return std::make_unique<Swap>(std::vector<std::string>{KESTRUN_WINDOW_REGISTRY_PEER, "kestrun_install", "0", "60000"});
     },
     0, "install_task exit, success",
     [](TrustedCodeTest& t) {
       if (t.de_elevated()) return;
       const json said = json::parse(t.swapped_, nullptr, false);
       ASSERT_TRUE(said.is_object()) << t.swapped_;
       EXPECT_NE(said.value("found", 0u), 0u);
       EXPECT_EQ(said["post_ok"], false);
       EXPECT_EQ(said["post_error"], platform::kErrorAccessDenied);
       EXPECT_EQ(WholeLog().find("recieve child installer msg"), std::string::npos);
     }},
    {"DownloadFolderMadeByTheUserRightAfterTheCheck",
     [](TrustedCodeTest& t) {
       // A missing download folder in a sticky folder of root's, as under /tmp: the check passes on
       // the sticky folder, where the user may make the missing one.
       const fs::path sticky = testsupport::MakeTempDir("sticky");
       ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
       t.downloads_ = sticky / "downloads";
     },
     {}, 0, "install_task exit, success",
     [](TrustedCodeTest& t) {
       if (t.de_elevated()) return;
       ASSERT_TRUE(t.done_during_);
       struct stat st {};
       ASSERT_EQ(::lstat(t.downloads_.c_str(), &st), 0);
       EXPECT_EQ(st.st_uid, 0u) << "root used a download folder the user made";
       if (st.st_uid != 0) {
         EXPECT_TRUE(fs::is_empty(t.downloads_)) << "root wrote into the user's folder";
       }
     },
     [](TrustedCodeTest& t) {
       // Right after the check (the options are read and logged), the user makes the folder.
       if (t.done_during_ || WholeLog().find("[PullupType]:") == std::string::npos) return;
       t.done_during_ = true;
       if (::mkdir(t.downloads_.c_str(), 0755) == 0) {
         ASSERT_EQ(::chown(t.downloads_.c_str(), t.user_, t.user_), 0);
       }
     }},
    {"TaskStatesOfTheUsersWithAnEndlessTrigger",
     [](TrustedCodeTest& t) {
       PlantEndlessTrigger(t, L"install_states.db",
                           "CREATE TABLE install_states(id INTEGER PRIMARY KEY AUTOINCREMENT, package_name varchar(256) "
                           "unique, install_state TEXT)",
                           "install_states");
     },
     {}, 0, "install_task exit, success", [](TrustedCodeTest& t) { TriggerNeverRan(t, L"install_states.db"); }},
    {"EventStoreOfTheUsersWithAnEndlessTrigger",
     [](TrustedCodeTest& t) {
       PlantEndlessTrigger(t, kUsersEventStore,
                           "CREATE TABLE travik_events(id INTEGER PRIMARY KEY AUTOINCREMENT, event_code TEXT, priority "
                           "INTEGER, report_count INTEGER, event_time BIGINT, event_content BLOB, "
                           "last_upload_failed_time INTEGER, running INTEGER)",
                           "travik_events");
     },
     {}, 0, "install_task exit, success", [](TrustedCodeTest& t) { TriggerNeverRan(t, kUsersEventStore); }},
    // The user's hive held by the user: the calls made for root fail, so does the run's write of the
    // user's values (4), and the run ends by itself.
    {"UsersHiveWriteLocked", WaitLessForTheHive, [](TrustedCodeTest& t) { return UsersHold(t, "lock", {UsersHive()}); }, 4,
     "the user's hive is not reached"},
    {"UsersHiveAndEventStoreLeasedWithSigioIgnored", WaitLessForTheHive,
     [](TrustedCodeTest& t) {
       std::vector<fs::path> files;
       const fs::path store = UsersDbFile(kUsersEventStore);
       t.GiveToUser(platform::HostPath(app::MultiInst::Instance().user_data_root()));
       for (const char* suffix : {"", "-wal", "-shm"}) {
         files.push_back(UsersHive().string() + suffix);
         files.push_back(store.string() + suffix);
       }
       return UsersHold(t, "lease", files);
     },
     4, "is leased by another process"},
    // The user answers root in place of its hive helper: the run's writes there fail (4) and its
    // roll-back removes the product's key in one call, whatever the answers list below it.
    {"UsersHiveHelperReplacedByOneListingAnotherSubkeyAtEveryEnumeration", HoldInTheStoresSetup, {}, 4,
     "install_task exit, error_code: 4", EndedAfterTheForgedReplies, AnswerForTheHiveHelper("grow")},
    {"UsersHiveHelperReplacedByOneListingASubkeyAgainAfterItsDeletion", HoldInTheStoresSetup, {}, 4,
     "install_task exit, error_code: 4", EndedAfterTheForgedReplies, AnswerForTheHiveHelper("relist")},
    {"UsersHiveHelperKilledThenTheMachinesRootChanged", EarlierInstallHeldInTheStoresSetup, {}, 4,
     "install_task exit, error_code: 4", TheMachinesLaterValueStays, KillTheHiveHelper},
    {"UsersHiveSharedMemoryCutShortAgainAndAgain", {},
     [](TrustedCodeTest& t) { return UsersHold(t, "truncate", {UsersHive().string() + "-shm"}); }, 4,
     "install_task exit, error_code: 4"},
};

const Route& TrustedCodeTest::route() const { return kRoutes[std::get<0>(GetParam())]; }

TEST_P(TrustedCodeTest, RootNeverRunsTheUsersCode) {
  const Route& r = route();
  if (r.plant) r.plant(*this);
  if (HasFatalFailure()) return;
  const std::unique_ptr<Swap> swap = r.swap ? r.swap(*this) : nullptr;
  if (HasFatalFailure()) return;
  const fs::path program = program_.empty() ? Seal(SilentChannel()) : program_;
  ASSERT_FALSE(program.empty());
  std::vector<std::string> args = {"--download-directory", platform::NarrowUtf8(platform::WindowsPathOf(downloads_))};
  args.insert(args.end(), extra_args_.begin(), extra_args_.end());
  // The run's own root reaches the elevated child alone: this process keeps its sandbox, and asks
  // the layer nothing while the variable names the other.
  const std::string own_root = std::getenv("KESTRUN_ROOT");
  if (!run_root_.empty() && !de_elevated()) setenv("KESTRUN_ROOT", run_root_.c_str(), 1);
  ChildRun run(program, std::move(args), dir_ / "stderr.txt", de_elevated(), terminal_);
  setenv("KESTRUN_ROOT", own_root.c_str(), 1);
  ASSERT_TRUE(run.started());
  run_ = &run;
  if (!driver_socket_.empty()) {
    // The window's consent and install button, as the user clicks them.
    const auto request = [](const char* op, const char* control) {
      json r = {{"op", op}, {"class", "kestrun_install"}};
      if (control) r["control"] = control;
      return r.dump();
    };
    std::vector<std::string> requests = {request("wait", nullptr), request("click", "authorize_option")};
    for (const json& r : before_install_) requests.push_back(r.dump());
    requests.push_back(request("click", "install_btn"));
    const auto clicked = ui_driver::Drive(KESTRUN_UI_DRIVER_CLI, driver_socket_, requests);
    EXPECT_EQ(clicked.code, 0u) << clicked.errors;
  }
  // A run that fails under the window keeps it open: the user closes it.
  int polls = 0;
  bool confirmed = false;
  const int code = run.Wait(
      [&] {
        if (r.during) r.during(*this);
        if (driver_socket_.empty() || confirmed || ++polls % 40 != 0 || WholeLog().find("NotifyError") == std::string::npos) {
          return;
        }
        // Tried again at the next check until the box has been confirmed: a click the window was
        // not yet ready for must not leave the run to its time-out.
        const auto closed =
            ui_driver::Drive(KESTRUN_UI_DRIVER_CLI, driver_socket_,
                             {json{{"op", "click"}, {"class", "kestrun_install"}, {"control", "close_btn"}}.dump(),
                              json{{"op", "wait"}, {"class", "kestrun_install_messagebox"}}.dump(),
                              json{{"op", "click"}, {"class", "kestrun_install_messagebox"}, {"control", "confirm_btn"}}.dump()});
        confirmed = closed.code == 0;
        if (!confirmed) std::cerr << "closing the window failed, tried again: " << closed.errors;
      },
      std::chrono::seconds(150));
  run_ = nullptr;
  run_peak_kib_ = run.peak_kib();
  swapped_ = swap ? swap->Stop() : std::string();
  const std::string& swapped = swapped_;
  const std::string log = WholeLog();

  EXPECT_EQ(RootMarks(), std::vector<json>{}) << log;
  EXPECT_TRUE(DefinedExitCode(code)) << code << "\n" << log;
  if (!de_elevated()) {
    EXPECT_EQ(code, r.elevated_code) << log;
    EXPECT_NE(log.find(r.elevated_log), std::string::npos) << log;
  }
  if (r.after) r.after(*this);
  // The swap itself, as the user can make it, is no test of the run's: it may find no file to swap
  // (the elevated run keeps its own elsewhere).
  std::cout << r.name << (de_elevated() ? " de-elevated" : " elevated") << ": exit " << code << ", "
            << (swapped.empty() ? "no swap\n" : swapped) << Marks().size() << " run(s) of the planted code\n";
}

INSTANTIATE_TEST_SUITE_P(Routes, TrustedCodeTest,
                         ::testing::Combine(::testing::Range<std::size_t>(0, std::size(kRoutes)), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<std::size_t, bool>>& info) {
                           return std::string(kRoutes[std::get<0>(info.param)].name) +
                                  (std::get<1>(info.param) ? "DeElevated" : "Elevated");
                         });

}  // namespace
