/*
 * Keeps a process-wide map from resource type and id to embedded bytes, and parses group icon
 * resources. ResourceRegistration fills the map and FindResource reads it, both under the table's
 * mutex; ParseGroupIcon reads a 6-byte header and then the 14-byte entries it counts.
 */
#include "platform/resources.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "platform/files.h"

namespace platform {
namespace {

constexpr std::size_t kGroupHeaderBytes = 6;
constexpr std::size_t kGroupEntryBytes = 14;

struct ResourceTable {
  std::mutex mutex;
  std::map<std::pair<std::wstring, int>, ResourceBytes> entries;
};

// A function-local static, so a registration running during another file's static initialisation
// finds the table already built.
ResourceTable& Table() {
  static ResourceTable table;
  return table;
}

}  // namespace

ResourceRegistration::ResourceRegistration(const wchar_t* type, int id, const unsigned char* begin,
                                           const unsigned char* end) {
  auto& table = Table();
  std::lock_guard lock(table.mutex);
  // The span points at the caller's bytes, not a copy; a second registration of the same type and
  // id replaces the first.
  table.entries[{type, id}] = ResourceBytes(begin, static_cast<size_t>(end - begin));
}

std::optional<ResourceBytes> FindResource(std::wstring_view type, int id) {
  auto& table = Table();
  std::lock_guard lock(table.mutex);
  const auto it = table.entries.find({std::wstring(type), id});
  if (it == table.entries.end()) return std::nullopt;
  return it->second;
}

bool WriteResourceToFileForTesting(std::wstring_view type, int id, std::wstring_view path) {
  const auto bytes = FindResource(type, id);
  if (!bytes) return false;
  return WriteFileBytes(path, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

std::uint32_t GroupIconEntry::ImageBytes() const {
  // Little-endian in head bytes 8 to 11: the bytes 04 03 02 01 give 0x01020304.
  return static_cast<std::uint32_t>(head[8]) | static_cast<std::uint32_t>(head[9]) << 8 |
         static_cast<std::uint32_t>(head[10]) << 16 | static_cast<std::uint32_t>(head[11]) << 24;
}

std::optional<std::vector<GroupIconEntry>> ParseGroupIcon(ResourceBytes group) {
  if (group.size() < kGroupHeaderBytes) return std::nullopt;
  // Entry count, little-endian in header bytes 4 and 5.
  const std::size_t count = group[4] | (group[5] << 8);
  // Every counted entry must fit: a count of 2 needs 6 + 2 × 14 = 34 bytes.
  if (group.size() < kGroupHeaderBytes + count * kGroupEntryBytes) return std::nullopt;
  std::vector<GroupIconEntry> entries(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* e = group.data() + kGroupHeaderBytes + i * kGroupEntryBytes;
    std::copy(e, e + 12, entries[i].head.begin());
    // Image id, little-endian in the entry's last two bytes.
    entries[i].image_id = e[12] | (e[13] << 8);
  }
  return entries;
}

}  // namespace platform
