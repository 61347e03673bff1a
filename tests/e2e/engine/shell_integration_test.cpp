// The ".apk" association and the store's shortcuts against the sandbox's registry, known folders
// and shell.
#include "engine/shell_registry/shell_integration.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/install_settings.h"
#include "app/multi_inst.h"
#include "base/registry.h"
#include "desktop_entry_check.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/sandbox.h"
#include "platform/shell.h"
#include "platform/text.h"
#include "sandbox_env.h"

namespace engine {
namespace {

namespace fs = std::filesystem;

// The default passed to RegGetString, so a missing value cannot be mistaken for an empty one.
constexpr wchar_t kNoValue[] = L"<none>";
// The default shortcut name, expected both in the ".lnk" file name and as the recorded LastLnk
// value.
constexpr wchar_t kDefaultName[] = L"CorvaneLumora-畅玩手机软件游戏";

// Reads a key's default (unnamed) value, or kNoValue when it is absent.
std::wstring Value(base::HKEY root, const std::wstring& key) { return base::RegGetString(root, key, L"", kNoValue); }

// Counts lines in the sandbox's shell-notification log; a missing log counts as zero. Tests
// compare counts before and after, so each notice shows up as one more line.
std::size_t NotifyLines() {
  std::ifstream in(platform::ShellNotifyLogHostPath());
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

const std::wstring kClasses = L"Software\\Classes\\";
// The icon, open and named-verb command keys under the ProgID, checked in both hives.
const std::vector<std::wstring> kCommandKeys = {
    kClasses + L"Kestrun.apk\\DefaultIcon",
    kClasses + L"Kestrun.apk\\shell\\open\\command",
    kClasses + L"Kestrun.apk\\shell\\使用CorvaneLumora打开\\command",
};

class ShellIntegrationTest : public ::testing::Test {
 protected:
  // COM is initialized per test and uninitialized in TearDown; the last test re-initializes after
  // its own uninitialize to keep the pair balanced.
  void SetUp() override {
    app::MultiInst::Instance().Init(L"Kestrun");
    platform::CoInitializeEx(nullptr, platform::COINIT_APARTMENTTHREADED);
  }
  void TearDown() override { platform::CoUninitialize(); }

  static std::wstring Launcher() {
    // Builds the launcher's path inside the install folder; the second argument false only looks
    // the folder up, while the launch test calls it with true before copying into it.
    return platform::PathJoin(app::MultiInst::Instance().GetInstallFolder(1, false), L"KestrunLauncher.exe");
  }
};

TEST_F(ShellIntegrationTest, AssociationOnlyForClientTypesZeroAndTwo) {
  // The exact command written for both verbs: the launcher quoted, from "13", the store process
  // name, the package as a quoted "%1", and a trailing space.
  const std::wstring command = L"\"" + Launcher() +
                               L"\" --from \"13\" --launch-proc-name \"KestrunStore.exe\" --local-install \"%1\" ";
  EXPECT_EQ(BuildApkOpenCommand(), command);
  struct Case {
    std::int32_t client_type;
    bool writes;
  };
  // Types 1, -1 and 4 write nothing; only 0 and 2 write. Both hives are cleared first, so
  // leftovers from an earlier case cannot satisfy the expectations.
  for (const Case c : {Case{1, false}, Case{-1, false}, Case{4, false}, Case{0, true}, Case{2, true}}) {
    SCOPED_TRACE(c.client_type);
    ASSERT_TRUE(app::SetClientType(c.client_type));
    for (const base::HKEY root : {base::HKEY_CURRENT_USER, base::HKEY_LOCAL_MACHINE}) {
      base::RegDeleteKeyTree(root, kClasses + L".apk");
      base::RegDeleteKeyTree(root, kClasses + L"Kestrun.apk");
    }
    const std::size_t lines = NotifyLines();
    EXPECT_EQ(RegisterApkAssociation(), c.writes);
    for (const base::HKEY root : {base::HKEY_CURRENT_USER, base::HKEY_LOCAL_MACHINE}) {
      EXPECT_EQ(Value(root, kClasses + L".apk"), c.writes ? L"Kestrun.apk" : kNoValue);
      EXPECT_EQ(Value(root, kCommandKeys[0]), c.writes ? GetApkIconPath() : kNoValue);
      EXPECT_EQ(Value(root, kCommandKeys[1]), c.writes ? command : kNoValue);
      EXPECT_EQ(Value(root, kCommandKeys[2]), c.writes ? command : kNoValue);
    }
    // A write run sends exactly one shell notice, and a refused type sends none.
    EXPECT_EQ(NotifyLines(), lines + (c.writes ? 1 : 0));
  }
}

TEST_F(ShellIntegrationTest, AlreadyAssociatedRewritesTheRestWithoutNotice) {
  ASSERT_TRUE(app::SetClientType(0));
  ASSERT_TRUE(RegisterApkAssociation());
  const std::size_t lines = NotifyLines();
  // Only HKLM's ProgID keys are deleted, so ".apk" already points at the ProgID. The second run
  // rewrites the commands without a new notice.
  base::RegDeleteKeyTree(base::HKEY_LOCAL_MACHINE, kClasses + L"Kestrun.apk");
  EXPECT_TRUE(RegisterApkAssociation());
  EXPECT_EQ(NotifyLines(), lines);
  EXPECT_EQ(Value(base::HKEY_LOCAL_MACHINE, kCommandKeys[1]), BuildApkOpenCommand());

  // Case matters: another spelling of the ProgID is someone else's and is replaced.
  ASSERT_TRUE(base::RegSetString(base::HKEY_CURRENT_USER, kClasses + L".apk", L"", L"kestrun.APK"));
  // `changed` is an out-parameter; it turns true because the default differs from the ProgID only
  // in case.
  bool changed = false;
  EXPECT_TRUE(SetApkDefaultProgId(base::HKEY_CURRENT_USER, kApkProgId, changed));
  EXPECT_TRUE(changed);
}

TEST_F(ShellIntegrationTest, DeElevatedTriesEveryWriteAndFails) {
  // Settings mark the process as not elevated, so writes under HKLM are refused.
  testsupport::UseSettings({{"processes", {{"elevated", false}}}});
  // ClientType is written straight into the registry as 2, one of the types that write.
  ASSERT_TRUE(base::RegSetQword(base::HKEY_CURRENT_USER, app::MultiInst::Instance().registry_root(), L"ClientType", 2));
  EXPECT_FALSE(RegisterApkAssociation());
  // HKCU still receives the default and all three command keys, although the call as a whole
  // fails.
  EXPECT_EQ(Value(base::HKEY_CURRENT_USER, kClasses + L".apk"), L"Kestrun.apk");
  for (const std::wstring& key : kCommandKeys) EXPECT_NE(Value(base::HKEY_CURRENT_USER, key), kNoValue);
  EXPECT_EQ(Value(base::HKEY_LOCAL_MACHINE, kClasses + L".apk"), kNoValue);
  // HKLM refused the ".apk" default, but the attempt counts as a change the shell hears of.
  EXPECT_EQ(NotifyLines(), 1u);
}

TEST_F(ShellIntegrationTest, OpeningAPackageRunsTheLauncherUnderABlankContainingPath) {
  // The launcher's path must contain a blank; otherwise the quoting this test checks would go
  // untested.
  ASSERT_NE(Launcher().find(L' '), std::wstring::npos) << platform::NarrowUtf8(Launcher());
  ASSERT_TRUE(app::SetClientType(0));
  ASSERT_TRUE(RegisterApkAssociation());
  // Called with true so the install folder exists before copy_file puts the fixture there.
  app::MultiInst::Instance().GetInstallFolder(1, true);
  fs::copy_file(KESTRUN_FIXTURE_PROGRAM, platform::HostPath(Launcher()));
  const fs::path record = testsupport::SandboxRoot() / "launcher.jsonl";
  // Points the fixture at the record file through its sidecar; here the key is "record".
  std::ofstream(platform::HostPath(Launcher()).string() + ".fixture.json")
      << nlohmann::json{{"record", record.string()}}.dump();
  // A "C:\Program" file must never be what runs.
  ASSERT_TRUE(platform::WriteFileBytes(L"C:\\Program", "#!/bin/sh\nexit 7\n"));

  // The package name also holds a blank, so the argv check shows it arrives as one argument.
  const std::wstring package = platform::PathJoin(platform::GetKnownFolder(platform::KnownFolder::Temp), L"my game.apk");
  ASSERT_TRUE(platform::WriteFileBytes(package, "PK"));
  auto started = platform::ShellOpen(package, L"", L"");
  ASSERT_TRUE(started.process) << started.error;
  ASSERT_TRUE(started.process->Wait(10000));
  // Exit code 0 rules out the "C:\Program" script, which exits 7; the argv check then confirms the
  // launcher ran with the expected arguments.
  EXPECT_EQ(started.process->ExitCode(), 0u);
  std::ifstream in(record);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  const auto argv = nlohmann::json::parse(line);
  EXPECT_EQ(argv, (nlohmann::json{platform::NarrowUtf8(Launcher()), "--from", "13", "--launch-proc-name",
                                  "KestrunStore.exe", "--local-install", platform::NarrowUtf8(package)}));
}

// Plants a shortcut to `target` at `path`.
void PlantShortcut(const std::wstring& path, const std::wstring& target) {
  // Creating a link goes through the engine's own CreateShellLink, so planted shortcuts look like
  // ones the engine makes.
  ASSERT_TRUE(CreateShellLink({.target = target, .link_path = path}));
}

std::wstring LinkTarget(const std::wstring& path) {
  std::optional<platform::ShellLink> link;
  // Either a failed create or a failed load gives kNoValue, so a missing file, a plain file and a
  // non-shortcut all compare as no target.
  if (platform::ShellLink::Create(link) != platform::S_OK || link->Load(path, platform::STGM_READ) != platform::S_OK) {
    return kNoValue;
  }
  std::wstring target;
  // Reads the stored path without expansion, into a buffer of 260 characters.
  link->GetPath(target, 260, platform::SLGP_RAWPATH);
  return target;
}

std::wstring LinkArguments(const std::wstring& path) {
  std::optional<platform::ShellLink> link;
  platform::ShellLink::Create(link);
  // Returns the stored argument string, or kNoValue if the file does not load as a shortcut.
  return link->Load(path, platform::STGM_READ) == platform::S_OK ? link->arguments() : kNoValue;
}

TEST_F(ShellIntegrationTest, DesktopShortcutKeepsForeignFilesAndNeverFollowsLinks) {
  ASSERT_TRUE(app::SetClientType(0));
  const std::wstring desktop = platform::GetKnownFolder(platform::KnownFolder::Desktop);
  const std::wstring ours = platform::PathJoin(desktop, std::wstring(kDefaultName) + L".lnk");
  const std::wstring renamed = platform::PathJoin(desktop, std::wstring(kDefaultName) + L"-手机版.lnk");
  const fs::path outside = testsupport::MakeTempDir("outside") / "victim.lnk";
  // The outside file holds desktop-entry text with a target; it is rewritten before the link case
  // so the end check can compare its bytes.
  const auto plant_outside = [&] {
    std::ofstream(outside, std::ios::trunc) << "[Desktop Entry]\nX-Kestrun-Target=C:\\Kestrun\\x.exe\n";
  };
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::wstring made;  // where our shortcut ends up
  };
  // Our own older shortcut is replaced under the default name. A foreign shortcut, a foreign file
  // or a link there sends ours to the renamed name, and an existing file at the renamed name is
  // replaced.
  const Case cases[] = {
      {"nothing there", [] {}, ours},
      {"our own shortcut is replaced in place", [&] { PlantShortcut(ours, L"C:\\Old\\Kestrun\\KestrunLauncher.exe"); },
       ours},
      {"a foreign shortcut keeps its name", [&] { PlantShortcut(ours, L"C:\\Other\\app.exe"); }, renamed},
      {"a foreign file keeps its name, the taken new name is replaced",
       [&] {
         ASSERT_TRUE(platform::WriteFileBytes(ours, "not a shortcut"));
         ASSERT_TRUE(platform::WriteFileBytes(renamed, "old"));
       },
       renamed},
      {"planted links are neither followed nor written through",
       [&] {
         plant_outside();
         fs::create_symlink(outside, platform::HostPath(ours));
         fs::create_symlink(outside, platform::HostPath(renamed));
       },
       renamed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the desktop, so each case sees only its own plant.
    for (const std::wstring& name : platform::ListDirectory(desktop)) platform::RemoveFile(platform::PathJoin(desktop, name));
    // Deleting the Mark key means IsSet below proves this call set the desktop-link mark.
    base::RegDeleteKeyTree(base::HKEY_CURRENT_USER, app::MultiInst::Instance().GetPath(0) + L"\\Mark");
    c.plant();
    // Captured before, so the renamed cases can prove the file at the default name kept its
    // target.
    const std::wstring before = LinkTarget(ours);
    CreateDesktopShortcut();
    EXPECT_TRUE(app::InstallMark(kDesktopLinkMark).IsSet());
    EXPECT_EQ(LinkTarget(c.made), Launcher());
    EXPECT_EQ(LinkArguments(c.made), L"--from \"2\" --launch-proc-name \"KestrunStore.exe\" ");
    EXPECT_TRUE(IsKestrunShortcut(c.made));
    EXPECT_EQ(testsupport::ValidateDesktopEntry(platform::HostPath(c.made)), "");
    if (c.made == renamed) {
      EXPECT_EQ(LinkTarget(ours), before);
    }
    // LastLnk keeps the default name even when the shortcut went to the renamed file.
    EXPECT_EQ(base::RegGetString(base::HKEY_CURRENT_USER, app::MultiInst::Instance().GetEnvKeyPath() + L"\\Values",
                                 L"LastLnk", kNoValue),
              kDefaultName);
  }
  // The outside file's bytes are unchanged, and the default name is still a symlink, so the link
  // was neither written through nor replaced.
  std::ifstream in(outside);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
            "[Desktop Entry]\nX-Kestrun-Target=C:\\Kestrun\\x.exe\n");
  EXPECT_TRUE(fs::is_symlink(platform::HostPath(ours)));
}

TEST_F(ShellIntegrationTest, ClientTypeFourNamesTheDesktopShortcutOnly) {
  // Client type 4 changes the desktop shortcut's name only; the start-menu shortcut keeps the
  // default name, with from "4" in its arguments.
  ASSERT_TRUE(app::SetClientType(4));
  CreateDesktopShortcut();
  EXPECT_TRUE(CreateStoreShortcut(CreateStartMenuShortcut, kFromStartMenuShortcut));
  const std::wstring desktop = platform::PathJoin(platform::GetKnownFolder(platform::KnownFolder::Desktop),
                                                  L"Lumora：小游戏盒子.lnk");
  const std::wstring start = platform::PathJoin(platform::GetKnownFolder(platform::KnownFolder::CommonPrograms),
                                                std::wstring(kDefaultName) + L".lnk");
  EXPECT_EQ(LinkTarget(desktop), Launcher());
  EXPECT_EQ(LinkArguments(start), L"--from \"4\" --launch-proc-name \"KestrunStore.exe\" ");
  // LastLnk records the desktop shortcut's name under type 4.
  EXPECT_EQ(base::RegGetString(base::HKEY_CURRENT_USER, app::MultiInst::Instance().GetEnvKeyPath() + L"\\Values",
                               L"LastLnk", kNoValue),
            L"Lumora：小游戏盒子");
}

TEST_F(ShellIntegrationTest, NoDesktopOrNoComMakesNoShortcut) {
  ASSERT_TRUE(app::SetClientType(0));
  // A file where the desktop folder goes.
  const fs::path desktop = platform::HostPath(platform::GetKnownFolder(platform::KnownFolder::Desktop));
  // Replaces the desktop folder with a regular file, so no shortcut can be made there.
  fs::remove_all(desktop);
  std::ofstream(desktop) << "x";
  CreateDesktopShortcut();
  // The mark stays unset when the shortcut fails.
  EXPECT_FALSE(app::InstallMark(kDesktopLinkMark).IsSet());
  // The name is recorded before the shortcut is tried.
  EXPECT_EQ(base::RegGetString(base::HKEY_CURRENT_USER, app::MultiInst::Instance().GetEnvKeyPath() + L"\\Values",
                               L"LastLnk", kNoValue),
            kDefaultName);

  // Without COM the start-menu shortcut cannot be made; the call returns false and leaves the
  // folder empty.
  platform::CoUninitialize();
  EXPECT_FALSE(CreateStoreShortcut(CreateStartMenuShortcut, kFromStartMenuShortcut));
  EXPECT_TRUE(platform::ListDirectory(platform::GetKnownFolder(platform::KnownFolder::CommonPrograms)).empty());
  // Re-initializes so TearDown's CoUninitialize stays paired.
  platform::CoInitializeEx(nullptr, platform::COINIT_APARTMENTTHREADED);
}

}  // namespace
}  // namespace engine
