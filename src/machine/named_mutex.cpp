#include "machine/named_mutex.h"

#include <cstdint>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "platform/kernel_objects.h"
#include "platform/text.h"

namespace machine {
namespace {

constexpr std::string_view kInstallerMutexName = "KestrunInstaller.exe";
constexpr int kInstallActionDownloadOnly = 1;

struct HeldMutexes {
  std::mutex lock;
  std::map<std::string, platform::KernelMutex> by_name;
};

// Never destroyed: the handles stay open until the system closes them with the process.
HeldMutexes& Held() {
  static auto* held = new HeldMutexes;
  return *held;
}

std::string FullName(std::string_view name, bool global) {
  return global ? fmt::format("{}{}", "Global\\", name) : std::string(name);
}

std::wstring WideName(const std::string& name) { return platform::MultiByteToWide(platform::kCodePageAnsi, name); }

struct InstallerMutexName {
  std::string name;
  bool global;
};

InstallerMutexName InstallerMutex(std::uint64_t channel_id, int install_action, bool elevated) {
  if (install_action == kInstallActionDownloadOnly) {
    return {fmt::format("{}-{}", kInstallerMutexName, channel_id), elevated};
  }
  return {std::string(kInstallerMutexName), true};
}

}  // namespace

NamedMutexTest TestAndHoldNamedMutex(std::string_view name, bool global, std::uint32_t* open_error) {
  const std::string full = FullName(name, global);
  const std::wstring wide = WideName(full);
  {
    platform::KernelMutex existing;
    if (existing.Open(wide)) return NamedMutexTest::kHeldElsewhere;
    // Only an opened mutex has a holder: every object of the namespace is the user's account's, so
    // one this process may not open is nobody's mutex, and a folder it may not use holds none. A
    // namespace whose folder cannot be used holds nobody's mutex: the create below fails as well.
    const std::uint32_t error = existing.last_error();
    if (error != platform::kErrorFileNotFound && error != platform::kErrorPathNotFound) {
      if (open_error) *open_error = error;
      return NamedMutexTest::kOpenRefused;
    }
  }
  platform::KernelMutex created;
  if (!created.Create(wide, /*initial_owner=*/true)) return NamedMutexTest::kCreateFailed;
  const bool raced = created.already_existed();
  auto& held = Held();
  std::lock_guard guard(held.lock);
  held.by_name.insert_or_assign(full, std::move(created));
  return raced ? NamedMutexTest::kHeldElsewhere : NamedMutexTest::kHeldHere;
}

bool ReleaseNamedMutex(std::string_view name, bool global) {
  const std::string full = FullName(name, global);
  platform::KernelMutex released;
  {
    auto& held = Held();
    std::lock_guard guard(held.lock);
    const auto it = held.by_name.find(full);
    if (it == held.by_name.end()) return false;
    released = std::move(it->second);
    held.by_name.erase(it);
  }
  // Closed without releasing ownership first: the name goes away with its last handle.
  released.Close();
  return true;
}

NamedMutexTest TestAndHoldInstallerMutex(std::uint64_t channel_id, int install_action, bool elevated,
                                         std::uint32_t* open_error) {
  const auto mutex = InstallerMutex(channel_id, install_action, elevated);
  return TestAndHoldNamedMutex(mutex.name, mutex.global, open_error);
}

bool ReleaseInstallerMutex(std::uint64_t channel_id, int install_action, bool elevated) {
  const auto mutex = InstallerMutex(channel_id, install_action, elevated);
  return ReleaseNamedMutex(mutex.name, mutex.global);
}

std::string InstallingMarkerName() { return fmt::format("{}_{}", kInstallerMutexName, "is_installing"); }

}  // namespace machine
