// The reinstall work object against the sandbox: the store's library put back, the context-menu
// programs by Windows version, and the store and the assistant as real peers.
#include "engine/core/reinstall.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/engine/engine_helpers.h"

#include "app/global_config.h"
#include "app/install_state.h"
#include "app/multi_inst.h"
#include "base/logger.h"
#include "base/registry.h"
#include "engine/core/engine_timings.h"
#include "engine/core/install_task.h"
#include "ipc/ipc_context.h"
#include "machine/process_util.h"
#include "platform/com.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/machine_profile.h"
#include "platform/paths.h"
#include "platform/sandbox_user.h"
#include "platform/text.h"
#include "sandbox_env.h"
#include "tests/support/engine/recording_install_notify.h"
#include "tools/fake-store/fake_store_process.h"

namespace engine {
namespace {

using namespace testing;
using fakestore::FakeStoreProcess;
using nlohmann::json;
namespace fs = std::filesystem;

class ReinstallTest : public ::testing::Test {
 protected:
  // Shortens the store-library restore retry to 50 ms so the restore cases that wait run quickly;
  // the restore test's timing check relies on this value.
  void SetUp() override {
    UseSessionUser();
    // Opens the installer log whose text later checks read back with ReadLog.
    base::Logger::Instance().Open("kestrun_install");
    app::MultiInst::Instance().Init(L"Kestrun");
    EngineTimings timings;
    timings.store_ui_restore_retry = std::chrono::milliseconds(50);
    SetTimingsForTesting(timings);
  }

  // A fixture copy at `path` that appends each call to `record` (a host file).
  static void PlantProgram(const std::wstring& path, const fs::path& record) {
    // The program's parent folder must exist before the fixture can be copied in;
    // overwrite_existing lets a later plant replace an earlier one.
    ASSERT_TRUE(platform::CreateDirectories(platform::PathParent(path)));
    fs::copy_file(KESTRUN_FIXTURE_PROGRAM, platform::HostPath(path), fs::copy_options::overwrite_existing);
    // The sidecar "<program>.fixture.json" tells the copied fixture where to append its calls. The
    // key here is "record_call", and Calls reads the "argv" field of each line.
    std::ofstream(platform::HostPath(path).string() + ".fixture.json") << json{{"record_call", record.string()}}.dump();
  }

  // Reads the record as JSON lines and keeps each line's "argv" array in call order; if the record
  // does not exist, the stream fails and the result is empty, which is how "no call" is expected.
  static std::vector<json> Calls(const fs::path& record) {
    std::vector<json> calls;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) calls.push_back(json::parse(line)["argv"]);
    return calls;
  }

