/*
 * Keeps the sandbox's drive table. It is read from drives.json with a bounded JSON parse, falls
 * back to C: and Z: when the file is missing or not an array, and is sorted by letter.
 * LoadDriveTable caches it per sandbox root behind one mutex and creates the folders of relative
 * drives on reload. SaveDriveTableForTesting rewrites the file and empties the cached root to
 * force that reload.
 */
#include "platform/drives.h"

#include <algorithm>
#include <cctype>
#include <cwctype>
#include <mutex>

#include "platform/json_bounded.h"
#include "platform/json_integer.h"
#include "platform/safe_files.h"
#include "platform/sandbox.h"

namespace platform {
namespace {

std::filesystem::path TablePath() { return SandboxRoot() / "drives.json"; }

// C: keeps every struct default and a host relative to the sandbox root; Z: points at the absolute
// host root.
std::vector<DriveInfo> DefaultTable() {
  DriveInfo c;
  c.letter = L'C';
  c.host = "drives/C";
  DriveInfo z;
  z.letter = L'Z';
  z.host = "/";
  z.fixed = false;
  z.file_system = "ext4";
  z.bus_type = "Unknown";
  z.ssd = false;
  return {c, z};
}

// The table is read once per sandbox root and kept; SaveDriveTableForTesting refreshes it.
struct TableCache {
  std::mutex mutex;
  std::filesystem::path root;
  std::vector<DriveInfo> drives;
};

TableCache& Cache() {
  static TableCache& cache = *new TableCache;  // never destroyed: threads still working at exit use it
  return cache;
}

// An empty array gives an empty table rather than the default one, and so does an array whose
// every entry is broken.
std::vector<DriveInfo> ReadTable() {
  const auto text = ReadHostFile(TablePath());
  if (!text) return DefaultTable();
  const auto doc = ParseJsonBounded(*text);
  if (!doc || !doc->is_array()) return DefaultTable();
  std::vector<DriveInfo> drives;
  for (const auto& entry : *doc) {
    try {
      drives.push_back(entry.get<DriveInfo>());
    } catch (const nlohmann::json::exception&) {
      // A broken entry is left out.
    }
  }
  // Duplicate letters are all kept; the sort is not stable, so which duplicate FindDrive meets
  // first is not fixed.
  std::sort(drives.begin(), drives.end(), [](const DriveInfo& a, const DriveInfo& b) { return a.letter < b.letter; });
  return drives;
}

}  // namespace

void to_json(nlohmann::json& j, const DriveInfo& d) {
  j = nlohmann::json{{"letter", std::string(1, static_cast<char>(d.letter))},
                     {"host", d.host.string()},
                     {"fixed", d.fixed},
                     {"file_system", d.file_system},
                     {"bus_type", d.bus_type},
                     {"ssd", d.ssd},
                     {"read_only", d.read_only},
                     {"failing_probes", d.failing_probes}};
  // Sizes are written only when set, so a drive without overrides reads back with none.
  if (d.total_bytes) j["total_bytes"] = *d.total_bytes;
  if (d.free_bytes) j["free_bytes"] = *d.free_bytes;
}

void from_json(const nlohmann::json& j, DriveInfo& d) {
  const std::string letter = j.at("letter").get<std::string>();
  // Exactly one alphabetic character is accepted and upper-cased, "c" becoming L'C'. The exception
  // thrown otherwise makes ReadTable drop the entry.
  if (letter.size() != 1 || !std::isalpha(static_cast<unsigned char>(letter[0]))) {
    throw nlohmann::json::other_error::create(501, "drive letter", &j);
  }
  d.letter = static_cast<wchar_t>(std::toupper(static_cast<unsigned char>(letter[0])));
  // host is required and at throws without it; every other field falls back to the struct's
  // default.
  d.host = j.at("host").get<std::string>();
  d.fixed = j.value("fixed", true);
  d.file_system = j.value("file_system", std::string("NTFS"));
  d.bus_type = j.value("bus_type", std::string("SATA"));
  d.ssd = j.value("ssd", true);
  d.read_only = j.value("read_only", false);
  d.total_bytes = j.contains("total_bytes") ? std::optional(ReadJsonInteger<std::uint64_t>(j["total_bytes"])) : std::nullopt;
  d.free_bytes = j.contains("free_bytes") ? std::optional(ReadJsonInteger<std::uint64_t>(j["free_bytes"])) : std::nullopt;
  d.failing_probes = j.value("failing_probes", std::vector<std::string>{});
}

std::vector<DriveInfo> LoadDriveTable() {
  auto& cache = Cache();
  const auto root = SandboxRoot();  // asked before the lock: its first taking reads the table
  std::lock_guard lock(cache.mutex);
  // The table is read again when the sandbox root changes or when a save has emptied the cached
  // root.
  if (cache.root != root) {
    cache.drives = ReadTable();
    cache.root = root;
    // Drives kept inside the sandbox exist from the first look at the table.
    for (const auto& d : cache.drives) {
      if (d.host.is_relative()) {
        std::error_code ec;
        // A folder that cannot be made is ignored; the table is kept either way.
        std::filesystem::create_directories(root / d.host, ec);
      }
    }
  }
  // A copy is returned, so callers keep using it after the lock is released.
  return cache.drives;
}

bool SaveDriveTableForTesting(const std::vector<DriveInfo>& drives) {
  auto& cache = Cache();
  // Holding the lock over both the write and the clear keeps a concurrent load from caching the
  // old table in between.
  std::lock_guard lock(cache.mutex);
  // If the write fails, the cached table stays as it was.
  if (!ReplaceHostFile(TablePath(), nlohmann::json(drives).dump(2), FileOwner::kAdministrator)) return false;
  cache.root.clear();  // read again on next use
  return true;
}

std::optional<DriveInfo> FindDrive(wchar_t letter) {
  // Upper-casing lets both d and D find the table's upper-case L'D'.
  letter = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(letter)));
  for (auto& d : LoadDriveTable()) {
    if (d.letter == letter) return d;
  }
  return std::nullopt;
}

std::filesystem::path DriveHostFolder(const DriveInfo& drive) {
  // A relative host such as "drives/C" is joined to the current sandbox root; "/" is returned as
  // it is.
  return drive.host.is_absolute() ? drive.host : SandboxRoot() / drive.host;
}

}  // namespace platform
