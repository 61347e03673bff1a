// Messages that arrive in fragments, held by their receiver until their last slot. Any process of
// the user can send, so what they hold is bounded: memory grows with the fragments that arrived
// (a first one sets aside at most a kilobyte), not with the size it announces; all partial messages
// together hold at most the channel's cap, counted as the memory their bytes take (the oldest go
// first); and one whose next fragment has not come for a few seconds (its sender died, or never
// meant to finish it) is dropped. Kept apart from the channel: it is the one part of a receiver
// that holds memory on a peer's say-so.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ipc {

class PendingMessages {
 public:
  struct Entry {
    std::vector<uint8_t> bytes;
    size_t size = 0;  // announced by the first fragment
    std::chrono::steady_clock::time_point touched;  // when its last fragment came
    uint64_t order = 0;
  };

  Entry* Find(uint32_t message_id);
  // Begins a message with its first fragment; false when even an empty cache could not hold it.
  bool Start(uint32_t message_id, size_t size, const uint8_t* data, size_t n, size_t cap);
  // Adds a fragment to `entry` (Find's for message_id); false when the message had to be dropped to
  // stay within the cap. The bytes never pass the announced size: n is at most what is left of it.
  bool Append(Entry& entry, uint32_t message_id, const uint8_t* data, size_t n, size_t cap);
  std::vector<uint8_t> Finish(uint32_t message_id);
  void DropStale();
  void Clear();

  size_t held() const { return held_; }

 private:
  void Drop(uint32_t message_id);
  // Drops the oldest messages until `n` more bytes fit under the cap; false when `keep` (the message
  // that grows) would have to go, or when nothing could make the room.
  bool MakeRoom(size_t n, size_t cap, std::optional<uint32_t> keep);

  std::unordered_map<uint32_t, Entry> entries_;
  std::deque<std::pair<uint32_t, uint64_t>> order_;  // arrival order of first fragments
  size_t held_ = 0;
  uint64_t next_order_ = 0;
  bool cap_reported_ = false;
};

}  // namespace ipc
