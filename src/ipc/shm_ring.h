// The lock-free ring under a shared-memory channel: 256 slots, each with 64 bytes of a message, in
// a mapping whose layout the product's other processes share byte for byte. Every process on the
// channel writes it at once, so senders take slots by compare-and-swap, never by a lock: a peer that
// dies or stops anywhere in a push holds nobody up, and its claim is given up after a bound. The
// channel (shm_channel.h) builds connecting, waiting and messages of several slots on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace ipc {

inline constexpr size_t kSlotDataSize = 64;
inline constexpr uint32_t kRingSlots = 256;
inline constexpr size_t kRingBytes = 0x6100;

struct RingSlot {
  uint32_t sender_id;
  uint32_t message_id;
  int32_t remain;     // bytes after this slot's; 0 or less on the last slot; size - 64 for a chunk
  uint8_t storage;    // 1: data holds a chunk id
  uint8_t padding[3];
  uint8_t data[kSlotDataSize];
  uint64_t read_word;    // bits 0-31 readers still to read, 32-55 change counter, 56-63 epoch byte
  uint64_t commit_word;  // 0 never written, ~round written in round, round + 256 read by everyone
};
static_assert(sizeof(RingSlot) == 96);

struct RingLayout {
  uint32_t receiver_mask;
  uint32_t init_lock;
  uint8_t constructed;
  uint8_t reserved0[55];
  uint32_t write_cursor;
  uint8_t reserved1[60];
  uint64_t epoch;
  uint8_t reserved2[56];
  RingSlot slots[kRingSlots];
  uint8_t reserved3[64];
};
static_assert(sizeof(RingLayout) == kRingBytes);

// What one push writes into a slot.
struct SlotContent {
  uint32_t sender_id = 0;
  uint32_t message_id = 0;
  int32_t remain = 0;
  const uint8_t* bytes = nullptr;  // the fragment; null for a chunk message
  size_t size = 0;
  int32_t chunk_id = -1;
};

// A slot claimed by a sender and not filled within this bound is given up: its sender is taken
// for dead, and the slot is skipped by receivers and senders. Far longer than a live sender that
// is merely descheduled between claiming and filling takes, even on a loaded machine.
inline constexpr uint64_t kClaimTimeoutMs = 1000;

// Where a push stands. Every push of this process passes each stage to ring_seams::AtPushStage,
// whose own definition is weak and does nothing; the transport's peer program for tests
// (tests/support/ipc/ipc_peer.cpp) links one in its place that stops there, to play a sender that
// dies half-way.
enum class PushStage { kClaimed, kCursorMoved, kFilled };
namespace ring_seams {
void AtPushStage(PushStage stage);
}  // namespace ring_seams

// The ring in a mapping; senders take slots by compare-and-swap, never by a lock.
class ShmRing {
 public:
  explicit ShmRing(void* memory) : ring_(static_cast<RingLayout*>(memory)) {}
  // First-opener initialisation.
  void Init();
  // Takes the next slot only when every connected receiver has read it.
  bool Push(const SlotContent& content);
  // Whether every connected receiver has read the slot `ahead` slots past the write cursor, so that
  // as many pushes and one more find room (a hint: Push decides).
  bool ReadAhead(uint32_t ahead) const;
  // Takes the next slot whatever it holds; receivers that have not read it are cut off.
  bool ForcePush(const SlotContent& content);
  // The slot at `cursor` when it has been written in that round: copied to `out`, cursor advanced.
  // Slots given up in their round are stepped over.
  bool Pop(uint32_t& cursor, uint32_t own_bit, RingSlot& out);
  // The commit word of the slot at `cursor` when a sender has claimed it (the write cursor is past
  // it) but not yet filled it; none otherwise.
  std::optional<uint64_t> PendingClaim(uint32_t cursor) const;
  // Gives up the claim of round `cursor` whose commit word is still `commit`: the slot counts as read
  // by everyone, and the write cursor moves past it. A claimer that comes back finds its claim gone.
  void AbandonClaim(uint32_t cursor, uint64_t commit);

  RingLayout* layout() const { return ring_; }

 private:
  // False when the claim was given up meanwhile.
  bool Fill(uint32_t cursor, RingSlot& slot, const SlotContent& content, uint32_t unread_before);

  RingLayout* ring_;
};

// Every field of the ring is read and written as an atomic: other processes use it at the same time.
template <class T>
std::atomic_ref<T> Atomic(T& value) {
  return std::atomic_ref<T>(value);
}

// Times a claim seen at `cursor`: true once the same claim has stood for kClaimTimeoutMs.
bool ClaimExpired(std::optional<std::pair<uint32_t, std::chrono::steady_clock::time_point>>& seen, uint32_t cursor);

}  // namespace ipc
