#include "ipc/chunk_storage.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "ipc/shm_diagnostics.h"
#include "ipc/shm_kernel.h"

namespace ipc {
namespace {

constexpr uint8_t kEndOfList = kChunksPerTable;

// Reader/writer spin lock over one word: the number of readers, the top bit while a writer holds it.
class ReadWriteSpinLock {
 public:
  void LockShared() { SetWhenNoWriter([](uint32_t v) { return v + 1; }); }
  void UnlockShared() { word_.fetch_sub(1); }
  void Lock() {
    SetWhenNoWriter([](uint32_t v) { return v | kWriter; });
    Backoff drain;
    while (word_.load() != kWriter) drain();
  }
  void Unlock() { word_.store(0); }

 private:
  // Waits until no writer holds the word, then swaps in next(word) atomically.
  template <class Next>
  void SetWhenNoWriter(Next next) {
    Backoff backoff;
    uint32_t v = word_.load();
    for (;;) {
      if (v & kWriter) {
        backoff();
        v = word_.load();
      } else if (word_.compare_exchange_weak(v, next(v))) {
        return;
      }
    }
  }

  static constexpr uint32_t kWriter = 0x80000000u;
  std::atomic<uint32_t> word_{0};
};

struct CacheState {
  ReadWriteSpinLock lock;
  std::map<size_t, std::unique_ptr<ShmHandle>> tables;
};

CacheState& State() {
  static CacheState* state = new CacheState;  // kept until the process exits, as the tables are
  return *state;
}

ChunkTable* MapTable(ShmHandle& handle, size_t chunk_size) {
  if (handle.get()) return static_cast<ChunkTable*>(handle.get());
  if (!handle.Acquire("__CHUNK_INFO__" + std::to_string(chunk_size), ChunkTable::BytesFor(chunk_size), true)) {
    Diag(DiagStream::kError, "[chunk_storages] chunk_shm.id_info_.acquire failed: chunk_size = %td\n",
         static_cast<std::ptrdiff_t>(chunk_size));
    return nullptr;
  }
  if (!handle.get() || handle.size() < ChunkTable::BytesFor(chunk_size)) {
    Diag(DiagStream::kError, "[chunk_storages] chunk_shm.id_info_.get failed: chunk_size = %td\n",
         static_cast<std::ptrdiff_t>(chunk_size));
    handle.Release();
    return nullptr;
  }
  return static_cast<ChunkTable*>(handle.get());
}

uint8_t* ChunkAt(ChunkTable* table, int32_t id, size_t chunk_size) {
  return reinterpret_cast<uint8_t*>(table) + ChunkTable::kHeaderSize + static_cast<size_t>(id) * chunk_size;
}

std::atomic_ref<uint32_t> ChunkMask(ChunkTable* table, int32_t id, size_t chunk_size) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(ChunkAt(table, id, chunk_size)));
}

// How long a sender waits for a table's lock before it sends without a chunk, and how long a
// chunk's return waits before it gives up (the chunk then stays taken): a lock that a peer holds for
// ever must not hold a sender for ever.
constexpr uint64_t kAcquireLockWaitMs = 50;
constexpr uint64_t kFreeLockWaitMs = 1000;

void PushFree(ChunkTable* table, int32_t id) {
  if (!SpinLock::LockFor(&table->lock, kFreeLockWaitMs)) return;
  table->next[id] = table->head;
  table->head = static_cast<uint8_t>(id);
  SpinLock::Unlock(&table->lock);
}

// A table lives only while a process maps it, so a sender that exits right after sending would take
// its message with it before a receiver mapped the table. A process that sent a chunk message waits
// at a normal exit, within a bound, until the chunks of the tables it maps are read.
constexpr auto kExitWaitForReaders = std::chrono::milliseconds(1000);

