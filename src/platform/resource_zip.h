// The skin archive: a zip held in memory that the windows read their layouts and images from. Item
// names are compared without regard to case, as the toolkit's resource lookups always were.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct zip;

namespace platform {

class ResourceZip {
 public:
  // Largest item read out of the archive; a bigger one reads as missing.
  static constexpr std::uint64_t kMaxItemBytes = 32u << 20;

  // The archive over a copy of `bytes`; null when they are not a zip.
  static std::unique_ptr<ResourceZip> Open(std::span<const std::uint8_t> bytes);
  ~ResourceZip();
  ResourceZip(const ResourceZip&) = delete;
  ResourceZip& operator=(const ResourceZip&) = delete;

  bool HasItem(std::string_view name) const;
  // The item's bytes; none when missing, larger than `cap` or unreadable.
  std::optional<std::vector<std::uint8_t>> ReadItem(std::string_view name, std::uint64_t cap = kMaxItemBytes) const;
  // Writes the item to a file (Windows path); the folder must exist. False when missing or the write fails.
  bool WriteItemToFile(std::string_view name, std::wstring_view path) const;

 private:
  ResourceZip() = default;
  std::optional<std::int64_t> Locate(std::string_view name) const;

  std::vector<std::uint8_t> bytes_;
  zip* archive_ = nullptr;
  mutable std::mutex mutex_;  // libzip's handle is not safe for concurrent use
};

// The process's skin archive. Empty bytes or bytes that are not a zip leave no archive (the windows
// then have no skin); false in that case.
bool SetResourceZip(std::span<const std::uint8_t> bytes);
// The archive set last, or null.
const ResourceZip* GetResourceZip();

}  // namespace platform
