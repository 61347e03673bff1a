/*
 * Exercises the diagnosis log collectors against real files in a sandbox. It covers which names
 * count as log files, how trees are walked and flattened under a label prefix, that links are
 * never followed, that one unreadable folder ends only its own walk, and where each fixed source
 * lands. Each fixture run starts from `Init` and a fresh private work folder. The product's
 * Windows-style paths go through `HostPath` so the test can write sources and read the copies.
 * `Copies` returns every name in the work folder, so each check compares the whole result as an
 * unordered set.
 */
#include "sysinfo/diagnosis_logs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app/multi_inst.h"
#include "base/text.h"
#include "link_attack.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/paths.h"
#include "sandbox_env.h"
#include "tests/support/sysinfo/probe_helpers.h"

namespace sysinfo {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::WriteText;

// A fresh work folder in the user's temporary folder, and what lands in it.
class LogCopyTest : public ::testing::Test {
 protected:
  // `Init` has to run before any `MultiInst` folder lookup, because later tests build their
  // sources from those folders.
  void SetUp() override {
    app::MultiInst::Instance().Init(L"Kestrun");
    work_ = platform::PathJoin(platform::GetTempPath(), L"work");
    ASSERT_TRUE(platform::CreatePrivateDirectory(work_));
  }
  // Names are collected into a UTF-8 set, so comparisons ignore directory order but would still
  // show an extra or missing copy.
  std::set<std::string> Copies() const {
    std::set<std::string> names;
    for (const auto& name : platform::ListDirectory(work_)) names.insert(base::WideToUtf8(name));
    return names;
  }
  // Reads a copy by its flat name, which lets a test prove which of two same-named sources was
  // copied.
  std::string Copy(const std::string& name) const { return ReadText(platform::HostPath(work_) / name); }

