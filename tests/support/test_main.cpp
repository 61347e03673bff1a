#include <gtest/gtest.h>

#include "platform/broken_pipes.h"
#include "sandbox_env.h"

namespace {
// The sandbox is made before every other static initializer of a test program: tables of paths
// built at start-up call into the platform layer, and so does listing the tests at build time;
// neither may reach the default root in the home folder.
struct EarlySandbox {
  EarlySandbox() { testsupport::CreateSandbox(); }
};
__attribute__((init_priority(101))) EarlySandbox early_sandbox;
}  // namespace

int main(int argc, char** argv) {
  platform::IgnoreBrokenPipes();
  if (testsupport::IsChildBodyRun()) return testsupport::RunChildBodyHere(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  testsupport::RemoveSandbox();
  return result;
}
