// Peers that any process of the user can be: one announcing messages it never finishes, one dying in
// a message's middle, one exiting right after a send, one holding the ring's set-up lock. The
// receiver's memory stays under its cap and the channel keeps working. Each case runs with the peer
// as this process's account and, under root, as the user's de-elevated process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ipc/chunk_storage.h"
#include "ipc/shm_channel.h"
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
        most_held = std::max(most_held, rx.pending_bytes());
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
    EXPECT_GT(rx.pending_bytes(), 0u);
    peer.Kill();
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (rx.pending_bytes() != 0 && Clock::now() < deadline) EXPECT_TRUE(rx.Recv(500).empty());
    EXPECT_EQ(rx.pending_bytes(), 0u);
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
