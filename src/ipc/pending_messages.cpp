#include "ipc/shm_channel.h"

#include <sched.h>
#include <sys/types.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <unordered_map>

#include "ipc/chunk_storage.h"
#include "ipc/shm_diagnostics.h"
#include "platform/settings.h"

namespace ipc {
namespace {

constexpr uint64_t kEpochUnit = uint64_t{1} << 56;
constexpr uint64_t kEpochMask = 0xFF00000000000000ull;
constexpr int kSpinAttempts = 32;
// CPU pauses a receiver waits for the next fragment of a message before it gives up the CPU.
constexpr int kFragmentSpins = 512;
// The shared condition cannot aim a wake-up at a particular waiter: a thread that starts waiting
// just after a broadcast can take the unit meant for one that waited before it. Waiting in slices
// bounds what such a lost wake-up costs.
constexpr uint64_t kWaitSliceMs = 10;
// The first opener holds the ring's set-up lock for a few instructions; a holder still there after
// this is dead, whatever process now has its id.
constexpr uint64_t kInitLockWaitMs = 1000;
// Message ids this far before a receiver's joining id count as begun before it joined.
constexpr uint32_t kJoinWindow = 65536;

using Clock = std::chrono::steady_clock;

template <class T>
std::atomic_ref<T> Atomic(T& value) {
  return std::atomic_ref<T>(value);
}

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

// Times a claim seen at `cursor`: true once the same claim has stood for the bound.
bool ClaimExpired(std::optional<std::pair<uint32_t, Clock::time_point>>& seen, uint32_t cursor) {
  const auto now = Clock::now();
  if (!seen || seen->first != cursor) {
    seen.emplace(cursor, now);
    return false;
  }
  return now - seen->second >= std::chrono::milliseconds(kClaimTimeoutMs);
}

std::atomic<PushHook> g_push_hook{nullptr};

void AtStage(PushStage stage) {
  if (const PushHook hook = g_push_hook.load(std::memory_order_relaxed)) hook(stage);
}

// Messages that arrive in fragments, held by their receiver until their last slot. Any
// process of the user can send, so what they hold is bounded: memory grows with the fragments that
// arrived, not with the size a first fragment announces; all partial messages together hold at most
// the channel's cap (the oldest go first); and one whose next fragment has not come for
// kPartialLifetime (its sender died, or never meant to finish it) is dropped.
constexpr auto kPartialLifetime = std::chrono::seconds(5);
// What a held message costs besides its bytes (map node, vector, order entry), so that many tiny
// partial messages count too.
constexpr size_t kPartialOverhead = 128;

// The process's sender-id counter, opened by its first channel object in that object's namespace.
uint32_t NextSenderId(bool global) {
  static ShmHandle* counter = [global] {
    auto* handle = new ShmHandle(global);  // kept for the life of the process
    handle->Acquire("__CA_CONN__", sizeof(uint32_t), global);
    return handle;
  }();
  if (!counter->get()) return 0;
  return Atomic(*static_cast<uint32_t*>(counter->get())).fetch_add(1);
}

// Waiter::WaitIf for up to `timeout_ms` (0xFFFFFFFF in the low 32 bits: without limit), in slices.
bool WaitInSlices(Waiter& waiter, const std::function<bool()>& pred, uint64_t timeout_ms) {
  const bool unlimited = (timeout_ms & 0xFFFFFFFFu) == 0xFFFFFFFFu;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms & 0xFFFFFFFFu);
  for (;;) {
    uint64_t slice = kWaitSliceMs;
    if (!unlimited) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      slice = std::min<uint64_t>(slice, static_cast<uint64_t>(left));
    }
    if (waiter.WaitIf(pred, slice)) return true;
    if (!waiter.usable()) return false;  // a waiter that could not be opened fails at once
  }
}

}  // namespace

class PendingMessages {
 public:
  struct Entry {
    std::vector<uint8_t> bytes;
    size_t size = 0;  // announced by the first fragment
    Clock::time_point touched;  // when its last fragment came
    uint64_t order = 0;
  };

