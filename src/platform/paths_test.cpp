#include "platform/paths.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/drives.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/text.h"
#include "platform/win32_error.h"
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
      {L"/etc//hostname", L"\\etc\\hostname"},                     // rooted: no drive yet
      {L"\\\\.\\c:\\x", L"C:\\x"},
      {L"//server/share/../x", L"\\\\server\\x"},
      {L"\\\\?\\UNC\\server\\share\\x", L"\\\\server\\share\\x"},
      {L"\\\\.\\InfoDriver", L"\\\\.\\InfoDriver"},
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
  EXPECT_EQ(HostPath(L"rel\\x.txt"), std::filesystem::current_path() / "rel/x.txt");  // the working folder is on Z:
}

// Every form a path can take, where it lands and why it lands nowhere. Only a drive of the table
// reaches the host; a path without a drive is rooted on the current drive, never at the host's root.
TEST(PathsTest, PathFormsAndWhereTheyMap) {
  const auto root = testsupport::SandboxRoot();
  const struct {
    const wchar_t* path;
    PathKind kind;
    std::filesystem::path host;  // relative to the sandbox root unless absolute; empty: nowhere
    std::uint32_t error;
  } cases[] = {
      {L"C:\\Windows\\win.ini", PathKind::kDrive, "drives/C/Windows/win.ini", kErrorSuccess},
      {L"\\\\?\\C:\\x", PathKind::kDrive, "drives/C/x", kErrorSuccess},
      {L"\\\\.\\C:\\x", PathKind::kDrive, "drives/C/x", kErrorSuccess},
      {L"Z:\\usr\\lib", PathKind::kDrive, "/usr/lib", kErrorSuccess},  // the drive that stands for the host
      {L"Q:\\nothing", PathKind::kDrive, "", kErrorPathNotFound},        // no such drive
      {L"\\etc\\hostname", PathKind::kRooted, "drives/C/etc/hostname", kErrorSuccess},
      {L"/etc/hostname", PathKind::kRooted, "drives/C/etc/hostname", kErrorSuccess},
      {L"\\..\\..\\etc", PathKind::kRooted, "drives/C/etc", kErrorSuccess},
      {L"\\\\server\\share\\x", PathKind::kNetwork, "", kErrorBadNetPath},
      {L"//server/share", PathKind::kNetwork, "", kErrorBadNetPath},
      {L"\\\\?\\UNC\\server\\share", PathKind::kNetwork, "", kErrorBadNetPath},
      {L"\\\\.\\InfoDriver", PathKind::kDevice, "", kErrorFileNotFound},
      {L"\\\\?\\GLOBALROOT\\Device", PathKind::kDevice, "", kErrorFileNotFound},
      {L"rel\\x.txt", PathKind::kRelative, "", kErrorSuccess},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyPath(c.path), c.kind) << c.path;
    EXPECT_EQ(HostPathError(c.path), c.error) << c.path;
    if (c.kind == PathKind::kRelative) {
      EXPECT_EQ(HostPath(c.path), std::filesystem::current_path() / "rel/x.txt");
    } else {
      EXPECT_EQ(HostPath(c.path), c.host.empty() || c.host.is_absolute() ? c.host : root / c.host) << c.path;
    }
  }
}

TEST(PathsTest, CurrentDriveIsTheDriveOfTheWorkingFolder) {
  const auto root = testsupport::SandboxRoot();
  EXPECT_EQ(CurrentDrive(), L'C');  // the test runs in a host folder: only Z: holds it
  DriveInfo c;
  c.host = "drives/C";
  DriveInfo d;
  d.letter = L'D';
  d.host = "drives/D";
  DriveInfo z;
  z.letter = L'Z';
  z.host = "/";
  ASSERT_TRUE(SaveDriveTableForTesting({c, d, z}));
  std::filesystem::create_directories(root / "drives/D/work");
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(root / "drives/D/work");
  EXPECT_EQ(CurrentDrive(), L'D');
  EXPECT_EQ(HostPath(L"\\x\\y"), root / "drives/D/x/y");
  std::filesystem::current_path(old_cwd);
}

