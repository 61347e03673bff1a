#include "ipc/shm_kernel.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/support/ipc/captured_diagnostics.h"
#include "tests/support/ipc/peer_process.h"
#include "tests/support/platform/injected_faults.h"
#include "tests/support/system_calls.h"

namespace ipc {
namespace {

using ::testing::ElementsAre;
using testing::CapturedDiagnostics;
using testing::PeerProcess;

TEST(ShmKernel, SameNameTwiceIsOneObjectOfTheFirstSize) {
  ShmHandle a, b;
  ASSERT_TRUE(a.Acquire("twice", 10, true));
  ASSERT_TRUE(b.Acquire("twice", 100000, true));
  EXPECT_EQ(b.size(), static_cast<size_t>(sysconf(_SC_PAGESIZE)));
  static_cast<char*>(a.get())[3] = 'x';
  EXPECT_EQ(static_cast<char*>(b.get())[3], 'x');

  ShmHandle local;  // the other namespace is another object
  ASSERT_TRUE(local.Acquire("twice", 10, false));
  EXPECT_EQ(static_cast<char*>(local.get())[3], 0);
}

TEST(ShmKernel, FailuresAreReportedWithTheirTexts) {
  CapturedDiagnostics diag;
  ShmHandle h;
  EXPECT_FALSE(h.Acquire("", 4));
  EXPECT_EQ(ShmRelease(nullptr), 0xFFFFFFFFu);
  platform::testing::InjectKernelObjectFailure(platform::KernelObjectType::kMutex, platform::kErrorAccessDenied);
  NamedMutex m;
  EXPECT_FALSE(m.Open("Global\\denied"));
  platform::testing::InjectKernelObjectFailure(platform::KernelObjectType::kMutex, 0);
  EXPECT_THAT(diag.errors(), ElementsAre("fail acquire: name is empty\n", "fail get_mem: invalid id (null)\n",
                                         "fail release: invalid id (null)\n", "fail CreateMutex[5]: Global\\denied\n"));
}

TEST(ShmKernel, ConditionCountsOnlyAnnouncedWaiters) {
  NamedCondition cond;
  ASSERT_TRUE(cond.Open("cv", false));
  EXPECT_FALSE(cond.Broadcast());  // nobody announced

  ShmHandle counter;
  ASSERT_TRUE(counter.Acquire("_cond_shm_cv", 4, false));
  auto* n = static_cast<int32_t*>(counter.get());
  *n = -5;  // a negative counter is treated as 0 by the next waiter
  NamedMutex outer;
  ASSERT_TRUE(outer.Open("Local\\cv_outer"));
  ASSERT_TRUE(outer.Lock());
  EXPECT_FALSE(cond.Wait(outer, 10));  // times out, withdraws its announcement
  EXPECT_EQ(*n, 0);
  EXPECT_TRUE(outer.Unlock());
}

TEST(ShmKernel, WaiterWakesAWaitingProcessAndQuitEndsWaits) {
  Waiter w;
  ASSERT_TRUE(w.Open("wake", true));
  ShmHandle flag;
  ASSERT_TRUE(flag.Acquire("wake_flag", 4, true));
  std::atomic_ref<uint32_t> value(*static_cast<uint32_t*>(flag.get()));

  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    value.store(1);
    Waiter other;
    ASSERT_TRUE(other.Open("wake", true));
    other.Broadcast();
  });
  EXPECT_TRUE(w.WaitIf([&] { return value.load() == 0; }, 5000));
  setter.join();
  EXPECT_FALSE(w.WaitIf([] { return true; }, 20));  // time-out

  w.Quit();
  bool evaluated = false;
  EXPECT_TRUE(w.WaitIf([&] { return evaluated = true; }, platform::kInfinite));
  EXPECT_FALSE(evaluated);
}

TEST(ShmKernel, MutexOfAPeerThatDiedHoldingItIsTakenAfterTheRetryMessage) {
  CapturedDiagnostics diag;
  NamedMutex m;
  ASSERT_TRUE(m.Open("Global\\held"));
  for (const char* how : {"exit", "wait"}) {
    PeerProcess peer({"hold-mutex", "Global\\held", how});
    ASSERT_EQ(peer.ReadLine(), "locked");
    if (std::string(how) == "wait") peer.Kill();
    peer.Wait();
    EXPECT_TRUE(m.Lock());
    EXPECT_TRUE(m.Unlock());
  }
  EXPECT_THAT(diag.output(), ElementsAre("fail WaitForSingleObject[0]: WAIT_ABANDONED, try again.\n",
                                         "fail WaitForSingleObject[0]: WAIT_ABANDONED, try again.\n"));
  EXPECT_TRUE(diag.errors().empty());
}

// The waiter's mutex held by another process's live thread that never lets go (the user's account
// can make its word so): a wait ends at the time it asked for, a broadcast and a quit at the
// mutex's bound; once that process is gone the mutex is taken as abandoned and the waiter works.
TEST(ShmKernel, AWaiterWhoseMutexAPeerNeverLetsGoEndsEachWaitAtItsLimit) {
  CapturedDiagnostics diag;
  Waiter w;
  ASSERT_TRUE(w.Open("held_waiter", false));
  PeerProcess peer({"hold-mutex", "_waiter_lock_held_waiter", "wait"});
  ASSERT_EQ(peer.ReadLine(), "locked");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(w.WaitIf([] { return true; }, 10));
  // Far above the 10 ms asked for, far below the mutex's own bound the wait would otherwise take.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(NamedMutex::WaitMs() / 2));
  w.Broadcast();
  w.Quit();
  EXPECT_FALSE(diag.errors().empty());
  peer.Kill();
  peer.Wait();
  Waiter again;
  ASSERT_TRUE(again.Open("held_waiter", false));
  EXPECT_FALSE(again.WaitIf([] { return true; }, 10));  // the mutex is taken: only the wait times out
  again.Quit();
  EXPECT_TRUE(again.WaitIf([] { return true; }, 10));
}

// What a channel does per message while nobody waits: a lock and unlock of a named mutex and a
// broadcast on a waiter, none of them a system call.
TEST(ShmKernel, LockAndBroadcastWithNobodyWaitingMakeNoSystemCall) {
  NamedMutex mutex;
  Waiter waiter;
  const auto calls = testsupport::SystemCallsOf(
      [&] {
        if (!mutex.Open("Local\\quiet") || !waiter.Open("quiet", false) || !mutex.Lock() || !mutex.Unlock()) _exit(1);
        waiter.Broadcast();
      },
      [&] {
        for (int i = 0; i < 1000; ++i) {
          if (!mutex.Lock() || !mutex.Unlock()) _exit(1);
          waiter.Broadcast();
        }
      });
  ASSERT_TRUE(calls.has_value()) << "the child failed";
  EXPECT_EQ(*calls, std::vector<long>{}) << "system call numbers";
}

TEST(ShmKernel, SpinLockExcludesAcrossThreads) {
  ShmHandle mem;
  ASSERT_TRUE(mem.Acquire("spin", 8, false));
  auto* words = static_cast<uint32_t*>(mem.get());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([words] {
      for (int i = 0; i < 20000; ++i) {
        SpinLock::Lock(&words[0]);
        words[1] = words[1] + 1;  // plain increment: only correct under the lock
        SpinLock::Unlock(&words[0]);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(words[1], 80000u);
}

}  // namespace
}  // namespace ipc
