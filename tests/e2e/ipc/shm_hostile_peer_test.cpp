// Peers that any process of the user can be: one announcing messages it never finishes, one naming
// many chunk sizes, one dying in a message's middle, one exiting right after a send, one holding the
// ring's set-up lock. The receiver's memory stays under its cap and the channel keeps working. Each case runs with the peer
// as this process's account and, under root, as the user's de-elevated process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ipc/chunk_storage.h"
#include "ipc/shm_channel.h"
#include "platform/kernel_objects.h"
#include "platform/machine_profile.h"
#include "resident_memory.h"
#include "sandbox_env.h"
#include "tests/support/ipc/peer_process.h"
#include "tests/support/ipc/stress_message.h"

namespace ipc {
namespace {

using testing::MakeStressMessage;
using testing::PeerAccount;
using testing::PeerProcess;
using Clock = std::chrono::steady_clock;

constexpr uid_t kUserAccount = 65534;  // plays the sandbox's user; root is its elevated side
constexpr size_t kCap = size_t{1} << 20;

class HostilePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::UseSettings({{"ipc", {{"max_pending_bytes", kCap}}}});
    if (geteuid() == 0) {
      platform::MachineProfile profile;
      profile.user_uid = kUserAccount;
      profile.user_gid = kUserAccount;
      ASSERT_TRUE(platform::SaveMachineProfile(profile));
      accounts.push_back(PeerAccount{.de_elevated = true});
    }
  }
  std::vector<PeerAccount> accounts{PeerAccount{}};
};

std::string Name(const std::string& base, const PeerAccount& account) {
  return base + (account.de_elevated ? "-user" : "-self");
}

// A message from a well-behaved sender still arrives whole.
void ExpectChannelWorks(ShmChannel& rx, const std::string& channel) {
  ShmChannel tx(channel, false);
  const auto m = MakeStressMessage(1, 7, 40);
  ASSERT_TRUE(tx.Send(2000, m.data(), m.size()));
  ShmBuffer b = rx.Recv(2000);
  testing::StressHeader h{};
  ASSERT_TRUE(testing::CheckStressMessage(b.data(), b.size(), h));
  EXPECT_EQ(h.sequence, 7u);
}

TEST_F(HostilePeer, AnnouncedMessagesThatNeverEndStayUnderThePendingCap) {
  for (const PeerAccount& account : accounts) {
    const std::string channel = Name("announce", account);
    ShmChannel rx(channel, false);
    ASSERT_TRUE(rx.Connect(true));
    // 20 000 first fragments, each announcing 16 MiB: 312 GiB by the announcements.
    PeerProcess peer({"announce", channel, "0", "20000", std::to_string(kMaxMessageSize)}, account);
    size_t most_held = 0;
    const long added_kib = testsupport::PeakAddedKiB([&] {
      bool announced = false;
      const auto deadline = Clock::now() + std::chrono::seconds(60);
      while (Clock::now() < deadline) {
        const bool got = !rx.Recv(100).empty();
        EXPECT_FALSE(got) << "no announced message is complete";
        most_held = std::max(most_held, rx.PendingBytesForTesting());
        if (!announced) announced = peer.ReadLine(20) == std::optional<std::string>("announced");
        else if (!got) break;
      }
      EXPECT_TRUE(announced);
    });
    EXPECT_LE(most_held, kCap);
    EXPECT_GT(most_held, kCap / 2) << "the cap was reached, the oldest dropped";
    if (testsupport::kResidentSizeIsOurs) {
      EXPECT_LT(added_kib, 16 * 1024) << "memory grows with what arrives, up to about the cap";
    }
    ExpectChannelWorks(rx, channel);
    peer.CloseInput();
    EXPECT_EQ(peer.Wait(), 0);
  }
}

// The chunk tables a process maps: its mappings of them, their bytes and its descriptors on them.
struct ChunkTablesMapped {
  size_t mappings = 0, bytes = 0, descriptors = 0;
};

// One reading of the process's chunk-table mappings (maps lines) and descriptors (their targets).
std::vector<std::string> ReadChunkTables(pid_t pid) {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream maps(proc + "/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("CHUNK_INFO") != std::string::npos) found.push_back(line);
  }
  std::error_code error;
  for (const auto& fd : fs::directory_iterator(proc + "/fd", error)) {
    const std::string target = fs::read_symlink(fd.path(), error).string();
    if (target.find("CHUNK_INFO") != std::string::npos) found.push_back("fd " + target);
  }
  return found;
}

