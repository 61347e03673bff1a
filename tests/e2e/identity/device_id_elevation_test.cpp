#include "identity/device_id.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/known_folders.h"
#include "platform/machine_profile.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/sandbox_user.h"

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
// As root, the user is played by another host account, so de-elevated children really are others.
void PlayTheUserByAnotherAccount() {
  if (geteuid() != 0) return;
  platform::MachineProfile profile;
  profile.user_uid = 65534;
  profile.user_gid = 65534;
  ASSERT_TRUE(platform::SaveMachineProfile(profile));
}

std::string RunProbe(bool de_elevated) {
  platform::StartOptions options{.command_line = L"\"" + platform::WindowsPathOf(KESTRUN_DEVICE_ID_PROBE) + L"\"",
                                 .capture_output = true};
  options.de_elevated = de_elevated;
  auto started = platform::StartProcess(options);
  EXPECT_TRUE(started.process) << started.error;
  if (!started.process) return {};
  std::string id = ReadAll(started.process->OutputFd());
  EXPECT_TRUE(started.process->Wait(10000));
  return id;
}

TEST(DeviceIdTest, ProcessesStartedTogetherAgreeOnOneIdentifier) {
  const std::wstring probe = platform::WindowsPathOf(KESTRUN_DEVICE_ID_PROBE);
  ASSERT_NO_FATAL_FAILURE(PlayTheUserByAnotherAccount());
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

// The record one kind of process writes is read and, when stale, replaced by the other kind.
TEST(DeviceIdTest, TheRecordServesBothKindsWhoeverWroteIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start de-elevated processes as another account";
  ASSERT_NO_FATAL_FAILURE(PlayTheUserByAnotherAccount());
  platform::GetKnownFolder(platform::KnownFolder::RoamingAppData);
  const auto folder = platform::HostPath(platform::GetKnownFolder(platform::KnownFolder::RoamingAppData)) / "Corvane";
  const auto record = folder / "travik" / "GlobalMgr.db";
  const auto read_record = [&] {
    std::ostringstream text;
    text << std::ifstream(record, std::ios::binary).rdbuf();
    return text.str();
  };
  // Rewritten in place, so the owner stays the one the writing process gave it.
  const auto write_record = [&](const std::string& text) { std::ofstream(record, std::ios::binary | std::ios::trunc) << text; };
  for (const bool writer_de_elevated : {false, true}) {
    SCOPED_TRACE(writer_de_elevated ? "written de-elevated" : "written elevated");
    std::filesystem::remove_all(folder);
    const std::string id = RunProbe(writer_de_elevated);
    ASSERT_TRUE(IsLowerHex32(id)) << id;
    for (const auto& path : {folder, folder / "travik", record}) {
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_uid, platform::SandboxUser().uid) << path;
      EXPECT_EQ(st.st_mode & S_IWOTH, 0u) << path;
    }
    const std::string written = read_record();

    // A record that still matches the machine is taken over as it is.
    const std::string planted = "0123456789abcdef0123456789abcdef";
    write_record(std::regex_replace(written, std::regex("config1=[0-9a-f]{32}"), "config1=" + planted));
    EXPECT_EQ(RunProbe(!writer_de_elevated), planted);

    // One made on another processor is replaced by the other kind with the machine's identifier.
    write_record(std::regex_replace(written, std::regex("config4=[0-9a-f]*"), "config4=00000000000000000000000000000000"));
    EXPECT_EQ(RunProbe(!writer_de_elevated), id);
    EXPECT_EQ(read_record(), written);
  }
}

}  // namespace
