// A named broadcast channel between processes over shared memory: any number of senders, up to 32
// receivers; every receiver sees every message sent while it is connected. Messages travel in
// 64-byte ring slots; longer ones lie in a shared chunk named by one slot, or, when no chunk is
// free, in consecutive fragments that the receiving thread reassembles. The layouts are shared
// with the product's other processes byte for byte.
//
// Peers die and fall behind: a slot a sender claimed and never filled is skipped after a bound, a
// receiver that joins in a message's middle drops that message, and a receiver that a forced push
// cut off joins again at the write cursor, counting the slots it lost. A side that waits for its
// peer (a receiver on an empty ring, a sender on a full one) yields its time slice a few times, or,
// once a yield has been found to hand the CPU to another program for a tick, waits on its CPU some
// microseconds; then it sleeps. Waiting peers are woken once per message (and when the ring runs full
// or dry), not once per slot.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/shm_kernel.h"
#include "ipc/shm_ring.h"

namespace ipc {

// The "ipc" settings section.
struct IpcSettings {
  // The bytes a receiving thread holds for messages whose last fragment has not come yet.
  uint64_t max_pending_bytes = uint64_t{64} << 20;
  // The chunk tables a process maps at once, and their bytes (chunk_storage.h).
  uint64_t max_chunk_tables = 128;
  uint64_t max_chunk_table_bytes = uint64_t{256} << 20;
  // The longest a named mutex of a channel is waited for (shm_kernel.h).
  uint64_t mutex_wait_ms = 1000;
};
void OverlaySettings(const nlohmann::json& j, IpcSettings& s);
IpcSettings LoadIpcSettings();

// A received message: the bytes, either a private copy or a chunk read in place that goes back to
// the storage when the buffer is released or destroyed.
class ShmBuffer {
 public:
  ShmBuffer() = default;
  ~ShmBuffer() { Release(); }
  ShmBuffer(ShmBuffer&& other) noexcept { *this = std::move(other); }
  ShmBuffer& operator=(ShmBuffer&& other) noexcept;
  ShmBuffer(const ShmBuffer&) = delete;
  ShmBuffer& operator=(const ShmBuffer&) = delete;

  static ShmBuffer Copy(std::vector<uint8_t> bytes);
  static ShmBuffer InChunk(const uint8_t* data, size_t size, int32_t chunk_id, uint32_t receivers, uint32_t own_bit);

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return data_ == nullptr; }
  void Release();

 private:
  std::vector<uint8_t> copy_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  int32_t chunk_id_ = -1;
  uint32_t receivers_ = 0;
  uint32_t own_bit_ = 0;
};

class PendingMessages;

class ShmChannel {
 public:
  ShmChannel(const std::string& name, bool global);
  ~ShmChannel();
  ShmChannel(const ShmChannel&) = delete;
  ShmChannel& operator=(const ShmChannel&) = delete;

  bool Connect(bool receiver);
  void Disconnect();
  // True when every slot of the message was written. With a time-out of 0 the sender never blocks.
  bool Send(uint64_t timeout_ms, const void* bytes, size_t size);
  ShmBuffer Recv(uint64_t timeout_ms);
  // Ends a Recv waiting in another thread, and makes every later one return at once; for a receiver
  // that is shutting down.
  void StopWaiting() { reader_.Quit(); }

  uint32_t sender_id() const { return sender_id_; }
  uint32_t own_bit() const { return own_bit_; }
  // Ring slots a receiver lost because it was cut off (it then reconnected at the write cursor).
  uint64_t lost_slots() const { return lost_slots_; }
  // Bytes held for messages whose last fragment has not come (at most "ipc.max_pending_bytes"); the
  // receiving thread's to ask.
  size_t PendingBytesForTesting() const;

 private:
  bool PushOrForce(uint64_t timeout_ms, const SlotContent& content, size_t message_size, bool ends_message);
  void WakeWriters();
  bool PopSlot(uint64_t timeout_ms, RingSlot& slot, bool mid_message);
  bool TryPopOrRecover(RingSlot& slot);
  // Takes the lowest free receiver bit and starts reading at the write cursor.
  bool JoinAsReceiver();
  // Starts reading at the write cursor: only messages begun from now on are taken.
  void Restart();
  // A receiver whose bit a forced push removed (or that was lapped) joins again; false while it
  // cannot.
  bool RejoinWhenCutOff();
  bool CutOff() const;
  bool StartedBeforeJoining(uint32_t message_id) const;
  // Whether this object wrote the message: a sender id alone does not tell, since ids come from a
  // counter in the namespace of each process's first channel and can repeat across namespaces.
  void RememberSent(uint32_t message_id);
  bool SentHere(uint32_t message_id);

  std::string name_;
  uint32_t sender_id_ = 0;
  Waiter connection_;
  Waiter writer_;
  Waiter reader_;
  ShmHandle message_ids_;
  ShmHandle ring_memory_;
  std::unique_ptr<ShmRing> ring_;
  uint32_t own_bit_ = 0;
  uint32_t read_cursor_ = 0;
  bool sender_ready_ = false;
  bool receiver_ = false;
  // The message-id counter when this receiver joined: messages begun before then are not taken
  // from their middle.
  std::optional<uint32_t> join_message_id_;
  uint64_t lost_slots_ = 0;
  size_t max_pending_bytes_ = 0;  // the "ipc.max_pending_bytes" setting
  std::unique_ptr<PendingMessages> pending_;
  bool unannounced_pops_ = false;  // slots read since writers were last woken
  // A claim at the read cursor that its sender has not filled, since when.
  std::optional<std::pair<uint32_t, std::chrono::steady_clock::time_point>> pending_claim_;
  // Message ids this receiving object sent, newest last; the ring holds no more of them than it
  // has slots.
  std::mutex sent_mutex_;
  std::deque<uint32_t> sent_ids_;
};

}  // namespace ipc
