#include "engine/teemo/prefix_digest.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <memory>
#include <string_view>

#include "base/text.h"
#include "platform/thread_start.h"

namespace teemo {
namespace {

// The hash wakes for this much new prefix at a time (or for the rest at the end), not for every
// write: a wake per network read would cost more than the hash.
constexpr std::int64_t kChunk = 1 << 20;

}  // namespace

PrefixDigest::PrefixDigest(platform::UniqueFd reader) : reader_(std::move(reader)) {
  base::Md5Init(context_);
  thread_ = std::thread(platform::WithSignalStack([this] { Loop(); }));
}

PrefixDigest::~PrefixDigest() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PrefixDigest::Written(std::int64_t offset, std::int64_t length) {
  if (length <= 0) return;
  std::int64_t end = offset + length;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (offset > prefix_) {
      // Joined to a range it continues or overlaps, so the map stays a handful of ranges.
      auto next = beyond_.upper_bound(offset);
      if (next != beyond_.begin()) {
        auto before = std::prev(next);
        if (before->second >= offset) {
          offset = before->first;
          end = std::max(end, before->second);
          beyond_.erase(before);
        }
      }
      for (next = beyond_.lower_bound(offset); next != beyond_.end() && next->first <= end; next = beyond_.erase(next))
        end = std::max(end, next->second);
      if (offset > prefix_) {
        beyond_[offset] = end;
        return;
      }
    }
    if (end <= prefix_) return;
    prefix_ = end;
    for (auto next = beyond_.begin(); next != beyond_.end() && next->first <= prefix_; next = beyond_.erase(next))
      prefix_ = std::max(prefix_, next->second);
    wake = prefix_ - hashed_ >= kChunk;
  }
  if (wake) changed_.notify_all();
}

void PrefixDigest::Loop() {
  const auto buffer = std::make_unique<unsigned char[]>(kChunk);
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return closing_ || prefix_ - hashed_ >= (finishing_ ? 1 : kChunk); });
    if (closing_ || failed_) return;
    const std::int64_t upto = prefix_;
    std::int64_t at = hashed_;
    lock.unlock();
    bool failed = false;
    while (at < upto && !closing_) {
      const ssize_t got = ::pread(reader_.get(), buffer.get(), static_cast<size_t>(std::min(kChunk, upto - at)), at);
      if (got < 0 && errno == EINTR) continue;
      // A file shorter than what was written into it was cut by someone else: no digest.
      if (got <= 0) {
        failed = true;
        break;
      }
      base::Md5Update(context_, buffer.get(), static_cast<std::uint32_t>(got));
      at += got;
    }
    lock.lock();
    hashed_ = at;
    failed_ = failed;
    changed_.notify_all();
    if (failed) return;
  }
}

std::optional<WrittenDigest> PrefixDigest::Finish(std::int64_t size) {
  {
    std::unique_lock lock(mutex_);
    if (prefix_ != size || !beyond_.empty()) return std::nullopt;
    finishing_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return hashed_ == prefix_ || failed_; });
    if (failed_) return std::nullopt;
    closing_ = true;
  }
  changed_.notify_all();
  thread_.join();
  unsigned char digest[16];
  base::Md5Final(digest, context_);
  return WrittenDigest{std::move(reader_),
                       base::HexUpper(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest))};
}

}  // namespace teemo
