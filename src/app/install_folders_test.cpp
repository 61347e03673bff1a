#include "app/install_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/logger.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/sandbox.h"
#include "platform/text.h"

namespace app {
namespace {

TEST(InstallFolders, AChosenFolderGetsTheProductFolderInside) {
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"E:\\Games", L"E:\\Games\\Kestrun"},
      {L"E:\\Games\\", L"E:\\Games\\Kestrun"},
      {L"E:\\", L"E:\\Kestrun"},
      {L"E:", L"E:\\Kestrun"},
      {L"E:/Games/", L"E:/Games/Kestrun"},
  };
  for (const auto& [chosen, install] : cases) EXPECT_EQ(InstallDirectoryIn(chosen), install) << platform::NarrowUtf8(chosen);
}

TEST(InstallFolders, TheDefaultSitsUnderProgramFilesOfTheDrive) {
  EXPECT_EQ(DefaultInstallDirectory(L'C'), L"C:\\Program Files\\Corvane\\Kestrun");
  EXPECT_EQ(DefaultInstallDirectory(L'D'), L"D:\\Program Files\\Corvane\\Kestrun");
  const InstallFolders folders = FoldersOf(DefaultInstallDirectory(L'C'));
  EXPECT_EQ(folders.data, L"C:\\Program Files\\Corvane\\KestrunData");
  EXPECT_EQ(folders.download, L"C:\\Program Files\\Corvane\\KestrunData\\Component");
}

// The data folder sits beside the install folder; the components' folder inside the data folder.
TEST(InstallFolders, DataAndDownloadFoldersFollowTheInstallFolder) {
  struct Case {
    const wchar_t* install;
    const wchar_t* data;
  };
  const Case cases[] = {
      {L"D:\\Kestrun", L"D:\\KestrunData"},
      {L"D:\\Games\\Kestrun", L"D:\\Games\\KestrunData"},
      // A trailing separator is an empty last element: the data stays inside the chosen folder.
      {L"D:\\Kestrun\\", L"D:\\Kestrun\\KestrunData"},
      {L"D:\\Kestrun\\\\", L"D:\\Kestrun\\KestrunData"},
      // Separators before the last element fold into one.
      {L"D:\\Games\\\\Kestrun", L"D:\\Games\\KestrunData"},
      {L"D:\\\\Kestrun", L"D:\\KestrunData"},
      // Drive roots keep the root.
      {L"D:\\", L"D:\\KestrunData"},
      {L"D:", L"D:\\KestrunData"},
      {L"D:Kestrun", L"D:\\KestrunData"},
      {L"D:/a/b", L"D:/a\\KestrunData"},
      {L"\\\\server\\share\\Kestrun", L"\\\\server\\share\\KestrunData"},
      {L"Kestrun", L"KestrunData"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::NarrowUtf8(c.install));
    const InstallFolders folders = FoldersOf(c.install);
    EXPECT_EQ(folders.install, c.install);
    EXPECT_EQ(folders.data, c.data);
    EXPECT_EQ(folders.download, std::wstring(c.data) + L"\\Component");
    EXPECT_EQ(ComponentDirectoryIn(folders.data), folders.download);
  }
}