// The kernel gives /proc/<pid>/maps a page at a time, and between two pages the process may let one
// table go and map another, so that one reading shows both. A reading the next one agrees with shows
// what the process held: a table let go during the first is missing from the second. Empty when
// the tables kept changing through every try.
std::optional<ChunkTablesMapped> ChunkTablesOf(pid_t pid) {
  std::vector<std::string> before = ReadChunkTables(pid);
  for (int tries = 0; tries < 50; ++tries) {
    std::vector<std::string> now = ReadChunkTables(pid);
    if (now != before) {
      before = std::move(now);
      continue;
    }
    ChunkTablesMapped mapped;
    for (const std::string& line : now) {
      unsigned long start = 0, end = 0;
      if (line.starts_with("fd ")) {
        ++mapped.descriptors;
      } else if (std::sscanf(line.c_str(), "%lx-%lx", &start, &end) == 2) {
        ++mapped.mappings;
        mapped.bytes += end - start;
      }
    }
    return mapped;
  }
  return std::nullopt;
}

// The chunk tables in the named-object folder that this process does not hold (those it sent
// through are its own).
size_t ChunkTableFilesNotOurs() {
  namespace fs = std::filesystem;
  std::set<ino_t> ours;
  std::error_code error;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", error)) {
    struct stat st {};
    if (::stat(fd.path().c_str(), &st) == 0) ours.insert(st.st_ino);
  }
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(platform::KernelObjectNamespaceFolderForTesting(true), error)) {
    struct stat st {};
    files += entry.path().filename().string().find("CHUNK_INFO") != std::string::npos &&
             ::stat(entry.path().c_str(), &st) == 0 && !ours.contains(st.st_ino);
  }
  return files;
}

// Reads the receiver's reports until the one of message `sequence`; the count of other messages it
// reported on the way.
std::optional<int> MessagesBefore(PeerProcess& rx, uint32_t sequence, size_t size) {
  const std::string wanted = "msg 1 " + std::to_string(sequence) + " " + std::to_string(size) + " ok";
  int others = 0;
  for (auto line = rx.ReadLine(30000); line; line = rx.ReadLine(30000)) {
    if (*line == wanted) return others;
    others += line->starts_with("msg ");
  }
  return std::nullopt;
}

