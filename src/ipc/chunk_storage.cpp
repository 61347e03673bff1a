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
#include "ipc/shm_channel.h"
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

using Clock = std::chrono::steady_clock;

// A table mapped for peers' messages and idle this long is released: its peer may be gone, and the
// last handle of a table removes it.
constexpr auto kIdleRelease = std::chrono::seconds(5);
constexpr size_t kLargestPage = 65536;

struct Entry {
  ShmHandle handle{true};
  bool sends = false;  // this process sends through it
  // Lookups under way and messages read in place, not yet recycled: while any, it stays mapped.
  std::atomic<uint32_t> holds{0};
  std::atomic<Clock::rep> used{0};  // the last lookup
};

struct CacheState {
  ReadWriteSpinLock lock;
  std::map<size_t, std::unique_ptr<Entry>> tables;  // mapped tables only
  size_t mapped_bytes = 0;
  bool bound_reported = false;
};

void ReleaseAtExit();

CacheState& State() {
  static CacheState* state = new CacheState;  // kept until the process exits; its tables are released at exit
  return *state;
}

uint8_t* ChunkAt(ChunkTable* table, int32_t id, size_t chunk_size) {
  return reinterpret_cast<uint8_t*>(table) + ChunkTable::kHeaderSize + static_cast<size_t>(id) * chunk_size;
}

std::atomic_ref<uint32_t> ChunkMask(ChunkTable* table, int32_t id, size_t chunk_size) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(ChunkAt(table, id, chunk_size)));
}

ChunkTable* TableOf(const Entry& e) { return static_cast<ChunkTable*>(e.handle.get()); }

// Whether a table may be let go to make room. Not while this process holds it. One this process
// sends through only once every chunk of it is read and it has been idle a while: a send copies its
// message into the chunk after taking it, and a table goes with its last holder.
bool MayLetGo(size_t chunk_size, const Entry& e, Clock::rep idle_before) {
  if (e.holds.load() != 0) return false;
  if (!e.sends) return true;
  if (e.used.load() >= idle_before) return false;
  for (int32_t id = 0; id < kChunksPerTable; ++id) {
    if (ChunkMask(TableOf(e), id, chunk_size).load() != 0) return false;
  }
  return true;
}

// Under the writer lock: the least recently used tables that may go, go until one more of `bytes`
// fits the bound; false when they cannot make the room.
bool MakeRoom(CacheState& state, const IpcSettings& bound, size_t bytes) {
  const Clock::rep idle_before = (Clock::now() - kIdleRelease).time_since_epoch().count();
  while (state.tables.size() + 1 > bound.max_chunk_tables || state.mapped_bytes + bytes > bound.max_chunk_table_bytes) {
    auto oldest = state.tables.end();
    for (auto it = state.tables.begin(); it != state.tables.end(); ++it) {
      if (MayLetGo(it->first, *it->second, idle_before) &&
          (oldest == state.tables.end() || it->second->used.load() < oldest->second->used.load()))
        oldest = it;
    }
    if (oldest == state.tables.end()) return false;
    state.mapped_bytes -= oldest->second->handle.size();
    state.tables.erase(oldest);
  }
  return true;
}

