#include "ipc/shm_channel.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/chunk_storage.h"
#include "tests/support/ipc/captured_diagnostics.h"
#include "tests/support/ipc/peer_process.h"
#include "tests/support/ipc/stress_message.h"
#include "tests/support/platform/injected_faults.h"
#include "tests/support/system_calls.h"

namespace ipc {
namespace {

using ::testing::ElementsAre;
using testing::CapturedDiagnostics;
using testing::MakeStressMessage;
using testing::PeerProcess;

// The ring of a channel, mapped by the test to look at the slots.
struct RingView {
  ShmHandle memory;
  RingLayout* ring = nullptr;
  RingView(const std::string& channel, bool global) {
    memory.Acquire("__QU_CONN__64__8__" + channel, kRingBytes, global);
    ring = static_cast<RingLayout*>(memory.get());
  }
  const RingSlot& slot(uint32_t round) const { return ring->slots[round % kRingSlots]; }
};

bool SendStress(ShmChannel& ch, uint32_t sequence, size_t size, uint64_t timeout = 0) {
  const auto m = MakeStressMessage(1, sequence, size);
  return ch.Send(timeout, m.data(), m.size());
}

std::string Received(uint32_t sequence, size_t size) {
  return "msg 1 " + std::to_string(sequence) + " " + std::to_string(size) + " ok";
}

TEST(ShmChannel, SlotsOfTheSizeTable) {
  PeerProcess peer({"recv", "sizes", "1", "3", "5000"});
  ASSERT_EQ(peer.ReadLine(), "ready");
  ShmChannel ch("sizes", true);
  ASSERT_TRUE(ch.Connect(false));
  for (const auto& [seq, size] : std::vector<std::pair<uint32_t, size_t>>{{0, 64}, {1, 65}, {2, 1017}}) {
    ASSERT_TRUE(SendStress(ch, seq, size));
    EXPECT_EQ(peer.ReadLine(), Received(seq, size));
  }
  EXPECT_EQ(peer.ReadLine(), "done");  // every message released
  RingView view("sizes", true);
  EXPECT_EQ(view.ring->write_cursor, 3u);
  const struct {
    int32_t remain;
    uint8_t storage;
  } expected[] = {{0, 0}, {1, 1}, {1017 - 64, 1}};
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(view.slot(i).remain, expected[i].remain) << i;
    EXPECT_EQ(view.slot(i).storage, expected[i].storage) << i;
    EXPECT_EQ(view.slot(i).message_id, i);
    EXPECT_EQ(view.slot(i).commit_word, i + 256u) << "read by everyone";
  }
  // Both chunks went back to their tables once the peer released them: chunk 0 of each is free.
  EXPECT_EQ(ChunkStorage::Acquire(65, 1)->id, 0);
  EXPECT_EQ(ChunkStorage::Acquire(1017, 1)->id, 0);
}

TEST(ShmChannel, WithAllChunksTakenAMessageGoesAsFragments) {
  for (int i = 0; i < kChunksPerTable; ++i) ASSERT_TRUE(ChunkStorage::Acquire(100, 1));
  PeerProcess peer({"recv", "frag", "0", "1", "5000"});
  ASSERT_EQ(peer.ReadLine(), "ready");
  ShmChannel ch("frag", false);
  ASSERT_TRUE(SendStress(ch, 0, 100));
  EXPECT_EQ(peer.ReadLine(), Received(0, 100));
  RingView view("frag", false);
  EXPECT_EQ(view.slot(0).remain, 36);
  EXPECT_EQ(view.slot(1).remain, -28);
  EXPECT_EQ(view.slot(0).storage + view.slot(1).storage, 0);
}

// Once both ends have run, a message to a receiver that is not waiting makes no system call on either
// side, whole in a chunk or in fragments.
TEST(ShmChannel, AMessageToAReceiverThatIsNotWaitingMakesNoSystemCall) {
  for (const bool fragments : {false, true}) {
    std::optional<ShmChannel> rx, tx;
    const std::string message(1000, 'f');
    const auto pass = [&] {
      if (!tx->Send(1000, message.data(), message.size()) || rx->Recv(0).size() != message.size()) _exit(1);
    };
    const auto calls = testsupport::SystemCallsOf(
        [&] {
          rx.emplace("quiet", false);
          tx.emplace("quiet", false);
          if (!rx->Connect(true)) _exit(1);
          while (fragments && ChunkStorage::Acquire(message.size(), 1)) {
          }
          for (int i = 0; i < 300; ++i) pass();
        },
        [&] {
          for (int i = 0; i < 300; ++i) pass();
        });
    ASSERT_TRUE(calls.has_value()) << "the child failed; fragments " << fragments;
    EXPECT_EQ(*calls, std::vector<long>{}) << "system call numbers; fragments " << fragments;
  }
}

// A receiver that waits on an empty ring beside a thread that never sleeps, on the same CPU: a yield
// gives that thread the CPU until its next tick, so after one such yield the receiver waits on its
// CPU and then sleeps instead of yielding again. Each yield shows as a switch it did not ask for.
TEST(ShmChannel, AWaiterBesideABusyThreadStopsYielding) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(101);
    ShmChannel rx("beside", false);
    if (!rx.Connect(true)) _exit(102);
    std::atomic<bool> stop{false};
    std::thread busy([&] {  // on the same CPU: a thread inherits its creator's
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
    rusage before{}, after{};
    getrusage(RUSAGE_THREAD, &before);
    const bool got = !rx.Recv(50).empty();
    getrusage(RUSAGE_THREAD, &after);
    stop = true;
    busy.join();
    _exit(got ? 103 : static_cast<int>(std::min<long>(after.ru_nivcsw - before.ru_nivcsw, 100)));
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_LE(WEXITSTATUS(status), 8) << "switches the waiting receiver did not ask for (over 100: the child failed)";
}

TEST(ShmChannel, MessagesOfEverySizeArriveWhole) {
  ShmChannel ch("every", true);
  ASSERT_TRUE(ch.Connect(true));
  const std::vector<size_t> sizes{16, 63, 64, 65, 128, 1016, 1017, 5000, 100 * 1024, 1 << 20};
  std::vector<std::string> args{"send", "every", "1", "2000"};
  for (size_t s : sizes) args.push_back(std::to_string(s));
  PeerProcess peer(args);
  for (uint32_t i = 0; i < sizes.size(); ++i) {
    ShmBuffer b = ch.Recv(5000);
    testing::StressHeader h{};
    ASSERT_TRUE(testing::CheckStressMessage(b.data(), b.size(), h)) << i;
    EXPECT_EQ(h.sequence, i);
    EXPECT_EQ(b.size(), sizes[i]);
  }
  EXPECT_EQ(peer.ReadLine(), "sent " + std::to_string(sizes.size()) + " failed 0");
}

TEST(ShmChannel, ChunkWhoseTableWentWithItsSenderIsReportedNotRead) {
  CapturedDiagnostics diag;
  ShmChannel ch("gone", false);
  ASSERT_TRUE(ch.Connect(true));
  PeerProcess peer({"send", "gone", "0", "0", "5000"});
  EXPECT_EQ(peer.ReadLine(), "sent 1 failed 0");
  peer.CloseInput();
  EXPECT_EQ(peer.Wait(), 0);  // its chunk table closed with it
  EXPECT_TRUE(ch.Recv(0).empty());
  EXPECT_THAT(diag.output(), ElementsAre("fail: shm::handle for large message. msg_id: 0, buf_id: 0, size: 5000\n"));
}

TEST(ShmChannel, A33rdReceiverCannotConnect) {
  std::vector<std::unique_ptr<ShmChannel>> receivers;
  for (int i = 0; i < 32; ++i) {
    receivers.push_back(std::make_unique<ShmChannel>("full", false));
    ASSERT_TRUE(receivers.back()->Connect(true));
  }
  {
    PeerProcess late({"try-connect", "full", "0"});
    EXPECT_EQ(late.ReadLine(), "refused");
  }
  RingView view("full", false);
  EXPECT_EQ(view.ring->receiver_mask, 0xFFFFFFFFu);
  ShmChannel sender("full", false);
  ASSERT_TRUE(SendStress(sender, 0, 30));
  for (auto& r : receivers) EXPECT_EQ(r->Recv(0).size(), 30u);

  receivers[7]->Disconnect();
  PeerProcess next({"try-connect", "full", "0"});
  EXPECT_EQ(next.ReadLine(), "connected");
}

TEST(ShmChannel, LateReceiverSeesOnlyLaterMessages) {
  ShmChannel early("late", true);
  ASSERT_TRUE(early.Connect(true));
  ShmChannel ch("late", true);
  for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(SendStress(ch, i, 40));
  PeerProcess peer({"recv", "late", "1", "2", "5000"});
  ASSERT_EQ(peer.ReadLine(), "ready");
  ASSERT_TRUE(SendStress(ch, 3, 40));
  ASSERT_TRUE(SendStress(ch, 4, 2000));
  EXPECT_EQ(peer.ReadLine(), Received(3, 40));
  EXPECT_EQ(peer.ReadLine(), Received(4, 2000));
}

TEST(ShmChannel, ReceiverSkipsItsOwnMessages) {
  ShmChannel self("self", false);
  ASSERT_TRUE(self.Connect(true));
  ShmChannel other("self", false);
  ASSERT_TRUE(SendStress(self, 0, 30));
  ASSERT_TRUE(SendStress(other, 1, 31));
  EXPECT_EQ(self.Recv(0).size(), 31u);
  EXPECT_TRUE(self.Recv(0).empty());
}

TEST(ShmChannel, SendWithoutReceiverFailsWithoutConsumingAnId) {
  CapturedDiagnostics diag;
  ShmChannel ch("nobody", false);
  const char bytes[10] = {};
  EXPECT_FALSE(ch.Send(0, bytes, sizeof bytes));
  EXPECT_FALSE(ch.Send(0, nullptr, 5));
  ShmHandle ids;
  ASSERT_TRUE(ids.Acquire("__AC_CONN__nobody", 4, false));
  EXPECT_EQ(*static_cast<uint32_t*>(ids.get()), 0u);
  EXPECT_THAT(diag.errors(), ElementsAre("send: no receiver on this connection yet, nothing sent.\n",
                                         "fail: send((nil), 5)\n"));
}

TEST(ShmChannel, WaitOnAWaiterThatCouldNotBeOpenedFailsOnceWithOneLinePerWaiter) {
  CapturedDiagnostics diag;
  platform::testing::InjectKernelObjectFailure(platform::KernelObjectType::kMutex, platform::kErrorAccessDenied);
  ShmChannel ch("nowait", false);
  platform::testing::InjectKernelObjectFailure(platform::KernelObjectType::kMutex, 0);
  ASSERT_TRUE(ch.Connect(true));  // wakes the connection waiter: its line
  const auto started = std::chrono::steady_clock::now();
  // The reader waiter's line, once; a receive that waited out its time-out would take a minute.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ch.Recv(20000).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(10000));
  const auto errors = diag.errors();
  EXPECT_EQ(std::count(errors.begin(), errors.end(), "fail WaitForSingleObject[6]: 0xFFFFFFFF\n"), 2);
  EXPECT_EQ(errors.size(), 5u) << "three failed opens and two failed waits";
}

TEST(ShmChannel, StalledReceiverIsCutOffAfter256Messages) {
  CapturedDiagnostics diag;
  PeerProcess stalled({"stall", "stall", "1"});
  ASSERT_EQ(stalled.ReadLine(), "ready");
  ShmChannel reader("stall", true);
  ASSERT_TRUE(reader.Connect(true));
  ShmChannel ch("stall", true);
  // The first message lies in a chunk the stalled receiver never gives back.
  ASSERT_TRUE(SendStress(ch, 0, 100));
  ASSERT_EQ(reader.Recv(0).size(), 100u);
  for (uint32_t i = 1; i < 300; ++i) {
    ASSERT_TRUE(SendStress(ch, i, 64)) << i;
    ASSERT_EQ(reader.Recv(0).size(), 64u) << i;
  }
  EXPECT_THAT(diag.output(), ElementsAre("force_push: msg_id = 256, remain = 0, size = 64\n",
                                         "force_push: k = 0, cc = 3, rem_cc = 1\n"));
  RingView view("stall", true);
  EXPECT_EQ(view.ring->receiver_mask, reader.own_bit());
  // The forced push freed the chunk: all 32 of its table are available again.
  for (int i = 0; i < kChunksPerTable; ++i) EXPECT_TRUE(ChunkStorage::Acquire(100, 1)) << i;
}

uint32_t ReceivedSequence(ShmChannel& ch, uint64_t timeout_ms = 1000) {
  ShmBuffer b = ch.Recv(timeout_ms);
  testing::StressHeader h{};
  return testing::CheckStressMessage(b.data(), b.size(), h) ? h.sequence : 0xFFFFFFFFu;
}

// A sender killed after taking a slot and before filling it: once the bound has passed, the slot
// is skipped, and the next messages arrive whole and in order with nobody cut off.
TEST(ShmChannel, SenderKilledBetweenClaimAndFillLeavesTheChannelWorking) {
  for (const char* stage : {"claimed", "cursor"}) {
    SCOPED_TRACE(stage);
    const std::string name = std::string("dies_") + stage;
    ShmChannel rx(name, false);
    ASSERT_TRUE(rx.Connect(true));
    PeerProcess dying({"stop-send", name, "0", "0", stage, "0", "0", "40"});
    ASSERT_EQ(dying.ReadLine(), "stopped");
    dying.Kill();
    dying.Wait();
    CapturedDiagnostics diag;
    ShmChannel tx(name, false);
    for (uint32_t i = 0; i < 600; ++i) {
      ASSERT_TRUE(SendStress(tx, i, i % 3 ? 40 : 200)) << i;
      ASSERT_EQ(ReceivedSequence(rx, 5000), i);  // the first after the claim's bound
    }
    EXPECT_TRUE(diag.output().empty()) << "nobody was cut off";
    EXPECT_EQ(RingView(name, false).ring->receiver_mask, rx.own_bit());
  }
}

// A process killed holding a chunk table's lock: the lock names it, and the next sender takes the
// lock over. A lock that a peer holds for ever without naming itself never hangs a send with
// time-out 0: the message goes as fragments.
TEST(ShmChannel, ChunkLockOfAKilledHolderIsTakenOver) {
  ChunkTable* table = ChunkInfoCache::Instance().Table(ChunkSizeFor(100));
  ASSERT_NE(table, nullptr);
  std::atomic_ref<uint32_t> lock(table->lock);
  ShmChannel rx("locked", false);
  ASSERT_TRUE(rx.Connect(true));
  ShmChannel tx("locked", false);
  {
    PeerProcess holder({"hold-chunk-lock", "100"});
    ASSERT_EQ(holder.ReadLine(), "locked");
    EXPECT_EQ(lock.load(), static_cast<uint32_t>(holder.pid()));
    holder.Kill();
    holder.Wait();
  }
  RingView view("locked", false);
  ASSERT_TRUE(SendStress(tx, 0, 100));
  EXPECT_EQ(view.slot(0).storage, 1) << "sent in a chunk";
  EXPECT_EQ(ReceivedSequence(rx), 0u);
  EXPECT_EQ(lock.load(), 0u);

  lock.store(1);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(SendStress(tx, 1, 100));
  // The lock is waited for 50 ms at most; a send that waited for its holder would never end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(5000));
  EXPECT_EQ(view.slot(1).storage, 0) << "sent as fragments";
  EXPECT_EQ(ReceivedSequence(rx), 1u);
  lock.store(0);
}

// A receiver that joins between two fragments of a message drops that message's tail and receives
// the later messages whole.
TEST(ShmChannel, ReceiverJoiningBetweenFragmentsDropsTheTail) {
  ShmChannel early("midway", true);
  ASSERT_TRUE(early.Connect(true));
  PeerProcess sender({"stop-send", "midway", "1", "2000", "filled", "1", "1", "300", "40", "200"});
  ASSERT_EQ(sender.ReadLine(), "stopped");  // two fragments of the first message are out
  PeerProcess late({"recv", "midway", "1", "2", "5000"});
  ASSERT_EQ(late.ReadLine(), "ready");
  sender.WriteLine("go");
  EXPECT_EQ(late.ReadLine(), Received(1, 40));
  EXPECT_EQ(late.ReadLine(), Received(2, 200));
  EXPECT_EQ(sender.ReadLine(), "sent 3 failed 0");
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(ReceivedSequence(early), i);
}

// A receiver that a forced push cut off notices it, joins again at the write cursor and counts the
// slots it lost; later messages reach it whole and in order.
TEST(ShmChannel, ReceiverCutOffRejoinsAtTheWriteCursor) {
  CapturedDiagnostics diag;
  ShmChannel keeper("cut", false);
  ASSERT_TRUE(keeper.Connect(true));
  ShmChannel victim("cut", false);
  ASSERT_TRUE(victim.Connect(true));
  ShmChannel tx("cut", false);
  for (uint32_t i = 0; i < 300; ++i) {
    ASSERT_TRUE(SendStress(tx, i, 40));
    ASSERT_EQ(ReceivedSequence(keeper, 0), i);
  }
  RingView view("cut", false);
  ASSERT_EQ(view.ring->receiver_mask, keeper.own_bit()) << "cut off";
  EXPECT_TRUE(victim.Recv(0).empty());
  EXPECT_EQ(victim.lost_slots(), 300u);
  EXPECT_EQ(view.ring->receiver_mask, keeper.own_bit() | victim.own_bit());
  for (uint32_t i = 300; i < 310; ++i) {
    ASSERT_TRUE(SendStress(tx, i, i % 2 ? 40 : 3000));
    EXPECT_EQ(ReceivedSequence(keeper, 0), i);
    EXPECT_EQ(ReceivedSequence(victim, 0), i);
  }
}

TEST(ShmChannel, StressOfSeveralSendersAndReceivers) {
  constexpr int kSenders = 3;
  constexpr int kReceivers = 4;
  constexpr int kCount = 400;
  std::vector<std::unique_ptr<PeerProcess>> receivers;
  for (int r = 0; r < kReceivers; ++r) {
    receivers.push_back(std::make_unique<PeerProcess>(std::vector<std::string>{
        "stress-recv", "stress", "1", std::to_string(kSenders), std::to_string(kCount), "5000"}));
    ASSERT_EQ(receivers.back()->ReadLine(), "ready");
  }
  std::vector<std::unique_ptr<PeerProcess>> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.push_back(std::make_unique<PeerProcess>(std::vector<std::string>{
        "stress-send", "stress", "1", std::to_string(s), std::to_string(kCount), "2000"}));
  }
  for (auto& s : senders) EXPECT_EQ(s->ReadLine(60000), "sent " + std::to_string(kCount) + " failed 0");
  for (auto& r : receivers) EXPECT_EQ(r->ReadLine(60000), "result " + std::to_string(kSenders * kCount) + " 0 0");
}

}  // namespace
}  // namespace ipc