  std::wstring work_;
};

// Matching is case-sensitive and uses the whole name. That is why "a.LOG", "Tombstone", "a.log.1"
// and a trailing space all fail. "xlogcatd" fails because the prefix must come first, while a bare
// ".log" still passes on its ending.
TEST(IsLogFileName, EndingsAndBeginningsWithCase) {
  for (const char* name : {"a.log", "b.xlog", "logcatd_main", "tombstone_03", "context_menu_x.txt", ".log"}) {
    EXPECT_TRUE(IsLogFileName(name)) << name;
  }
  for (const char* name : {"a.LOG", "a.log.1", "readme.txt", "xlogcatd", "a.xlog ", "Tombstone"}) {
    EXPECT_FALSE(IsLogFileName(name)) << name;
  }
}

// Every nested log file lands directly in the work folder, named by the label plus its own file
// name, so "deep/er/c.log" becomes "[x]c.log".
TEST_F(LogCopyTest, CopiesLogFilesOfAWholeTreeFlatUnderTheLabel) {
  const fs::path source = platform::HostPath(platform::GetTempPath()) / "source";
  for (const char* name : {"a.log", "b.xlog", "logcatd_main", "tombstone_03", "context_menu_x.txt", "a.LOG", "a.log.1",
                           "readme.txt", "deep/er/c.log"}) {
    WriteText(source / name, name);
  }
  // Only regular files are copied, so a directory whose name looks like a log file yields nothing.
  fs::create_directories(source / "folder.log");  // a folder with a log file's name is no file

  // The label is joined to the file name with no separator in between.
  CopyLogs(L"[x]", platform::WindowsPathOf(source), work_);
  EXPECT_EQ(Copies(), (std::set<std::string>{"[x]a.log", "[x]b.xlog", "[x]logcatd_main", "[x]tombstone_03",
                                             "[x]context_menu_x.txt", "[x]c.log"}));
  // The content shows that the nested file itself was copied, not some other "c.log".
  EXPECT_EQ(Copy("[x]c.log"), "deep/er/c.log");

  // One file as the source; a missing one gives nothing.
  CopyLogs(L"[one]", platform::WindowsPathOf(source / "a.log"), work_);
  CopyLogs(L"[one]", platform::WindowsPathOf(source / "readme.txt"), work_);
  CopyLogs(L"[gone]", platform::WindowsPathOf(source / "gone"), work_);
  EXPECT_TRUE(Copies().contains("[one]a.log"));
  EXPECT_FALSE(Copies().contains("[one]readme.txt"));

  // A second file of a name already copied under the label keeps the first copy.
  WriteText(source / "other/a.log", "second");
  // When a copy of that name already exists under the label, it is kept. The content stays "a.log"
  // rather than "second".
  CopyIfLogFile({work_, L"[x]"}, platform::WindowsPathOf(source / "other/a.log"));
  EXPECT_EQ(Copy("[x]a.log"), "a.log");
}

// Links are tried at four points: a file link inside the tree, a directory link inside the tree, a
// linked root, and a path that passes through that linked root. None of them may produce a copy,
// and the linked secret must stay untouched.
TEST_F(LogCopyTest, LinksAreNeverFollowed) {
  const testsupport::AdministratorSecret secret;
  const fs::path source = platform::HostPath(platform::GetTempPath()) / "planted";
  const fs::path elsewhere = platform::HostPath(platform::GetTempPath()) / "elsewhere";
  WriteText(elsewhere / "x.log", "elsewhere");
  WriteText(source / "real.log", "real");
  fs::create_symlink(secret.path(), source / "evil.log");
  fs::create_directory_symlink(elsewhere, source / "linked");
  fs::create_directory_symlink(elsewhere, platform::HostPath(platform::GetTempPath()) / "linked_root");

  CopyLogs(L"[p]", platform::WindowsPathOf(source), work_);
  CopyLogs(L"[file]", platform::WindowsPathOf(source / "evil.log"), work_);
  CopyLogs(L"[root]", platform::PathJoin(platform::GetTempPath(), L"linked_root"), work_);
  CopyLogs(L"[through]", platform::PathJoin(platform::GetTempPath(), L"linked_root\\x.log"), work_);
  EXPECT_EQ(Copies(), (std::set<std::string>{"[p]real.log"}));
  EXPECT_TRUE(secret.Untouched());
}

TEST_F(LogCopyTest, AnUnreadableFolderEndsOnlyItsOwnWalk) {
  // Root reads every folder: the walks run as the sandbox user, which a mode of 0 keeps out.
  if (geteuid() == 0) {
    ASSERT_TRUE(testsupport::UseSeparateSandboxUser());
  }
  const std::wstring base = platform::PathJoin(platform::GetKnownFolder(platform::KnownFolder::Profile), L"trees");
  const std::wstring work = platform::PathJoin(base, L"work");
  ASSERT_TRUE(platform::CreatePrivateDirectory(work));
  for (const wchar_t* file : {L"first\\locked\\hidden.log", L"first\\a.log", L"second\\b.log"}) {
    const std::wstring path = platform::PathJoin(base, file);
    ASSERT_TRUE(platform::CreateDirectories(platform::PathParent(path)));
    ASSERT_TRUE(platform::WriteFileBytes(path, "x"));
  }
  // Mode 0 makes "first\locked" unreadable. Both of the other files are still written before this
  // lock is applied.
  ASSERT_EQ(::chmod(platform::HostPath(platform::PathJoin(base, L"first\\locked")).c_str(), 0), 0);

  // The flag asks for the separate user only when running as root. The lambda returns true only if
  // both walks come back.
  const bool walked = testsupport::RunInChild(geteuid() == 0, [&] {
    CopyLogs(L"[1]", platform::PathJoin(base, L"first"), work);
    CopyLogs(L"[2]", platform::PathJoin(base, L"second"), work);
    return true;
  });
  EXPECT_TRUE(walked);
  const auto copies = platform::ListDirectory(work);
  // The second walk still copies its file, and nothing from the locked folder gets through.
  EXPECT_TRUE(std::find(copies.begin(), copies.end(), L"[2]b.log") != copies.end());
  EXPECT_TRUE(std::find(copies.begin(), copies.end(), L"[1]hidden.log") == copies.end());
}

TEST_F(LogCopyTest, VersionFoldersGiveTheirLogsAndRenderFiles) {
  auto& inst = app::MultiInst::Instance();
  const fs::path product = platform::HostPath(inst.GetInstallFolder(1, true));
  for (const char* folder : {"5.0.3.1", "5.0.3", "beta"}) WriteText(product / folder / "logs" / "main.log", folder);
  WriteText(product / "5.0.3.1/render/r.xlog", "render");
  WriteText(product / "5.0.3.1/zeth_render.log", "zeth");
  WriteText(product / "5.0.3.1/kestrun_drv.log", "drv");
  WriteText(product / "5.0.3.1/kestrun_drv.txt", "drv text");
  WriteText(product / "5.0.3/zeth_render.log", "not a version");
  const fs::path app_folder = platform::HostPath(inst.GetDataAppFolder());
  WriteText(app_folder / "logcatd_1", "android");
  WriteText(app_folder / "other.log", "not logcatd");
  const fs::path assistant = platform::HostPath(inst.GetInstallFolder(201, true));
  WriteText(assistant / "2.1.0.7/logs/pelvo.log", "assistant");

  // Each collector uses its own label, built from a source name and, for version folders, the
  // version, so copies from different collectors cannot clash.
  CollectProductVersionLogs(platform::WindowsPathOf(product), work_);
  CollectAssistantVersionLogs(work_);
  CollectRenderLogs(platform::WindowsPathOf(product), work_);
  EXPECT_EQ(Copies(), (std::set<std::string>{"[kestrun-5.0.3.1]main.log", "[pelvo-2.1.0.7]pelvo.log",
                                             "[zeth-5.0.3.1]r.xlog", "[zeth-5.0.3.1]zeth_render.log",
                                             "[zeth-5.0.3.1]kestrun_drv.log", "[zeth_android]logcatd_1"}));
  EXPECT_EQ(Copy("[kestrun-5.0.3.1]main.log"), "5.0.3.1");
}

// A "logs" folder at any depth counts, and it is labelled by the folder directly above it:
// "Y/Inner/logs" gives "Inner", not "Y". A log file outside a "logs" folder is skipped, and the
// "Linked" directory link adds no second copy of X.
TEST_F(LogCopyTest, ComponentFoldersAtAnyDepthGiveTheirSetupLogs) {
  const fs::path components = platform::HostPath(app::MultiInst::Instance().GetDataRoot()) / "Component";
  WriteText(components / "X/logs/a.log", "x");
  WriteText(components / "Y/Inner/logs/b.log", "inner");
  WriteText(components / "Z/readme.log", "not in logs");
  fs::create_directory_symlink(components / "X", components / "Linked");

  CollectComponentSetupLogs(work_);
  EXPECT_EQ(Copies(), (std::set<std::string>{"[setup-X]a.log", "[setup-Inner]b.log"}));
}

TEST_F(LogCopyTest, TempLogsEachUnderItsLabel) {
  // When the product temp folder holds none of the listed files, nothing is copied and the call
  // does not fail.
  CollectTempLogs(work_);
  EXPECT_TRUE(Copies().empty());

  const fs::path temp = platform::HostPath(app::GetTempSubfolder(app::TempFolderId::kRoot));
  // Each row maps one fixed file name to its label, and several names can share a label. A name
  // that is not listed, like "unlisted.log" below, is never copied.
  const std::pair<const char*, const char*> rows[] = {
      {"uninstall.log", "[temp-uninstall]"}, {"launcher.log", "[temp-launcher]"},
      {"kestrun_install.log", "[temp-install]"}, {"KestrunStore_dxdiag.log", "[temp-dxdiag]"},
      {"PC_LMR_SDK.log", "[temp-PC_LMR_SDK]"}, {"KestrunVfs.exe.log", "[temp-vfs]"},
      {"context_menu_ext.dll.log", "[temp-win10menu]"}, {"DAruvContextMenu.dll.log", "[temp-win11menu]"},
      {"silent_process.log", "[temp-silent_process]"}, {"CEF_Kestrun.log", "[temp-cef]"},
      {"CEF_KestrunStore.log", "[temp-cef]"}, {"CEF_KestrunAiAssistant.log", "[temp-cef]"},
      {"KestrunAiAssistant.log", "[temp-aiassistant]"}, {"KestrunAiAssistant.bak.log", "[temp-aiassistant]"},
      {"KestrunAiDocSeeker.log", "[temp-aiassistant]"}, {"KestrunAiDocSeeker.bak.log", "[temp-aiassistant]"},
      {"knowledgebase.log", "[temp-knowledgebase]"}, {"remote_opengl_server.log", "[temp-remote_opengl]"},
      {"AppletSdkAdapter.log", "[temp-AppletSdkAdapter]"},
  };
  std::set<std::string> expected;
  for (const auto& [file, label] : rows) {
    WriteText(temp / file, file);
    expected.insert(std::string(label) + file);
  }
  WriteText(temp / "unlisted.log", "not listed");
  CollectTempLogs(work_);
  EXPECT_EQ(Copies(), expected);
  EXPECT_EQ(Copy("[temp-install]kestrun_install.log"), "kestrun_install.log");
}

// The two fixed collectors together cover six sources, each under its own label. Each source sits
// in a different folder, in the user temp folder or among the product's data, install and
// user-data folders.
TEST_F(LogCopyTest, FixedSources) {
  auto& inst = app::MultiInst::Instance();
  const fs::path user_temp = platform::HostPath(platform::GetTempPath());
  WriteText(user_temp / "AndroidEmulator/emu.log", "render");
  WriteText(user_temp / "cloudsdk/sdk/cloud.log", "cloud");
  WriteText(platform::HostPath(inst.GetDataRoot()) / "tmpf_data/log/t.log", "tmpf");
  WriteText(platform::HostPath(inst.GetDataAppFolder()) / "logs/z.log", "zeth");
  WriteText(platform::HostPath(inst.GetInstallFolder(3, true)) / "logs/i.log", "image");
  WriteText(platform::HostPath(inst.GetUserDataFolder(app::UserDataFolderId::kContextMenu, true)) / "menu.log", "menu");

  // Both halves are called here because the expected set is the union of what the two add.
  CollectFixedLogsBeforeTemp(work_);
  CollectFixedLogsAfterTemp(work_);
  EXPECT_EQ(Copies(), (std::set<std::string>{"[render]emu.log", "[cloud_sdk]cloud.log", "[tmpf]t.log", "[zeth]z.log",
                                             "[image]i.log", "[context_menu]menu.log"}));
}

}  // namespace
}  // namespace sysinfo