void WaitForReadersOfChunks() {
  const auto deadline = std::chrono::steady_clock::now() + kExitWaitForReaders;
  CacheState& state = State();
  state.lock.LockShared();
  for (const auto& [chunk_size, handle] : state.tables) {
    auto* table = static_cast<ChunkTable*>(handle->get());
    for (int32_t id = 0; table && id < kChunksPerTable; ++id) {
      while (ChunkMask(table, id, chunk_size).load() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  state.lock.UnlockShared();
}

// A chunk id from a peer names a chunk only when it is 0 to 31.
bool ValidId(int32_t id) { return id >= 0 && id < kChunksPerTable; }

}  // namespace

ChunkInfoCache& ChunkInfoCache::Instance() {
  static ChunkInfoCache cache;
  return cache;
}

ChunkTable* ChunkInfoCache::Table(size_t chunk_size, bool* created) {
  if (created) *created = false;
  CacheState& state = State();
  state.lock.LockShared();
  ShmHandle* handle = nullptr;
  void* mapped = nullptr;
  if (auto it = state.tables.find(chunk_size); it != state.tables.end()) {
    handle = it->second.get();
    mapped = handle->get();
  }
  state.lock.UnlockShared();
  if (mapped) return static_cast<ChunkTable*>(mapped);
  if (handle) {
    // Mapping again after a failure happens under the writer side, so no thread sees a handle
    // half-acquired.
    state.lock.Lock();
    ChunkTable* table = MapTable(*handle, chunk_size);
    if (created && table) *created = handle->created();
    state.lock.Unlock();
    return table;
  }
  state.lock.Lock();
  auto& entry = state.tables[chunk_size];
  if (!entry) entry = std::make_unique<ShmHandle>(true);
  ChunkTable* table = MapTable(*entry, chunk_size);
  if (created && table) *created = entry->created();
  state.lock.Unlock();
  return table;
}

std::optional<AcquiredChunk> ChunkStorage::Acquire(size_t message_size, uint32_t receivers) {
  const size_t s = ChunkSizeFor(message_size);
  ChunkTable* table = ChunkInfoCache::Instance().Table(s);
  if (!table || !SpinLock::LockFor(&table->lock, kAcquireLockWaitMs)) return std::nullopt;
  if (!table->prepared) {
    static const uint8_t kZero[34] = {};
    if (std::memcmp(table, kZero, sizeof kZero) == 0) {
      for (uint8_t i = 0; i < kChunksPerTable; ++i) table->next[i] = static_cast<uint8_t>(i + 1);
    }
    table->prepared = 1;
  }
  int32_t id = -1;
  if (table->head < kEndOfList) {
    id = table->head;
    table->head = table->next[id];
  }
  SpinLock::Unlock(&table->lock);
  if (id < 0) return std::nullopt;
  ChunkMask(table, id, s).store(receivers);
  static const bool waits_at_exit = std::atexit(WaitForReadersOfChunks) == 0;
  (void)waits_at_exit;
  return AcquiredChunk{id, ChunkAt(table, id, s) + kChunkHeaderSize};
}

const uint8_t* ChunkStorage::Find(int32_t id, size_t message_size) {
  if (!ValidId(id)) {
    Diag(DiagStream::kError, "[find_storage] id is invalid: id = %ld, size = %td\n", static_cast<long>(id),
         static_cast<std::ptrdiff_t>(message_size));
    return nullptr;
  }
  const size_t s = ChunkSizeFor(message_size);
  bool created = false;
  ChunkTable* table = ChunkInfoCache::Instance().Table(s, &created);
  return table && !created ? ChunkAt(table, id, s) + kChunkHeaderSize : nullptr;
}

void ChunkStorage::Recycle(int32_t id, size_t message_size, uint32_t receivers_at_receipt, uint32_t own_bit) {
  if (!ValidId(id)) {
    Diag(DiagStream::kError, "[recycle_storage] id is invalid: id = %ld, size = %td\n", static_cast<long>(id),
         static_cast<std::ptrdiff_t>(message_size));
    return;
  }
  const size_t s = ChunkSizeFor(message_size);
  ChunkTable* table = ChunkInfoCache::Instance().Table(s);
  if (!table) return;
  auto mask = ChunkMask(table, id, s);
  uint32_t old = mask.load();
  Backoff backoff;
  while (!mask.compare_exchange_weak(old, old & receivers_at_receipt & ~own_bit)) backoff();
  // Only the step that moves the mask from non-zero to zero frees the chunk, so it is freed once.
  if (old != 0 && (old & receivers_at_receipt & ~own_bit) == 0) PushFree(table, id);
}

bool ChunkStorage::Release(int32_t remain, int32_t id, uint32_t unread) {
  const int32_t size = remain + 64;
  if (size <= 0 || static_cast<size_t>(size) > kMaxMessageSize) {
    Diag(DiagStream::kError, "[clear_message] invalid msg size: %d\n", size);
    return true;
  }
  if (!ValidId(id)) {
    Diag(DiagStream::kError, "[release_storage] id is invalid: id = %ld, size = %td\n", static_cast<long>(id),
         static_cast<std::ptrdiff_t>(size));
    return true;
  }
  const size_t s = ChunkSizeFor(static_cast<size_t>(size));
  ChunkTable* table = ChunkInfoCache::Instance().Table(s);
  if (!table || unread == 0) return true;
  auto mask = ChunkMask(table, id, s);
  uint32_t old = mask.load();
  Backoff backoff;
  while (old != 0 && !mask.compare_exchange_weak(old, old & ~unread)) backoff();
  if (old != 0 && (old & ~unread) == 0) PushFree(table, id);
  return true;
}

}  // namespace ipc
