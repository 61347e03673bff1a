// libFuzzer target that plays an IPC peer: it writes ring slots straight into a channel's ring, as
// any process of the user can, with chunk tables of its own, beside a well-behaved sender. The
// receiver's reassembly reads them: fragments, the pending cache, the chunk lookup and its bound,
// forced pushes and rejoining. Every message it hands out is read whole, and what it holds for
// partial messages stays within its cap.
//
// The input is a list of steps, each an opcode byte and its operands (missing bytes read as 0; the
// top bit of the opcode sends a peer's slot under the receiver's own sender id):
//   0 fragment  id u8, remain i32, n u8, n bytes (at most 64)
//   1 chunk     id u8, size u16, chunk id i8, n u8, n bytes written at the chunk's start
//   2 raw slot  id u32, remain i32, chunk id i8: a chunk slot whose every field is the input's
//   3 receive   everything the ring holds
//   4 send      n u16, n bytes, sent by the well-behaved sender with time-out 0 (at most 4096)
// Message ids are the step's id over a base taken from the channel's counter, as a sender takes
// them; a raw slot's is the input's.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipc/chunk_storage.h"
#include "ipc/shm_channel.h"
#include "ipc/shm_diagnostics.h"
#include "ipc/shm_kernel.h"
#include "ipc/shm_ring.h"

