#include "platform/paths.h"

#include <gtest/gtest.h>

#include "platform/drives.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "sandbox_env.h"

namespace platform {
namespace {

TEST(PathsTest, NormalizesWindowsPathText) {
  const struct {
    const wchar_t* in;
    const wchar_t* out;
  } cases[] = {
      {L"c:\\Program Files\\Corvane", L"C:\\Program Files\\Corvane"},
      {L"D:/x/y/", L"D:\\x\\y"},
      {L"\\\\?\\C:\\a\\\\b", L"C:\\a\\b"},
      {L"C:", L"C:\\"},
      {L"C:\\", L"C:\\"},
      {L"C:\\a\\.\\b\\..\\c", L"C:\\a\\c"},
      {L"C:\\..\\..\\etc\\passwd", L"C:\\etc\\passwd"},  // ".." stops at the drive root
      {L"a\\..\\..\\b", L"..\\b"},
      {L"", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizePath(c.in), c.out) << c.in;
}

TEST(PathsTest, MapsDrivesIntoTheSandbox) {
  const auto root = testsupport::SandboxRoot();
  EXPECT_EQ(HostPath(L"C:\\Windows\\System32"), root / "drives/C/Windows/System32");
  EXPECT_EQ(HostPath(L"c:/"), root / "drives/C");
  EXPECT_EQ(HostPath(L"C:\\..\\..\\outside"), root / "drives/C/outside");
  EXPECT_EQ(HostPath(L"Z:\\usr\\lib"), std::filesystem::path("/usr/lib"));
  EXPECT_TRUE(HostPath(L"Q:\\nothing").empty());  // no such drive
  EXPECT_EQ(HostPath(L"rel\\x.txt"), std::filesystem::path("rel/x.txt"));
}

TEST(PathsTest, WindowsPathOfHostPathsRoundTrips) {
  const auto root = testsupport::SandboxRoot();
  EXPECT_EQ(WindowsPathOf(root / "drives/C/Users/x"), L"C:\\Users\\x");
  EXPECT_EQ(WindowsPathOf(root / "drives/C"), L"C:\\");
  EXPECT_EQ(WindowsPathOf("/usr/bin/env"), L"Z:\\usr\\bin\\env");
  // A drive table without "/" leaves outside paths without a Windows form.
  DriveInfo c;
  c.host = "drives/C";
  DriveInfo d;
  d.letter = L'D';
  d.host = "drives/D";
  ASSERT_TRUE(SaveDriveTable({c, d}));
  EXPECT_EQ(WindowsPathOf(root / "drives/D/data"), L"D:\\data");
  EXPECT_EQ(WindowsPathOf(root / "drives/Cx"), L"");  // a sibling folder is not inside C:
  EXPECT_EQ(WindowsPathOf("/usr/bin"), L"");
  EXPECT_EQ(HostPath(L"D:\\data"), root / "drives/D/data");
}

TEST(PathsTest, SplitsAndJoinsPathElements) {
  EXPECT_EQ(PathJoin(L"C:\\a\\", L"\\b"), L"C:\\a\\b");
  EXPECT_EQ(PathJoin(L"C:\\a", L"b"), L"C:\\a\\b");
  EXPECT_EQ(PathFileName(L"C:\\a\\b.txt"), L"b.txt");
  EXPECT_EQ(PathFileName(L"C:\\"), L"");
  EXPECT_EQ(PathParent(L"C:\\a\\b.txt"), L"C:\\a");
  EXPECT_EQ(PathParent(L"C:\\a"), L"C:\\");
}

TEST(PathsTest, SafePathElementRejectsWhatCouldLeaveAFolder) {
  for (const wchar_t* ok : {L"Component", L"store.7z", L"a b", L"\u4e2d\u6587"}) EXPECT_TRUE(IsSafePathElement(ok)) << ok;
  for (const wchar_t* bad : {L"", L".", L"..", L"a\\b", L"a/b", L"C:x", L"x.", L"x ", L"a\x01", L"a?b"}) {
    EXPECT_FALSE(IsSafePathElement(bad)) << bad;
  }
}

TEST(FilesTest, WorksOnWindowsPathsAndWritesWhole) {
  const std::wstring dir = GetKnownFolder(KnownFolder::Temp) + L"\\Corvane\\Kestrun";
  ASSERT_TRUE(CreateDirectories(dir));
  const std::wstring file = dir + L"\\data.bin";
  ASSERT_TRUE(WriteFileBytes(file, std::string("abc\0def", 7)));
  EXPECT_EQ(FileSize(file), 7u);
  EXPECT_EQ(ReadFileBytes(file), std::string("abc\0def", 7));
  EXPECT_EQ(ListDirectory(dir), std::vector<std::wstring>{L"data.bin"});
  ASSERT_TRUE(RenamePath(file, dir + L"\\moved.bin"));
  EXPECT_FALSE(PathExists(file));
  EXPECT_TRUE(RemoveAll(GetKnownFolder(KnownFolder::Temp) + L"\\Corvane"));
  EXPECT_FALSE(IsDirectory(dir));
  EXPECT_FALSE(ReadFileBytes(L"Q:\\missing").has_value());
  EXPECT_FALSE(WriteFileBytes(L"C:\\no\\such\\folder\\f", "x"));
}

TEST(KnownFoldersTest, AreUnderTheUsersProfileOnC) {
  const std::wstring temp = GetTempPath();
  EXPECT_TRUE(temp.starts_with(L"C:\\Users\\"));
  EXPECT_TRUE(temp.ends_with(L"\\AppData\\Local\\Temp\\"));
  EXPECT_TRUE(IsDirectory(temp));
  EXPECT_EQ(GetKnownFolder(KnownFolder::System), L"C:\\Windows\\System32");
}

}  // namespace
}  // namespace platform