// Under the writer lock: maps the table of chunk size s, made when `make` (a send) or opened when it
// exists, when it fits the bound; room is made before it is mapped, so the bound holds throughout.
Entry* MapTable(CacheState& state, size_t chunk_size, bool make) {
  const std::string name = "__CHUNK_INFO__" + std::to_string(chunk_size);
  const size_t bytes = ChunkTable::BytesFor(chunk_size);
  // What the mapping takes: whole pages, of any size a host has.
  const size_t mapped = (bytes + kLargestPage - 1) / kLargestPage * kLargestPage;
  const IpcSettings bound = LoadIpcSettings();
  if (mapped > bound.max_chunk_table_bytes || !MakeRoom(state, bound, mapped)) {
    // One line, not one per message: a peer that floods the bound must not flood the log too.
    if (!state.bound_reported) {
      state.bound_reported = true;
      Diag(DiagStream::kError, "[chunk_storages] chunk tables reach %td tables or %td bytes: chunk_size = %td refused\n",
           static_cast<std::ptrdiff_t>(bound.max_chunk_tables), static_cast<std::ptrdiff_t>(bound.max_chunk_table_bytes),
           static_cast<std::ptrdiff_t>(chunk_size));
    }
    return nullptr;
  }
  auto entry = std::make_unique<Entry>();
  if (make ? !entry->handle.Acquire(name, bytes, true) : !entry->handle.OpenExisting(name)) {
    if (make)
      Diag(DiagStream::kError, "[chunk_storages] chunk_shm.id_info_.acquire failed: chunk_size = %td\n",
           static_cast<std::ptrdiff_t>(chunk_size));
    return nullptr;
  }
  // A table another process made larger than its size asks is not kept.
  if (!entry->handle.get() || entry->handle.size() < bytes || entry->handle.size() > mapped) {
    Diag(DiagStream::kError, "[chunk_storages] chunk_shm.id_info_.get failed: chunk_size = %td\n",
         static_cast<std::ptrdiff_t>(chunk_size));
    return nullptr;
  }
  static const bool released_at_exit = std::atexit(ReleaseAtExit) == 0;  // once the layer's own statics exist
  (void)released_at_exit;
  state.mapped_bytes += entry->handle.size();
  return state.tables.emplace(chunk_size, std::move(entry)).first->second.get();
}

// The table of chunk size s, held for the caller until Unhold: for a send (made on first use and
// kept) or for a peer's message (opened only). Null when it cannot be had within the bound.
Entry* Hold(size_t chunk_size, bool send) {
  CacheState& state = State();
  const auto now = Clock::now().time_since_epoch().count();
  state.lock.LockShared();
  if (auto it = state.tables.find(chunk_size); it != state.tables.end() && (!send || it->second->sends)) {
    Entry* e = it->second.get();
    e->holds.fetch_add(1);
    e->used.store(now);
    state.lock.UnlockShared();
    return e;
  }
  state.lock.UnlockShared();
  state.lock.Lock();
  auto it = state.tables.find(chunk_size);
  Entry* e = it != state.tables.end() ? it->second.get() : MapTable(state, chunk_size, send);
  if (e) {
    e->sends = e->sends || send;
    e->holds.fetch_add(1);
    e->used.store(now);
  }
  state.lock.Unlock();
  return e;
}

void Unhold(Entry* e) {
  // A Recycle without its Find (a message taken apart by hand) takes nothing from another's hold.
  uint32_t holds = e->holds.load();
  while (holds > 0 && !e->holds.compare_exchange_weak(holds, holds - 1)) {
  }
}

// The entry of a table this process holds mapped; null when it has none of that size.
Entry* Mapped(size_t chunk_size) {
  CacheState& state = State();
  state.lock.LockShared();
  const auto it = state.tables.find(chunk_size);
  Entry* e = it != state.tables.end() ? it->second.get() : nullptr;
  state.lock.UnlockShared();
  return e;
}