namespace {

constexpr char kChannel[] = "fuzz";
constexpr size_t kPendingCap = 64 * 1024;
// The peer's own tables: chunk sizes 1 to 9 KiB, so that the lookup finds some sizes and not others.
constexpr size_t kPeerTables = 9;
constexpr uint32_t kPeerSender = 0x7FFF0000u;

void Check(bool ok) {
  if (!ok) std::abort();
}

std::filesystem::path& OwnRoot() {
  static std::filesystem::path root;
  return root;
}

// The operands of one step, read in order.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  template <class T>
  T Get() {
    T v{};
    const size_t n = std::min(sizeof v, size_ - at_);
    std::memcpy(&v, data_ + at_, n);
    at_ += n;
    return v;
  }
  // Up to n bytes; fewer at the input's end.
  const uint8_t* Bytes(size_t& n) {
    n = std::min(n, size_ - at_);
    const uint8_t* p = data_ + at_;
    at_ += n;
    return p;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

struct World {
  World() : rx(kChannel, false), tx(kChannel, false), ids(false), ring_memory(false) {
    Check(rx.Connect(true) && tx.Connect(false));
    Check(ids.Acquire("__AC_CONN__" + std::string(kChannel), sizeof(uint32_t), false));
    Check(ring_memory.Acquire("__QU_CONN__" + std::to_string(ipc::kSlotDataSize) + "__8__" + kChannel, ipc::kRingBytes,
                              false));
    ring.emplace(ring_memory.get());
    for (size_t i = 1; i <= kPeerTables; ++i) {
      auto table = std::make_unique<ipc::ShmHandle>(true);
      const size_t chunk_size = 1024 * i;
      Check(table->Acquire("__CHUNK_INFO__" + std::to_string(chunk_size), ipc::ChunkTable::BytesFor(chunk_size), true));
      tables.push_back(std::move(table));
    }
  }

  // Everything the ring holds for the receiver; each message it hands out is read to its end.
  void Receive() {
    for (int i = 0; i < 1024; ++i) {
      ipc::ShmBuffer b = rx.Recv(0);
      if (b.empty()) break;
      Check(b.size() > 0 && b.size() <= ipc::kMaxMessageSize);
      uint8_t sum = 0;
      for (size_t k = 0; k < b.size(); ++k) sum ^= b.data()[k];
      checksum ^= sum;
    }
    Check(rx.PendingBytesForTesting() <= kPendingCap);
  }

  void Push(const ipc::SlotContent& content) {
    if (ring->Push(content)) return;
    Receive();  // the ring is full: the receiver reads, then the slot goes or is dropped
    ring->Push(content);
  }

  uint8_t* Chunk(size_t chunk_size, int32_t id) {
    if (chunk_size / 1024 > kPeerTables || id < 0 || id >= ipc::kChunksPerTable) return nullptr;
    return static_cast<uint8_t*>(tables[chunk_size / 1024 - 1]->get()) + ipc::ChunkTable::kHeaderSize +
           static_cast<size_t>(id) * chunk_size;
  }

  ipc::ShmChannel rx;
  ipc::ShmChannel tx;
  ipc::ShmHandle ids;
  ipc::ShmHandle ring_memory;
  std::optional<ipc::ShmRing> ring;
  std::vector<std::unique_ptr<ipc::ShmHandle>> tables;
  uint8_t checksum = 0;
};

World* g_world = nullptr;

void RunStep(World& w, Reader& in, uint32_t base) {
  const auto op = in.Get<uint8_t>();
  ipc::SlotContent slot;
  slot.sender_id = (op & 0x80) ? w.rx.sender_id() : kPeerSender;
  switch ((op & 0x7F) % 5) {
    case 0: {
      slot.message_id = base + in.Get<uint8_t>();
      slot.remain = in.Get<int32_t>();
      size_t n = in.Get<uint8_t>() % (ipc::kSlotDataSize + 1);
      const uint8_t* bytes = in.Bytes(n);
      uint8_t data[ipc::kSlotDataSize] = {};
      std::memcpy(data, bytes, n);
      slot.bytes = data;
      slot.size = ipc::kSlotDataSize;
      w.Push(slot);
      break;
    }
    case 1: {
      slot.message_id = base + in.Get<uint8_t>();
      const size_t size = in.Get<uint16_t>();
      slot.remain = static_cast<int32_t>(size) - static_cast<int32_t>(ipc::kSlotDataSize);
      slot.chunk_id = in.Get<int8_t>();
      size_t n = in.Get<uint8_t>();
      const uint8_t* bytes = in.Bytes(n);
      if (uint8_t* chunk = w.Chunk(ipc::ChunkSizeFor(size), slot.chunk_id)) {
        std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(chunk)).store(0xFFFFFFFFu);
        std::memcpy(chunk + ipc::kChunkHeaderSize, bytes, std::min(n, size));
      }
      w.Push(slot);
      break;
    }
    case 2: {
      slot.message_id = in.Get<uint32_t>();
      slot.remain = in.Get<int32_t>();
      slot.chunk_id = in.Get<int8_t>();
      w.Push(slot);
      break;
    }
    case 3:
      w.Receive();
      break;
    case 4: {
      size_t n = in.Get<uint16_t>() % 4097;
      const uint8_t* bytes = in.Bytes(n);
      if (n > 0) w.tx.Send(0, bytes, n);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/kestrun-fuzz-XXXXXX";
  Check(mkdtemp(pattern) != nullptr);
  OwnRoot() = pattern;
  setenv("KESTRUN_ROOT", pattern, 1);
  const auto settings = OwnRoot() / "settings.json";
  // Small bounds, so that inputs reach them: the pending cap and the chunk tables' (4 of the
  // peer's 9 sizes, and not the largest alone).
  std::ofstream(settings) << R"({"ipc": {"max_pending_bytes": 65536, "max_chunk_tables": 4,)"
                          << R"( "max_chunk_table_bytes": 262144}})";
  setenv("KESTRUN_SETTINGS", settings.c_str(), 1);
  ipc::SetDiagnosticSink([](ipc::DiagStream, const std::string&) {});  // a line per bad slot
  g_world = new World;
  std::atexit([] {
    delete g_world;
    std::error_code ec;
    std::filesystem::remove_all(OwnRoot(), ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = *g_world;
  // Each input starts with a receiver that joins afresh (no partial message of the last input) and
  // message ids after every one used so far.
  w.rx.Disconnect();
  Check(w.rx.Connect(true));
  const uint32_t base = std::atomic_ref<uint32_t>(*static_cast<uint32_t*>(w.ids.get())).fetch_add(256);
  Reader in(data, size);
  for (int steps = 0; !in.done() && steps < 1024; ++steps) RunStep(w, in, base);
  w.Receive();
  return 0;
}