  static void SetVersion(bool available, std::uint32_t major, std::uint32_t minor, std::uint32_t build) {
    // Loads, edits and saves the whole machine profile, so only the version fields change between
    // cases; `available` false makes the version unknown whatever the numbers say.
    platform::MachineProfile profile = platform::LoadMachineProfile();
    profile.nt_version_available = available;
    profile.os_major = major;
    profile.os_minor = minor;
    profile.os_build = 0xF0000000u | build;
    ASSERT_TRUE(platform::SaveMachineProfile(profile));
  }
};

// The backup is the store's, in the user's data folder: its bytes are taken when it is a plain file
// of the user's or the administrator's, into a library file this process makes; anything else is
// refused with a log line and leaves an empty library.
TEST_F(ReinstallTest, RestoreTakesARegularBackupOrLeavesAnEmptyLibrary) {
  // The backup and the library are both taken from the engine's own path helpers; the host path of
  // the backup is what the POSIX calls below act on.
  const std::wstring library = app::GetStoreUiDllPath();
  const std::wstring backup = GetStoreUiBackupPath();
  const fs::path backup_host = platform::HostPath(backup);
  ASSERT_TRUE(platform::CreateDirectories(platform::PathParent(backup)));
  // The secret lives outside the sandbox's data folder; the link cases point the backup's name at
  // it, and the end of the test proves its bytes were neither copied nor overwritten.
  const fs::path secret = testsupport::MakeTempDir("secret") / "secret.bin";
  std::ofstream(secret) << "not for the library";
  const uid_t user = platform::SandboxUser().uid;
  // Writes a six-byte backup containing an embedded NUL, then sets its owner and mode; the
  // explicit length keeps the NUL and the bytes after it.
  const auto owned_by = [&](uid_t uid, mode_t mode) {
    ASSERT_TRUE(platform::WriteFileBytes(backup, std::string("MZ\0lib", 6)));
    // Only root may chown, so without root the backup stays the process's own; the
    // "administrator's" case then differs from the "user's" case only in name.
    if (geteuid() == 0) {
      ASSERT_EQ(::chown(backup_host.c_str(), uid, uid), 0);
    }
    ASSERT_EQ(::chmod(backup_host.c_str(), mode), 0);
  };
  // Each case pairs a planting step with the expected library bytes and the expected log reason; a
  // null `logged` marks a backup that must be taken.
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string library_after;
    const char* logged;  // the refusal's reason, or none for a backup taken
  };
  std::vector<Case> cases = {
      {"a backup of the user's", [&] { owned_by(user, 0644); }, std::string("MZ\0lib", 6), nullptr},
      {"a backup of the administrator's", [&] { owned_by(0, 0644); }, std::string("MZ\0lib", 6), nullptr},
      {"no backup: three tries, then an empty library", [] {}, "", "No such file"},
      {"a link where the backup goes is never followed", [&] { fs::create_symlink(secret, backup_host); }, "",
       "not a regular file"},
      {"a FIFO where the backup goes holds nothing up", [&] { ASSERT_EQ(mkfifo(backup_host.c_str(), 0644), 0); }, "",
       "not a regular file"},
      {"a second name of another file is refused", [&] { fs::create_hard_link(secret, backup_host); }, "",
       "it has other names"},
      {"a backup others may write is refused", [&] { owned_by(0, 0666); }, "", "other accounts may write it"},
      {"a backup above the size bound is refused",
       [&] {
         owned_by(user, 0644);
         // Sets the size to 256 MiB plus one byte, one byte over the bound the restore checks.
         fs::resize_file(backup_host, (256ull << 20) + 1);  // sparse: nothing is written
       },
       "", "more than a library"},
  };
  // A third account can only be planted as root, since chown to `user - 1` needs it; without root
  // this case is left out.
  if (geteuid() == 0) {
    cases.push_back({"a backup of a third account's is refused", [&] { owned_by(user - 1, 0644); }, "",
                     "it belongs to another account"});
  }
  ASSERT_TRUE(platform::CreateDirectories(platform::PathParent(library)));
  // Each case starts from the same state: no backup, and a library holding "old library". The
  // expected bytes therefore show whether the restore replaced it with the backup or emptied it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The error_code overload keeps a missing file (the first case) or a leftover link, FIFO or
    // hard link from throwing.
    fs::remove(backup_host, ec);
    ASSERT_TRUE(platform::WriteFileBytes(library, "old library"));
    c.plant();
    const auto start = std::chrono::steady_clock::now();
    // The restore returns true even when it refuses the backup; the refusal shows only as an empty
    // library and a log line.
    EXPECT_TRUE(store_ui::support::RestoreStoreUiDll());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(platform::ReadFileBytes(library), c.library_after);
    struct stat st {};
    // lstat rather than stat, so a symlink at the library's path would fail S_ISREG instead of
    // passing through its target.
    ASSERT_EQ(::lstat(platform::HostPath(library).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());  // made by this process, whoever owned the backup
    // Ties waiting to refusal. With the 50 ms retry, every refused or missing backup must cost at
    // least 150 ms, and a taken one must return sooner.
    EXPECT_EQ(took >= std::chrono::milliseconds(150), c.logged != nullptr);
  }
  std::ostringstream text;
  text << std::ifstream(secret).rdbuf();
  EXPECT_EQ(text.str(), "not for the library");
  const std::string log = ReadLog();
  // Exactly the two cases with a null `logged` restore; any other count means a refusal case was
  // taken or a taken case was refused.
  EXPECT_EQ(Occurrences(log, "store ui dll restored from its backup"), 2u) << log;
  for (const Case& c : cases) {
    if (c.logged) {
      // Each refusal is logged as "kestrun.bak not taken: <reason>", and every reason must appear
      // at least once.
      EXPECT_NE(log.find(fmt::format("kestrun.bak not taken: {}", c.logged)), std::string::npos) << c.name;
    }
  }
}

