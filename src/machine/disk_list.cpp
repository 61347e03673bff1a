/*
 * Lists and ranks the fixed NTFS or ReFS drives and runs the single drive tests through the
 * platform layer. EnumerateDisks and MeasureDisk both build their records in DriveRecord, which
 * combines the free-space reading with IsSystemDrive, IsSsdDrive and IsUsbDrive. SortDiskList then
 * orders these records. FindLargestWritableDrive applies its own filters, including a real write
 * probe, and keeps only the best drive's free bytes and letter.
 */
#include "machine/disk_list.h"

#include <algorithm>
#include <cwctype>
#include <random>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "base/text.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/text.h"
#include "platform/volumes.h"

namespace machine {
namespace {

wchar_t Upper(wchar_t c) { return static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c))); }

// Bit 0 of the mask is A, so 'D' tests bit 3; the letter must be an upper-case A to Z.
bool HasDriveBit(std::uint32_t mask, wchar_t letter) { return (mask >> (letter - L'A')) & 1u; }

wchar_t WindowsDriveLetter() {
  const std::wstring windows = platform::GetKnownFolder(platform::KnownFolder::Windows);
  // An empty folder path gives '\0', which matches no drive letter in IsSystemDrive.
  return windows.empty() ? L'\0' : Upper(windows[0]);
}

// The probe file's contents: 57 UTF-16 characters, 114 bytes.
std::string ProbeFileBytes() {
  return platform::WideToUtf16LeBytes(L"Kestrun installer drive write probe; deleted right away.");
}

// The drive tests of the root's letter; sizes from `space` when it could be read.
DiskInfo DriveRecord(std::wstring root, const std::optional<platform::DiskSpace>& space,
                     std::uint64_t required_free_bytes) {
  DiskInfo disk;
  if (space) {
    disk.total = space->total;
    disk.free = space->free_to_caller;
  }
  // The drive tests read root before it is moved into the record below, so that move has to come
  // last.
  disk.system = IsSystemDrive(root);
  disk.ssd = IsSsdDrive(root);
  disk.usb = IsUsbDrive(root);
  // Without a space reading, free stays 0, so enough is true only when zero bytes are required.
  disk.enough = disk.free >= required_free_bytes;
  disk.root = std::move(root);
  return disk;
}

}  // namespace

std::string DescribeDisk(const DiskInfo& d) {
  const auto yn = [](bool b) { return b ? "Y" : "N"; };
  return fmt::format("[Root:{}][Total:{}][Free:{}][System:{}][SSD:{}][USB:{}][Enough:{}]", platform::NarrowUtf8(d.root),
                     d.total, d.free, yn(d.system), yn(d.ssd), yn(d.usb), yn(d.enough));
}

std::vector<DiskInfo> EnumerateDisks(std::uint64_t required_free_bytes) {
  std::vector<DiskInfo> disks;
  const std::uint32_t mask = platform::GetLogicalDrives();
  for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
    if (!HasDriveBit(mask, letter)) continue;
    if (platform::GetDriveType(letter) != platform::kDriveFixed || !IsNtfsOrRefsDrive(letter)) continue;
    const auto space = platform::GetDiskFreeSpace(letter);
    if (!space) continue;
    // The root is built from the letter, so 'C' gives "C:/".
    disks.push_back(DriveRecord({letter, L':', L'/'}, space, required_free_bytes));
  }
  return disks;
}

DiskInfo MeasureDisk(std::wstring path, std::uint64_t required_free_bytes) {
  std::optional<platform::DiskSpace> space;
  if (!path.empty()) space = platform::GetDiskFreeSpace(path[0]);
  return DriveRecord(std::move(path), space, required_free_bytes);
}

std::vector<DiskInfo> SortDiskList(std::vector<DiskInfo> disks) {
  // Each key is checked only when the earlier keys tie. For example, an SSD without enough space
  // still sorts after a disk with enough space. std::sort is not stable, so records equal on all
  // four keys come out in no fixed order.
  std::sort(disks.begin(), disks.end(), [](const DiskInfo& a, const DiskInfo& b) {
    if (a.enough != b.enough) return a.enough;
    if (a.ssd != b.ssd) return a.ssd;
    if (a.usb != b.usb) return !a.usb;
    return a.free > b.free;
  });
  return disks;
}

