#include "app/install_folders.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace app
