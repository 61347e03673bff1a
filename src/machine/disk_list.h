// The machine's fixed NTFS or ReFS drives, their order of preference for the product's image, and the
// single drive tests. None of them throws or logs; a failing request gives false, empty or none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace machine {

struct DiskInfo {
  std::wstring root;        // "C:/"
  std::uint64_t total = 0;  // bytes of the volume available to the caller
  std::uint64_t free = 0;   // free bytes available to the caller
  bool system = false;      // holds the Windows directory
  bool ssd = false;
  bool usb = false;
  bool enough = false;      // free >= the required space of the enumeration
};

// "[Root:C:/][Total:..][Free:..][System:Y][SSD:Y][USB:N][Enough:Y]" for the log.
std::string DescribeDisk(const DiskInfo& disk);

// Fixed NTFS or ReFS drives whose free space can be read, in drive-letter order.
std::vector<DiskInfo> EnumerateDisks(std::uint64_t required_free_bytes);
// The record of the drive under a path's first character, measured now, with the path as its root:
// zero sizes when the drive's free space cannot be read (for a drive not in the enumeration).
DiskInfo MeasureDisk(std::wstring path, std::uint64_t required_free_bytes);
// Enough space first, then SSD, then not on USB, then more free bytes.
std::vector<DiskInfo> SortDiskList(std::vector<DiskInfo> disks);

std::optional<std::wstring> GetFileSystemNameForTesting(wchar_t letter);
bool IsNtfsOrRefsDrive(wchar_t letter);
// "\\.\PhysicalDriveN" of the disk under the drive of the path's first character, or empty.
std::wstring GetPhysicalDrivePath(std::wstring_view path);
bool IsSsdDrive(std::wstring_view path);
bool IsUsbDrive(std::wstring_view path);
bool IsSystemDrive(std::wstring_view path);
bool IsUsbVolume(wchar_t letter);
// Whether a file can be written to the drive root: creates a probe file of its own and removes it.
bool IsDriveWritable(wchar_t letter);

// The free bytes available to the caller and the letter of the largest writable fixed NTFS or ReFS
// drive from C: to Z: that is not on USB (of equal drives the later letter); (0, 'C') without one.
std::pair<std::uint64_t, wchar_t> FindLargestWritableDrive();

}  // namespace machine
