/*
 * Turns text from the proc file reader into memory figures shaped by MEM_ and PAGE_ constants.
 * GlobalMemoryStatusEx reads the kB lines of "meminfo" to fill a MemoryStatus. AddressSpace::Read
 * parses one process's "<pid>/maps" into a list of Mapping records, each with its state,
 * protection and type. Query then answers region questions from that list by binary search. Query
 * sees only the snapshot that Read took, and it relies on Read keeping the list sorted and free of
 * overlaps.
 */
#include "platform/memory_status.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "platform/proc_fs.h"

namespace platform {
namespace {

// The lines of a text without their newlines.
template <class F>
void ForEachLine(std::string_view text, F&& f) {
  // Text without a final newline still yields its last line. A trailing newline yields no empty
  // last line, but "a\n\nb" yields an empty line in the middle.
  while (!text.empty()) {
    // When no newline is left, find returns npos, and the min turns it into the whole rest.
    const std::size_t end = std::min(text.find('\n'), text.size());
    f(text.substr(0, end));
    // On the last line, end + 1 is one past the size; the min keeps remove_prefix within range.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
}

// Splits off the next field separated by blanks.
std::string_view NextField(std::string_view& line) {
  // Only spaces count as blanks. The separator after the field stays in `line`, so "  7 kB" gives
  // "7" and leaves " kB".
  const std::size_t start = std::min(line.find_first_not_of(' '), line.size());
  line.remove_prefix(start);
  const std::size_t end = std::min(line.find(' '), line.size());
  const std::string_view field = line.substr(0, end);
  line.remove_prefix(end);
  return field;
}

// The "kB" figure of one meminfo line, in bytes; none when it is missing or out of range.
std::optional<std::uint64_t> MeminfoBytes(std::string_view text, std::string_view key) {
  std::optional<std::uint64_t> bytes;
  bool seen = false;
  ForEachLine(text, [&](std::string_view line) {
    // Only the first matching line counts. The key must be followed directly by ':', so "MemTotal"
    // does not match "MemTotalX:".
    if (seen || line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != ':') return;
    seen = true;
    line.remove_prefix(key.size() + 1);
    // The upper bound UINT64_MAX / 1024 is passed so that the multiply by 1024 below stays within
    // 64 bits.
    const auto kb = ParseProcNumber(NextField(line), 10, UINT64_MAX / 1024);
    if (kb) bytes = *kb * 1024;
  });
  return bytes;
}

// The caller must pass at least three characters. Execute with write gives PAGE_EXECUTE_READWRITE
// whatever 'r' is, and "-w-p" gives PAGE_READWRITE.
std::uint32_t ProtectionOf(std::string_view perms) {
  const bool r = perms[0] == 'r', w = perms[1] == 'w', x = perms[2] == 'x';
  if (x) return w ? PAGE_EXECUTE_READWRITE : r ? PAGE_EXECUTE_READ : PAGE_EXECUTE;
  if (w) return PAGE_READWRITE;
  return r ? PAGE_READONLY : PAGE_NOACCESS;
}

// A line with no path, or with a bracketed heap, stack or anon name, counts as anonymous. Other
// bracketed names fall through to the mapped or image types.
bool IsAnonymous(std::string_view path) {
  return path.empty() || path.starts_with("[heap") || path.starts_with("[stack") || path.starts_with("[anon");
}

}  // namespace

// Fails only when meminfo cannot be read or MemTotal is missing or zero. The zero check guards the
// division below.
bool GlobalMemoryStatusEx(MemoryStatus& status) {
  const auto text = ReadProcFile("meminfo");
  if (!text) return false;
  const auto total = MeminfoBytes(*text, "MemTotal");
  if (!total || *total == 0) return false;
  // MemAvailable is preferred, then MemFree, then 0. Both lookups run, because value_or takes an
  // evaluated argument.
  const auto available = MeminfoBytes(*text, "MemAvailable").value_or(MeminfoBytes(*text, "MemFree").value_or(0));
  const auto swap_total = MeminfoBytes(*text, "SwapTotal").value_or(0);
  // Free swap is clamped to total swap, so a bad line cannot make free exceed total.
  const auto swap_free = std::min(MeminfoBytes(*text, "SwapFree").value_or(0), swap_total);
  const auto saturated_sum = [](std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; };
  status.total_physical = *total;
  // Clamping keeps the subtraction below from wrapping and keeps memory_load within 0..100.
  status.available_physical = available < *total ? available : *total;
  // Truncated: with 8 GiB total and 2 GiB available, this gives 6/8*100 = 75.
  status.memory_load = static_cast<std::uint32_t>(static_cast<double>(*total - status.available_physical) * 100.0 /
                                                  static_cast<double>(*total));
  // Both sums saturate at UINT64_MAX instead of wrapping.
  status.total_page_file = saturated_sum(*total, swap_total);
  status.available_page_file = saturated_sum(status.available_physical, swap_free);
  return true;
}

std::optional<AddressSpace> AddressSpace::Read(const ProcessHandle& process, std::uint32_t& error) {
  // The access check comes before any file read, so a handle without PROCESS_QUERY_INFORMATION
  // gets kErrorAccessDenied even for a process that does not exist.
  if ((process.access() & PROCESS_QUERY_INFORMATION) == 0) {
    error = kErrorAccessDenied;
    return std::nullopt;
  }
  const auto text = ReadProcFile(std::to_string(process.id()) + "/maps");
  if (!text) {
    error = kErrorInvalidParameter;
    return std::nullopt;
  }
  AddressSpace space;
  ForEachLine(*text, [&](std::string_view line) {
    // start-end perms offset dev inode [path]
    const std::string_view range = NextField(line), perms = NextField(line);
    NextField(line);
    NextField(line);
    const std::string_view inode = NextField(line);
    // An empty inode means the line has fewer than five fields, and it is skipped.
    if (inode.empty() || perms.size() < 4) return;
    // What remains is the path, which may itself contain spaces.
    line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
    const std::size_t dash = range.find('-');
    if (dash == std::string_view::npos) return;
    const auto start = ParseProcNumber(range.substr(0, dash), 16), end = ParseProcNumber(range.substr(dash + 1), 16);
    // A line out of order or overlapping the one before is not the kernel's: left out.
    if (!start || !end || *end <= *start || (!space.mappings_.empty() && *start < space.mappings_.back().end)) return;
    // Anonymous regions are MEM_PRIVATE. A shared file mapping ('s') is MEM_MAPPED, and any other
    // file mapping, private ones included, is MEM_IMAGE.
    Mapping m{*start, *end, MEM_COMMIT, 0, IsAnonymous(line) ? MEM_PRIVATE : perms[3] == 's' ? MEM_MAPPED : MEM_IMAGE};
    // A region with no access at all is reported as reserved with protection 0.
    if (perms.starts_with("---")) {
      m.state = MEM_RESERVE;
    } else {
      m.protect = ProtectionOf(perms);
    }
    space.mappings_.push_back(m);
  });
  return space;
}

// upper_bound finds the first mapping whose end lies above the address. With [0x1000,0x3000) and
// [0x5000,0x6000), address 0x2000 gives the first region, base 0x1000 and size 0x2000. Address
// 0x3800 gives a free gap with base 0x3800 and size 0x1800. Past the last mapping, the call fails
// and returns 0.
std::size_t AddressSpace::Query(std::uint64_t address, MemoryBasicInformation& info, std::uint32_t& error) const {
  const auto it = std::upper_bound(mappings_.begin(), mappings_.end(), address,
                                   [](std::uint64_t a, const Mapping& m) { return a < m.end; });
  if (it == mappings_.end()) {
    error = kErrorInvalidParameter;
    return 0;
  }
  info = {};
  if (address < it->start) {
    info.base_address = address;
    info.region_size = it->start - address;
    info.state = MEM_FREE;
    return sizeof(info);
  }
  info.base_address = it->start;
  info.region_size = it->end - it->start;
  info.state = it->state;
  info.protect = it->protect;
  info.type = it->type;
  return sizeof(info);
}

}  // namespace platform
