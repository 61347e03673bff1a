// A process of ours may end while detached threads of it still work (a background check, the
// reporter, a logging thread): what those threads reach (the registry, the process's instance, the
// sandbox's paths and settings) must outlive the exit's clean-up of static objects.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "app/multi_inst.h"
#include "base/registry.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "platform/thread_start.h"
#include "sandbox_env.h"

namespace {

const testsupport::ChildBody kExitWhileAThreadWorks("exit-while-a-thread-works", [](const std::vector<std::string>&) {
  auto& inst = app::MultiInst::Instance();
  inst.Init(L"Kestrun");
  static std::atomic<int> rounds{0};
  std::thread(platform::WithSignalStack([] {
    for (std::uint64_t i = 0;; ++i) {
      const std::wstring key = app::MultiInst::Instance().GetEnvKeyPath();
      base::RegSetQword(base::HKEY_CURRENT_USER, key, L"ExitRound", i);
      base::RegGetQword(base::HKEY_LOCAL_MACHINE, key, L"ExitRound", 0);
      platform::HostPath(L"C:\\Windows\\Temp");
      platform::PlatformSettings();
      ++rounds;
    }
  })).detach();
  while (rounds < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;  // returns from main with the thread in the middle of a round
});

TEST(ExitWithThreads, AProcessEndsCleanlyWhileADetachedThreadUsesTheRegistryAndPaths) {
  for (const bool de_elevated : {false, true}) {
    for (int run = 0; run < 10; ++run) {
      EXPECT_TRUE(testsupport::RunChildBody(de_elevated, kExitWhileAThreadWorks, {}, 60000))
          << (de_elevated ? "de-elevated" : "elevated") << " run " << run;
    }
  }
}

}  // namespace
