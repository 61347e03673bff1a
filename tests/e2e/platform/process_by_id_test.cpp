/*
 * Opens a running fixture process by its id and checks what the returned handle allows: the image
 * path, FILETIME-style times, waiting and ending, each gated by the access the handle was opened
 * with. StartSleeper launches the fixture's sleep command. FileTimeNow gives the current time in
 * the same 100-nanosecond ticks, so creation times can be bounded. Ids with no process are refused
 * with invalid parameter, and another account's process is refused with access denied when not
 * elevated. The last test reads the system-wide idle, kernel and user counters.
 */
#include "platform/process_by_id.h"

#include <unistd.h>

#include <chrono>
#include <climits>

#include <gtest/gtest.h>

#include "platform/machine_profile.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "sandbox_env.h"

namespace platform {
namespace {

const std::wstring kFixture = WindowsPathOf(KESTRUN_FIXTURE_PROGRAM);

std::uint64_t FileTimeNow() {
  const auto since_1970 = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // Microseconds times 10 gives 100-nanosecond ticks; the offset adds the seconds between the
  // FILETIME and Unix epochs, scaled the same way. One second after the Unix epoch is therefore
  // 10,000,000 plus that offset.
  return static_cast<std::uint64_t>(since_1970.count()) * 10 + 11644473600ull * 10000000ull;
}

Process StartSleeper(bool de_elevated = false) {
  StartOptions options;
  options.command_line = L"\"" + kFixture + L"\" sleep 20000";
  options.de_elevated = de_elevated;
  auto started = StartProcess(options);
  EXPECT_TRUE(started.process);
  return std::move(*started.process);
}

TEST(OpenProcess, ImagePathTimesWaitAndEnd) {
  const std::uint64_t before = FileTimeNow();
  Process child = StartSleeper();
  auto opened = OpenProcess(PROCESS_ALL_ACCESS, child.id());
  ASSERT_EQ(opened.error, kErrorSuccess);
  ProcessHandle& handle = *opened.handle;

  std::wstring image;
  EXPECT_EQ(handle.QueryImagePath(image), kErrorSuccess);
  EXPECT_EQ(image, kFixture);

  ProcessTimes times;
  ASSERT_EQ(handle.GetTimes(times), kErrorSuccess);
  // The boot time behind the creation time has whole seconds only.
  constexpr std::uint64_t kSecond = 10000000;
  // Both bounds allow two seconds of slack, that is 2 * kSecond = 20,000,000 ticks.
  EXPECT_GT(times.creation + 2 * kSecond, before);
  EXPECT_LT(times.creation, FileTimeNow() + 2 * kSecond);
  EXPECT_EQ(times.exit, 0u);
  // A child that only sleeps has used well under two seconds of CPU.
  EXPECT_LT(times.kernel + times.user, 2 * kSecond);

  EXPECT_EQ(handle.Wait(20), WaitResult::kTimeout);
  EXPECT_EQ(handle.Terminate(), kErrorSuccess);
  EXPECT_EQ(handle.Wait(kInfinite), WaitResult::kSignaled);
  EXPECT_TRUE(child.Wait(5000));
  // Once the process has ended, Terminate is refused and the image path is no longer available.
  EXPECT_EQ(handle.Terminate(), kErrorAccessDenied);  // already ended
  EXPECT_EQ(handle.QueryImagePath(image), kErrorInvalidParameter);
}

TEST(OpenProcess, OperationsNeedTheAccessTheHandleWasOpenedFor) {
  Process child = StartSleeper();
  auto sync_only = OpenProcess(SYNCHRONIZE, child.id());
  ASSERT_EQ(sync_only.error, kErrorSuccess);
  std::wstring image;
  ProcessTimes times;
  EXPECT_EQ(sync_only.handle->QueryImagePath(image), kErrorAccessDenied);
  EXPECT_EQ(sync_only.handle->GetTimes(times), kErrorAccessDenied);
  EXPECT_EQ(sync_only.handle->Terminate(), kErrorAccessDenied);
  // SYNCHRONIZE alone still allows a zero-time wait, which times out while the child sleeps.
  EXPECT_EQ(sync_only.handle->Wait(0), WaitResult::kTimeout);

  auto limited = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, child.id());
  ASSERT_EQ(limited.error, kErrorSuccess);
  EXPECT_EQ(limited.handle->GetTimes(times), kErrorSuccess);
  // Without SYNCHRONIZE a wait fails outright rather than timing out.
  EXPECT_EQ(limited.handle->Wait(0), WaitResult::kFailed);  // no SYNCHRONIZE
  EXPECT_EQ(limited.handle->Terminate(), kErrorSuccess);
  EXPECT_TRUE(child.Wait(5000));
  // The earlier SYNCHRONIZE-only handle now sees the end of the process.
  EXPECT_EQ(sync_only.handle->Wait(5000), WaitResult::kSignaled);
}

TEST(OpenProcess, IdsWithoutAProcessAnswerInvalidParameter) {
  // Zero, a negative id and INT_MAX each answer invalid parameter and give no handle.
  for (const pid_t pid : {pid_t{0}, pid_t{-1}, pid_t{INT_MAX}}) {
    const auto opened = OpenProcess(PROCESS_ALL_ACCESS, pid);
    EXPECT_FALSE(opened.handle) << pid;
    EXPECT_EQ(opened.error, kErrorInvalidParameter) << pid;
  }
}

// A non-elevated process opens its own account's processes only; an elevated one opens any.
TEST(OpenProcess, AnotherAccountsProcessIsRefusedWhenNotElevated) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  testsupport::UseSettings(nlohmann::json::object());
  MachineProfile profile;
  profile.user_uid = 4242;
  profile.user_gid = 4242;
  // The saved profile's user ids are set to 4242 before the de-elevated start; while the settings
  // are empty, the open still succeeds.
  ASSERT_TRUE(SaveMachineProfile(profile));
  Process other = StartSleeper(/*de_elevated=*/true);
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, other.id()).error, kErrorSuccess);

  // Once elevated is false, the same open is refused, while the test's own process can still be
  // opened.
  testsupport::UseSettings({{"processes", {{"elevated", false}}}});
  const auto refused = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, other.id());
  EXPECT_FALSE(refused.handle);
  EXPECT_EQ(refused.error, kErrorAccessDenied);
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, getpid()).error, kErrorSuccess);
  other.Terminate(1);
}

TEST(GetSystemTimes, KernelTimeHoldsIdleTimeAndCountersMoveForward) {
  const auto first = GetSystemTimes();
  ASSERT_TRUE(first);
  EXPECT_GT(first->user, 0u);
  // Kernel time includes idle time, so it is at least as large.
  EXPECT_GE(first->kernel, first->idle);
  const auto second = GetSystemTimes();
  ASSERT_TRUE(second);
  EXPECT_GE(second->idle, first->idle);
  // A second read must not see any counter go backwards.
  EXPECT_GE(second->kernel, first->kernel);
  EXPECT_GE(second->user, first->user);
}

}  // namespace
}  // namespace platform