  Entry* Find(uint32_t message_id) {
    const auto it = entries_.find(message_id);
    return it == entries_.end() ? nullptr : &it->second;
  }

  // Begins a message with its first fragment; false when even an empty cache could not hold it.
  bool Start(uint32_t message_id, size_t size, const uint8_t* data, size_t n, size_t cap) {
    DropStale();
    if (!MakeRoom(n + kPartialOverhead, cap, std::nullopt)) return false;
    Entry& entry = entries_[message_id];
    entry = Entry{{data, data + n}, size, Clock::now(), next_order_};
    order_.emplace_back(message_id, next_order_++);
    held_ += n + kPartialOverhead;
    return true;
  }

  // Adds a fragment; false when the message had to be dropped to stay within the cap.
  bool Append(uint32_t message_id, const uint8_t* data, size_t n, size_t cap) {
    if (!MakeRoom(n, cap, message_id)) {
      Drop(message_id);
      return false;
    }
    Entry& entry = entries_.at(message_id);
    entry.bytes.insert(entry.bytes.end(), data, data + n);
    entry.touched = Clock::now();
    held_ += n;
    return true;
  }

  std::vector<uint8_t> Finish(uint32_t message_id) {
    std::vector<uint8_t> bytes = std::move(entries_.at(message_id).bytes);
    Drop(message_id);
    return bytes;
  }

  void DropStale() {
    const auto now = Clock::now();
    while (!order_.empty()) {
      const auto [id, order] = order_.front();
      const auto it = entries_.find(id);
      // In arrival order; one still flowing stops the sweep, a later one goes at a later sweep.
      if (it != entries_.end() && it->second.order == order && now - it->second.touched < kPartialLifetime) return;
      if (it != entries_.end() && it->second.order == order) Drop(id);
      order_.pop_front();
    }
  }

  void Clear() {
    entries_.clear();
    order_.clear();
    held_ = 0;
  }

  size_t held() const { return held_; }

 private:
  void Drop(uint32_t message_id) {
    const auto it = entries_.find(message_id);
    if (it == entries_.end()) return;
    held_ -= it->second.bytes.size() + kPartialOverhead;
    entries_.erase(it);
  }

  // Drops the oldest messages until `n` more bytes fit under the cap; false when `keep` (the message
  // that grows) would have to go, or when nothing could make the room.
  bool MakeRoom(size_t n, size_t cap, std::optional<uint32_t> keep) {
    while (held_ + n > cap) {
      if (order_.empty()) return false;
      const auto [id, order] = order_.front();
      order_.pop_front();
      const auto it = entries_.find(id);
      if (it == entries_.end() || it->second.order != order) continue;
      if (keep && id == *keep) return false;
      // One line, not one per message: a peer that floods the cap must not flood the log too.
      if (!cap_reported_) {
        cap_reported_ = true;
        Diag(DiagStream::kOutput, "pending messages reach %zd bytes: dropping the oldest\n", static_cast<ssize_t>(cap));
      }
      Drop(id);
    }
    return true;
  }

  std::unordered_map<uint32_t, Entry> entries_;
  std::deque<std::pair<uint32_t, uint64_t>> order_;  // arrival order of first fragments
  size_t held_ = 0;
  uint64_t next_order_ = 0;
  bool cap_reported_ = false;
};

void SetPushHook(PushHook hook) { g_push_hook.store(hook); }

void OverlaySettings(const nlohmann::json& j, IpcSettings& s) {
  platform::Overlay(j, "max_pending_bytes", s.max_pending_bytes);
}

IpcSettings LoadIpcSettings() { return platform::LoadSettings<IpcSettings>("ipc"); }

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

