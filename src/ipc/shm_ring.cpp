#include "ipc/shm_ring.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "ipc/chunk_storage.h"
#include "ipc/shm_diagnostics.h"
#include "ipc/shm_kernel.h"

namespace ipc {
namespace {

#if defined(__x86_64__) || defined(__i386__)
// Spelt out: a compiler for the baseline processor turns the built-in's write request into a read.
void PrefetchForWrite(const char* at) { asm volatile("prefetchw %0" : : "m"(*at)); }
bool CanPrefetchForWrite() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid(0x80000001, &a, &b, &c, &d) && (c & bit_PRFCHW) != 0;
}
#endif

// Asks for the cache lines of a slot a sender is about to claim, ready to be written: the claim's
// exchange then finds them here instead of waiting for the reader's core to give them up, one slot
// after another. Only a hint, and nothing where the processor has no such request.
void PrefetchSlot(const RingSlot& slot) {
#if defined(__x86_64__) || defined(__i386__)
  static const bool can = CanPrefetchForWrite();
  if (!can) return;
  const auto* bytes = reinterpret_cast<const char*>(&slot);
  PrefetchForWrite(bytes);
  PrefetchForWrite(bytes + sizeof slot - 1);
#else
  __builtin_prefetch(&slot, 1);
#endif
}

// Whether a slot's read word still holds it for a connected receiver: one of `receivers` has not
// read it in this epoch. Marks of an earlier epoch were cut off by a forced push and hold nothing.
bool HeldForReaders(uint64_t read_word, uint32_t receivers, uint64_t epoch) {
  return (static_cast<uint32_t>(read_word) & receivers) != 0 && (read_word >> 56) == (epoch >> 56);
}

constexpr uint64_t kEpochUnit = uint64_t{1} << 56;
constexpr uint64_t kEpochMask = 0xFF00000000000000ull;
// The first opener holds the ring's set-up lock for a few instructions; a holder still there after
// this is dead, whatever process now has its id.
constexpr uint64_t kInitLockWaitMs = 1000;
// How far ahead of its claim a sender asks for a slot's lines: a push takes about one transfer of a
// line between cores, so two slots ahead they have arrived by the time they are claimed.
constexpr uint32_t kPrefetchAhead = 2;

using Clock = std::chrono::steady_clock;

uint64_t NextReadWord(uint64_t epoch, uint64_t read_word, uint32_t readers) {
  return (epoch & kEpochMask) | ((((read_word >> 32) + 1) & 0xFFFFFF) << 32) | readers;
}

// Commit words: written in `round`, and read by every receiver in `round` (or given up then).
uint64_t Written(uint32_t round) { return ~static_cast<uint64_t>(round); }
uint64_t ReadByAll(uint32_t round) { return static_cast<uint64_t>(static_cast<uint32_t>(round + 1)) + 255; }

// A slot whose read word names readers of the current round but whose commit word still says
// "free" is being written right now by the sender that claimed it.
bool ClaimInProgress(uint64_t commit, uint32_t cursor) { return commit == cursor || commit == 0; }

// The commit words a slot of `round` can hold between its claim and its publication: free after
// the last round, never written, or the last round's message that only departed receivers missed.
bool Unpublished(uint64_t commit, uint32_t round) {
  return ClaimInProgress(commit, round) || commit == Written(round - kRingSlots);
}

}  // namespace

bool ClaimExpired(std::optional<std::pair<uint32_t, Clock::time_point>>& seen, uint32_t cursor) {
  const auto now = Clock::now();
  if (!seen || seen->first != cursor) {
    seen.emplace(cursor, now);
    return false;
  }
  return now - seen->second >= std::chrono::milliseconds(kClaimTimeoutMs);
}

// Nothing stops a push in a program that does not replace it (shm_ring.h).
__attribute__((weak)) void ring_seams::AtPushStage(PushStage) {}

void ShmRing::Init() {
  auto constructed = Atomic(ring_->constructed);
  if (constructed.load()) return;
  SpinLock::LockOrTakeOver(&ring_->init_lock, kInitLockWaitMs);
  if (!constructed.load()) {
    Atomic(ring_->receiver_mask).store(0);
    constructed.store(1);
  }
  SpinLock::Unlock(&ring_->init_lock);
}

