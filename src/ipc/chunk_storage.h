// Shared chunk storage for messages longer than one ring slot: per chunk size a table of 32 chunks
// with a free list, always in the Global namespace and shared with every process of the product. A
// sender copies a message into a chunk; receivers read it in place and give it back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace ipc {

inline constexpr int32_t kChunksPerTable = 32;
// The largest message the transport carries. Sizes come from peers, so anything above this is
// refused before memory is reserved for it; installer traffic stays far below.
inline constexpr size_t kMaxMessageSize = size_t{16} << 20;
inline constexpr size_t kChunkHeaderSize = 8;  // the chunk's receiver mask and padding

// The smallest multiple of 1024 that holds m + 8 bytes.
constexpr size_t ChunkSizeFor(size_t message_size) { return (message_size + 7) / 1024 * 1024 + 1024; }

// Layout of the shared table of one chunk size; the chunks follow it.
struct ChunkTable {
  uint8_t next[kChunksPerTable];  // free-list links; 32 ends the list
  uint8_t head;                   // first free chunk; 32 when none
  uint8_t prepared;
  uint8_t padding[2];
  uint32_t lock;  // spin lock guarding the free list

  static constexpr size_t kHeaderSize = 40;
  static constexpr size_t BytesFor(size_t chunk_size) { return chunk_size * kChunksPerTable + kHeaderSize; }
};
static_assert(sizeof(ChunkTable) == ChunkTable::kHeaderSize);

// Process-wide cache of the mapped tables by chunk size. A peer names a chunk size in every chunk
// message, so what a process maps is bounded: at most "ipc.max_chunk_tables" tables and
// "ipc.max_chunk_table_bytes" bytes at once; the least recently used table that may go gives way
// to a new one. A table mapped only to read peers' messages is opened, never made (a table nobody
// holds holds no message), may go once no message of it is held here, and is released once it has
// been idle a few seconds (its peer may be gone). A table this process sends through may go only
// once every chunk of it is read and it has been idle a few seconds. Every table goes at a normal
// exit, so none stays in the named-object folder. A message
// whose table cannot fit the bound is not found; a send finds no chunk and goes as fragments.
class ChunkInfoCache {
 public:
  static ChunkInfoCache& Instance();
  // The table of chunk size s for sending, made on first use; null when it cannot be mapped within
  // the bound.
  ChunkTable* Table(size_t chunk_size);
};

struct AcquiredChunk {
  int32_t id;
  uint8_t* message;  // where the message bytes go
};

struct ChunkStorage {
  // A free chunk for a message of m bytes, held for the receivers in mask cc.
  static std::optional<AcquiredChunk> Acquire(size_t message_size, uint32_t receivers);
  // The message bytes of chunk `id`, held until Recycle; null for an id outside 0-31, a table that
  // cannot be mapped within the bound, or one that had gone with its last holder (its sender exited
  // before this process mapped it).
  static const uint8_t* Find(int32_t id, size_t message_size);
  // A receiver is done with the message it found: its bit, and those of receivers no longer
  // connected, leave the chunk's mask; the step that empties the mask frees the chunk.
  static void Recycle(int32_t id, size_t message_size, uint32_t receivers_at_receipt, uint32_t own_bit);
  // A slot holding a chunk message is being overwritten: the receivers that never read it (`unread`)
  // let go of the chunk. Readers still holding it keep it until they recycle it.
  static bool Release(int32_t remain, int32_t id, uint32_t unread);
  // Releases the tables mapped for peers' messages that have been idle a few seconds; for a
  // receiver with nothing to read.
  static void DropIdle();
};

}  // namespace ipc
