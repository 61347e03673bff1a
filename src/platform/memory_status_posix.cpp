#include "platform/memory_status.h"

#include <cstdlib>
#include <sstream>
#include <string>

#include "platform/proc_fs.h"

namespace platform {
namespace {

// The "kB" figure of one meminfo line, in bytes.
std::optional<std::uint64_t> MeminfoBytes(const std::string& text, std::string_view key) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10) * 1024;
    }
  }
  return std::nullopt;
}

std::uint32_t ProtectionOf(std::string_view perms) {
  const bool r = perms[0] == 'r', w = perms[1] == 'w', x = perms[2] == 'x';
  if (x) return w ? PAGE_EXECUTE_READWRITE : r ? PAGE_EXECUTE_READ : PAGE_EXECUTE;
  if (w) return PAGE_READWRITE;
  return r ? PAGE_READONLY : PAGE_NOACCESS;
}

bool IsAnonymous(std::string_view path) {
  return path.empty() || path.starts_with("[heap") || path.starts_with("[stack") || path.starts_with("[anon");
}

}  // namespace

bool GlobalMemoryStatusEx(MemoryStatus& status) {
  const auto text = ReadProcFile("meminfo");
  if (!text) return false;
  const auto total = MeminfoBytes(*text, "MemTotal");
  if (!total || *total == 0) return false;
  const auto available = MeminfoBytes(*text, "MemAvailable").value_or(MeminfoBytes(*text, "MemFree").value_or(0));
  const auto swap_total = MeminfoBytes(*text, "SwapTotal").value_or(0);
  const auto swap_free = MeminfoBytes(*text, "SwapFree").value_or(0);
  status.total_physical = *total;
  status.available_physical = available < *total ? available : *total;
  status.memory_load = static_cast<std::uint32_t>((*total - status.available_physical) * 100 / *total);
  status.total_page_file = *total + swap_total;
  status.available_page_file = status.available_physical + swap_free;
  return true;
}

std::size_t VirtualQueryEx(const ProcessHandle& process, std::uint64_t address, MemoryBasicInformation& info,
                           std::uint32_t& error) {
  if ((process.access() & PROCESS_QUERY_INFORMATION) == 0) {
    error = kErrorAccessDenied;
    return 0;
  }
  const auto text = ReadProcFile(std::to_string(process.id()) + "/maps");
  if (!text) {
    error = kErrorInvalidParameter;
    return 0;
  }
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    // start-end perms offset dev inode [path]
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    if (!(fields >> range >> perms >> offset >> device >> inode) || perms.size() < 4) continue;
    std::getline(fields >> std::ws, path);
    const size_t dash = range.find('-');
    if (dash == std::string::npos) continue;
    const std::uint64_t start = std::strtoull(range.c_str(), nullptr, 16);
    const std::uint64_t end = std::strtoull(range.c_str() + dash + 1, nullptr, 16);
    if (end <= address) continue;
    info = {};
    if (address < start) {
      info.base_address = address;
      info.region_size = start - address;
      info.state = MEM_FREE;
      return sizeof(info);
    }
    info.base_address = start;
    info.region_size = end - start;
    info.type = IsAnonymous(path) ? MEM_PRIVATE : perms[3] == 's' ? MEM_MAPPED : MEM_IMAGE;
    if (perms.starts_with("---")) {
      info.state = MEM_RESERVE;
    } else {
      info.state = MEM_COMMIT;
      info.protect = ProtectionOf(perms);
    }
    return sizeof(info);
  }
  error = kErrorInvalidParameter;
  return 0;
}

}  // namespace platform
