// The sandbox's drive table: which Windows drive letters exist, the host folder behind each, and
// what the disk probes answer for it. Kept as "drives.json" in the sandbox root; a machine without
// the file has C: (a fixed NTFS drive in <root>/drives/C) and Z: (the host's "/", not fixed).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform {

struct DriveInfo {
  wchar_t letter = L'C';           // upper case
  std::filesystem::path host;      // absolute host folder, or relative to the sandbox root
  bool fixed = true;               // DRIVE_FIXED; otherwise removable/remote
  std::string file_system = "NTFS";
  std::string bus_type = "SATA";   // "SATA", "NVMe", "USB", ...
  bool ssd = true;
  bool read_only = false;
  std::optional<std::uint64_t> total_bytes;  // overrides for the size probes (else statvfs)
  std::optional<std::uint64_t> free_bytes;
  std::vector<std::string> failing_probes;   // probe names that fail on this drive (tests)
};

void to_json(nlohmann::json& j, const DriveInfo& d);
void from_json(const nlohmann::json& j, DriveInfo& d);

// The drive table of the current sandbox, sorted by letter.
std::vector<DriveInfo> LoadDriveTable();
// Replaces the drive table (tests and the demo set up their machine with it).
bool SaveDriveTableForTesting(const std::vector<DriveInfo>& drives);
std::optional<DriveInfo> FindDrive(wchar_t letter);
// The absolute host folder of a drive.
std::filesystem::path DriveHostFolder(const DriveInfo& drive);

}  // namespace platform
