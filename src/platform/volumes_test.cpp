/*
 * Checks the volume layer against a drive table the test writes. CreateNewFile only ever creates a
 * file and never opens one or follows a link. The drive queries answer from that table, by letter
 * or by physical drive name.
 */
#include "platform/volumes.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/drives.h"
#include "platform/paths.h"

namespace platform {
namespace {

TEST(Volumes, CreateNewFileNeverOpensAnExistingFile) {
  const std::wstring path = L"C:\\probe.bin";
  EXPECT_EQ(CreateNewFile(path, "abc"), 0u);
  // A second create at the same name answers 80 (kErrorFileExists) and keeps the first contents.
  EXPECT_EQ(CreateNewFile(path, "overwritten"), 80u);
  std::ifstream in(HostPath(path));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abc");
  // A missing folder and an unknown drive letter both answer 3 (kErrorPathNotFound).
  EXPECT_EQ(CreateNewFile(L"C:\\no such folder\\x", ""), 3u);
  EXPECT_EQ(CreateNewFile(L"Q:\\x", ""), 3u);

  // A symbolic link planted at the name is not followed.
  std::filesystem::create_symlink(HostPath(L"C:\\target"), HostPath(L"C:\\link"));
  EXPECT_NE(CreateNewFile(L"C:\\link", "x"), 0u);
  EXPECT_FALSE(std::filesystem::exists(HostPath(L"C:\\target")));
}

TEST(Volumes, AnswersFollowTheDriveTable) {
  DriveInfo c;
  c.letter = L'C';
  c.host = "drives/C";
  c.bus_type = "NVMe";
  DriveInfo u = c;
  u.letter = L'U';
  u.host = "drives/U";
  u.bus_type = "usb";
  u.fixed = false;
  u.read_only = true;
  u.failing_probes = {"trim"};
  ASSERT_TRUE(SaveDriveTableForTesting({u, c}));
  // One bit per present letter, with A at bit 0: C sets bit 2 and U sets bit 20.
  EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 20));
  EXPECT_EQ(GetDriveType(L'c'), kDriveFixed);
  EXPECT_EQ(GetDriveType(L'U'), kDriveRemote);
  EXPECT_EQ(GetDriveType(L'Q'), kDriveNoRootDir);
  // U is listed first in the table yet is disk 1, and PhysicalDrive0 answers for C.
  EXPECT_EQ(GetVolumeDiskNumber(L'U'), 1u);
  EXPECT_EQ(QueryBusType(L"\\\\.\\PhysicalDrive0"), 17u);
  EXPECT_EQ(GetVolumeBusType(L'U'), kBusTypeUsb);
  // No trim answer for a drive whose trim probe fails, a disk number with no drive, or a name
  // without a number.
  EXPECT_EQ(QueryTrimEnabled(L"\\\\.\\PhysicalDrive1"), std::nullopt);
  EXPECT_EQ(QueryTrimEnabled(L"\\\\.\\PhysicalDrive2"), std::nullopt);
  EXPECT_EQ(QueryTrimEnabled(L"\\\\.\\PhysicalDriveX"), std::nullopt);
  EXPECT_EQ(IsRootReadOnly(L'U'), true);
  EXPECT_EQ(IsRootReadOnly(L'C'), false);
  // A read-only volume refuses creation with 19 (kErrorWriteProtect).
  EXPECT_EQ(CreateNewFile(L"U:\\x", "x"), 19u);
  EXPECT_EQ(BusTypeCode("SATA"), 11u);
  EXPECT_EQ(BusTypeCode("Unknown"), kBusTypeUnknown);
}

}  // namespace
}  // namespace platform
