/*
 * Answers volume and physical-disk requests from the drive table. Each function finds its drive by
 * letter or, for "\\.\PhysicalDriveN", by position N in the table. It returns nothing, or a Win32
 * code, when the drive is missing or its failing_probes lists the request's probe. TRIM, seek
 * penalty and rotation rate all follow from the drive's ssd flag, and bus types from its bus name.
 * Free space, the read-only attribute and file creation also consult the drive's host folder.
 */
#include "platform/volumes.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cwctype>

#include "platform/drives.h"
#include "platform/paths.h"
#include "platform/win32_error.h"

namespace platform {
namespace {

// The match is exact and case-sensitive against each listed probe name.
bool Fails(const DriveInfo& drive, std::string_view probe) {
  return std::find(drive.failing_probes.begin(), drive.failing_probes.end(), probe) != drive.failing_probes.end();
}

// The drive when it exists and the probe does not fail on it.
std::optional<DriveInfo> Probe(wchar_t letter, std::string_view probe) {
  auto drive = FindDrive(letter);
  if (!drive || Fails(*drive, probe)) return std::nullopt;
  return drive;
}

// The drive behind "\\.\PhysicalDriveN" when it can be opened and the request does not fail.
std::optional<DriveInfo> ProbeDisk(std::wstring_view physical_drive, std::string_view probe) {
  // Only one to three ASCII digits are accepted, so stoul can neither throw nor overflow.
  // "\\.\PhysicalDrive2" is the table's third drive, while "\\.\PhysicalDrive1000" is refused by
  // length. Both "open_disk" and the request's own probe must pass.
  constexpr std::wstring_view kPrefix = L"\\\\.\\PhysicalDrive";
  if (!physical_drive.starts_with(kPrefix)) return std::nullopt;
  const std::wstring_view digits = physical_drive.substr(kPrefix.size());
  if (digits.empty() || digits.size() > 3 ||
      !std::all_of(digits.begin(), digits.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; })) {
    return std::nullopt;
  }
  const auto table = LoadDriveTable();
  const size_t index = std::stoul(std::wstring(digits));
  if (index >= table.size() || Fails(table[index], "open_disk") || Fails(table[index], probe)) return std::nullopt;
  return table[index];
}

}  // namespace

std::uint32_t GetLogicalDrives() {
  std::uint32_t mask = 0;
  for (const auto& d : LoadDriveTable()) {
    // Letters outside 'A'..'Z' add nothing. Drives C and E set bits 2 and 4, giving mask 0x14.
    if (d.letter >= L'A' && d.letter <= L'Z') mask |= 1u << (d.letter - L'A');
  }
  return mask;
}

// No probe is checked here, so a drive answers its type even when every probe fails.
unsigned GetDriveType(wchar_t letter) {
  const auto drive = FindDrive(letter);
  if (!drive) return kDriveNoRootDir;
  return drive->fixed ? kDriveFixed : kDriveRemote;
}

std::optional<std::string> GetVolumeFileSystem(wchar_t letter) {
  const auto drive = Probe(letter, "volume_information");
  if (!drive) return std::nullopt;
  return drive->file_system;
}

std::optional<DiskSpace> GetDiskFreeSpace(wchar_t letter) {
  const auto drive = Probe(letter, "free_space");
  if (!drive) return std::nullopt;
  DiskSpace space;
  // statvfs is consulted only when either override is missing, and each override then replaces
  // just its own field. With total_bytes set and free_bytes unset, the total comes from the table
  // and the free space is f_bavail * f_frsize.
  if (!drive->total_bytes || !drive->free_bytes) {
    struct statvfs st {};
    if (statvfs(DriveHostFolder(*drive).c_str(), &st) != 0) return std::nullopt;
    space.total = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
    space.free_to_caller = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  }
  if (drive->total_bytes) space.total = *drive->total_bytes;
  if (drive->free_bytes) space.free_to_caller = *drive->free_bytes;
  return space;
}

std::optional<bool> IsRootReadOnly(wchar_t letter) {
  const auto drive = Probe(letter, "attributes");
  if (!drive) return std::nullopt;
  const auto host = DriveHostFolder(*drive);
  // A host folder that does not exist gives no answer. The drive's read_only flag or a lack of
  // write access gives true.
  if (access(host.c_str(), F_OK) != 0) return std::nullopt;
  return drive->read_only || access(host.c_str(), W_OK) != 0;
}

