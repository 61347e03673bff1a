#include "sandbox_env.h"

#include <stdlib.h>

#include <fstream>

#include "platform/drives.h"
#include "platform/kernel_objects.h"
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

std::filesystem::path MakeTempDir(const std::string& name) {
  const auto dir = Root() / "tmp" / name;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace testsupport
