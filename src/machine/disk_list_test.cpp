/*
 * Tests the drive list and drive tests against fake drives. Each test first saves a drive table
 * with platform::SaveDriveTableForTesting, then checks the functions' results. The Drive helper
 * builds one table entry, and failing_probes names the platform requests that should fail for that
 * drive.
 */
#include "machine/disk_list.h"

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/drives.h"
#include "platform/volumes.h"
#include "sandbox_env.h"

namespace machine {
namespace {

constexpr std::uint64_t kGiB = 1ull << 30;

// By default a drive is an SSD on SATA with NTFS, 1000 GiB total and free_gib GiB free; host names
// the drive's folder, e.g. "drives/C".
platform::DriveInfo Drive(wchar_t letter, std::uint64_t free_gib, bool ssd = true, std::string bus = "SATA",
                          std::string fs = "NTFS") {
  platform::DriveInfo d;
  d.letter = letter;
  d.host = std::string("drives/") + static_cast<char>(letter);
  d.file_system = std::move(fs);
  d.bus_type = std::move(bus);
  d.ssd = ssd;
  d.total_bytes = 1000 * kGiB;
  d.free_bytes = free_gib * kGiB;
  return d;
}

std::vector<std::wstring> Roots(const std::vector<DiskInfo>& disks) {
  std::vector<std::wstring> roots;
  for (const auto& d : disks) roots.push_back(d.root);
  return roots;
}

TEST(SortDiskList, OrderOfPreference) {
  const auto disk = [](const wchar_t* root, bool enough, bool ssd, bool usb, std::uint64_t free) {
    // The field order follows DiskInfo: root, total, free, system, ssd, usb, enough; total and
    // system play no part in the order.
    return DiskInfo{root, 0, free, false, ssd, usb, enough};
  };
  struct Case {
    const char* what;
    std::vector<DiskInfo> disks;
    std::vector<std::wstring> expected;
  };
  // In the last non-empty case, F: has enough space but is neither SSD nor off USB and still comes
  // first; C: and D: tie on the first three keys, and 19 free beats 5.
  const Case cases[] = {
      {"both enough: SSD first", {disk(L"D:/", true, false, false, 500), disk(L"C:/", true, true, false, 25)},
       {L"C:/", L"D:/"}},
      {"enough space before SSD", {disk(L"C:/", false, true, false, 25), disk(L"D:/", true, false, false, 500)},
       {L"D:/", L"C:/"}},
      {"not on USB first, even with less space",
       {disk(L"E:/", true, true, true, 900), disk(L"C:/", true, true, false, 30)}, {L"C:/", L"E:/"}},
      {"more free bytes first", {disk(L"C:/", true, true, false, 30), disk(L"D:/", true, true, false, 31)},
       {L"D:/", L"C:/"}},
      {"enough outranks everything",
       {disk(L"C:/", false, true, false, 19), disk(L"F:/", true, false, true, 21), disk(L"D:/", false, true, false, 5)},
       {L"F:/", L"C:/", L"D:/"}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Roots(SortDiskList(c.disks)), c.expected) << c.what;
}

TEST(EnumerateDisks, ListsFixedNtfsAndRefsDrivesWithTheirFacts) {
  auto not_fixed = Drive(L'F', 50);
  not_fixed.fixed = false;
  auto no_space = Drive(L'G', 50);
  no_space.failing_probes = {"free_space"};
  // Only C: and E: qualify. D: and H: have the wrong file system, F: is not fixed, and G:'s free
  // space cannot be read; E:'s lower-case "refs" still passes.
  ASSERT_TRUE(platform::SaveDriveTableForTesting({Drive(L'C', 30), Drive(L'D', 80, true, "SATA", "FAT32"),
                                        Drive(L'E', 100, false, "USB", "refs"), not_fixed, no_space,
                                        Drive(L'H', 10, true, "NVMe", "exFAT")}));
  const auto disks = EnumerateDisks(20 * kGiB);
  ASSERT_EQ(Roots(disks), (std::vector<std::wstring>{L"C:/", L"E:/"}));
  EXPECT_EQ(DescribeDisk(disks[0]), fmt::format("[Root:C:/][Total:{}][Free:{}][System:Y][SSD:Y][USB:N][Enough:Y]",
                                                1000 * kGiB, 30 * kGiB));
  EXPECT_EQ(DescribeDisk(disks[1]), fmt::format("[Root:E:/][Total:{}][Free:{}][System:N][SSD:N][USB:Y][Enough:Y]",
                                                1000 * kGiB, 100 * kGiB));
  // C: has 30 GiB, which falls short of 40 GiB.
  EXPECT_FALSE(EnumerateDisks(40 * kGiB)[0].enough);
}

TEST(EnumerateDisks, SizesComeFromTheHostFolderWithoutOverrides) {
  auto c = Drive(L'C', 0);
  // Without size overrides the sizes come from the drive's host folder, so only their plausibility
  // is checked.
  c.total_bytes.reset();
  c.free_bytes.reset();
  ASSERT_TRUE(platform::SaveDriveTableForTesting({c}));
  const auto disks = EnumerateDisks(0);
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_GT(disks[0].total, 0u);
  EXPECT_LE(disks[0].free, disks[0].total);
}

// A directory off the disk list gets its drive's record rooted at the directory itself; a drive
// whose free space cannot be read still gets its drive tests.
TEST(MeasureDisk, RecordOfTheDriveUnderAPath) {
  auto no_space = Drive(L'G', 50);
  no_space.failing_probes = {"free_space"};
  // G: fails only its free-space reading, and Q: is not in the table at all.
  ASSERT_TRUE(platform::SaveDriveTableForTesting({Drive(L'C', 30), Drive(L'E', 100, false, "USB", "refs"), no_space}));
  struct Case {
    const wchar_t* path;
    std::string described;
  };
  const Case cases[] = {
      {L"C:\\Games", fmt::format("[Root:C:\\Games][Total:{}][Free:{}][System:Y][SSD:Y][USB:N][Enough:Y]", 1000 * kGiB,
                                 30 * kGiB)},
      {L"E:\\", fmt::format("[Root:E:\\][Total:{}][Free:{}][System:N][SSD:N][USB:Y][Enough:Y]", 1000 * kGiB,
                             100 * kGiB)},
      {L"G:\\x", "[Root:G:\\x][Total:0][Free:0][System:N][SSD:Y][USB:N][Enough:N]"},
      {L"Q:\\x", "[Root:Q:\\x][Total:0][Free:0][System:N][SSD:N][USB:N][Enough:N]"},
      {L"", "[Root:][Total:0][Free:0][System:N][SSD:N][USB:N][Enough:N]"},
  };
  for (const Case& c : cases) EXPECT_EQ(DescribeDisk(MeasureDisk(c.path, 20 * kGiB)), c.described);
  EXPECT_TRUE(MeasureDisk(L"", 0).enough);  // nothing required: zero bytes are enough
}

// When the rotation rate is readable it decides alone; without it, trim and seek penalty must both
// be readable. When the disk cannot be opened or its extents cannot be read, there is no physical
// drive path and the answer is false.
TEST(IsSsdDrive, AtaIdentifyDecidesElseTrimAndSeekPenaltyTogether) {
  struct Case {
    bool ssd;
    std::vector<std::string> failing;
    bool expected;
  };
  const Case cases[] = {
      {true, {}, true},
      {false, {}, false},
      {true, {"ata_identify"}, true},
      {true, {"ata_identify", "trim"}, false},
      {true, {"ata_identify", "seek_penalty"}, false},
      {true, {"trim", "seek_penalty"}, true},  // identify alone suffices
      {false, {"ata_identify"}, false},
      {true, {"open_disk"}, false},
      {true, {"disk_extents"}, false},
  };
  for (const auto& c : cases) {
    auto d = Drive(L'C', 30, c.ssd);
    d.failing_probes = c.failing;
    ASSERT_TRUE(platform::SaveDriveTableForTesting({d}));
    // The lower-case path works because GetPhysicalDrivePath upper-cases the letter.
    EXPECT_EQ(IsSsdDrive(L"c:\\x"), c.expected) << ::testing::PrintToString(c.failing);
  }
  EXPECT_FALSE(IsSsdDrive(L""));
  EXPECT_FALSE(IsSsdDrive(L"Q:/"));
}

TEST(DriveTests, FileSystemUsbAndSystemDrive) {
  auto usb_failing = Drive(L'F', 10, true, "USB");
  // F: is on USB, but both bus readings fail, so neither IsUsbDrive nor IsUsbVolume reports it.
  usb_failing.failing_probes = {"device_property", "volume_property"};
  auto broken = Drive(L'G', 10);
  // G: cannot read its volume information, so it has no file system name.
  broken.failing_probes = {"volume_information"};
  ASSERT_TRUE(platform::SaveDriveTableForTesting({Drive(L'C', 30), Drive(L'E', 10, true, "USB", "ReFS"), usb_failing, broken}));
  EXPECT_EQ(GetFileSystemNameForTesting(L'E'), L"ReFS");
  EXPECT_EQ(GetFileSystemNameForTesting(L'G'), std::nullopt);
  EXPECT_FALSE(IsNtfsOrRefsDrive(L'G'));
  EXPECT_FALSE(IsNtfsOrRefsDrive(L'c'));  // lower-case letters are refused
  EXPECT_EQ(GetPhysicalDrivePath(L"e:\\data"), L"\\\\.\\PhysicalDrive1");
  EXPECT_TRUE(IsUsbDrive(L"E:/"));
  EXPECT_TRUE(IsUsbVolume(L'E'));
  EXPECT_FALSE(IsUsbDrive(L"C:/"));
  EXPECT_FALSE(IsUsbDrive(L"F:/"));
  EXPECT_FALSE(IsUsbVolume(L'F'));
  // IsSystemDrive upper-cases the letter, unlike IsNtfsOrRefsDrive above.
  EXPECT_TRUE(IsSystemDrive(L"c:\\Windows"));
  EXPECT_FALSE(IsSystemDrive(L"E:/"));
}

TEST(IsDriveWritable, ProbesWithAFileOfItsOwnAndLeavesNothingBehind) {
  auto read_only = Drive(L'D', 10);
  read_only.read_only = true;
  auto refuses = Drive(L'E', 10);
  refuses.failing_probes = {"create_file"};
  ASSERT_TRUE(platform::SaveDriveTableForTesting({Drive(L'C', 30), read_only, refuses}));
  const auto c_host = platform::DriveHostFolder(*platform::FindDrive(L'C'));
  // A file already carries the probe's first name, so the probe on C: must pick another name and
  // leave this file untouched.
  std::ofstream(c_host / "kestrun_temp.txt") << "the user's own file";

  EXPECT_TRUE(IsDriveWritable(L'C'));
  EXPECT_FALSE(IsDriveWritable(L'D'));
  EXPECT_FALSE(IsDriveWritable(L'E'));
  EXPECT_FALSE(IsDriveWritable(L'Q'));

  std::ifstream user_file(c_host / "kestrun_temp.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(user_file), {}), "the user's own file");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(c_host)) ++entries;
  // Only the user's file remains, so the probe file was removed.
  EXPECT_EQ(entries, 1u);
  std::filesystem::remove(c_host / "kestrun_temp.txt");
  // With the name free again, the probe uses the fixed name and leaves the folder empty.
  EXPECT_TRUE(IsDriveWritable(L'C'));
  EXPECT_TRUE(std::filesystem::is_empty(c_host));
}

TEST(FindLargestWritableDrive, PicksTheLargestQualifyingDrive) {
  // A: lies below the scan's start and D: is FAT32, so the default (0, 'C') comes back.
  ASSERT_TRUE(platform::SaveDriveTableForTesting({Drive(L'A', 900), Drive(L'D', 40, true, "SATA", "FAT32")}));
  EXPECT_EQ(FindLargestWritableDrive(), (std::pair<std::uint64_t, wchar_t>{0, L'C'}));

  auto read_only = Drive(L'G', 700);
  read_only.read_only = true;
  ASSERT_TRUE(platform::SaveDriveTableForTesting({Drive(L'C', 30), Drive(L'D', 50), Drive(L'E', 50),
                                        Drive(L'F', 800, true, "USB"), read_only,
                                        Drive(L'H', 900, true, "SATA", "exFAT")}));
  // D: and E: tie at 50 GiB and the later letter wins. F: is on USB, G: is read-only and H: is
  // exFAT, so their larger sizes do not count.
  EXPECT_EQ(FindLargestWritableDrive(), (std::pair<std::uint64_t, wchar_t>{50 * kGiB, L'E'}));
}

}  // namespace
}  // namespace machine
