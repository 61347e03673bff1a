// What the sandbox's volumes and disks answer, as the Windows volume and storage-device requests
// would: the logical-drive mask, drive types, file systems, free space, disk extents, storage
// properties and ATA identify data. The answers come from the drive table (drives.h); each request
// fails on a drive whose "failing_probes" names it:
//   "volume_information", "free_space", "attributes", "create_file", "open_volume", "disk_extents",
//   "open_disk", "trim", "seek_penalty", "ata_identify", "device_property", "volume_property".
// Each drive is a physical disk of its own, numbered by its place in the table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

inline constexpr unsigned kDriveNoRootDir = 1;
inline constexpr unsigned kDriveFixed = 3;
inline constexpr unsigned kDriveRemote = 4;

// Storage bus types as the storage device descriptor reports them.
inline constexpr unsigned kBusTypeUnknown = 0;
inline constexpr unsigned kBusTypeUsb = 7;

// Bit n set for each drive letter 'A' + n of the drive table.
std::uint32_t GetLogicalDrives();
// kDriveFixed for a fixed drive, kDriveRemote for any other drive, kDriveNoRootDir without one.
unsigned GetDriveType(wchar_t letter);
// The file-system name of the volume ("NTFS", "FAT32", ...).
std::optional<std::string> GetVolumeFileSystem(wchar_t letter);

struct DiskSpace {
  std::uint64_t total = 0;           // bytes of the volume available to the caller
  std::uint64_t free_to_caller = 0;  // free bytes available to the caller
};
// The drive table's size overrides, else statvfs of the drive's host folder.
std::optional<DiskSpace> GetDiskFreeSpace(wchar_t letter);

// Whether the drive root carries the read-only attribute (a read-only drive or a host folder this
// process cannot write); none when the root's attributes cannot be read.
std::optional<bool> IsRootReadOnly(wchar_t letter);

// Creates a file that must not exist yet and writes `bytes` into it. 0, or a Win32 code: 80 when the
// file exists, 19 on a read-only drive, 3 for a missing folder, 5 when refused, 29 when the write fails.
unsigned CreateNewFile(std::wstring_view path, std::string_view bytes);

// "\\.\X:" device requests: the number of the one physical disk under the volume.
std::optional<unsigned> GetVolumeDiskNumber(wchar_t letter);
// "\\?\X:" device property of the volume: its bus type.
std::optional<unsigned> GetVolumeBusType(wchar_t letter);

// Requests on a physical disk "\\.\PhysicalDriveN"; none when it cannot be opened or the request fails.
std::optional<bool> QueryTrimEnabled(std::wstring_view physical_drive);
std::optional<bool> QueryIncursSeekPenalty(std::wstring_view physical_drive);
std::optional<std::uint16_t> QueryNominalRotationRate(std::wstring_view physical_drive);  // ATA word 217; 1 = SSD
std::optional<unsigned> QueryBusType(std::wstring_view physical_drive);

// Numeric bus type of a drive table's bus name ("USB" -> 7, "SATA" -> 11, "NVMe" -> 17, ...).
unsigned BusTypeCode(std::string_view bus_name);

}  // namespace platform