// A run with root's rights writes, extracts and starts programs only below folders no other account
// can change; a folder not made yet counts as the nearest one that is.
TEST(InstallFolders, AnElevatedRunInstallsOnlyWhereNoOtherAccountChangesAFolder) {
  namespace fs = std::filesystem;
  if (geteuid() != 0) GTEST_SKIP() << "needs root's rights";
  platform::LayOutSandbox();
  ASSERT_TRUE(platform::CreateDirectories(L"C:\\Shared\\Open"));
  fs::permissions(platform::HostPath(L"C:\\Shared\\Open"), fs::perms::all);
  ASSERT_TRUE(platform::CreateDirectories(L"C:\\Owned"));
  ASSERT_EQ(::chown(platform::HostPath(L"C:\\Owned").c_str(), 65534, 65534), 0);
  ASSERT_TRUE(platform::CreateDirectories(L"C:\\Games"));
  fs::create_directory_symlink(platform::HostPath(L"C:\\Games"), platform::HostPath(L"C:\\Linked"));
  const std::pair<const wchar_t*, bool> cases[] = {
      {L"C:\\Program Files\\Corvane\\Kestrun", true},
      {L"C:\\Games\\Kestrun\\KestrunData\\Component", true},
      {L"C:\\Shared\\Open", false},             // anyone may write it
      {L"C:\\Shared\\Open\\Kestrun", false},  // made below such a folder
      {L"C:\\Owned\\Games\\Kestrun", false},  // another account's folder above
      {L"C:\\Linked\\Kestrun", false},          // a link on the way
  };
  for (const auto& [folder, allowed] : cases) EXPECT_EQ(MayInstallIn(folder), allowed) << platform::NarrowUtf8(folder);
  // Below a sticky folder (as /tmp) another account may make a missing folder at any time: the check
  // makes them itself, root's, so none the account makes after it can be used.
  ASSERT_TRUE(platform::CreateDirectories(L"C:\\Sticky"));
  fs::permissions(platform::HostPath(L"C:\\Sticky"), fs::perms::all | fs::perms::sticky_bit);
  EXPECT_TRUE(MayInstallIn(L"C:\\Sticky\\New\\Kestrun"));
  for (const wchar_t* made : {L"C:\\Sticky\\New", L"C:\\Sticky\\New\\Kestrun"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(platform::HostPath(made).c_str(), &st), 0) << platform::NarrowUtf8(made);
    EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 0755);
  }
  ASSERT_EQ(::mkdir(platform::HostPath(L"C:\\Sticky\\Theirs").c_str(), 0755), 0);
  ASSERT_EQ(::chown(platform::HostPath(L"C:\\Sticky\\Theirs").c_str(), 65534, 65534), 0);
  EXPECT_FALSE(MayInstallIn(L"C:\\Sticky\\Theirs\\Kestrun"));
  EXPECT_FALSE(fs::exists(platform::HostPath(L"C:\\Sticky\\Theirs\\Kestrun")));

  EXPECT_EQ(AllowedInstallFolders(FoldersOf(L"C:\\Games\\Kestrun")).install, L"C:\\Games\\Kestrun");
  // One refused folder of the three is enough to fall back to the default.
  ASSERT_TRUE(platform::CreateDirectories(L"C:\\Games\\KestrunData"));
  ASSERT_EQ(::chown(platform::HostPath(L"C:\\Games\\KestrunData").c_str(), 65534, 65534), 0);
  const InstallFolders fallback = AllowedInstallFolders(FoldersOf(L"C:\\Games\\Kestrun"));
  EXPECT_EQ(fallback.install, DefaultInstallDirectory(L'C'));
  EXPECT_EQ(fallback.download, FoldersOf(DefaultInstallDirectory(L'C')).download);
}

// A folder with a control character (a line break, a tab) is refused before anything is made, and
// the folders fall back to the default; the log shows it escaped, with the reason.
TEST(InstallFolders, APathWithAControlCharacterIsRefused) {
  platform::LayOutSandbox();
  base::Logger::Instance().Open("kestrun_install");
  for (const wchar_t* folder : {L"C:\\Data\n-\tC:\\Other\\Kestrun", L"C:\\Games\tKestrun", L"C:\\Games\x7f\\Kestrun"}) {
    SCOPED_TRACE(platform::NarrowUtf8(folder));
    EXPECT_FALSE(MayInstallIn(folder));
    EXPECT_FALSE(std::filesystem::exists(platform::HostPath(folder)));
    EXPECT_EQ(AllowedInstallFolders(FoldersOf(folder)).install, DefaultInstallDirectory(L'C'));
  }
  base::Logger::Instance().Close();
  const std::optional<std::string> log = platform::ReadRegularFileNoFollow(base::Logger::Instance().path(), 1 << 20);
  ASSERT_TRUE(log.has_value());
  EXPECT_NE(log->find("install folder refused: \"C:\\\\Data\\n-\\tC:\\\\Other\\\\Kestrun\": the path holds a control character"),
            std::string::npos)
      << *log;
}

// Two elevated runs may check the same new folders at once: whichever makes a level, the other takes
// the one made (it is root's) instead of refusing the folder.
TEST(InstallFolders, RunsMakingTheSameNewFoldersAtOnceAllGetThem) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root's rights";
  platform::LayOutSandbox();
  constexpr int kRuns = 8;
  constexpr int kChains = 200;
  std::barrier start(kRuns);
  std::vector<int> refused(kRuns, 0);
  std::vector<std::thread> runs;
  for (int run = 0; run < kRuns; ++run) {
    runs.emplace_back([&, run] {
      for (int chain = 0; chain < kChains; ++chain) {
        const std::wstring folder = L"C:\\Race\\" + std::to_wstring(chain) + L"\\a\\b\\Kestrun";
        start.arrive_and_wait();
        if (!MayInstallIn(folder)) ++refused[run];
      }
    });
  }
  for (std::thread& run : runs) run.join();
  for (int run = 0; run < kRuns; ++run) EXPECT_EQ(refused[run], 0) << "run " << run;
}

}  // namespace
}  // namespace app