unsigned CreateNewFile(std::wstring_view path, std::string_view bytes) {
  const std::wstring normal = NormalizePath(path);
  // Drive checks apply only to absolute paths, in order: missing drive, read-only, then a failing
  // "create_file". Relative paths go straight to HostPath.
  if (IsAbsolutePath(normal)) {
    const auto drive = FindDrive(normal[0]);
    if (!drive) return 3;
    if (drive->read_only) return kErrorWriteProtect;
    if (Fails(*drive, "create_file")) return 5;
  }
  const auto host = HostPath(normal);
  // O_CREAT with O_EXCL reports EEXIST for anything already at the path, a symbolic link included,
  // instead of opening it.
  const int fd = open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    switch (errno) {
      case EEXIST: return kErrorFileExists;
      case ENOENT:
      case ENOTDIR: return 3;
      case EROFS: return 19;
      default: return 5;
    }
  }
  size_t done = 0;
  // Partial writes continue and EINTR retries. A zero or failing write stops the loop, and the
  // already created file stays. A failed close also turns the result into kErrorWriteFault.
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool closed = close(fd) == 0;
  return done == bytes.size() && closed ? kErrorSuccess : kErrorWriteFault;
}

std::optional<unsigned> GetVolumeDiskNumber(wchar_t letter) {
  // Upper-casing lets 'c' find drive C. The row index returned is the same N that ProbeDisk
  // resolves, and the first row with the letter decides.
  letter = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(letter)));
  const auto table = LoadDriveTable();
  for (size_t i = 0; i < table.size(); ++i) {
    if (table[i].letter != letter) continue;
    if (Fails(table[i], "open_volume") || Fails(table[i], "disk_extents")) return std::nullopt;
    return static_cast<unsigned>(i);
  }
  return std::nullopt;
}

std::optional<unsigned> GetVolumeBusType(wchar_t letter) {
  const auto drive = Probe(letter, "volume_property");
  // Both the "volume_property" and "open_volume" probes must pass.
  if (!drive || Fails(*drive, "open_volume")) return std::nullopt;
  return BusTypeCode(drive->bus_type);
}

std::optional<bool> QueryTrimEnabled(std::wstring_view physical_drive) {
  const auto drive = ProbeDisk(physical_drive, "trim");
  if (!drive) return std::nullopt;
  return drive->ssd;
}

std::optional<bool> QueryIncursSeekPenalty(std::wstring_view physical_drive) {
  const auto drive = ProbeDisk(physical_drive, "seek_penalty");
  if (!drive) return std::nullopt;
  // A drive without the ssd flag is taken to have a seek penalty.
  return !drive->ssd;
}

std::optional<std::uint16_t> QueryNominalRotationRate(std::wstring_view physical_drive) {
  const auto drive = ProbeDisk(physical_drive, "ata_identify");
  if (!drive) return std::nullopt;
  // 1 is the ATA rotation value for a non-rotating disk. Any other drive reports 7200.
  return static_cast<std::uint16_t>(drive->ssd ? 1 : 7200);
}

std::optional<unsigned> QueryBusType(std::wstring_view physical_drive) {
  const auto drive = ProbeDisk(physical_drive, "device_property");
  if (!drive) return std::nullopt;
  return BusTypeCode(drive->bus_type);
}

// Matching is case-insensitive but exact in length, so "nvme" gives 17 while "SATA " with a
// trailing space gives kBusTypeUnknown. The length check also keeps std::equal within bus_name.
unsigned BusTypeCode(std::string_view bus_name) {
  static constexpr std::pair<std::string_view, unsigned> kCodes[] = {
      {"SCSI", 1}, {"ATAPI", 2}, {"ATA", 3},      {"1394", 4},  {"SSA", 5},      {"Fibre", 6},
      {"USB", 7},  {"RAID", 8},  {"iSCSI", 9},    {"SAS", 10},  {"SATA", 11},    {"SD", 12},
      {"MMC", 13}, {"Virtual", 14}, {"FileBackedVirtual", 15}, {"Spaces", 16}, {"NVMe", 17},
  };
  for (const auto& [name, code] : kCodes) {
    if (name.size() == bus_name.size() &&
        std::equal(name.begin(), name.end(), bus_name.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                               std::tolower(static_cast<unsigned char>(b)); })) {
      return code;
    }
  }
  return kBusTypeUnknown;
}

}  // namespace platform
