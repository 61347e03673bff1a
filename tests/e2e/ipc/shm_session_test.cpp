// The elevated and the de-elevated processes of the sandbox's Windows user are one session: they
// share channels in both namespaces, waiters included; a process of any other account is refused.
// These runs need root, which plays the elevated side and starts the others under their accounts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "ipc/shm_channel.h"
#include "platform/kernel_objects.h"
#include "platform/machine_profile.h"
#include "tests/support/ipc/peer_process.h"
#include "tests/support/ipc/stress_message.h"

namespace ipc {
namespace {

using testing::MakeStressMessage;
using testing::PeerAccount;
using testing::PeerProcess;

constexpr uid_t kUserAccount = 65534;  // plays the sandbox's user; root is its elevated side
constexpr uid_t kOtherAccount = 4242;

class ShmSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run processes under other accounts";
    platform::MachineProfile profile;
    profile.user_uid = kUserAccount;
    profile.user_gid = kUserAccount;
    ASSERT_TRUE(platform::SaveMachineProfile(profile));
  }
};

std::string Received(uint32_t sender, uint32_t sequence, size_t size) {
  return "msg " + std::to_string(sender) + " " + std::to_string(sequence) + " " + std::to_string(size) + " ok";
}

TEST_F(ShmSession, ElevatedAndDeElevatedProcessesTalkBothWaysInBothNamespaces) {
  for (const bool global : {true, false}) {
    const std::string flag = global ? "1" : "0";
    SCOPED_TRACE(global ? "Global" : "Local");

    // Elevated to de-elevated: the peer blocks on the reader waiter until the sends wake it.
    const std::string down = std::string("down") + flag;
    PeerProcess receiver({"recv", down, flag, "2", "5000"}, PeerAccount{.de_elevated = true});
    ASSERT_EQ(receiver.ReadLine(), "ready");
    ShmChannel tx(down, global);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const auto& [seq, size] : {std::pair<uint32_t, size_t>{0, 40}, {1, 3000}}) {
      const auto m = MakeStressMessage(1, seq, size);
      ASSERT_TRUE(tx.Send(2000, m.data(), m.size()));
    }
    EXPECT_EQ(receiver.ReadLine(), Received(1, 0, 40));
    EXPECT_EQ(receiver.ReadLine(), Received(1, 1, 3000));
    EXPECT_EQ(receiver.ReadLine(), "done");

    // De-elevated to elevated: this process waits on the reader waiter the peer wakes.
    const std::string up = std::string("up") + flag;
    ShmChannel rx(up, global);
    ASSERT_TRUE(rx.Connect(true));
    PeerProcess sender({"send", up, flag, "2000", "50", "5000"}, PeerAccount{.de_elevated = true});
    for (const size_t size : {50u, 5000u}) {
      ShmBuffer b = rx.Recv(5000);
      testing::StressHeader h{};
      ASSERT_TRUE(testing::CheckStressMessage(b.data(), b.size(), h)) << size;
      EXPECT_EQ(b.size(), size);
    }
    EXPECT_EQ(sender.ReadLine(), "sent 2 failed 0");

    // Every object of the session belongs to the user's account and to nobody else; the waiters'
    // mutexes keep the Local folder while the channel is open.
    for (const bool ns : {global, false}) {
      struct stat st{};
      ASSERT_EQ(stat(platform::KernelObjectNamespaceFolderForTesting(ns).c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, kUserAccount);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
  }
}

TEST_F(ShmSession, AnotherAccountIsRefused) {
  for (const bool global : {true, false}) {
    const std::string flag = global ? "1" : "0";
    ShmChannel own("mine", global);
    ASSERT_TRUE(own.Connect(true));
    PeerProcess user({"try-connect", "mine", flag}, PeerAccount{.de_elevated = true});
    EXPECT_EQ(user.ReadLine(), "connected");
    PeerProcess stranger({"try-connect", "mine", flag}, PeerAccount{.uid = kOtherAccount, .gid = kOtherAccount});
    EXPECT_EQ(stranger.ReadLine(), "refused") << flag;
  }
}

}  // namespace
}  // namespace ipc
