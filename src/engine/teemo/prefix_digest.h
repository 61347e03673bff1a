// The MD5 of a file taken while it is written: a thread of its own reads back, through a read-only
// descriptor of the same file, the bytes from offset 0 on as that contiguous prefix grows, so the
// writer never waits for the hash. Ranges may land in any order; the hash follows the prefix.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/md5.h"
#include "platform/dir_fd.h"

namespace teemo {

// A file's MD5 (upper-case hex) and a read-only descriptor of exactly the bytes it was taken of.
struct WrittenDigest {
  platform::UniqueFd file;
  std::string md5;
};

class PrefixDigest {
 public:
  // `reader`: a read-only descriptor of the file the caller writes.
  explicit PrefixDigest(platform::UniqueFd reader);
  // Stops the hash where it is.
  ~PrefixDigest();
  PrefixDigest(const PrefixDigest&) = delete;
  PrefixDigest& operator=(const PrefixDigest&) = delete;

  // [offset, offset + length) holds its final bytes. Never waits for the hash.
  void Written(std::int64_t offset, std::int64_t length);
  // Waits until the prefix is hashed; the digest of the file's first `size` bytes when exactly those
  // were written and read, none otherwise.
  std::optional<WrittenDigest> Finish(std::int64_t size);

 private:
  void Loop();

  platform::UniqueFd reader_;
  base::Md5Context context_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t prefix_ = 0;  // every byte below it is written
  std::int64_t hashed_ = 0;
  std::map<std::int64_t, std::int64_t> beyond_;  // written ranges past the prefix: start -> end
  bool finishing_ = false;  // the rest of the prefix is hashed however short
  bool failed_ = false;
  std::atomic<bool> closing_{false};
  std::thread thread_;
};

}  // namespace teemo
