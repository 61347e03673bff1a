/*
 * Exercises the shared chunk tables through the public ChunkStorage calls only: the size rule,
 * handing out and freeing chunks, the receiver masks, and refusal of peer-supplied ids and sizes.
 * Freeing works on a mask: Acquire stores the receivers' bits, and Recycle or Release clears bits.
 * The chunk goes back to the head of its table's free list only on the step that moves the mask
 * from non-zero to zero. The bound test runs in a child process so that tables mapped earlier in
 * this process do not count toward it.
 */
#include "ipc/chunk_storage.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "sandbox_env.h"
#include "tests/support/ipc/captured_diagnostics.h"

namespace ipc {
namespace {

using testing::CapturedDiagnostics;

// Worked example: 1017 + 7 = 1024, and 1024 / 1024 = 1, so the chunk size is 1024 + 1024 = 2048.
// One byte less stays at 1024.
TEST(ChunkStorage, SizeRule) {
  const struct {
    size_t message;
    size_t chunk;
  } cases[] = {{65, 1024}, {1016, 1024}, {1017, 2048}, {2040, 2048}, {2041, 3072}, {100 * 1024, 101 * 1024}};
  for (const auto& c : cases) EXPECT_EQ(ChunkSizeFor(c.message), c.chunk) << c.message;
}

TEST(ChunkStorage, TableHandsOutAll32ChunksThenNone) {
  std::vector<int32_t> ids;
  for (int i = 0; i < 32; ++i) {
    auto chunk = ChunkStorage::Acquire(100, 1);
    ASSERT_TRUE(chunk);
    ids.push_back(chunk->id);
  }
  // A table that is all zeros links chunk i to i + 1 when first prepared, so the first chunk taken
  // is 0.
  EXPECT_EQ(ids.front(), 0);
  // A 1016-byte message also maps to the 1024 table, whose 32 chunks are all taken.
  EXPECT_FALSE(ChunkStorage::Acquire(1016, 1));
  EXPECT_TRUE(ChunkStorage::Acquire(1017, 1));  // another table
  // The mask goes from 1 to 1 & 1 & ~1 = 0, so chunk 5 becomes the free-list head and the next
  // Acquire gets it.
  ChunkStorage::Recycle(ids[5], 100, 1, 1);
  auto again = ChunkStorage::Acquire(200, 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, ids[5]);
}

TEST(ChunkStorage, ChunkIsFreedOnceByTheLastReceiver) {
  auto chunk = ChunkStorage::Acquire(500, 0b11);
  ASSERT_TRUE(chunk);
  // The mask goes from 0b11 to 0b10, which is still non-zero, so the chunk stays taken.
  ChunkStorage::Recycle(chunk->id, 500, 0b11, 0b01);
  auto other = ChunkStorage::Acquire(500, 1);
  ASSERT_TRUE(other);
  EXPECT_NE(other->id, chunk->id);  // the second receiver still holds it
  ChunkStorage::Recycle(chunk->id, 500, 0b11, 0b10);
  // Here the old mask is already 0, so no step moves it from non-zero to zero and nothing is
  // pushed.
  ChunkStorage::Recycle(chunk->id, 500, 0b11, 0b10);  // a repeated release frees nothing twice
  auto first = ChunkStorage::Acquire(500, 1);
  auto second = ChunkStorage::Acquire(500, 1);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->id, chunk->id);
  EXPECT_NE(second->id, chunk->id);
}

TEST(ChunkStorage, ReceiverThatLeftDoesNotHoldTheChunk) {
  auto chunk = ChunkStorage::Acquire(300, 0b11);
  ASSERT_TRUE(chunk);
  // The mask becomes 0b11 & 0b01 & ~0b01 = 0: a receiver missing from the receipt mask is dropped
  // along with the reader.
  ChunkStorage::Recycle(chunk->id, 300, 0b01, 0b01);  // receiver 2 had left when receiver 1 got it
  auto again = ChunkStorage::Acquire(300, 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, chunk->id);
}

TEST(ChunkStorage, OverwrittenSlotFreesTheChunkOfReceiversThatNeverReadIt) {
  auto unread = ChunkStorage::Acquire(3000, 0b101);
  ASSERT_TRUE(unread);
  // A remain of 2936 plus 64 gives a size of 3000 (a 3072 chunk). Clearing 0b101 from the mask
  // leaves 0, so the chunk is freed.
  EXPECT_TRUE(ChunkStorage::Release(3000 - 64, unread->id, 0b101));
  auto again = ChunkStorage::Acquire(3000, 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, unread->id);
  // A receiver that read it in place keeps it until it recycles it.
  EXPECT_TRUE(ChunkStorage::Release(3000 - 64, again->id, 0));
  auto other = ChunkStorage::Acquire(3000, 1);
  ASSERT_TRUE(other);
  EXPECT_NE(other->id, again->id);
}

TEST(ChunkStorage, IdsOutsideTheTableAreRefused) {
  CapturedDiagnostics diag;
  EXPECT_EQ(ChunkStorage::Find(-1, 100), nullptr);
  EXPECT_EQ(ChunkStorage::Find(32, 100), nullptr);
  ChunkStorage::Recycle(40, 100, 1, 1);
  EXPECT_TRUE(ChunkStorage::Release(100 - 64, -2, 1));
  // A remain of -64 gives a size of 0, and INT32_MAX + 64 gives 2147483711, which is above the 16
  // MiB cap. Both are refused before any table is mapped.
  EXPECT_TRUE(ChunkStorage::Release(-64, 0, 1));
  EXPECT_TRUE(ChunkStorage::Release(INT32_MAX, 0, 1));  // a slot's remain is any word a peer wrote
  EXPECT_THAT(diag.errors(), ::testing::ElementsAre("[find_storage] id is invalid: id = -1, size = 100\n",
                                                    "[find_storage] id is invalid: id = 32, size = 100\n",
                                                    "[recycle_storage] id is invalid: id = 40, size = 100\n",
                                                    "[release_storage] id is invalid: id = -2, size = 100\n",
                                                    "[clear_message] invalid msg size: 0\n",
                                                    "[clear_message] invalid msg size: 2147483711\n"));
}

// In a fresh process: the tables mapped before would count.
const testsupport::ChildBody kSendsPastTheBound("sends-past-the-table-bound", [](const std::vector<std::string>&) {
  // These sizes map to chunk sizes 10240 and 20480: two tables, which reach a bound of 2.
  for (const size_t size : {10000, 20000}) {
    auto chunk = ChunkStorage::Acquire(size, 1);
    if (!chunk) return false;
    ChunkStorage::Recycle(chunk->id, size, 1, 1);  // read
  }
  if (ChunkStorage::Acquire(30000, 1)) return false;  // a third table: the message goes as fragments
  // Read and idle, a table gives way.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    // This succeeds once a table has been idle for 5 s with every mask at zero, so MakeRoom may
    // let it go.
    if (ChunkStorage::Acquire(30000, 1)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
});

// The tables a process sends through count toward the bound too.
TEST(ChunkStorage, SendsPastTheTableBoundGoAsFragmentsUntilAReadTableIdles) {
  testsupport::UseSettings({{"ipc", {{"max_chunk_tables", 2}}}});
  EXPECT_TRUE(testsupport::RunChildBody(false, kSendsPastTheBound));
}

}  // namespace
}  // namespace ipc
