#include <gtest/gtest.h>

namespace testsupport {
void CreateSandbox();
void RemoveSandbox();
}  // namespace testsupport

namespace {
class SandboxEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { testsupport::CreateSandbox(); }
  void TearDown() override { testsupport::RemoveSandbox(); }
};
}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new SandboxEnvironment);
  return RUN_ALL_TESTS();
}
