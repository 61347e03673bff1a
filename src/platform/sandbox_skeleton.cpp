#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/known_folders.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/safe_files.h"
#include "platform/sandbox.h"
#include "platform/sandbox_user.h"
#include "platform/text.h"

namespace platform {
namespace {
namespace fs = std::filesystem;

// Makes an object the administrator's, writable by nobody else. Opened without following a link,
// so an entry swapped for a link is left as it is.
void TakeForAdministrator(const fs::path& host) {
  const int fd = open(host.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (fstat(fd, &st) == 0 && (st.st_uid != 0 || st.st_gid != 0 || (st.st_mode & 022))) {
    (void)!fchown(fd, 0, 0);
    (void)!fchmod(fd, st.st_mode & 07755);
  }
  close(fd);
}

// Removes a tree another account made where the administrator's folder belongs: renamed aside in
// the administrator's parent, closed to that account, then deleted, so nothing in it can be swapped
// for a link while it goes.
void RemoveForeignTree(const fs::path& host) {
  fs::path aside = host;
  aside.replace_filename("." + host.filename().string() + "." + std::to_string(getpid()) + ".removed");
  if (rename(host.c_str(), aside.c_str()) != 0) return;
  const int fd = open(aside.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  const bool closed = fchown(fd, 0, 0) == 0 && fchmod(fd, 0700) == 0;
  close(fd);
  std::error_code ec;
  if (closed) fs::remove_all(aside, ec);
}

// The administrator's folder at `host`, 0755: made when missing (a link or file in its place
// removed first), taken back when another account made it. In a `protected_tree` (Program Files,
// ProgramData, Windows) nothing another account made is kept: only the administrator writes there.
void AdministratorFolder(const fs::path& host, bool protected_tree) {
  struct stat st {};
  if (lstat(host.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      unlink(host.c_str());
    } else if (protected_tree && st.st_uid != 0) {
      RemoveForeignTree(host);
    }
  }
  if (MakeHostDirectories(host, FileOwner::kAdministrator)) TakeForAdministrator(host);
}

void UserFolder(const fs::path& host, const SandboxUserAccount& user, mode_t mode) {
  if (!MakeHostDirectories(host, FileOwner::kUser)) return;
  const int fd = open(host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (fstat(fd, &st) == 0) {
    // Only root can hand a folder over; the user's own process made it the user's already.
    if (geteuid() == 0 && (st.st_uid != user.uid || st.st_gid != user.gid)) (void)!fchown(fd, user.uid, user.gid);
    if ((st.st_mode & 07777) != mode && (geteuid() == 0 || st.st_uid == geteuid())) (void)!fchmod(fd, mode);
  }
  close(fd);
}

struct Laid {
  std::mutex mutex;
  fs::path root;
  std::wstring name;
  uid_t uid = 0;
  bool elevated = false;
  bool done = false;
};

}  // namespace

fs::path RegistryFolder() { return SandboxRoot() / "registry"; }

fs::path UserHiveFolder() { return RegistryFolder() / "users" / NarrowUtf8(CurrentUserName()); }

void LayOutSandbox() {
  static Laid laid;
  const fs::path root = SandboxRoot();
  const SandboxUserAccount user = SandboxUser();
  const bool elevated = IsElevated() && geteuid() == 0;
  std::lock_guard lock(laid.mutex);
  if (laid.done && laid.root == root && laid.name == user.name && laid.uid == user.uid && laid.elevated == elevated) {
    return;
  }
  if (elevated) {
    AdministratorFolder(HostPath(L"C:\\"), false);
    for (const auto folder : {KnownFolder::Windows, KnownFolder::ProgramFiles, KnownFolder::ProgramData}) {
      AdministratorFolder(HostPath(KnownFolderPath(folder)), true);
    }
    AdministratorFolder(HostPath(L"C:\\Users"), false);
    AdministratorFolder(RegistryFolder(), false);
    AdministratorFolder(RegistryFolder() / "users", false);
    for (const char* file : {"HKLM.db", "HKLM.db-wal", "HKLM.db-shm"}) TakeForAdministrator(RegistryFolder() / file);
  }
  struct stat st {};
  if (elevated || (stat(HostPath(L"C:\\Users").c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
    for (const auto folder : {KnownFolder::Profile, KnownFolder::LocalAppData, KnownFolder::RoamingAppData,
                              KnownFolder::Desktop, KnownFolder::StartMenu, KnownFolder::Programs}) {
      UserFolder(HostPath(KnownFolderPath(folder)), user, 0755);
    }
    // The user's temporary files are the user's alone, as on Windows.
    UserFolder(HostPath(KnownFolderPath(KnownFolder::Temp)), user, 0700);
  }
  if (elevated || (stat((RegistryFolder() / "users").c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
    UserFolder(UserHiveFolder(), user, 0755);
  }
  laid.root = root;
  laid.name = user.name;
  laid.uid = user.uid;
  laid.elevated = elevated;
  laid.done = true;
}

}  // namespace platform
