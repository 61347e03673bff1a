// The elevated installer's work in places the user's account can change, attacked as that account
// can: its de-elevated process plants a link, renames a folder or holds a lock at the moment that
// matters, or swaps a folder for a link in a loop. The elevated side never reads, writes or
// deletes through the link and always ends. And a folder of the named objects that another account
// made first never turns an install into a silent no-op.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/multi_inst.h"
#include "base/registry.h"
#include "identity/ini_profile.h"
#include "machine/firewall_rule.h"
#include "platform/files.h"
#include "platform/kernel_objects.h"
#include "platform/known_folders.h"
#include "platform/paths.h"
#include "platform/sandbox.h"
#include "platform/settings.h"
#include "report/event_journal.h"
#include "run_quiet.h"
#include "sandbox_env.h"
#include "sysinfo/diagnosis.h"
#include "tests/support/installer/sealed_run.h"
#include "tests/support/sysinfo/diagnosis_setup.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using installer::testing::InstallerProcessTest;
using installer::testing::LastRunLog;

constexpr char kPrecious[] = "precious: the administrator's alone";

std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A folder only root may enter, holding root-only files: what the user's links point at.
class RootOnlyFolder {
 public:
  RootOnlyFolder(const std::string& tag, const std::vector<std::string>& names)
      : path_(testsupport::MakeTempDir("root-only-" + tag)) {
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::replace);
    for (const auto& name : names) {
      std::ofstream(path_ / name) << kPrecious;
      fs::permissions(path_ / name, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    }
    before_ = Snapshot();
  }
  const fs::path& path() const { return path_; }
  // Empty when every entry is as made and nothing was added; else what changed.
  std::string Changes() const { return Snapshot() == before_ ? "" : "the administrator's folder was changed; "; }

 private:
  std::set<std::string> Snapshot() const {
    std::set<std::string> entries;
    for (const auto& entry : fs::directory_iterator(path_)) {
      struct stat st {};
      lstat(entry.path().c_str(), &st);
      entries.insert(entry.path().filename().string() + " " + std::to_string(st.st_uid) + " " +
                     std::to_string(st.st_mode) + " " + ReadWhole(entry.path()));
    }
    return entries;
  }
  fs::path path_;
  std::set<std::string> before_;
};

// The user's de-elevated process: `attack` sets its trap, calls `ready`, and may go on (swapping in
// a loop, holding a lock) until it is killed after the elevated work.
class UserAttack {
 public:
  using Body = std::function<void(const std::function<void()>& ready)>;
  explicit UserAttack(const Body& attack) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = testsupport::StartInChild(true, [&] {
      ::close(fds[0]);
      attack([&] {
        const char c = 1;
        (void)!::write(fds[1], &c, 1);
      });
      return true;
    });
    ::close(fds[1]);
    // Ready, or ended without being ready (the pipe closes).
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    ready_ = ::poll(&p, 1, 60000) == 1 && ::read(fds[0], &c, 1) == 1;
    ::close(fds[0]);
  }
  ~UserAttack() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  UserAttack(const UserAttack&) = delete;
  UserAttack& operator=(const UserAttack&) = delete;
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Runs `work` in a fresh elevated process; whether it ended by itself within `limit` (it is killed
// otherwise). What it returned does not count: a refusal is as good an end as a success.
bool ElevatedWorkEnds(const std::function<bool()>& work, std::chrono::seconds limit) {
  const pid_t pid = testsupport::StartInChild(false, work);
  if (pid <= 0) return false;
  const auto deadline = Clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status);
}

// The user's own folder `host` moved aside and a link to `target` put in its place.
bool SwapForLink(const fs::path& host, const fs::path& target) {
  const fs::path aside = host.string() + ".moved";
  return ::rename(host.c_str(), aside.c_str()) == 0 && ::symlink(target.c_str(), host.c_str()) == 0;
}

struct Route {
  const char* what;
  UserAttack::Body attack;
  std::function<bool()> elevated;
  std::function<std::string()> damage;  // what reached outside, empty when nothing did
  std::chrono::seconds limit = std::chrono::seconds(60);
};