// Releases the tables that nothing holds and that were last used before `before`: those mapped for
// peers' messages, or every one.
void DropTables(Clock::rep before, bool sent_through_too) {
  CacheState& state = State();
  state.lock.Lock();
  for (auto it = state.tables.begin(); it != state.tables.end();) {
    const Entry& e = *it->second;
    if ((e.sends && !sent_through_too) || e.holds.load() != 0 || e.used.load() >= before) {
      ++it;
      continue;
    }
    state.mapped_bytes -= e.handle.size();
    it = state.tables.erase(it);
  }
  state.lock.Unlock();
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
  for (const auto& [chunk_size, entry] : state.tables) {
    ChunkTable* table = entry->sends ? TableOf(*entry) : nullptr;
    for (int32_t id = 0; table && id < kChunksPerTable; ++id) {
      while (ChunkMask(table, id, chunk_size).load() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  state.lock.UnlockShared();
}

// Every table nothing holds goes at a normal exit (after the wait for readers of those sent
// through): a table whose last handle closes is removed, so none stays behind in the named-object
// folder.
void ReleaseAtExit() { DropTables(Clock::time_point::max().time_since_epoch().count(), true); }

// A chunk id from a peer names a chunk only when it is 0 to 31.
bool ValidId(int32_t id) { return id >= 0 && id < kChunksPerTable; }

}  // namespace

ChunkInfoCache& ChunkInfoCache::Instance() {
  static ChunkInfoCache cache;
  return cache;
}

ChunkTable* ChunkInfoCache::Table(size_t chunk_size) {
  Entry* e = Hold(chunk_size, true);
  if (!e) return nullptr;
  Unhold(e);  // a table sent through stays while its chunks are taken or it was used lately
  return TableOf(*e);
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
  Entry* e = Hold(s, false);
  return e ? ChunkAt(TableOf(*e), id, s) + kChunkHeaderSize : nullptr;
}

void ChunkStorage::Recycle(int32_t id, size_t message_size, uint32_t receivers_at_receipt, uint32_t own_bit) {
  if (!ValidId(id)) {
    Diag(DiagStream::kError, "[recycle_storage] id is invalid: id = %ld, size = %td\n", static_cast<long>(id),
         static_cast<std::ptrdiff_t>(message_size));
    return;
  }
  const size_t s = ChunkSizeFor(message_size);
  Entry* e = Mapped(s);  // held since Find
  if (!e) return;
  ChunkTable* table = TableOf(*e);
  auto mask = ChunkMask(table, id, s);
  uint32_t old = mask.load();
  Backoff backoff;
  while (!mask.compare_exchange_weak(old, old & receivers_at_receipt & ~own_bit)) backoff();
  // Only the step that moves the mask from non-zero to zero frees the chunk, so it is freed once.
  if (old != 0 && (old & receivers_at_receipt & ~own_bit) == 0) PushFree(table, id);
  Unhold(e);
}

bool ChunkStorage::Release(int32_t remain, int32_t id, uint32_t unread) {
  // The slot's remain is a peer's word: any 32-bit value.
  const int64_t size = int64_t{remain} + 64;
  if (size <= 0 || static_cast<uint64_t>(size) > kMaxMessageSize) {
    Diag(DiagStream::kError, "[clear_message] invalid msg size: %lld\n", static_cast<long long>(size));
    return true;
  }
  if (!ValidId(id)) {
    Diag(DiagStream::kError, "[release_storage] id is invalid: id = %ld, size = %td\n", static_cast<long>(id),
         static_cast<std::ptrdiff_t>(size));
    return true;
  }
  if (unread == 0) return true;
  const size_t s = ChunkSizeFor(static_cast<size_t>(size));
  Entry* e = Hold(s, false);
  if (!e) return true;
  ChunkTable* table = TableOf(*e);
  auto mask = ChunkMask(table, id, s);
  uint32_t old = mask.load();
  Backoff backoff;
  while (old != 0 && !mask.compare_exchange_weak(old, old & ~unread)) backoff();
  if (old != 0 && (old & ~unread) == 0) PushFree(table, id);
  Unhold(e);
  return true;
}

void ChunkStorage::DropIdle() {
  // Looked at once a second at most: an idle receiver asks at every time-out.
  static std::atomic<Clock::rep> next_look{0};
  const auto now = Clock::now();
  Clock::rep next = next_look.load();
  if (now.time_since_epoch().count() < next ||
      !next_look.compare_exchange_strong(next, (now + std::chrono::seconds(1)).time_since_epoch().count()))
    return;
  DropTables((now - kIdleRelease).time_since_epoch().count(), false);
}

}  // namespace ipc
