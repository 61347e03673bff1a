#include "platform/resources.h"

#include <map>
#include <mutex>
#include <utility>

#include "platform/files.h"

namespace platform {
namespace {

struct ResourceTable {
  std::mutex mutex;
  std::map<std::pair<std::wstring, int>, ResourceBytes> entries;
};

ResourceTable& Table() {
  static ResourceTable table;
  return table;
}

}  // namespace

ResourceRegistration::ResourceRegistration(const wchar_t* type, int id, const unsigned char* begin,
                                           const unsigned char* end) {
  auto& table = Table();
  std::lock_guard lock(table.mutex);
  table.entries[{type, id}] = ResourceBytes(begin, static_cast<size_t>(end - begin));
}

std::optional<ResourceBytes> FindResource(std::wstring_view type, int id) {
  auto& table = Table();
  std::lock_guard lock(table.mutex);
  const auto it = table.entries.find({std::wstring(type), id});
  if (it == table.entries.end()) return std::nullopt;
  return it->second;
}

bool WriteResourceToFile(std::wstring_view type, int id, std::wstring_view path) {
  const auto bytes = FindResource(type, id);
  if (!bytes) return false;
  return WriteFileBytes(path, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

}  // namespace platform