std::optional<std::wstring> GetFileSystemNameForTesting(wchar_t letter) {
  const auto name = platform::GetVolumeFileSystem(letter);
  if (!name) return std::nullopt;
  return platform::WidenUtf8(*name);
}

bool IsNtfsOrRefsDrive(wchar_t letter) {
  // Only upper-case letters pass; 'c' gives false even when C: is NTFS.
  if (letter < L'A' || letter > L'Z') return false;
  const auto name = platform::GetVolumeFileSystem(letter);
  // The file system name is compared case-insensitively, so "refs" also counts.
  return name && (base::EqualsIgnoringAsciiCase(*name, "NTFS") || base::EqualsIgnoringAsciiCase(*name, "ReFS"));
}

std::wstring GetPhysicalDrivePath(std::wstring_view path) {
  if (path.empty()) return {};
  const auto disk = platform::GetVolumeDiskNumber(Upper(path[0]));
  if (!disk) return {};
  // Disk number 1 gives \\.\PhysicalDrive1.
  return fmt::format(L"\\\\.\\PhysicalDrive{}", *disk);
}

bool IsSsdDrive(std::wstring_view path) {
  const std::wstring disk = GetPhysicalDrivePath(path);
  if (disk.empty()) return false;
  const auto trim = platform::QueryTrimEnabled(disk);
  const auto seek_penalty = platform::QueryIncursSeekPenalty(disk);
  // A readable rotation rate settles the question alone: only the value 1 counts as SSD. Otherwise
  // trim must read as on and seek penalty must read as off; an unreadable value gives false.
  if (const auto rotation = platform::QueryNominalRotationRate(disk)) return *rotation == 1;
  return trim.value_or(false) && seek_penalty.has_value() && !*seek_penalty;
}

bool IsUsbDrive(std::wstring_view path) {
  const std::wstring disk = GetPhysicalDrivePath(path);
  if (disk.empty()) return false;
  return platform::QueryBusType(disk) == platform::kBusTypeUsb;
}

bool IsSystemDrive(std::wstring_view path) { return !path.empty() && WindowsDriveLetter() == Upper(path[0]); }

bool IsUsbVolume(wchar_t letter) { return platform::GetVolumeBusType(letter) == platform::kBusTypeUsb; }

bool IsDriveWritable(wchar_t letter) {
  const auto read_only = platform::IsRootReadOnly(letter);
  // An unreadable read-only state counts as not writable.
  if (!read_only || *read_only) return false;
  const std::wstring root = {Upper(letter), L':', L'\\'};
  // A file of the user's that happens to carry the probe's name is never opened: the probe takes
  // a name nobody has.
  std::wstring name = L"kestrun_temp.txt";
  // Up to eight names are tried: the fixed name first, then random ones such as
  // kestrun_temp_1a2b3c4d.txt.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::wstring path = root + name;
    const unsigned error = platform::CreateNewFile(path, ProbeFileBytes());
    if (error == 0) {
      platform::RemoveFile(path);
      return true;
    }
    // Only error 80 leads to another name; any other failure ends the probe with false.
    if (error != 80) return false;
    name = fmt::format(L"kestrun_temp_{:08x}.txt", static_cast<std::uint32_t>(std::random_device{}()));
  }
  return false;
}

std::pair<std::uint64_t, wchar_t> FindLargestWritableDrive() {
  std::pair<std::uint64_t, wchar_t> best{0, L'C'};
  const std::uint32_t mask = platform::GetLogicalDrives();
  // The scan starts at C:, so A: and B: are never chosen.
  for (wchar_t letter = L'C'; letter <= L'Z'; ++letter) {
    if (!HasDriveBit(mask, letter)) continue;
    if (platform::GetDriveType(letter) != platform::kDriveFixed || !IsNtfsOrRefsDrive(letter) ||
        IsUsbVolume(letter) || !IsDriveWritable(letter)) {
      continue;
    }
    const auto space = platform::GetDiskFreeSpace(letter);
    // With >=, a later drive wins a tie. A qualifying drive with zero free bytes still replaces
    // the default letter, e.g. (0, 'D').
    if (space && space->free_to_caller >= best.first) best = {space->free_to_caller, letter};
  }
  return best;
}

}  // namespace machine