// Every chunk message names a size, and so a table of 32 chunks of it. A peer naming 1,000 of them,
// each with a table it made, makes the receiver map no more than the bound at any time; the tables
// that fit it are still read, and the peer's tables go once it is gone.
TEST_F(HostilePeer, APeerNamingAThousandChunkSizesMapsNoMoreThanTheBoundAndTakesThemAlong) {
  constexpr size_t kTables = 8, kTableBytes = size_t{16} << 20;
  testsupport::UseSettings(
      {{"ipc", {{"max_pending_bytes", kCap}, {"max_chunk_tables", kTables}, {"max_chunk_table_bytes", kTableBytes}}}});
  for (const PeerAccount& account : accounts) {
    const std::string channel = Name("sizes", account);
    PeerProcess rx({"serve", channel, "0"});
    ASSERT_EQ(rx.ReadLine(), "ready");
    PeerProcess peer({"chunk-sizes", channel, "0", "1000"}, account);
    ChunkTablesMapped most;
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
      while (sampling) {
        if (const std::optional<ChunkTablesMapped> now = ChunkTablesOf(rx.pid())) {
          most = {std::max(most.mappings, now->mappings), std::max(most.bytes, now->bytes),
                  std::max(most.descriptors, now->descriptors)};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    ASSERT_EQ(peer.ReadLine(60000), "sent 1000");
    // After the peer's 1,000 slots in the ring: one message of one slot, then one in a chunk of a
    // size the peer did not name (a peer's forged messages may free chunks of its tables twice).
    ShmChannel tx(channel, false);
    const auto last = MakeStressMessage(1, 1000, 40), chunked = MakeStressMessage(1, 1001, 500);
    ASSERT_TRUE(tx.Send(2000, last.data(), last.size()));
    const std::optional<int> found = MessagesBefore(rx, 1000, 40);
    sampling = false;
    sampler.join();
    // Tables of 2 to 511 KiB chunks fit the bound's bytes alone; the larger are refused unmapped.
    EXPECT_EQ(found, 510);
    EXPECT_LE(most.mappings, kTables);
    EXPECT_LE(most.descriptors, kTables);
    EXPECT_LE(most.bytes, kTableBytes);
    EXPECT_GT(most.mappings, 0u);
    ASSERT_TRUE(tx.Send(2000, chunked.data(), chunked.size()));
    EXPECT_EQ(MessagesBefore(rx, 1001, 500), 0);

    peer.CloseInput();
    EXPECT_EQ(peer.Wait(), 0);
    // Idle, the receiver lets the tables go, and with their last holder they leave the folder: only
    // those this process sent through stay.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    const auto mapped_now = [&] { return ChunkTablesOf(rx.pid()).value_or(ChunkTablesMapped{1, 0, 0}).mappings; };
    while ((mapped_now() != 0 || ChunkTableFilesNotOurs() != 0) && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(mapped_now(), 0u);
    EXPECT_EQ(ChunkTableFilesNotOurs(), 0u);
    rx.CloseInput();
    EXPECT_EQ(rx.Wait(), 0);
  }
}

// A receiver that exits normally right after its peer leaves takes the peer's tables along: none
// stays in the named-object folder for a later start-up to sweep.
TEST_F(HostilePeer, AReceiverThatExitsLeavesNoTableOfAGonePeer) {
  for (const PeerAccount& account : accounts) {
    const std::string channel = Name("exit", account);
    PeerProcess rx({"serve", channel, "0"});
    ASSERT_EQ(rx.ReadLine(), "ready");
    PeerProcess peer({"chunk-sizes", channel, "0", "20"}, account);
    ASSERT_EQ(peer.ReadLine(), "sent 20");
    ShmChannel tx(channel, false);
    const auto last = MakeStressMessage(1, 1000, 40);
    ASSERT_TRUE(tx.Send(2000, last.data(), last.size()));
    EXPECT_EQ(MessagesBefore(rx, 1000, 40), 20);
    peer.CloseInput();
    EXPECT_EQ(peer.Wait(), 0);
    EXPECT_EQ(ChunkTableFilesNotOurs(), 20u) << "the receiver holds them";
    rx.CloseInput();
    EXPECT_EQ(rx.Wait(), 0);
    EXPECT_EQ(ChunkTableFilesNotOurs(), 0u);
  }
}

// A finished message gives back all it held: a receiver takes twice its cap's worth of fragmented
// messages, and holds nothing between them.
TEST_F(HostilePeer, FinishedFragmentedMessagesHoldNothing) {
  constexpr size_t kSize = 1000;
  std::vector<AcquiredChunk> chunks;  // every chunk of the size taken: each message goes as fragments
  while (auto chunk = ChunkStorage::Acquire(kSize, 1)) chunks.push_back(*chunk);
  ShmChannel rx("given_back", false);
  ASSERT_TRUE(rx.Connect(true));
  ShmChannel tx("given_back", false);
  for (uint32_t i = 0; i < 2 * kCap / kSize; ++i) {
    const auto m = MakeStressMessage(1, i, kSize);
    ASSERT_TRUE(tx.Send(0, m.data(), m.size())) << i;
    ShmBuffer b = rx.Recv(5000);
    testing::StressHeader h{};
    ASSERT_TRUE(testing::CheckStressMessage(b.data(), b.size(), h)) << i;
    ASSERT_EQ(h.sequence, i);
    ASSERT_EQ(rx.PendingBytesForTesting(), 0u) << i;
  }
}

TEST_F(HostilePeer, APartialMessageOfADeadSenderIsDropped) {
  for (const PeerAccount& account : accounts) {
    const std::string channel = Name("dies", account);
    ShmChannel rx(channel, false);
    ASSERT_TRUE(rx.Connect(true));
    // With every chunk of its size taken, the message goes as fragments; the sender stops after the
    // fourth and is killed there.
    PeerProcess peer({"stop-send", channel, "0", "2000", "filled", "3", "1", "5000"}, account);
    ASSERT_EQ(peer.ReadLine(), "stopped");
    EXPECT_TRUE(rx.Recv(200).empty());
    EXPECT_GT(rx.PendingBytesForTesting(), 0u);
    peer.Kill();
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (rx.PendingBytesForTesting() != 0 && Clock::now() < deadline) EXPECT_TRUE(rx.Recv(500).empty());
    EXPECT_EQ(rx.PendingBytesForTesting(), 0u);
    ExpectChannelWorks(rx, channel);
  }
}

TEST_F(HostilePeer, AChunkMessageOutlivesItsSenderThatExitsAtOnce) {
  for (const PeerAccount& account : accounts) {
    const std::string channel = Name("exits", account);
    ShmChannel rx(channel, false);
    ASSERT_TRUE(rx.Connect(true));
    PeerProcess peer({"send-exit", channel, "0", "0", "5000"}, account);
    EXPECT_EQ(peer.ReadLine(), "sent 1 failed 0");
    // The receiver is slow to look: the sender is on its way out meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ShmBuffer b = rx.Recv(2000);
    testing::StressHeader h{};
    ASSERT_TRUE(testing::CheckStressMessage(b.data(), b.size(), h));
    EXPECT_EQ(b.size(), 5000u);
    b.Release();
    EXPECT_EQ(peer.Wait(3000), 0) << "it exits once its message was read";
  }
}

TEST_F(HostilePeer, ASetUpLockHeldByALiveStrangerIsTakenOver) {
  // A ring left half set up, its lock naming a process that lives (the id of a dead holder reused).
  ShmHandle memory(false);
  ASSERT_TRUE(memory.Acquire("__QU_CONN__64__8__stuck", kRingBytes, false));
  auto* ring = static_cast<RingLayout*>(memory.get());
  ring->init_lock = static_cast<uint32_t>(getppid());
  ring->constructed = 0;
  const auto started = Clock::now();
  ShmChannel rx("stuck", false);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(ring->constructed, 1);
  ASSERT_TRUE(rx.Connect(true));
  ExpectChannelWorks(rx, "stuck");
}

}  // namespace
}  // namespace ipc