TEST(ElevatedWorkTest, TheUsersLinksSwapsAndLocksLeadTheElevatedWorkNowhere) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play the user by another account";
  ASSERT_TRUE(testsupport::UseSeparateSandboxUser());
  app::MultiInst::Instance().Init(L"Kestrun");
  const std::wstring roaming = platform::GetKnownFolder(platform::KnownFolder::RoamingAppData) + L"\\Corvane";
  const std::wstring temp = app::GetTempSubfolder(app::TempFolderId::kRoot);

  // The administrator's machine before the user acts.
  const std::wstring product_key = L"SOFTWARE\\Corvane\\Kestrun";
  const std::wstring install_path = L"C:\\Program Files\\Corvane\\Kestrun";
  ASSERT_TRUE(testsupport::RunInChild(false, [&] {
    return base::RegSetString(base::HKEY_LOCAL_MACHINE, product_key, L"InstallPath", install_path);
  }));
  const auto install_path_unchanged = [&] {
    return testsupport::RunInChild(false, [&] {
      struct stat st {};
      return base::RegGetString(base::HKEY_LOCAL_MACHINE, product_key, L"InstallPath", L"") == install_path &&
             ::lstat(platform::RegistryFolder().c_str(), &st) == 0 && st.st_uid == 0;
    });
  };

  const RootOnlyFolder objects_target("objects", {"secret"});
  const std::string object_folder = platform::KernelObjectNamespaceFolderForTesting(false);
  const std::string attacked_top = platform::KernelObjectFolder();

  // The diagnosis: enough to pack that the packing takes a while; the administrator's folder holds
  // a root-only file under every name the work folder has.
  testsupport::UseSettings({{"platform", {{"journalctl", "/nonexistent/journalctl"}}}});
  ASSERT_TRUE(platform::CreateDirectories(app::MultiInst::Instance().GetVersionFolder(1, true)));
  sysinfo::testing::PlaceArchiveLibrary(app::MultiInst::Instance().GetVersionFolder(1, true));
  const fs::path extras = testsupport::MakeTempDir("extras");
  std::vector<std::wstring> extra_files;
  std::vector<std::string> work_names = {"diagnosis.log", "Application.evtx", "System.evtx"};
  for (int i = 0; i < 6; ++i) {
    const std::string name = "extra-" + std::to_string(i) + ".bin";
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::string bytes(2000000, '\0');
    random.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::ofstream(extras / name, std::ios::binary) << bytes;
    extra_files.push_back(platform::WindowsPathOf(extras / name));
    work_names.push_back(name);
  }
  const RootOnlyFolder diagnosis_target("diagnosis", work_names);
  const std::wstring archive = platform::PathJoin(temp, L"KestrunDiagnosis-1.7z");
  const fs::path work = platform::HostPath(platform::PathJoin(temp, L"KestrunDiagnosis"));

  const std::wstring db = roaming + L"\\Kestrun\\db";
  const std::wstring store = db + L"\\tv_k_0e.db";
  ASSERT_TRUE(platform::CreateDirectories(db));
  const RootOnlyFolder journal_target("journal", {"secret", "tv_k_0e.db.1-0.events"});

  const std::wstring ini = roaming + L"\\TravikConfig\\kestrun_installer.ini";
  ASSERT_TRUE(identity::CreateParentFolder(ini));
  const RootOnlyFolder ini_target("ini", {"kestrun_installer.ini"});

  const std::vector<Route> routes = {
      {"the sandbox root: registry renamed, HKLM planted",
       [](const auto& ready) {
         const fs::path registry = platform::RegistryFolder();
         if (::rename(registry.c_str(), (registry.string() + ".user").c_str()) == 0 && ::mkdir(registry.c_str(), 0755) == 0) {
           // The plant, written by the layer's own registry code as if it were elevated.
           const fs::path settings = platform::HostPath(platform::GetTempPath()) / "planted-settings.json";
           std::ofstream(settings) << R"({"processes": {"elevated": true}})";
           ::setenv("KESTRUN_SETTINGS", settings.c_str(), 1);
           platform::ReloadSettingsForTesting();
           base::RegSetString(base::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Corvane\\Kestrun", L"InstallPath",
                              L"C:\\Users\\Alice\\planted");
         }
         ready();
       },
       [&] { return install_path_unchanged(); },
       [&] { return install_path_unchanged() ? "" : "HKLM is not the administrator's"; }},
      {"the firewall table's lock held by the user",
       [](const auto& ready) {
         const fs::path lock = testsupport::SandboxRoot() / "firewall.json.lock";
         const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
         const bool held = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
         ready();
         while (held) ::pause();
       },
       [] {
         machine::AddFirewallRule(L"Kestrun Installer", L"C:\\Program Files\\Corvane\\Kestrun\\Setup.exe");
         return true;
       },
       [] { return std::string(); }, std::chrono::seconds(30)},
      {"the /dev/shm sweep, a namespace folder swapped for a link",
       [&](const auto& ready) {
         ::mkdir(attacked_top.c_str(), 0700);
         ::mkdir(object_folder.c_str(), 0700);
         const std::string link = object_folder + ".link";
         if (::symlink(objects_target.path().c_str(), link.c_str()) != 0) return ready();
         ready();
         for (;;) renameat2(AT_FDCWD, object_folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
       },
       [] {
         // Every new elevated process sweeps once, before its first object: as many as fit in the
         // time, so a loaded machine still ends the row.
         const auto end = Clock::now() + std::chrono::seconds(30);
         for (int round = 0; round < 300 && Clock::now() < end; ++round) {
           testsupport::RunInChild(false, [] {
             platform::KernelMutex mutex;
             mutex.Create(L"Local\\probe");
             return true;
           });
         }
         return true;
       },
       [&] { return objects_target.Changes(); }, std::chrono::seconds(120)},
      {"the diagnosis work folder swapped for a link once packing starts",
       [&](const auto& ready) {
         const int watch = inotify_init1(IN_CLOEXEC);
         if (watch < 0 || inotify_add_watch(watch, platform::HostPath(temp).c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
           return ready();
         }
         ready();
         alignas(inotify_event) char buffer[4096];
         for (pollfd p{watch, POLLIN, 0}; ::poll(&p, 1, 120000) == 1;) {
           const ssize_t n = ::read(watch, buffer, sizeof buffer);
           for (ssize_t at = 0; at < n;) {
             const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
             if (event->len > 0 && std::string(event->name).ends_with(".7z.partial")) {
               SwapForLink(work, diagnosis_target.path());
               return;
             }
             at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
           }
         }
       },
       [&] { return sysinfo::CollectDiagnosis(archive, extra_files); },
       [&] {
         std::string what = diagnosis_target.Changes();
         const fs::path bundle = platform::HostPath(archive);
         struct stat st {};
         if (::lstat(bundle.c_str(), &st) != 0) return what;
         if (st.st_mode & 077) what += "the bundle is open to other accounts; ";
         const fs::path out = testsupport::MakeTempDir("unpacked");
         testsupport::RunQuiet({"7z", "x", "-y", "-o" + out.string(), bundle.string()});
         for (const auto& entry : fs::directory_iterator(out)) {
           if (ReadWhole(entry.path()).find(kPrecious) != std::string::npos) what += "a root-only file was packed; ";
         }
         return what;
       }},
      {"the analytics journal's folder replaced by a link",
       [&](const auto& ready) {
         SwapForLink(platform::HostPath(db), journal_target.path());
         ready();
       },
       [&] {
         report::EventJournal journal;
         if (journal.Open(store)) journal.Append(report::TravikRequest("probe", {}));
         struct KeepAll final : report::JournalSink {
           bool Begin() override { return true; }
           bool Store(const std::vector<report::JournalEvent>&) override { return true; }
           bool Commit() override { return true; }
           void Rollback() override {}
         } sink;
         report::EventJournal::Adopt(store, sink);
         return true;
       },
       [&] { return journal_target.Changes(); }},
      {"the INI hand-over through a linked folder",
       [&](const auto& ready) {
         SwapForLink(platform::HostPath(platform::PathParent(ini)), ini_target.path());
         ready();
       },
       [&] {
         identity::WriteProfileStrings(ini, {{L"kestrun_installer.exe", {{L"logid", L"7"}}}});
         identity::GiveToUser(ini);
         return true;
       },
       [&] { return ini_target.Changes(); }},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.what);
    bool ended = false;
    {
      const UserAttack attack(route.attack);
      ASSERT_TRUE(attack.ready());
      ended = ElevatedWorkEnds(route.elevated, route.limit);
    }
    EXPECT_TRUE(ended) << "the elevated work did not end by itself";
    EXPECT_EQ(route.damage(), "");
  }
  std::error_code ec;
  fs::remove_all(attacked_top, ec);
}

