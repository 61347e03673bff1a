#include "sandbox_env.h"

#include <grp.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/drives.h"
#include "platform/kernel_objects.h"
#include "platform/machine_profile.h"
#include "platform/sandbox_user.h"
#include "platform/settings.h"

namespace testsupport {
namespace {
std::filesystem::path& Root() {
  static std::filesystem::path root;
  return root;
}
}  // namespace

// Called once by the test main.
void CreateSandbox() {
  char pattern[] = "/tmp/kestrun-test-XXXXXX";
  const char* made = mkdtemp(pattern);
  if (!made) abort();
  Root() = made;
  setenv("KESTRUN_ROOT", made, 1);
  unsetenv("KESTRUN_SETTINGS");
  platform::ReloadSettings();
}

void RemoveSandbox() {
  if (getenv("KESTRUN_KEEP_SANDBOX")) return;
  std::error_code ec;
  std::filesystem::remove_all(platform::KernelObjectFolder(), ec);  // named objects of this sandbox
  std::filesystem::remove_all(Root(), ec);
}

std::filesystem::path SandboxRoot() { return Root(); }

void UseSettings(const nlohmann::json& settings) {
  const auto path = Root() / "settings.json";
  std::ofstream(path) << settings.dump(2);
  setenv("KESTRUN_SETTINGS", path.c_str(), 1);
  platform::ReloadSettings();
}

void AddDrives(std::wstring_view letters) {
  auto drives = platform::LoadDriveTable();
  for (const wchar_t letter : letters) {
    platform::DriveInfo drive;
    drive.letter = letter;
    drive.host = std::string("drives/") + static_cast<char>(letter);
    drive.fixed = false;
    drives.push_back(drive);
  }
  platform::SaveDriveTable(drives);
}

bool UseSeparateSandboxUser() {
  platform::MachineProfile profile = platform::LoadMachineProfile();
  profile.user_name = "Alice";
  profile.user_uid = 65534;
  profile.user_gid = 65534;
  return platform::SaveMachineProfile(profile);
}

bool RunInChild(bool de_elevated, const std::function<bool()>& body) { return WaitForChild(StartInChild(de_elevated, body)); }

pid_t StartInChild(bool de_elevated, const std::function<bool()>& body) {
  const platform::SandboxUserAccount user = platform::SandboxUser();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (de_elevated) {
    setenv("KESTRUN_LIMITED_TOKEN", "1", 1);
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0)) _exit(2);
  }
  _exit(body() ? 0 : 1);
}

bool WaitForChild(pid_t child) {
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::filesystem::path MakeTempDir(const std::string& name) {
  const auto dir = Root() / "tmp" / name;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace testsupport