bool ShmRing::Fill(uint32_t cursor, RingSlot& slot, const SlotContent& content, uint32_t unread_before) {
  // A claim given up meanwhile (its slot marked read, perhaps taken for a later round) is not ours.
  auto commit = Atomic(slot.commit_word);
  uint64_t before = commit.load();
  if (!Unpublished(before, cursor)) return false;
  if (slot.storage) {
    int32_t old_chunk;
    std::memcpy(&old_chunk, slot.data, sizeof old_chunk);
    ChunkStorage::Release(slot.remain, old_chunk, unread_before);
  }
  slot.sender_id = content.sender_id;
  slot.message_id = content.message_id;
  slot.remain = content.remain;
  const bool chunk = content.bytes == nullptr || content.size == 0;
  slot.storage = chunk ? 1 : 0;
  const size_t filled = chunk ? sizeof content.chunk_id : std::min(content.size, kSlotDataSize);
  std::memcpy(slot.data, chunk ? reinterpret_cast<const uint8_t*>(&content.chunk_id) : content.bytes, filled);
  std::memset(slot.data + filled, 0, sizeof slot.data - filled);
  // Published only while the claim stands.
  while (!commit.compare_exchange_weak(before, Written(cursor), std::memory_order_release)) {
    if (!Unpublished(before, cursor)) {
      slot.storage = 0;  // the chunk stays the caller's
      return false;
    }
  }
  return true;
}

void ShmRing::AbandonClaim(uint32_t cursor, uint64_t commit) {
  RingSlot& slot = ring_->slots[cursor % kRingSlots];
  if (!Atomic(slot.commit_word).compare_exchange_strong(commit, ReadByAll(cursor))) return;  // filled meanwhile
  auto read_word = Atomic(slot.read_word);
  uint64_t rc = read_word.load();
  while (!read_word.compare_exchange_weak(rc, NextReadWord(rc, rc, 0))) {
  }
  uint32_t expected = cursor;
  Atomic(ring_->write_cursor).compare_exchange_strong(expected, cursor + 1);
}

std::optional<uint64_t> ShmRing::PendingClaim(uint32_t cursor) const {
  const uint32_t ahead = Atomic(ring_->write_cursor).load() - cursor;
  if (ahead == 0 || ahead > kRingSlots) return std::nullopt;
  const uint64_t commit = Atomic(ring_->slots[cursor % kRingSlots].commit_word).load();
  if (Unpublished(commit, cursor)) return commit;
  return std::nullopt;
}

bool ShmRing::ReadAhead(uint32_t ahead) const {
  const uint32_t cc = Atomic(ring_->receiver_mask).load();
  RingSlot& slot = ring_->slots[(Atomic(ring_->write_cursor).load() + ahead) % kRingSlots];
  const uint64_t rc = Atomic(slot.read_word).load();
  return !HeldForReaders(rc, cc, Atomic(ring_->epoch).load());
}

bool ShmRing::Push(const SlotContent& content) {
  Backoff backoff;
  std::optional<std::pair<uint32_t, Clock::time_point>> claim_seen;
  uint64_t e = Atomic(ring_->epoch).load();
  for (;;) {
    const uint32_t cc = Atomic(ring_->receiver_mask).load();
    if (cc == 0) return false;
    const uint32_t cur = Atomic(ring_->write_cursor).load();
    RingSlot& slot = ring_->slots[cur % kRingSlots];
    PrefetchSlot(ring_->slots[(cur + kPrefetchAhead) % kRingSlots]);
    uint64_t rc = Atomic(slot.read_word).load();
    const uint64_t commit = Atomic(slot.commit_word).load();
    const uint32_t unread = static_cast<uint32_t>(rc);
    if (HeldForReaders(rc, cc, e)) {
      if (!ClaimInProgress(commit, cur)) return false;  // connected receivers of this epoch still have to read it
      // Another sender is filling it; one that has not done so within the bound died doing it.
      if (ClaimExpired(claim_seen, cur)) {
        AbandonClaim(cur, commit);
      } else {
        backoff();
      }
      continue;
    }
    if (unread == 0 && commit != cur && commit != 0) return false;  // full: an unread message of an earlier round
    if (!Atomic(slot.read_word).compare_exchange_strong(rc, NextReadWord(e, rc, cc))) {
      backoff();
      continue;
    }
    ring_seams::AtPushStage(PushStage::kClaimed);
    // The epoch read after the claim (the claim's exchange orders it): a forced push meanwhile
    // means claiming again in the new epoch.
    if (const uint64_t now = Atomic(ring_->epoch).load(); now != e) {
      e = now;
      backoff();
      continue;
    }
    uint32_t expected = cur;
    if (!Atomic(ring_->write_cursor).compare_exchange_strong(expected, cur + 1)) {
      backoff();  // the claim was given up meanwhile
      continue;
    }
    ring_seams::AtPushStage(PushStage::kCursorMoved);
    if (!Fill(cur, slot, content, unread)) {
      backoff();
      continue;
    }
    ring_seams::AtPushStage(PushStage::kFilled);
    return true;
  }
}