bool ShmRing::Push(const SlotContent& content) {
  Backoff backoff;
  std::optional<std::pair<uint32_t, Clock::time_point>> claim_seen;
  uint64_t e = Atomic(ring_->epoch).load();
  for (;;) {
    const uint32_t cc = Atomic(ring_->receiver_mask).load();
    if (cc == 0) return false;
    const uint32_t cur = Atomic(ring_->write_cursor).load();
    RingSlot& slot = ring_->slots[cur % kRingSlots];
    uint64_t rc = Atomic(slot.read_word).load();
    const uint64_t commit = Atomic(slot.commit_word).load();
    const uint32_t unread = static_cast<uint32_t>(rc);
    if ((unread & cc) != 0 && (rc >> 56) == (e >> 56)) {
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
    AtStage(PushStage::kClaimed);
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
    AtStage(PushStage::kCursorMoved);
    if (!Fill(cur, slot, content, unread)) {
      backoff();
      continue;
    }
    AtStage(PushStage::kFilled);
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
    AtStage(PushStage::kClaimed);
    if (Atomic(ring_->epoch).load() == e) {
      uint32_t expected = cur;
      if (Atomic(ring_->write_cursor).compare_exchange_strong(expected, cur + 1)) {
        AtStage(PushStage::kCursorMoved);
        if (Fill(cur, slot, content, static_cast<uint32_t>(rc))) {
          AtStage(PushStage::kFilled);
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

ShmBuffer& ShmBuffer::operator=(ShmBuffer&& other) noexcept {
  if (this == &other) return *this;
  Release();
  copy_ = std::move(other.copy_);
  data_ = other.data_;
  size_ = other.size_;
  chunk_id_ = other.chunk_id_;
  receivers_ = other.receivers_;
  own_bit_ = other.own_bit_;
  other.data_ = nullptr;
  other.size_ = 0;
  other.chunk_id_ = -1;
  return *this;
}

ShmBuffer ShmBuffer::Copy(std::vector<uint8_t> bytes) {
  ShmBuffer b;
  b.copy_ = std::move(bytes);
  b.data_ = b.copy_.data();
  b.size_ = b.copy_.size();
  return b;
}

ShmBuffer ShmBuffer::InChunk(const uint8_t* data, size_t size, int32_t chunk_id, uint32_t receivers, uint32_t own_bit) {
  ShmBuffer b;
  b.data_ = data;
  b.size_ = size;
  b.chunk_id_ = chunk_id;
  b.receivers_ = receivers;
  b.own_bit_ = own_bit;
  return b;
}

void ShmBuffer::Release() {
  if (chunk_id_ >= 0) ChunkStorage::Recycle(chunk_id_, size_, receivers_, own_bit_);
  copy_.clear();
  data_ = nullptr;
  size_ = 0;
  chunk_id_ = -1;
}

ShmChannel::ShmChannel(const std::string& name, bool global)
    : name_(name), global_(global), pending_(std::make_unique<PendingMessages>()) {
  max_pending_bytes_ = static_cast<size_t>(LoadIpcSettings().max_pending_bytes);
  sender_id_ = NextSenderId(global);
  connection_.Open("__CC_CONN__" + name, global);
  writer_.Open("__WT_CONN__" + name, global);
  reader_.Open("__RD_CONN__" + name, global);
  message_ids_.Acquire("__AC_CONN__" + name, sizeof(uint32_t), global);
  const std::string ring_name = "__QU_CONN__" + std::to_string(kSlotDataSize) + "__8__" + name;
  if (!ring_memory_.Acquire(ring_name, kRingBytes, global) || ring_memory_.size() < kRingBytes) {
    Diag(DiagStream::kError, "fail acquire elems: %s\n", ring_name.c_str());
    ring_memory_.Release();
    return;
  }
  ring_ = std::make_unique<ShmRing>(ring_memory_.get());
  ring_->Init();
}

ShmChannel::~ShmChannel() {
  Disconnect();
  ring_.reset();
  ring_memory_.Release();
  connection_.Close();
  writer_.Close();
  reader_.Close();
  message_ids_.Release();
}

bool ShmChannel::Connect(bool receiver) {
  if (!ring_) return false;
  if (!receiver) {
    if (receiver_) Disconnect();
    sender_ready_ = true;
    return true;
  }
  if (receiver_ && own_bit_ != 0) {
    connection_.Broadcast();
    return true;
  }
  if (!JoinAsReceiver()) return false;  // all 32 receiver slots are taken
  receiver_ = true;
  connection_.Broadcast();
  return true;
}

bool ShmChannel::JoinAsReceiver() {
  auto mask = Atomic(ring_->layout()->receiver_mask);
  uint32_t m = mask.load();
  Backoff backoff;
  uint32_t next = m | (m + 1);
  while (!mask.compare_exchange_weak(m, next)) {
    backoff();
    next = m | (m + 1);
  }
  own_bit_ = next ^ m;
  if (own_bit_ == 0) return false;
  Restart();
  return true;
}

void ShmChannel::Restart() {
  read_cursor_ = Atomic(ring_->layout()->write_cursor).load();
  join_message_id_.reset();
  if (message_ids_.get()) join_message_id_ = Atomic(*static_cast<uint32_t*>(message_ids_.get())).load();
  pending_claim_.reset();
}

bool ShmChannel::CutOff() const {
  const uint32_t mask = Atomic(ring_->layout()->receiver_mask).load();
  const uint32_t behind = Atomic(ring_->layout()->write_cursor).load() - read_cursor_;
  // A forced push removed the bit, or (when a newer receiver took the same bit) senders have
  // lapped this cursor.
  return own_bit_ == 0 || (mask & own_bit_) == 0 || behind > kRingSlots;
}

size_t ShmChannel::pending_bytes() const { return pending_->held(); }

bool ShmChannel::RejoinWhenCutOff() {
  if (!CutOff()) return true;
  const uint32_t behind = Atomic(ring_->layout()->write_cursor).load() - read_cursor_;
  lost_slots_ += behind;
  read_cursor_ += behind;
  pending_->Clear();  // partly received messages lost slots
  // Lapped but still in the mask (pushes after a forced push overwrite slots of the earlier epoch
  // unread): the bit is still this receiver's, only the cursor moves.
  if (own_bit_ != 0 && (Atomic(ring_->layout()->receiver_mask).load() & own_bit_) != 0) {
    Restart();
    return true;
  }
  return JoinAsReceiver();
}

void ShmChannel::RememberSent(uint32_t message_id) {
  std::lock_guard lock(sent_mutex_);
  sent_ids_.push_back(message_id);
  if (sent_ids_.size() > kRingSlots) sent_ids_.pop_front();
}

bool ShmChannel::SentHere(uint32_t message_id) {
  std::lock_guard lock(sent_mutex_);
  return std::find(sent_ids_.begin(), sent_ids_.end(), message_id) != sent_ids_.end();
}

bool ShmChannel::StartedBeforeJoining(uint32_t message_id) const {
  return join_message_id_ && static_cast<uint32_t>(*join_message_id_ - message_id - 1) < kJoinWindow;
}

void ShmChannel::Disconnect() {
  if (own_bit_ != 0 && ring_) {
    // A receiver that was cut off no longer owns its bit: another receiver may hold it now.
    if (!CutOff()) Atomic(ring_->layout()->receiver_mask).fetch_and(~own_bit_);
    own_bit_ = 0;
  }
  connection_.Quit();
  writer_.Quit();
  reader_.Quit();
  if (receiver_) {
    pending_->Clear();
    receiver_ = false;
  }
}

bool ShmChannel::PushOrForce(uint64_t timeout_ms, const SlotContent& content, size_t message_size,
                             bool ends_message) {
  bool pushed = ring_->Push(content);
  if (!pushed && timeout_ms > 0) {
    reader_.Broadcast();  // the ring is full: its readers must drain it, also in a message's middle
    // The retries pause as every retry loop does (first on the CPU, then yielding): a ring that a
    // reader is draining frees slots within microseconds, without a kernel call per slot.
    Backoff backoff;
    for (int i = 1; i < kSpinAttempts && !pushed; ++i) {
      backoff();
      pushed = ring_->Push(content);
    }
    if (!pushed) {
      const bool woken = WaitInSlices(writer_, [&] { return !(pushed = ring_->Push(content)); }, timeout_ms);
      // A wait ended by quit has not written the slot: that is not a sent message.
      if (woken && !pushed) return false;
    }
  }
  if (!pushed) {
    Diag(DiagStream::kOutput, "force_push: msg_id = %zd, remain = %d, size = %zd\n",
         static_cast<ssize_t>(content.message_id), content.remain, static_cast<ssize_t>(message_size));
    if (!ring_->ForcePush(content)) return false;
  }
  // Readers are woken once per message, not per fragment: the slots of a message are written
  // without a kernel object in between.
  if (ends_message) reader_.Broadcast();
  return true;
}

bool ShmChannel::Send(uint64_t timeout_ms, const void* bytes, size_t size) {
  if (bytes == nullptr || size == 0 || size > kMaxMessageSize) {
    Diag(DiagStream::kError, "fail: send(%p, %zd)\n", bytes, static_cast<ssize_t>(size));
    return false;
  }
  if (!ring_) {
    Diag(DiagStream::kError, "fail: send, queue_of(h)->elems() == nullptr\n");
    return false;
  }
  sender_ready_ = true;
  const uint32_t cc = Atomic(ring_->layout()->receiver_mask).load();
  if (cc == 0) {
    Diag(DiagStream::kError, "fail: send, there is no receiver on this connection.\n");
    return false;
  }
  if (!message_ids_.get()) {
    Diag(DiagStream::kError, "fail: send, info_of(h)->acc() == nullptr\n");
    return false;
  }
  SlotContent content;
  content.sender_id = sender_id_;
  content.message_id = Atomic(*static_cast<uint32_t*>(message_ids_.get())).fetch_add(1);
  if (receiver_) RememberSent(content.message_id);
  const auto* p = static_cast<const uint8_t*>(bytes);
  const auto total = static_cast<int32_t>(size);

  if (size > kSlotDataSize) {
    if (auto chunk = ChunkStorage::Acquire(size, cc)) {
      std::memcpy(chunk->message, p, size);
      content.remain = total - static_cast<int32_t>(kSlotDataSize);
      content.chunk_id = chunk->id;
      if (PushOrForce(timeout_ms, content, size, true)) return true;
      // Nobody will read it: give the chunk back at once.
      ChunkStorage::Release(content.remain, chunk->id, 0xFFFFFFFFu);
      return false;
    }
  }
  const size_t whole = size / kSlotDataSize;
  for (size_t i = 0; i < whole; ++i) {
    content.bytes = p + kSlotDataSize * i;
    content.size = kSlotDataSize;
    content.remain = total - static_cast<int32_t>(kSlotDataSize * (i + 1));
    if (!PushOrForce(timeout_ms, content, size, i + 1 == whole && whole * kSlotDataSize == size)) return false;
  }
  if (const size_t rest = size - kSlotDataSize * whole; rest > 0) {
    content.bytes = p + kSlotDataSize * whole;
    content.size = rest;
    content.remain = static_cast<int32_t>(rest) - static_cast<int32_t>(kSlotDataSize);
    return PushOrForce(timeout_ms, content, size, true);
  }
  return true;
}

void ShmChannel::WakeWriters() {
  if (!unannounced_pops_) return;
  unannounced_pops_ = false;
  writer_.Broadcast();
}

bool ShmChannel::TryPopOrRecover(RingSlot& slot) {
  if (ring_->Pop(read_cursor_, own_bit_, slot)) return true;
  if (!RejoinWhenCutOff()) return false;
  // A slot claimed and never filled: its sender died between the two; it is skipped after the bound.
  if (const std::optional<uint64_t> commit = ring_->PendingClaim(read_cursor_)) {
    if (!ClaimExpired(pending_claim_, read_cursor_)) return false;
    ring_->AbandonClaim(read_cursor_, *commit);
  }
  return ring_->Pop(read_cursor_, own_bit_, slot);
}

// The quick retries only look at the cursor's slot; whether this receiver was cut off or waits on a
// claim nobody fills is looked at once before them and then while it waits.
bool ShmChannel::PopSlot(uint64_t timeout_ms, RingSlot& slot, bool mid_message) {
  if (ring_->Pop(read_cursor_, own_bit_, slot)) return true;
  // In a message's middle its sender is writing the next fragment right now: wait on the CPU for
  // it first, rather than giving the CPU away.
  for (int i = 0; mid_message && timeout_ms > 0 && i < kFragmentSpins; ++i) {
    Backoff::Pause();
    if (ring_->Pop(read_cursor_, own_bit_, slot)) return true;
  }
  WakeWriters();  // the slots read so far are free again
  if (TryPopOrRecover(slot)) return true;
  if (timeout_ms == 0) return false;
  for (int i = 1; i < kSpinAttempts; ++i) {
    sched_yield();
    if (ring_->Pop(read_cursor_, own_bit_, slot)) return true;
  }
  bool popped = false;
  const bool woken = WaitInSlices(reader_, [&] { return !(popped = TryPopOrRecover(slot)); }, timeout_ms);
  return woken && popped;
}

ShmBuffer ShmChannel::Recv(uint64_t timeout_ms) {
  if (!ring_) {
    Diag(DiagStream::kError, "fail: recv, queue_of(h) == nullptr\n");
    return {};
  }
  if (!receiver_) return {};
  PendingMessages& cache = *pending_;
  bool mid_message = false;
  for (;;) {
    RingSlot slot;
    if (!PopSlot(timeout_ms, slot, mid_message)) {
      cache.DropStale();
      return {};
    }
    mid_message = !slot.storage && slot.remain > 0;
    // Writers are woken once per message read, or when the ring runs dry, not per fragment.
    unannounced_pops_ = true;
    if (slot.storage || slot.remain <= 0) WakeWriters();
    if (message_ids_.get() && slot.sender_id == sender_id_ && SentHere(slot.message_id)) continue;  // our own message

    const int64_t r = static_cast<int64_t>(slot.remain) + static_cast<int64_t>(kSlotDataSize);
    if (r <= 0 || static_cast<uint64_t>(r) > kMaxMessageSize) {
      Diag(DiagStream::kError, "fail: recv, r_size = %d\n", static_cast<int>(r));
      return {};
    }
    const auto size = static_cast<size_t>(r);
    if (slot.storage) {
      int32_t chunk_id;
      std::memcpy(&chunk_id, slot.data, sizeof chunk_id);
      const uint8_t* message = ChunkStorage::Find(chunk_id, size);
      if (!message) {
        Diag(DiagStream::kOutput, "fail: shm::handle for large message. msg_id: %zd, buf_id: %zd, size: %zd\n",
             static_cast<ssize_t>(slot.message_id), static_cast<ssize_t>(chunk_id), static_cast<ssize_t>(size));
        continue;
      }
      return ShmBuffer::InChunk(message, size, chunk_id, Atomic(ring_->layout()->receiver_mask).load(), own_bit_);
    }

    PendingMessages::Entry* entry = cache.Find(slot.message_id);
    if (!entry) {
      // A message begun before this receiver joined may have slots it never saw: not taken from its
      // middle, nor its last slot as a message of its own.
      if (StartedBeforeJoining(slot.message_id)) continue;
      if (size <= kSlotDataSize) return ShmBuffer::Copy(std::vector<uint8_t>(slot.data, slot.data + size));
      cache.Start(slot.message_id, size, slot.data, kSlotDataSize, max_pending_bytes_);
      continue;
    }
    const size_t announced = entry->size;
    const size_t room = announced - entry->bytes.size();
    const size_t n = std::min({kSlotDataSize, room, slot.remain <= 0 ? size : kSlotDataSize});
    if (!cache.Append(slot.message_id, slot.data, n, max_pending_bytes_)) continue;
    if (slot.remain <= 0) {
      std::vector<uint8_t> bytes = cache.Finish(slot.message_id);
      // Fragments that do not add up to the announced size make no message.
      if (bytes.size() != announced) {
        Diag(DiagStream::kError, "fail: recv, msg_id = %zd has %zd of %zd bytes\n", static_cast<ssize_t>(slot.message_id),
             static_cast<ssize_t>(bytes.size()), static_cast<ssize_t>(announced));
        continue;
      }
      return ShmBuffer::Copy(std::move(bytes));
    }
  }
}

}  // namespace ipc