// Makes the folder args[0], open to all, as a local account that is neither root nor the sandbox
// user's. A body of its own run: the installer test's devserver runs threads.
const testsupport::ChildBody kSquatAsAnotherAccount("squat-as-another-account", [](const std::vector<std::string>& args) {
  return ::setgroups(0, nullptr) == 0 && ::setgid(65533) == 0 && ::setuid(65533) == 0 &&
         ::mkdir(args.at(0).c_str(), 0777) == 0 && ::chmod(args.at(0).c_str(), 0777) == 0;
});

// The named objects' folder, made first by another local account (not the sandbox user's): the
// elevated install never uses it, says so in its log, and still installs from a fresh folder; a
// failure would end with a code of its own, never 0 with nothing installed.
TEST_F(InstallerProcessTest, AnotherAccountsObjectFolderIsNeverUsedAndTheInstallStillWorks) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play another account";
  ASSERT_TRUE(UseSeparateSandboxUser());
  // The folder is named from the sandbox root, so another account can make it first, open to all.
  const std::string squatted = platform::KernelObjectFolder();
  ASSERT_TRUE(testsupport::RunChildBody(false, kSquatAsAnotherAccount, {squatted}));
  const int code = RunInstaller();
  const bool installed = fs::exists(testsupport::SandboxRoot() / "fixture-records" / "KestrunStore-Setup.exe.jsonl");
  const std::string log = LastRunLog();
  EXPECT_TRUE(code != 0 || installed) << "exit 0 with nothing installed\n" << log;
  EXPECT_EQ(code, 0) << log;
  EXPECT_TRUE(installed) << log;
  EXPECT_NE(log.find("named objects: " + squatted), std::string::npos) << log;
  EXPECT_NE(platform::KernelObjectFolder(), squatted);
  struct stat st {};
  ASSERT_EQ(::lstat(squatted.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65533u) << "the other account's folder is left as it was";
  ::rmdir(squatted.c_str());
}

}  // namespace
