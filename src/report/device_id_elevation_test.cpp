#include "report/device_id.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/known_folders.h"
#include "platform/machine_profile.h"
#include "platform/paths.h"
#include "platform/processes.h"

namespace {

std::string ReadAll(int fd) {
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  return out;
}

bool IsLowerHex32(const std::string& text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Several processes, elevated and de-elevated, start at once on a machine without an identifier:
// all of them, and this process afterwards, read the same one.
TEST(DeviceIdTest, ProcessesStartedTogetherAgreeOnOneIdentifier) {
  const std::wstring probe = platform::WindowsPathOf(KESTRUN_DEVICE_ID_PROBE);
  if (geteuid() == 0) {
    // The user is played by another host account, so the de-elevated children really are others.
    platform::MachineProfile profile;
    profile.user_uid = 65534;
    profile.user_gid = 65534;
    ASSERT_TRUE(platform::SaveMachineProfile(profile));
  }
  // The user's profile exists, as on any machine; the identifier's record does not yet.
  platform::GetKnownFolder(platform::KnownFolder::RoamingAppData);
  std::vector<platform::Process> children;
  for (int i = 0; i < 6; ++i) {
    platform::StartOptions options{.command_line = L"\"" + probe + L"\"", .capture_output = true};
    options.de_elevated = geteuid() == 0 && i % 2 == 1;
    auto started = platform::StartProcess(options);
    ASSERT_TRUE(started.process) << started.error;
    children.push_back(std::move(*started.process));
  }
  std::vector<std::string> ids;
  for (auto& child : children) {
    ids.push_back(ReadAll(child.OutputFd()));
    EXPECT_TRUE(child.Wait(10000));
  }
  const std::string& mine = VwmiciOaohim::YhjqrtOzujbxRv();
  EXPECT_TRUE(IsLowerHex32(mine)) << mine;
  for (const auto& id : ids) EXPECT_EQ(id, mine);
  EXPECT_EQ(&VwmiciOaohim::YhjqrtOzujbxRv(), &mine);
}

}  // namespace
