/*
 * Keeps a zip in a private copy of its bytes and reads items from it through libzip, matching
 * names without regard to case. HasItem and ReadItem hold the archive's mutex around Locate and
 * the libzip calls, and WriteItemToFile goes through ReadItem. SetResourceZip swaps the
 * process-wide archive and keeps each earlier one alive, so a pointer from GetResourceZip stays
 * valid after a later set.
 */
#include "platform/resource_zip.h"

#include <zip.h>

#include <string>

#include "platform/files.h"

namespace platform {

std::unique_ptr<ResourceZip> ResourceZip::Open(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return nullptr;
  std::unique_ptr<ResourceZip> archive(new ResourceZip);
  archive->bytes_.assign(bytes.begin(), bytes.end());
  zip_error_t error;
  zip_error_init(&error);
  // Flag 0 leaves the buffer owned by bytes_, which lives as long as the libzip handle that reads
  // it.
  zip_source_t* source = zip_source_buffer_create(archive->bytes_.data(), archive->bytes_.size(), 0, &error);
  if (!source) {
    zip_error_fini(&error);
    return nullptr;
  }
  archive->archive_ = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  zip_error_fini(&error);
  if (!archive->archive_) {
    // The source is freed here only because no archive took it; on success zip_discard in the
    // destructor releases it.
    zip_source_free(source);
    return nullptr;
  }
  return archive;
}

ResourceZip::~ResourceZip() {
  if (archive_) zip_discard(archive_);
}

// Takes no lock: each caller must already hold mutex_.
std::optional<std::int64_t> ResourceZip::Locate(std::string_view name) const {
  const std::string key(name);
  const zip_int64_t index = zip_name_locate(archive_, key.c_str(), ZIP_FL_NOCASE | ZIP_FL_ENC_GUESS);
  if (index < 0) return std::nullopt;
  return index;
}

bool ResourceZip::HasItem(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return Locate(name).has_value();
}

std::optional<std::vector<std::uint8_t>> ResourceZip::ReadItem(std::string_view name, std::uint64_t cap) const {
  std::lock_guard lock(mutex_);
  const auto index = Locate(name);
  if (!index) return std::nullopt;
  zip_stat_t st;
  zip_stat_init(&st);
  // The size is checked before allocating, so an item over cap (32 MiB by default) is never read.
  if (zip_stat_index(archive_, *index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) || st.size > cap) return std::nullopt;
  zip_file_t* file = zip_fopen_index(archive_, *index, 0);
  if (!file) return std::nullopt;
  std::vector<std::uint8_t> out(st.size);
  std::uint64_t done = 0;
  while (done < out.size()) {
    const zip_int64_t n = zip_fread(file, out.data() + done, out.size() - done);
    // A zero or negative result ends the loop with done below the size, and the item then reads as
    // missing.
    if (n <= 0) break;
    done += static_cast<std::uint64_t>(n);
  }
  zip_fclose(file);
  if (done != out.size()) return std::nullopt;
  return out;
}

bool ResourceZip::WriteItemToFile(std::string_view name, std::wstring_view path) const {
  // No lock is taken here because ReadItem takes mutex_, which is not recursive.
  const auto bytes = ReadItem(name);
  if (!bytes) return false;
  return platform::WriteFileBytes(path, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

namespace {
std::mutex g_zip_mutex;
std::shared_ptr<ResourceZip> g_zip;
}  // namespace

bool SetResourceZip(std::span<const std::uint8_t> bytes) {
  // Opened before taking the lock; a failed open still replaces the current archive with null.
  std::shared_ptr<ResourceZip> archive = ResourceZip::Open(bytes);
  std::lock_guard lock(g_zip_mutex);
  // An archive handed out before stays alive: callers hold it for the process's life.
  static std::vector<std::shared_ptr<ResourceZip>> retired;
  if (g_zip) retired.push_back(g_zip);
  g_zip = archive;
  return archive != nullptr;
}

const ResourceZip* GetResourceZip() {
  std::lock_guard lock(g_zip_mutex);
  return g_zip.get();
}

}  // namespace platform