// A relative path resolves against the working folder and climbs no higher than its drive's root,
// as on Windows: no chain of ".." leaves the drive's host folder.
TEST(PathsTest, RelativePathsStayOnTheDriveOfTheWorkingFolder) {
  const auto root = testsupport::SandboxRoot();
  testsupport::AddDrives(L"D");
  const struct {
    const wchar_t* working_folder;
    const wchar_t* path;
    const wchar_t* full;
  } cases[] = {
      {L"C:\\Program Files\\Kestrun", L"..\\..\\..\\..\\..\\..\\..\\etc\\hostname", L"C:\\etc\\hostname"},
      {L"C:\\Program Files\\Kestrun", L"..\\Corvane\\x.dll", L"C:\\Program Files\\Corvane\\x.dll"},
      {L"C:\\Program Files\\Kestrun", L"../../../../tmp/x", L"C:\\tmp\\x"},
      {L"C:\\", L"..\\..\\escape.txt", L"C:\\escape.txt"},
      {L"C:\\", L".", L"C:\\"},
      {L"C:\\Users", L"a\\..\\..\\..\\b\\.\\c", L"C:\\b\\c"},
      {L"D:\\work\\deep", L"..\\..\\..\\..\\etc\\passwd", L"D:\\etc\\passwd"},
      {L"D:\\work", L".\\x\\..\\y", L"D:\\work\\y"},
  };
  const auto old_cwd = std::filesystem::current_path();
  for (const auto& c : cases) {
    SCOPED_TRACE(NarrowUtf8(std::wstring(c.working_folder) + L" + " + c.path));
    ASSERT_TRUE(CreateDirectories(c.working_folder));
    std::filesystem::current_path(HostPath(c.working_folder));
    EXPECT_EQ(FullPath(c.path), c.full);
    const auto host = HostPath(c.path);
    EXPECT_EQ(host, HostPath(c.full));
    const auto drive_folder = root / "drives" / std::string(1, static_cast<char>(c.full[0]));
    EXPECT_TRUE((host.string() + "/").starts_with(drive_folder.string() + "/")) << host;
  }
  // A relative write from the drive's root lands inside it.
  std::filesystem::current_path(HostPath(L"C:\\"));
  EXPECT_TRUE(WriteFileBytes(L"..\\..\\..\\escaped.txt", "x"));
  EXPECT_TRUE(std::filesystem::exists(root / "drives/C/escaped.txt"));
  EXPECT_FALSE(std::filesystem::exists(root.parent_path() / "escaped.txt"));
  std::filesystem::current_path(old_cwd);
}

TEST(PathsTest, FolderSettingsMustBeAbsoluteOnADriveOfTheTable) {
  for (const wchar_t* ok : {L"C:\\Games", L"c:/Games/x", L"\\\\?\\C:\\Games", L"Z:\\srv"}) {
    EXPECT_TRUE(IsAbsolutePathOnDrive(ok)) << ok;
  }
  for (const wchar_t* bad : {L"", L"Games", L"..\\Games", L"\\Games", L"C:Games", L"Q:\\Games",
                             L"\\\\server\\share", L"\\\\?\\UNC\\server\\share", L"\\\\.\\InfoDriver"}) {
    EXPECT_FALSE(IsAbsolutePathOnDrive(bad)) << bad;
  }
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
  ASSERT_TRUE(SaveDriveTableForTesting({c, d}));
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
  for (const wchar_t* ok : {L"Component", L"store.7z", L"a b", L"\u4e2d\u6587", L"CONSOLE", L"COM", L"LPT10", L"nul_x"})
    EXPECT_TRUE(IsSafePathElement(ok)) << ok;
  for (const wchar_t* bad : {L"", L".", L"..", L"a\\b", L"a/b", L"C:x", L"x.", L"x ", L"a\x01", L"a?b", L"NUL", L"con",
                             L"COM1", L"lpt9.7z", L"Aux.txt", L"PRN .log"}) {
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

// A folder chain whose last level cannot be made (a name past the host's bound) leaves none of the
// levels the call made on its way, and errno says why; levels that were there stay.
TEST(FilesTest, AChainThatCannotBeMadeLeavesNoneOfItsLevels) {
  ASSERT_TRUE(CreateDirectories(L"C:\\kept"));
  const std::wstring chain = L"C:\\kept\\made-1\\made-2\\" + std::wstring(300, L'd');
  errno = 0;
  EXPECT_FALSE(CreateDirectories(chain));
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_FALSE(PathExists(L"C:\\kept\\made-1"));
  EXPECT_TRUE(IsDirectory(L"C:\\kept"));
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
