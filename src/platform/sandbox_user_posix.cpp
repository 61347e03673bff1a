#include "platform/sandbox_user.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <optional>

#include "platform/machine_profile.h"
#include "platform/paths.h"
#include "platform/sandbox.h"
#include "platform/text.h"

namespace platform {
namespace {

std::optional<std::wstring> AccountName(uid_t uid) {
  passwd pwd{};
  passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(uid, &pwd, buffer, sizeof buffer, &found) == 0 && found && found->pw_name) {
    return WidenUtf8(found->pw_name);
  }
  return std::nullopt;
}

SandboxUserAccount ResolveUser(const std::filesystem::path& root) {
  struct stat root_stat {};
  const bool have_root = stat(root.c_str(), &root_stat) == 0;
  const MachineProfile profile = LoadMachineProfile();
  SandboxUserAccount user;
  user.uid = profile.user_uid.value_or(have_root ? root_stat.st_uid : geteuid());
  user.gid = profile.user_gid.value_or(have_root ? root_stat.st_gid : getegid());
  std::wstring name = profile.user_name ? WidenUtf8(*profile.user_name) : std::wstring();
  if (!IsSafePathElement(name)) name = AccountName(user.uid).value_or(L"user" + std::to_wstring(user.uid));
  if (!IsSafePathElement(name)) name = L"user" + std::to_wstring(user.uid);
  user.name = std::move(name);
  return user;
}

// The answer is kept per sandbox root and machine profile version: the profile is stat'ed, not
// parsed, on every call.
struct UserCache {
  std::mutex mutex;
  std::filesystem::path root;
  timespec profile_time{};
  off_t profile_size = -1;
  std::optional<SandboxUserAccount> user;
};

}  // namespace

SandboxUserAccount SandboxUser() {
  // Never destroyed: a thread still logging at exit may ask for the user.
  static UserCache& cache = *new UserCache;
  const auto root = SandboxRoot();
  struct stat profile_stat {};
  if (stat((root / "machine.json").c_str(), &profile_stat) != 0) profile_stat.st_size = -1;
  const auto current = [&] {
    return cache.user && cache.root == root && cache.profile_size == profile_stat.st_size &&
           cache.profile_time.tv_sec == profile_stat.st_mtim.tv_sec &&
           cache.profile_time.tv_nsec == profile_stat.st_mtim.tv_nsec;
  };
  {
    std::lock_guard lock(cache.mutex);
    if (current()) return *cache.user;
  }
  // Resolved without the lock: reading the profile asks for the sandbox root, whose first taking
  // asks for the user under the root's own lock.
  const SandboxUserAccount user = ResolveUser(root);
  std::lock_guard lock(cache.mutex);
  cache.user = user;
  cache.root = root;
  cache.profile_time = profile_stat.st_mtim;
  cache.profile_size = profile_stat.st_size;
  return user;
}

std::wstring CurrentUserName() { return SandboxUser().name; }

std::optional<std::string> AccountCannotWriteSandbox() {
  const uid_t account = geteuid();
  const uid_t user = SandboxUser().uid;
  if (account == 0 || account == user) return std::nullopt;
  return "this account (uid " + std::to_string(account) +
         ") can write nothing in it: it is neither the administrator nor the sandbox's user (uid " +
         std::to_string(user) + ")";
}

}  // namespace platform
