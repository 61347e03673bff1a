#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/code_files.h"
#include "platform/dir_fd.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/machine_profile.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/safe_files.h"
#include "platform/sandbox.h"
#include "platform/sandbox_user.h"
#include "platform/text.h"

namespace platform {
namespace {
namespace fs = std::filesystem;

// The layer's tables and records in the sandbox root: the administrator's alone.
constexpr const char* kLayerFiles[] = {"machine.json",  "drives.json",    "wmi.json",          "services.json",
                                       "firewall.json", "clipboard.json", "shell_notify.jsonl", "kernel_objects.json"};

// Makes the entry the administrator's, writable by nobody else. Opened without following a link,
// so an entry swapped for a link is left as it is.
void TakeForAdministrator(const EntryAt& at) {
  const UniqueFd fd(openat(at.folder.get(), at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd && fstat(fd.get(), &st) == 0 && (st.st_uid != 0 || st.st_gid != 0 || (st.st_mode & 022))) {
    (void)!fchown(fd.get(), 0, 0);
    (void)!fchmod(fd.get(), st.st_mode & 07755);
  }
}

// Removes a file of the administrator's that another account made (or a link or folder in its
// place): what that account wrote there is not the machine's.
void RemoveForeignFile(const EntryAt& at) {
  const auto st = StatAt(at.folder.get(), at.name);
  if (st && (st->st_uid != 0 || !S_ISREG(st->st_mode))) RemoveTreeAt(at.folder.get(), at.name);
}

// Removes a tree another account made where the administrator's folder belongs: renamed aside in
// the administrator's parent, closed to that account, then deleted by descriptor.
void RemoveForeignTree(const EntryAt& at) {
  const std::string aside = "." + at.name + "." + std::to_string(getpid()) + ".removed";
  if (renameat(at.folder.get(), at.name.c_str(), at.folder.get(), aside.c_str()) != 0) return;
  const UniqueFd fd = OpenFolderAt(at.folder.get(), aside);
  if (fd && fchown(fd.get(), 0, 0) == 0 && fchmod(fd.get(), 0700) == 0) RemoveTreeAt(at.folder.get(), aside);
}

// The administrator's folder at `at`, 0755: made when missing (a link or file in its place removed
// first), taken back when another account made it. In a `protected_tree` (Program Files,
// ProgramData, Windows) nothing another account made is kept: only the administrator writes there.
void AdministratorFolder(const std::optional<EntryAt>& at, bool protected_tree) {
  if (!at) return;
  if (const auto st = StatAt(at->folder.get(), at->name)) {
    if (!S_ISDIR(st->st_mode)) {
      unlinkat(at->folder.get(), at->name.c_str(), 0);
    } else if (protected_tree && st->st_uid != 0) {
      RemoveForeignTree(*at);
    }
  }
  const auto st = StatAt(at->folder.get(), at->name);
  if ((st && S_ISDIR(st->st_mode)) || (!st && MakeFolderAt(*at, FileOwner::kAdministrator))) TakeForAdministrator(*at);
}

// The user's folder at `at` (made by the caller), with `mode`.
void GiveFolderToUser(const std::optional<EntryAt>& at, const SandboxUserAccount& user, mode_t mode) {
  const UniqueFd fd = at ? OpenFolderAt(at->folder.get(), at->name) : UniqueFd();
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0) return;
  // Only root can hand a folder over; the user's own process made it the user's already.
  if (geteuid() == 0 && (st.st_uid != user.uid || st.st_gid != user.gid)) (void)!fchown(fd.get(), user.uid, user.gid);
  if ((st.st_mode & 07777) != mode && (geteuid() == 0 || st.st_uid == geteuid())) (void)!fchmod(fd.get(), mode);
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
  static Laid& laid = *new Laid;  // never destroyed: threads still working at exit lay out through it
  const fs::path root = SandboxRoot();
  const SandboxUserAccount user = SandboxUser();
  const bool elevated = IsElevated() && geteuid() == 0;
  {
    std::lock_guard lock(laid.mutex);
    if (laid.done && laid.root == root && laid.name == user.name && laid.uid == user.uid && laid.elevated == elevated) {
      return;
    }
  }
  // Laid out without the lock: the work asks for the root, whose first taking lays the sandbox out
  // under the root's own lock. Two threads laying out at once do the same work, which changes
  // nothing the second time.
  if (elevated) {
    AdministratorFolder(HostEntry(root / "drives"), false);
    for (const DriveInfo& drive : LoadDriveTable()) {
      if (drive.host.is_relative()) AdministratorFolder(HostEntry(DriveHostFolder(drive)), false);
    }
    for (const auto folder : {KnownFolder::Windows, KnownFolder::ProgramFiles, KnownFolder::ProgramData}) {
      AdministratorFolder(OpenParentFolder(KnownFolderPath(folder)), true);
    }
    AdministratorFolder(OpenParentFolder(L"C:\\Users"), false);
    AdministratorFolder(HostEntry(RegistryFolder()), false);
    AdministratorFolder(HostEntry(RegistryFolder() / "users"), false);
    for (const char* file : {"HKLM.db", "HKLM.db-wal", "HKLM.db-shm", "HKLM.db-journal"}) {
      if (const auto at = HostEntry(RegistryFolder() / file)) RemoveForeignFile(*at);
    }
  }
  if (elevated || IsDirectory(L"C:\\Users")) {
    for (const auto folder : {KnownFolder::Profile, KnownFolder::LocalAppData, KnownFolder::RoamingAppData,
                              KnownFolder::Desktop, KnownFolder::StartMenu, KnownFolder::Programs}) {
      const std::wstring path = KnownFolderPath(folder);
      if (CreateDirectories(path)) GiveFolderToUser(OpenParentFolder(path), user, 0755);
    }
    // The user's temporary files are the user's alone, as on Windows.
    const std::wstring temp = KnownFolderPath(KnownFolder::Temp);
    if (CreateDirectories(temp)) GiveFolderToUser(OpenParentFolder(temp), user, 0700);
  }
  struct stat st {};
  if (elevated || (stat((RegistryFolder() / "users").c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
    if (MakeHostDirectories(UserHiveFolder(), FileOwner::kUser)) GiveFolderToUser(HostEntry(UserHiveFolder()), user, 0755);
  }
  std::lock_guard lock(laid.mutex);
  laid.root = root;
  laid.name = user.name;
  laid.uid = user.uid;
  laid.elevated = elevated;
  laid.done = true;
}

namespace {

// The folder `name` of `folder`, never through a link, made as the administrator's (0755) when missing.
UniqueFd OpenOrMakeFolderAt(int folder, const std::string& name) {
  if (mkdirat(folder, name.c_str(), 0755) != 0 && errno != EEXIST) return {};
  return UniqueFd(openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

UniqueFd TakeSandboxRoot(const fs::path& root, std::string& why) {
  fs::path path = fs::absolute(root).lexically_normal();
  if (!path.has_filename()) path = path.parent_path();  // a trailing separator
  if (path == path.root_path()) {
    why = "the host's root folder cannot be a sandbox root";
    return {};
  }
  // The folders above the root, from "/" down, each checked before what it holds is trusted.
  UniqueFd parent(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  fs::path walked = "/";
  struct stat st {};
  const auto changeable = [&why, &walked] {
    why = walked.string() + " can be changed by another account";
    return UniqueFd();
  };
  for (const fs::path& element : path.parent_path().relative_path()) {
    if (!parent || fstat(parent.get(), &st) != 0) break;
    if (!OnlyAdministratorChanges(st)) return changeable();
    parent = OpenOrMakeFolderAt(parent.get(), element.string());
    walked /= element;
  }
  if (!parent || fstat(parent.get(), &st) != 0) {
    why = walked.string() + " is no folder or a link";
    return {};
  }
  if (!OnlyAdministratorChanges(st)) return changeable();
  const std::string name = path.filename().string();
  walked = path;
  UniqueFd fd = OpenOrMakeFolderAt(parent.get(), name);
  if (!fd || fstat(fd.get(), &st) != 0) {
    why = walked.string() + " is no folder or a link";
    return {};
  }
  // Closed to the account that made it before anything in it is looked at; in a sticky folder only
  // then can that account no longer rename it.
  if ((st.st_uid != 0 || st.st_gid != 0) && fchown(fd.get(), 0, 0) != 0) return changeable();
  if ((st.st_mode & 07777) != 0755 && fchmod(fd.get(), 0755) != 0) return changeable();
  // The entry at the name must still be the folder taken: an account that renamed it aside before
  // it became the administrator's would have its own tree there.
  const auto entry = StatAt(parent.get(), name);
  if (!entry || entry->st_dev != st.st_dev || entry->st_ino != st.st_ino || entry->st_uid != 0) {
    why = walked.string() + " was replaced while it was taken";
    return {};
  }
  if (st.st_uid == 0) return fd;
  // Made by another account: what it wrote in the administrator's place does not count, and it is
  // the sandbox's user unless the machine profile names one.
  for (const auto& file : ListFolder(fd.get()).value_or(std::vector<std::string>{})) {
    const bool layer_file = std::find(std::begin(kLayerFiles), std::end(kLayerFiles), file) != std::end(kLayerFiles);
    if (layer_file || file.ends_with(".lock")) RemoveForeignFile(EntryAt{UniqueFd(dup(fd.get())), file});
  }
  for (const char* folder : {"registry", "drives"}) {
    const auto found = StatAt(fd.get(), folder);
    if (found && !S_ISDIR(found->st_mode)) unlinkat(fd.get(), folder, 0);
  }
  MachineProfile profile = LoadMachineProfile();
  if (!profile.user_uid) {
    profile.user_uid = st.st_uid;
    profile.user_gid = st.st_gid;
    SaveMachineProfile(profile);
  }
  // The administrator's folders that account made are taken before anything is done in them.
  LayOutSandbox();
  return fd;
}

}  // namespace platform
