#include "machine/named_mutex.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/kernel_objects.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/text.h"
#include "tests/support/platform/injected_faults.h"

namespace machine {
namespace {

// A fixture process that tests and holds a named mutex until its standard input ends.
class MutexHolder {
 public:
  MutexHolder(const std::string& name, bool global) {
    platform::StartOptions options;
    options.command_line = L"\"" + platform::WindowsPathOf(KESTRUN_FIXTURE_PROGRAM) + L"\" hold-mutex " +
                           platform::WidenUtf8(name) + (global ? L" global" : L" local");
    options.capture_output = true;
    options.input_pipe = true;
    auto started = platform::StartProcess(options);
    EXPECT_EQ(started.error, 0u);
    process_ = std::move(started.process);
    // The first line tells what the holder found.
    for (char c; process_ && read(process_->OutputFd(), &c, 1) == 1 && c != '\n';) answer_ += c;
  }
  ~MutexHolder() { Exit(); }
  const std::string& answer() const { return answer_; }
  // Ends the holder and waits until it has gone.
  void Exit() {
    if (!process_) return;
    process_->CloseInput();
    EXPECT_TRUE(process_->Wait(10000));
    process_.reset();
  }
  void Kill() {
    process_->Terminate(1);
    process_.reset();
  }

 private:
  std::optional<platform::Process> process_;
  std::string answer_;
};

TEST(NamedMutex, HeldByOneProcessIsSeenByAnotherUntilItExits) {
  MutexHolder first("KestrunInstaller.exe", /*global=*/true);
  ASSERT_EQ(first.answer(), "held-here");
  EXPECT_EQ(TestAndHoldNamedMutex("KestrunInstaller.exe", true), NamedMutexTest::kHeldElsewhere);
  EXPECT_EQ(MutexHolder("KestrunInstaller.exe", true).answer(), "held-elsewhere");
  // The session namespace is another name.
  EXPECT_EQ(TestAndHoldNamedMutex("KestrunInstaller.exe", false), NamedMutexTest::kHeldHere);
  EXPECT_TRUE(ReleaseNamedMutex("KestrunInstaller.exe", false));

  first.Exit();
  EXPECT_EQ(TestAndHoldNamedMutex("KestrunInstaller.exe", true), NamedMutexTest::kHeldHere);
  EXPECT_EQ(MutexHolder("KestrunInstaller.exe", true).answer(), "held-elsewhere");
  EXPECT_TRUE(ReleaseNamedMutex("KestrunInstaller.exe", true));
  EXPECT_FALSE(ReleaseNamedMutex("KestrunInstaller.exe", true));
  MutexHolder third("KestrunInstaller.exe", true);
  EXPECT_EQ(third.answer(), "held-here");
  third.Exit();
}

TEST(NamedMutex, AKilledHolderLeavesTheNameFree) {
  MutexHolder holder("KestrunInstaller.exe_is_installing", true);
  ASSERT_EQ(holder.answer(), "held-here");
  EXPECT_EQ(TestAndHoldNamedMutex(InstallingMarkerName(), true), NamedMutexTest::kHeldElsewhere);
  holder.Kill();
  EXPECT_EQ(TestAndHoldNamedMutex(InstallingMarkerName(), true), NamedMutexTest::kHeldHere);
}

TEST(NamedMutex, LocalMutexOfAnotherProcessIsSeenInTheSameSession) {
  MutexHolder holder("kestrun-local-test", /*global=*/false);
  ASSERT_EQ(holder.answer(), "held-here");
  EXPECT_EQ(TestAndHoldNamedMutex("kestrun-local-test", false), NamedMutexTest::kHeldElsewhere);
  EXPECT_EQ(TestAndHoldNamedMutex("kestrun-local-test", true), NamedMutexTest::kHeldHere);
  holder.Exit();
}

TEST(NamedMutex, FailuresAreReportedApart) {
  // A mutex whose open is refused has no known holder: it is its own outcome, with the open's code,
  // never taken for another installer's; so is a mutex that cannot be created at all, and nothing
  // is recorded for either.
  platform::testing::InjectKernelObjectFailure(platform::KernelObjectType::kMutex, platform::kErrorAccessDenied);
  std::uint32_t error = 0;
  EXPECT_EQ(TestAndHoldNamedMutex("kestrun-denied", true, &error), NamedMutexTest::kOpenRefused);
  EXPECT_EQ(error, platform::kErrorAccessDenied);
  EXPECT_FALSE(ReleaseNamedMutex("kestrun-denied", true));
  platform::testing::InjectKernelObjectFailure(platform::KernelObjectType::kMutex, platform::kErrorFileNotFound);
  EXPECT_EQ(TestAndHoldNamedMutex("kestrun-denied", true), NamedMutexTest::kCreateFailed);
  EXPECT_FALSE(ReleaseNamedMutex("kestrun-denied", true));
  platform::testing::InjectKernelObjectFailure(platform::KernelObjectType::kMutex, 0);
  EXPECT_EQ(TestAndHoldNamedMutex("kestrun-denied", true), NamedMutexTest::kHeldHere);
}

TEST(InstallerMutex, NamesAndNamespaces) {
  EXPECT_EQ(InstallingMarkerName(), "KestrunInstaller.exe_is_installing");
  // A download-only installer of channel 2000 does not collide with a full installer.
  MutexHolder full("KestrunInstaller.exe", true);
  ASSERT_EQ(full.answer(), "held-here");
  EXPECT_EQ(TestAndHoldInstallerMutex(2000, 1, /*elevated=*/true), NamedMutexTest::kHeldHere);
  EXPECT_EQ(MutexHolder("KestrunInstaller.exe-2000", true).answer(), "held-elsewhere");
  EXPECT_EQ(MutexHolder("KestrunInstaller.exe-2000", false).answer(), "held-here");
  EXPECT_TRUE(ReleaseInstallerMutex(2000, 1, true));
  // Not elevated: the session namespace.
  EXPECT_EQ(TestAndHoldInstallerMutex(2000, 1, /*elevated=*/false), NamedMutexTest::kHeldHere);
  EXPECT_EQ(MutexHolder("KestrunInstaller.exe-2000", false).answer(), "held-elsewhere");
  EXPECT_TRUE(ReleaseInstallerMutex(2000, 1, false));
  // Any other action: the global single-instance name whatever the elevation.
  EXPECT_EQ(TestAndHoldInstallerMutex(2000, 0, /*elevated=*/false), NamedMutexTest::kHeldElsewhere);
  full.Exit();
  EXPECT_EQ(TestAndHoldInstallerMutex(2000, 2, /*elevated=*/false), NamedMutexTest::kHeldHere);
  EXPECT_TRUE(ReleaseInstallerMutex(7, 3, true));
}

}  // namespace
}  // namespace machine
