#include "ipc/shm_channel.h"

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstddef>
#include <thread>
#include <utility>

#include "ipc/chunk_storage.h"
#include "ipc/pending_messages.h"
#include "ipc/shm_diagnostics.h"
#include "platform/settings.h"

namespace ipc {
namespace {

// A side waiting for its peer (a receiver on an empty ring, a sender on a full one) first yields its
// time slice a few times: that lets the peer run at once on a quiet machine, or on one busy with
// threads that run briefly and sleep. On a machine busy with threads that never sleep, the scheduler
// gives a yielded slice to one of them until its next tick, milliseconds, while the peer waits: a
// yield that took this long makes the thread wait on its CPU and then sleep instead, for a while.
constexpr int kYields = 31;
constexpr auto kCostlyYield = std::chrono::milliseconds(2);
constexpr auto kNoYieldsFor = std::chrono::milliseconds(20);
// CPU pauses a receiver waits for the next fragment of a message before anything else.
constexpr int kFragmentSpins = 512;
// How long a side that does not yield keeps its CPU before it sleeps on the channel's waiter: a peer
// running on another CPU answers a message, or frees a batch of slots, well within it; a sender waits
// on for as long as its readers are seen freeing slots, up to the longest.
constexpr auto kSpinWait = std::chrono::microseconds(50);
constexpr auto kLongestSpin = std::chrono::milliseconds(1);
// The wait of a thread that has just woken a sleeping peer, or been woken itself: on a busy machine the
// scheduler often puts the thread it wakes on its waker's CPU, where each runs only once the other
// stops.
constexpr auto kSpinWaitAfterWake = std::chrono::microseconds(5);
// A waiting side looks at the ring once per this many CPU pauses: one that took each slot the moment
// it was written would fight its peer for the slot's cache lines, slot after slot.
constexpr unsigned kPausesPerLook = 128;
// A sender that finds the ring full goes on once its readers have freed this many slots, not at each
// slot they free: pushing into each slot the moment it is freed keeps sender and reader on the same
// slot, each waiting for the cache lines the other holds; a batch apart, they work far from each
// other.
constexpr uint32_t kRoomBatch = 64;
// The shared condition cannot aim a wake-up at a particular waiter: a thread that starts waiting
// just after a broadcast can take the unit meant for one that waited before it. Waiting in slices
// bounds what such a lost wake-up costs.
constexpr uint64_t kWaitSliceMs = 10;
// Message ids this far before a receiver's joining id count as begun before it joined.
constexpr uint32_t kJoinWindow = 65536;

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

// Set when this thread has woken a sleeping peer, or slept, since it last waited on its CPU.
thread_local bool t_woke_peer = false;
// Until when this thread does not yield: one of its yields was costly.
thread_local std::chrono::steady_clock::time_point t_no_yields_until;

// Yields the time slice: false, without yielding, while yields are costly, and when this one was.
bool YieldWhileCheap() {
  const auto before = std::chrono::steady_clock::now();
  if (before < t_no_yields_until) return false;
  std::this_thread::yield();
  const auto after = std::chrono::steady_clock::now();
  if (after - before < kCostlyYield) return true;
  t_no_yields_until = after + kNoYieldsFor;
  return false;
}

// Keeps the CPU until `done` holds: false once `progress` (a count the peer moves) has stood still for
// `still`, or after kLongestSpin.
template <class Done, class Progress>
bool SpinWhilePeerMoves(std::chrono::microseconds still, const Done& done, const Progress& progress) {
  const auto start = std::chrono::steady_clock::now();
  auto moved = start;
  auto seen = progress();
  for (;;) {
    for (unsigned i = 0; i < kPausesPerLook; ++i) Backoff::Pause();
    if (done()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (const auto p = progress(); p != seen) {
      seen = p;
      moved = now;
    }
    if (now - moved >= still || now - start >= kLongestSpin) return false;
  }
}

std::chrono::microseconds SpinWait() { return std::exchange(t_woke_peer, false) ? kSpinWaitAfterWake : kSpinWait; }

}  // namespace

void OverlaySettings(const nlohmann::json& j, IpcSettings& s) {
  platform::Overlay(j, "max_pending_bytes", s.max_pending_bytes, {.min = 1});
  platform::Overlay(j, "max_chunk_tables", s.max_chunk_tables, {.min = 1});
  platform::Overlay(j, "max_chunk_table_bytes", s.max_chunk_table_bytes, {.min = 1});
  platform::Overlay(j, "mutex_wait_ms", s.mutex_wait_ms, {.min = 1, .max = 60000});
}

namespace {
[[maybe_unused]] const bool kSectionChecked = platform::RegisterSettingsSection<IpcSettings>("ipc");
}  // namespace

IpcSettings LoadIpcSettings() { return platform::LoadSettings<IpcSettings>("ipc"); }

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
    : name_(name), pending_(std::make_unique<PendingMessages>()) {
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

size_t ShmChannel::PendingBytesForTesting() const { return pending_->held(); }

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
    // The ring is full: its readers must drain it, also in a message's middle.
    if (reader_.Broadcast()) t_woke_peer = true;
    // A reader that is draining it frees a batch within microseconds, without a kernel call.
    Backoff backoff;
    for (int i = 0; i < 16 && !pushed; ++i) {
      backoff();
      pushed = ring_->ReadAhead(kRoomBatch - 1) && ring_->Push(content);
    }
    int yields = 0;
    for (; yields < kYields && !pushed && YieldWhileCheap(); ++yields) {
      pushed = ring_->ReadAhead(kRoomBatch - 1) && ring_->Push(content);
    }
    if (!pushed && yields < kYields) {
      uint32_t room = 0;  // slots past the write cursor known to be free
      pushed = SpinWhilePeerMoves(
          SpinWait(),
          [&] {
            while (room < kRoomBatch && ring_->ReadAhead(room)) ++room;
            if (room < kRoomBatch) return false;
            if (ring_->Push(content)) return true;
            room = 0;  // another sender took the room
            return false;
          },
          [&] { return room; });
    }
    if (!pushed) {
      const bool woken = WaitInSlices(writer_, [&] { return !(pushed = ring_->Push(content)); }, timeout_ms);
      t_woke_peer = true;
      // A wait ended by quit has not written the slot: that is not a sent message.
      if (woken && !pushed) return false;
    }
  }
  if (!pushed) {
    Diag(DiagStream::kOutput, "force_push: msg_id = %td, remain = %d, size = %td\n",
         static_cast<std::ptrdiff_t>(content.message_id), content.remain, static_cast<std::ptrdiff_t>(message_size));
    if (!ring_->ForcePush(content)) return false;
  }
  // Readers are woken once per message, not per fragment: the slots of a message are written
  // without a kernel object in between.
  if (ends_message && reader_.Broadcast()) t_woke_peer = true;
  return true;
}

bool ShmChannel::Send(uint64_t timeout_ms, const void* bytes, size_t size) {
  if (bytes == nullptr || size == 0 || size > kMaxMessageSize) {
    Diag(DiagStream::kError, "fail: send(%p, %td)\n", bytes, static_cast<std::ptrdiff_t>(size));
    return false;
  }
  if (!ring_) {
    Diag(DiagStream::kError, "fail: send, queue_of(h)->elems() == nullptr\n");
    return false;
  }
  sender_ready_ = true;
  const uint32_t cc = Atomic(ring_->layout()->receiver_mask).load();
  if (cc == 0) {
    // Not a fault of the channel: the peer is not listening (yet), and the caller decides.
    Diag(DiagStream::kError, "send: no receiver on this connection yet, nothing sent.\n");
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
  if (writer_.Broadcast()) t_woke_peer = true;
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

// The waits on the CPU only look at the cursor's slot; whether this receiver was cut off or waits on a
// claim nobody fills is looked at once before them and then while it sleeps.
bool ShmChannel::PopSlot(uint64_t timeout_ms, RingSlot& slot, bool mid_message) {
  const auto pop = [&] { return ring_->Pop(read_cursor_, own_bit_, slot); };
  if (pop()) return true;
  // In a message's middle its sender is writing the next fragment right now: wait on the CPU for
  // it first, rather than giving the CPU away.
  for (int i = 0; mid_message && timeout_ms > 0 && i < kFragmentSpins; ++i) {
    Backoff::Pause();
    if (pop()) return true;
  }
  WakeWriters();  // the slots read so far are free again
  if (TryPopOrRecover(slot)) return true;
  if (timeout_ms == 0) return false;
  int yields = 0;
  for (; yields < kYields && YieldWhileCheap(); ++yields) {
    if (pop()) return true;
  }
  // A sender shows its progress to this receiver only in the cursor's slot: the wait is the whole one.
  if (yields < kYields && SpinWhilePeerMoves(SpinWait(), pop, [] { return 0; })) return true;
  bool popped = false;
  const bool woken = WaitInSlices(reader_, [&] { return !(popped = TryPopOrRecover(slot)); }, timeout_ms);
  t_woke_peer = true;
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
      ChunkStorage::DropIdle();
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
        Diag(DiagStream::kOutput, "fail: shm::handle for large message. msg_id: %td, buf_id: %td, size: %td\n",
             static_cast<std::ptrdiff_t>(slot.message_id), static_cast<std::ptrdiff_t>(chunk_id), static_cast<std::ptrdiff_t>(size));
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
    if (!cache.Append(*entry, slot.message_id, slot.data, n, max_pending_bytes_)) continue;
    if (slot.remain <= 0) {
      std::vector<uint8_t> bytes = cache.Finish(slot.message_id);
      // Fragments that do not add up to the announced size make no message.
      if (bytes.size() != announced) {
        Diag(DiagStream::kError, "fail: recv, msg_id = %td has %td of %td bytes\n", static_cast<std::ptrdiff_t>(slot.message_id),
             static_cast<std::ptrdiff_t>(bytes.size()), static_cast<std::ptrdiff_t>(announced));
        continue;
      }
      return ShmBuffer::Copy(std::move(bytes));
    }
  }
}

}  // namespace ipc