bool ShmRing::ForcePush(const SlotContent& content) {
  Backoff backoff;
  unsigned k = 0;
  std::optional<std::pair<uint32_t, Clock::time_point>> claim_seen;
  uint64_t e = Atomic(ring_->epoch).fetch_add(kEpochUnit) + kEpochUnit;
  for (;;) {
    auto mask = Atomic(ring_->receiver_mask);
    uint32_t cc = mask.load();
    if (cc == 0) return false;
    const uint32_t cur = Atomic(ring_->write_cursor).load();
    RingSlot& slot = ring_->slots[cur % kRingSlots];
    uint64_t rc = Atomic(slot.read_word).load();
    const uint64_t commit = Atomic(slot.commit_word).load();
    const uint32_t pending = static_cast<uint32_t>(rc) & cc;
    if (pending != 0) {
      if (ClaimInProgress(commit, cur)) {
        if (ClaimExpired(claim_seen, cur)) {
          AbandonClaim(cur, commit);
        } else {
          backoff();
        }
        continue;
      }
      Diag(DiagStream::kOutput, "force_push: k = %u, cc = %u, rem_cc = %u\n", k, cc, pending);
      uint32_t m = mask.load();
      while (!mask.compare_exchange_weak(m, m & ~pending)) {
      }
      cc = m & ~pending;
      if (cc == 0) return false;
    }
    if (!Atomic(slot.read_word).compare_exchange_strong(rc, NextReadWord(e, rc, cc))) {
      backoff();
      ++k;
      continue;
    }
    ring_seams::AtPushStage(PushStage::kClaimed);
    if (Atomic(ring_->epoch).load() == e) {
      uint32_t expected = cur;
      if (Atomic(ring_->write_cursor).compare_exchange_strong(expected, cur + 1)) {
        ring_seams::AtPushStage(PushStage::kCursorMoved);
        if (Fill(cur, slot, content, static_cast<uint32_t>(rc))) {
          ring_seams::AtPushStage(PushStage::kFilled);
          return true;
        }
      }
      backoff();
      ++k;
      continue;
    }
    if (Push(content)) return true;
    e = Atomic(ring_->epoch).fetch_add(kEpochUnit) + kEpochUnit;
    backoff();
    ++k;
  }
}

bool ShmRing::Pop(uint32_t& cursor, uint32_t own_bit, RingSlot& out) {
  for (;;) {
    RingSlot& slot = ring_->slots[cursor % kRingSlots];
    const uint64_t commit = Atomic(slot.commit_word).load(std::memory_order_acquire);
    if (commit == ReadByAll(cursor)) {
      ++cursor;  // given up in its round, or written before this receiver joined and read by all others
      continue;
    }
    if (commit != Written(cursor)) return false;
    std::memcpy(&out, &slot, offsetof(RingSlot, read_word));
    // A receiver that was cut off may see its slot taken for a later round while it copies.
    if (Atomic(slot.commit_word).load(std::memory_order_acquire) != commit) return false;
    const uint32_t round = cursor++;
    auto read_word = Atomic(slot.read_word);
    uint64_t rc = read_word.load();
    Backoff backoff;
    uint32_t left = static_cast<uint32_t>(rc);
    while (left != 0) {
      const uint64_t next = NextReadWord(rc, rc, left & ~own_bit);
      if (read_word.compare_exchange_weak(rc, next)) {
        left = static_cast<uint32_t>(next);
        break;
      }
      left = static_cast<uint32_t>(rc);
      backoff();
    }
    // The last reader marks the slot free for the writer of the next round, unless that writer
    // has taken it already (a cut-off receiver finishing late).
    if (left == 0) {
      uint64_t written = Written(round);
      Atomic(slot.commit_word).compare_exchange_strong(written, ReadByAll(round));
    }
    return true;
  }
}
}  // namespace ipc