// A regular file sits where the library's folder should be, so creating the folder fails. The run
// must report started, install started and failed, in that order, and leave the ".apk" association
// unwritten.
TEST_F(ReinstallTest, AFileWhereTheVersionFolderGoesFailsTheReinstall) {
  ipc::IpcContext::Instance().Init(ipc::kInstaller);
  const std::wstring folder = platform::PathParent(app::GetStoreUiDllPath());
  ASSERT_TRUE(platform::CreateDirectories(platform::PathParent(folder)));
  ASSERT_TRUE(platform::WriteFileBytes(folder, "in the way"));
  auto sink = MakeInstallNotify<RecordingInstallNotify>();
  Reinstall work(sink);
  work.Main();
  EXPECT_EQ(sink->EventCodes(), (std::vector<std::int32_t>{kRunStarted, kInstallStarted, kRunFailed}));
  // The "none" default shows the key's default value was never set.
  EXPECT_EQ(base::RegGetString(base::HKEY_CURRENT_USER, L"Software\\Classes\\.apk", L"", L"none"), L"none");
  EXPECT_NE(ReadLog().find("switch to normal mode fail"), std::string::npos);
}

TEST_F(ReinstallTest, ContextMenusByWindowsVersion) {
  // The real regsvr32.exe path and the Windows 11 program both get the recording fixture and share
  // one record, so Calls shows their order across both.
  const fs::path record = testsupport::SandboxRoot() / "calls.jsonl";
  const std::wstring regsvr32 = machine::SystemToolPath(L"regsvr32.exe");
  PlantProgram(regsvr32, record);
  PlantProgram(GetWin11ContextMenuAppPath(), record);
  ASSERT_TRUE(platform::WriteFileBytes(GetContextMenuExtPath(), "dll"));
  // A regsvr32.exe in the working folder must never be the one that runs.
  const fs::path cwd = testsupport::MakeTempDir("cwd");
  const fs::path decoy_record = testsupport::SandboxRoot() / "decoy.jsonl";
  // The decoy records to its own file, so any run of it leaves evidence that is checked after all
  // cases.
  PlantProgram(platform::WindowsPathOf(cwd / "regsvr32.exe"), decoy_record);
  // Making the decoy's folder the working folder means a lookup relative to it would find the
  // decoy first.
  fs::current_path(cwd);

  // The expected argv for each program: regsvr32 silent on the context-menu library, the Windows
  // 11 program with "/i", and regsvr32 on the assistant's library.
  const json regsvr = {platform::NarrowUtf8(regsvr32), "/s", platform::NarrowUtf8(GetContextMenuExtPath())};
  const json win11 = {platform::NarrowUtf8(GetWin11ContextMenuAppPath()), "/i"};
  const json assistant = {platform::NarrowUtf8(regsvr32), "/s", platform::NarrowUtf8(GetAiAssistantContextMenuPath())};
  struct Case {
    const char* name;
    bool available;
    std::uint32_t major, minor, build;
    bool assistant;
    std::vector<json> calls;
  };
  // Build 22621 adds the Windows 11 program before regsvr32, while 19045 gets regsvr32 only. 6.4
  // still registers and 6.3 registers nothing. An unknown version registers nothing even with
  // Windows 11 numbers. The assistant's call comes after the store's.
  const Case cases[] = {
      {"Windows 10", true, 10, 0, 19045, false, {regsvr}},
      {"Windows 11: its program first", true, 10, 0, 22621, false, {win11, regsvr}},
      {"6.4", true, 6, 4, 9841, false, {regsvr}},
      {"6.3: neither", true, 6, 3, 9600, false, {}},
      {"unknown version: neither", false, 10, 0, 22621, false, {}},
      {"with the assistant's library", true, 10, 0, 19045, true, {regsvr, assistant}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's calls; fs::remove returns false without throwing when the record
    // does not exist yet.
    fs::remove(record);
    SetVersion(c.available, c.major, c.minor, c.build);
    if (c.assistant) {
      ASSERT_TRUE(platform::WriteFileBytes(GetAiAssistantContextMenuPath(), "dll"));
    } else {
      // The assistant's library is removed in the other cases, so the assistant's regsvr32 call
      // appears only where that library exists.
      platform::RemoveFile(GetAiAssistantContextMenuPath());
    }
    // The function reports success even in the "neither" cases, where no program runs.
    EXPECT_TRUE(RegisterContextMenus());
    EXPECT_EQ(Calls(record), c.calls);
  }
  EXPECT_FALSE(fs::exists(decoy_record));
}

TEST_F(ReinstallTest, AWindowsWithoutRegsvr32StillFinishes) {
  // No regsvr32.exe is planted in this test. The check below proves it is absent, yet registration
  // still returns true.
  SetVersion(true, 10, 0, 19045);
  EXPECT_FALSE(platform::PathExists(machine::SystemToolPath(L"regsvr32.exe")));
  EXPECT_TRUE(RegisterContextMenus());
}

TEST_F(ReinstallTest, StoreWindowOptionsAndThePostInstallNotice) {
  // COM is initialized for this thread; it is paired with CoUninitialize at the end of the test.
  platform::CoInitializeEx(nullptr, platform::COINIT_APARTMENTTHREADED);
  ipc::IpcContext::Instance().Init(ipc::kInstaller);
  const fs::path folder = testsupport::MakeTempDir("de-elevated");
  struct Case {
    const char* name;
    std::int32_t pullup;
    bool de_elevated_store;
    int assistant;  // 0 none, 1 answers, 2 never answers
    json options;
  };
  const Case cases[] = {
      {"pullup 1, the assistant answers", 1, false, 1, {{"show_tray", true}, {"show_main_window", true}}},
      {"pullup 2, a de-elevated store, the assistant never answers", 2, true, 2,
       {{"show_tray", true}, {"show_main_window", false}}},
      {"pullup 3, no assistant", 3, false, 0, {{"show_tray", false}, {"show_main_window", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A de-elevated store runs from a copy of the fake store in a temporary folder; the elevated
    // one runs from an empty path.
    FakeStoreProcess store({ipc::kAppStore, json::object(), c.de_elevated_store,
                            c.de_elevated_store ? fakestore::CopyFakeStore(folder.string(), "fake_store") : ""});
    ASSERT_TRUE(store.ready());
    std::optional<FakeStoreProcess> assistant;
    if (c.assistant != 0) {
      // Mode 1 scripts the assistant to answer the post-install notice query with ok 1; mode 2's
      // empty script leaves the query unanswered.
      const json script = c.assistant == 1 ? json{{"answer", {{{"query_id", ipc::kQueryPostInstallNotice}, {"with", {{"ok", 1}}}}}}}
                                           : json::object();
      assistant.emplace(fakestore::FakeStoreOptions{ipc::kAiAssistant, script, false, ""});
      ASSERT_TRUE(assistant->ready());
    }
    // The empty notify means this finish reports to no sink; only the store's packet and the
    // timing are checked.
    Reinstall work({});
    const auto start = std::chrono::steady_clock::now();
    // No shortcut is asked for. The main window shows only for pullup 1, and the tray for every
    // pullup but 3; the expected packet data repeats these two flags.
    const FinishOptions options{.create_desktop_link = false,
                                .create_start_menu_link = false,
                                .show_main_window = c.pullup == 1,
                                .show_tray = c.pullup != 3};
    EXPECT_TRUE(work.FinishInstall(L"3.1.0.0", options));
    const auto took = std::chrono::steady_clock::now() - start;
    // Only an unanswered notice holds the finish for its 2 s.
    EXPECT_EQ(took >= std::chrono::milliseconds(1900), c.assistant == 2);
    if (c.assistant == 1) {
      const auto query = assistant->WaitFor("query");
      ASSERT_TRUE(query);
      EXPECT_EQ((*query)["query_id"], ipc::kQueryPostInstallNotice);
      // The notice query carries no data; a null "data" is what the assistant receives.
      EXPECT_EQ((*query)["data"], nullptr);
    }
    // The one send goes to the elevated namespace: a de-elevated store does not hear it.
    const auto packet = store.WaitFor("packet", c.de_elevated_store ? 500 : 10000);
    if (c.de_elevated_store) {
      EXPECT_FALSE(packet);
      continue;
    }
    ASSERT_TRUE(packet);
    EXPECT_EQ((*packet)["packet"]["msg_id"], ipc::kMsgShowStore);
    // Comparing dumps checks key names, values and JSON types exactly.
    EXPECT_EQ((*packet)["packet"]["data"].dump(), c.options.dump());
  }
  // Neither link asked for: no shortcut anywhere.
  EXPECT_TRUE(platform::ListDirectory(platform::GetKnownFolder(platform::KnownFolder::Desktop)).empty());
  EXPECT_TRUE(platform::ListDirectory(platform::GetKnownFolder(platform::KnownFolder::CommonPrograms)).empty());
  // Balances the CoInitializeEx at the start of the test.
  platform::CoUninitialize();
}

TEST_F(ReinstallTest, AWholeRunReportsAsAFullInstall) {
  ipc::IpcContext::Instance().Init(ipc::kInstaller);
  // Client type 0 is one of the types for which the ".apk" association is written, as checked
  // below.
  app::SetClientType(0);
  app::GetGlobalConfig().UpdateInstallConfig([](app::InstallConfig& c) {
    c.kestrun_main_version = "3.2.1.0";
    c.create_desktop_link = 1;
    c.create_start_menu_link = 0;
  });
  auto sink = MakeInstallNotify<RecordingInstallNotify>();
  auto work = std::make_shared<Reinstall>(sink);
  {
    InstallTask task(work);
    task.Start();
    // If the run does not finish within 20 s, ASSERT ends the test before the checks that depend
    // on a finished run.
    ASSERT_TRUE(work->WaitFinished(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
    // Requests of the user interface are taken and change nothing.
    work->Pause();
    work->Cancel();
  }
  EXPECT_EQ(sink->EventCodes(),
            (std::vector<std::int32_t>{kRunStarted, kInstallStarted, kInstallFinished, kRunComplete}));
  EXPECT_TRUE(platform::IsRegularFile(app::GetStoreUiDllPath()));
  EXPECT_EQ(base::RegGetString(base::HKEY_LOCAL_MACHINE,
                               L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrun", L"DisplayVersion",
                               L"none"),
            L"3.2.1.0");
  EXPECT_EQ(base::RegGetString(base::HKEY_CURRENT_USER, L"Software\\Classes\\.apk", L"", L"none"), L"Kestrun.apk");
  // The task's thread initialized COM for itself: the desktop shortcut exists, the start-menu one not.
  EXPECT_EQ(platform::ListDirectory(platform::GetKnownFolder(platform::KnownFolder::Desktop)).size(), 1u);
  EXPECT_TRUE(platform::ListDirectory(platform::GetKnownFolder(platform::KnownFolder::CommonPrograms)).empty());
}

}  // namespace
}  // namespace engine
