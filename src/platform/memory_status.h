// Memory of the machine and of other processes, as GlobalMemoryStatusEx and VirtualQueryEx offer
// them: the machine's figures from <proc>/meminfo, a process's address space from <proc>/<pid>/maps.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/process_by_id.h"

namespace platform {

struct MemoryStatus {
  std::uint32_t memory_load = 0;        // percent of physical memory in use
  std::uint64_t total_physical = 0;     // bytes
  std::uint64_t available_physical = 0;
  std::uint64_t total_page_file = 0;    // physical memory plus swap
  std::uint64_t available_page_file = 0;
};

// GlobalMemoryStatusEx; false when the host's figures cannot be read.
bool GlobalMemoryStatusEx(MemoryStatus& status);

inline constexpr std::uint32_t MEM_COMMIT = 0x1000;
inline constexpr std::uint32_t MEM_RESERVE = 0x2000;
inline constexpr std::uint32_t MEM_FREE = 0x10000;
inline constexpr std::uint32_t MEM_PRIVATE = 0x20000;
inline constexpr std::uint32_t MEM_MAPPED = 0x40000;
inline constexpr std::uint32_t MEM_IMAGE = 0x1000000;

inline constexpr std::uint32_t PAGE_NOACCESS = 0x01;
inline constexpr std::uint32_t PAGE_READONLY = 0x02;
inline constexpr std::uint32_t PAGE_READWRITE = 0x04;
inline constexpr std::uint32_t PAGE_WRITECOPY = 0x08;
inline constexpr std::uint32_t PAGE_EXECUTE = 0x10;
inline constexpr std::uint32_t PAGE_EXECUTE_READ = 0x20;
inline constexpr std::uint32_t PAGE_EXECUTE_READWRITE = 0x40;

struct MemoryBasicInformation {
  std::uint64_t base_address = 0;
  std::uint64_t region_size = 0;
  std::uint32_t state = 0;    // MEM_COMMIT, MEM_RESERVE or MEM_FREE
  std::uint32_t protect = 0;  // PAGE_*; 0 for reserved and free regions
  std::uint32_t type = 0;     // MEM_PRIVATE, MEM_IMAGE or MEM_MAPPED; 0 for free regions
};

// A process's address space as its maps file showed it at one moment, queried as VirtualQueryEx
// would be: a walk over all regions reads the file once and finds each region by a binary search.
class AddressSpace {
 public:
  // None with `error` (access denied without query rights, kErrorInvalidParameter when the maps
  // cannot be read).
  static std::optional<AddressSpace> Read(const ProcessHandle& process, std::uint32_t& error);
  // The region that holds `address`. A mapping of the maps file is one committed region: anonymous
  // ones ([heap], [stack] included) are MEM_PRIVATE, private file mappings MEM_IMAGE, shared ones
  // MEM_MAPPED; a mapping without any access ("---p") is only reserved. A gap up to the next mapping
  // is free. Returns the size of the record, or 0 with `error` (kErrorInvalidParameter past the
  // last mapping).
  std::size_t Query(std::uint64_t address, MemoryBasicInformation& info, std::uint32_t& error) const;

 private:
  struct Mapping {
    std::uint64_t start, end;
    std::uint32_t state, protect, type;
  };
  std::vector<Mapping> mappings_;  // ascending, not overlapping
};

}  // namespace platform
