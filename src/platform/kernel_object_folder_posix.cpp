// The object folder: the objects' names and namespaces, the folders under /dev/shm and the fresh one
// an elevated process records in their place, and the sweep of abandoned objects at a process's
// start and end.
#include "platform/kernel_objects_internal.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/dir_fd.h"
#include "platform/json_bounded.h"
#include "platform/json_store.h"
#include "platform/processes.h"
#include "platform/safe_files.h"
#include "platform/sandbox.h"
#include "platform/sandbox_user.h"
#include "platform/settings.h"
#include "platform/text.h"

namespace platform {

void OverlaySettings(const nlohmann::json& j, KernelObjectSettingsRecord& s) {
  Overlay(j, "global_group", s.global_group);
}

namespace {
[[maybe_unused]] const bool kSectionChecked = RegisterSettingsSection<KernelObjectSettingsRecord>("kernel_objects");
}  // namespace

namespace kernel_detail {

namespace {

uint64_t Fnv1a64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string Hex64(uint64_t v) {
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(v));
  return buffer;
}

}  // namespace

// The group that may open Global objects, or -1 for owner-only.
gid_t GlobalGroup() {
  const auto settings = LoadSettings<KernelObjectSettingsRecord>("kernel_objects");
  if (settings.global_group.empty()) return static_cast<gid_t>(-1);
  group grp{};
  group* found = nullptr;
  std::vector<char> buffer(16384);
  if (getgrnam_r(settings.global_group.c_str(), &grp, buffer.data(), buffer.size(), &found) == 0 && found) {
    return found->gr_gid;
  }
  return static_cast<gid_t>(-1);
}

// Splits "Global\x" / "Local\x" / "x". A further backslash is not allowed in an object name.
bool ParseName(std::wstring_view name, Namespace& ns, uint32_t& error) {
  constexpr std::wstring_view kGlobal = L"Global\\";
  constexpr std::wstring_view kLocal = L"Local\\";
  if (name.substr(0, kGlobal.size()) == kGlobal) {
    ns.global = true;
    name.remove_prefix(kGlobal.size());
  } else if (name.substr(0, kLocal.size()) == kLocal) {
    name.remove_prefix(kLocal.size());
  }
  if (name.empty()) {
    error = kErrorInvalidParameter;
    return false;
  }
  if (name.find(L'\\') != std::wstring_view::npos) {
    error = kErrorBadPathname;
    return false;
  }
  ns.object_name = NarrowUtf8(name);
  return true;
}

namespace {

// A file name that stands for exactly one name: safe characters kept, the rest escaped; long
// names are cut and completed by a hash of the whole name.
std::string EscapedFileName(std::string out, const std::string& name) {
  for (unsigned char c : name) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-' || c == '.';
    if (safe && !(c == '.' && (out.empty() || out.back() == '.'))) {
      out += static_cast<char>(c);
    } else {
      char esc[4];
      std::snprintf(esc, sizeof esc, "%%%02X", c);
      out += esc;
    }
  }
  if (out.size() > 200) out = out.substr(0, 160) + "~" + Hex64(Fnv1a64(name));
  return out;
}

}  // namespace

std::string FileNameFor(KernelObjectType type, const std::string& name) {
  static constexpr const char* kPrefix[] = {"mutex.", "sem.", "map."};
  return EscapedFileName(kPrefix[static_cast<int>(type)], name);
}

ObjectOwner Owner() {
  const SandboxUserAccount user = SandboxUser();
  return {user.uid, user.gid, EscapedFileName("", NarrowUtf8(user.name))};
}

namespace {

// Only the user's account and root (its elevated side) make the object tree; any other account
// finds it closed.
bool MayCreate(const ObjectOwner& owner) { return geteuid() == 0 || geteuid() == owner.uid; }

// An existing folder or file of the tree belongs to the user's account: root's processes make
// everything of the tree for that account, so nothing else is the user's, not even a file of root's.
bool OwnedByUser(const struct stat& st, const ObjectOwner& owner) { return st.st_uid == owner.uid; }

constexpr const char* kShmFolder = "/dev/shm";
constexpr const char* kTopPrefix = "kestrun-";
// Where the administrator records the top folder that replaced one another account made first.
constexpr const char* kRecordFile = "kernel_objects.json";

std::mutex g_notice_mutex;
std::string g_notice;

void Notice(std::string text) {
  std::lock_guard lock(g_notice_mutex);
  g_notice = std::move(text);
}

// The name every process of the sandbox derives from its root.
std::string DerivedTopName() { return kTopPrefix + Hex64(Fnv1a64(SandboxRoot().string())); }

// The top folder's name under /dev/shm: the one the administrator recorded, else the derived one.
// The record is read again only when it changed.
std::string TopName() {
  // Never destroyed, as the rest of the objects' state: threads may open objects while the process exits.
  static std::mutex mutex;
  static std::string& cached_for = *new std::string;
  static struct stat cached_stat {};
  static std::string& cached_name = *new std::string;
  const std::string derived = DerivedTopName();
  const std::filesystem::path record = SandboxRoot() / kRecordFile;
  struct stat st {};
  if (lstat(record.c_str(), &st) != 0) return derived;
  std::lock_guard lock(mutex);
  if (cached_for != record.string() || cached_stat.st_ino != st.st_ino || cached_stat.st_size != st.st_size ||
      cached_stat.st_mtim.tv_sec != st.st_mtim.tv_sec || cached_stat.st_mtim.tv_nsec != st.st_mtim.tv_nsec) {
    cached_name.clear();
    if (const auto text = ReadHostFile(record)) {
      const auto doc = ParseJsonBounded(*text);
      const auto folder = doc && doc->is_object() ? doc->value("folder", std::string()) : std::string();
      // Only a name of this root's own family: a record cannot point the objects anywhere else.
      const bool ours = folder.size() == derived.size() + 17 && folder.starts_with(derived + "-") &&
                        folder.find_first_not_of("0123456789abcdef", derived.size() + 1) == std::string::npos;
      if (ours) cached_name = folder;
    }
    cached_for = record.string();
    cached_stat = st;
  }
  return cached_name.empty() ? derived : cached_name;
}

// An existing folder of the tree may be used when it is a real folder of the user's account that
// no other account may write: none but `group`, when one shares it.
bool UsableFolder(const struct stat& st, gid_t group, const ObjectOwner& owner) {
  if (!S_ISDIR(st.st_mode) || !OwnedByUser(st, owner) || (st.st_mode & S_IWOTH)) return false;
  return !(st.st_mode & S_IWGRP) || (group != static_cast<gid_t>(-1) && st.st_gid == group);
}

enum class FolderState { kUsable, kRefused, kFailed };

// Makes one folder of the object tree in `parent`, or checks the one that is there. A new folder is
// made under a temporary name, given its mode and owner and then renamed into place, so no process
// ever meets it half-made. `fresh`: only a folder this call makes will do.
FolderState EnsureFolder(int parent, const std::string& name, mode_t mode, gid_t group, const ObjectOwner& owner,
                         bool fresh, UniqueFd& out, uint32_t& error) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    UniqueFd fd(openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) {
      struct stat st {};
      if (fstat(fd.get(), &st) != 0) break;
      if (fresh || !UsableFolder(st, group, owner)) return FolderState::kRefused;
      out = std::move(fd);
      return FolderState::kUsable;
    }
    if (errno == ENOTDIR || errno == ELOOP) return FolderState::kRefused;  // a file or link in its place
    if (errno != ENOENT) break;
    if (!MayCreate(owner)) {
      error = kErrorAccessDenied;
      return FolderState::kFailed;
    }
    static std::atomic<unsigned> sequence{0};
    const std::string made = "." + name + ".new-" + std::to_string(getpid()) + "-" + std::to_string(sequence++);
    if (mkdirat(parent, made.c_str(), 0700) != 0) break;
    const gid_t gid = group != static_cast<gid_t>(-1) ? group : owner.gid;
    bool ok;
    {
      const UniqueFd dir(openat(parent, made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      ok = dir && !(geteuid() == 0 && fchown(dir.get(), owner.uid, gid) != 0) &&
           !(geteuid() != 0 && group != static_cast<gid_t>(-1) && fchown(dir.get(), static_cast<uid_t>(-1), group) != 0) &&
           fchmod(dir.get(), mode) == 0;
    }
    if (ok && renameat2(parent, made.c_str(), parent, name.c_str(), RENAME_NOREPLACE) == 0) {
      fresh = false;  // made here: what is there now is checked like any folder found
      continue;
    }
    const int failure = errno;
    unlinkat(parent, made.c_str(), AT_REMOVEDIR);
    if (!ok || failure != EEXIST) {
      errno = failure;
      break;
    }
    if (fresh) return FolderState::kRefused;  // another process made it meanwhile
  }
  error = Win32ErrorOfErrno(errno);
  return FolderState::kFailed;
}

}  // namespace

// Removes the object files of this user that no process holds any more, and the folders they leave
// empty: a process killed with its handles open leaves its files behind (the kernel drops only its
// locks), and on Windows those objects would be gone. Runs before a process's first object and at
// the end of every process that opened one (CloseAtExit), over the top folders of this root only
// (the derived one and those recorded in its place): another root's objects are another machine's.
// Every folder is entered by descriptor and checked as opened, so a folder swapped for a link leads
// nowhere. A file is removed only under an exclusive lock, which no holder's shared lock allows, and
// a folder only while it is empty: a process that arrives meanwhile finds its file or folder gone
// (it cannot make one in a removed folder) and makes them anew.
void SweepAbandonedObjects() {
  const ObjectOwner owner = Owner();
  const UniqueFd shm = OpenTrustedFolder(kShmFolder);
  if (!shm) return;
  const std::string derived = DerivedTopName();
  const auto opened_folder = [&](int parent, const std::string& name) {
    UniqueFd fd(openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd && (fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || !OwnedByUser(st, owner))) fd.reset();
    return fd;
  };
  for (const auto& top_name : ListFolder(shm.get()).value_or(std::vector<std::string>{})) {
    if (top_name != derived && !top_name.starts_with(derived + "-")) continue;
    const UniqueFd top = opened_folder(shm.get(), top_name);
    if (!top) continue;
    for (const std::string& ns : {std::string("global"), "local-" + owner.local_key}) {
      const UniqueFd folder = opened_folder(top.get(), ns);
      if (!folder) continue;
      for (const auto& entry : ListFolder(folder.get()).value_or(std::vector<std::string>{})) {
        if (entry[0] == '.') continue;
        const UniqueFd fd(openat(folder.get(), entry.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        struct stat mine {};
        // Only an object file of the user's is locked: a lock on any other file the user's account
        // linked here could stand in some other program's way.
        if (!fd || fstat(fd.get(), &mine) != 0 || !S_ISREG(mine.st_mode) || !OwnedByUser(mine, owner) ||
            flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || fstat(fd.get(), &mine) != 0) {
          continue;
        }
        const auto named = StatAt(folder.get(), entry);
        if (mine.st_nlink > 0 && named && named->st_ino == mine.st_ino && named->st_dev == mine.st_dev) {
          unlinkat(folder.get(), entry.c_str(), 0);
        }
      }
      unlinkat(top.get(), ns.c_str(), AT_REMOVEDIR);
    }
    unlinkat(shm.get(), top_name.c_str(), AT_REMOVEDIR);
  }
}

namespace {

// Makes a fresh top folder with an unpredictable name and records it in the sandbox root, where
// only the administrator writes; every process of the sandbox reads the record. Under the record's
// lock, so that two elevated processes agree on one folder.
bool RecordFreshTopFolder(int shm, const std::string& refused, gid_t top_group, mode_t top_mode, const ObjectOwner& owner) {
  return JsonStore(kRecordFile).Update([&](nlohmann::json& doc) {
    // Another process replaced the refused folder meanwhile: that one serves.
    if (TopName() != refused) return false;
    for (int attempt = 0; attempt < 8; ++attempt) {
      const std::string suffix = RandomHex();
      if (suffix.empty()) return false;
      const std::string name = DerivedTopName() + "-" + suffix;
      UniqueFd made;
      uint32_t error = 0;
      if (EnsureFolder(shm, name, top_mode, top_group, owner, true, made, error) != FolderState::kUsable) continue;
      doc["folder"] = name;
      return true;
    }
    return false;
  });
}

// Folders opened before, shared by every handle of their namespace while one lives.
struct NamespaceCache {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<NamespaceFolders>> by_key;
};

// Never destroyed: threads of ours may still open or close objects while the process exits.
NamespaceCache& Cache() {
  static NamespaceCache* cache = new NamespaceCache;
  return *cache;
}

// The folders opened before under `key`, while some handle holds them and they are still there and
// usable as they were.
std::shared_ptr<NamespaceFolders> Reuse(const std::string& key, gid_t top_group, gid_t group, const ObjectOwner& owner) {
  auto& cache = Cache();
  std::lock_guard lock(cache.mutex);
  const auto it = cache.by_key.find(key);
  auto ns = it == cache.by_key.end() ? nullptr : it->second.lock();
  struct stat top {};
  struct stat folder {};
  if (!ns || fstat(ns->top.get(), &top) != 0 || fstat(ns->folder.get(), &folder) != 0 || top.st_nlink == 0 ||
      folder.st_nlink == 0 || !UsableFolder(top, top_group, owner) || !UsableFolder(folder, group, owner)) {
    return nullptr;
  }
  return ns;
}

void Remember(const std::string& key, const std::shared_ptr<NamespaceFolders>& ns) {
  auto& cache = Cache();
  std::lock_guard lock(cache.mutex);
  cache.by_key[key] = ns;
}

}  // namespace

// The namespace's folders, made when missing: "global" for Global, "local-<user>" for the session of
// the sandbox's Windows user, whichever token the process has. A folder another account made, or one
// others may write, is never used: an elevated process then makes and records a fresh top folder,
// any other fails with ERROR_PATH_NOT_FOUND.
std::shared_ptr<NamespaceFolders> OpenNamespace(bool global, gid_t group, const ObjectOwner& owner, uint32_t& error) {
  // The group that shares Global objects must pass through the top folder, whichever namespace
  // made it.
  const gid_t top_group = global ? group : GlobalGroup();
  const bool shared = top_group != static_cast<gid_t>(-1);
  const mode_t top_mode = shared ? 0710 : 0700;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto ns = std::make_shared<NamespaceFolders>();
    ns->shm = OpenTrustedFolder(kShmFolder);
    if (!ns->shm) {
      error = Win32ErrorOfErrno(errno);
      return nullptr;
    }
    ns->top_name = TopName();
    ns->name = global ? std::string("global") : "local-" + owner.local_key;
    const std::string key = ns->top_name + "/" + ns->name + "/" + std::to_string(owner.uid) + "/" + std::to_string(group);
    if (auto known = Reuse(key, top_group, group, owner)) return known;
    std::string refused_path = std::string(kShmFolder) + "/" + ns->top_name;
    FolderState state = EnsureFolder(ns->shm.get(), ns->top_name, top_mode, top_group, owner, false, ns->top, error);
    if (state == FolderState::kUsable) {
      refused_path += "/" + ns->name;
      state = global ? EnsureFolder(ns->top.get(), ns->name, shared ? 0770 : 0700, group, owner, false, ns->folder, error)
                     : EnsureFolder(ns->top.get(), ns->name, 0700, static_cast<gid_t>(-1), owner, false, ns->folder, error);
    }
    if (state == FolderState::kUsable) {
      Remember(key, ns);
      return ns;
    }
    if (state == FolderState::kFailed) return nullptr;
    Notice("named objects: " + refused_path + " belongs to another account or is open to others; not used");
    if (!(IsElevated() && geteuid() == 0) ||
        !RecordFreshTopFolder(ns->shm.get(), ns->top_name, top_group, top_mode, owner)) {
      if (TopName() != ns->top_name) continue;  // another process recorded a fresh one meanwhile
      error = kErrorPathNotFound;
      return nullptr;
    }
  }
  error = kErrorPathNotFound;
  return nullptr;
}

// An existing object file may be used when it is a regular file of the user's account, or, in the
// Global folder, of the configured group; never one that others may read or write.
bool MayUse(const struct stat& st, bool global, gid_t group, const ObjectOwner& owner) {
  if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IRWXO))) return false;
  if (OwnedByUser(st, owner)) return true;
  return global && group != static_cast<gid_t>(-1) && st.st_gid == group && (st.st_mode & S_IRWXG) == (S_IRGRP | S_IWGRP);
}

}  // namespace kernel_detail

std::string KernelObjectFolder() { return std::string(kernel_detail::kShmFolder) + "/" + kernel_detail::TopName(); }

std::string KernelObjectNamespaceFolderForTesting(bool global) {
  return KernelObjectFolder() + (global ? std::string("/global") : "/local-" + kernel_detail::Owner().local_key);
}

std::string KernelObjectFolderNotice() {
  std::lock_guard lock(kernel_detail::g_notice_mutex);
  return kernel_detail::g_notice;
}

}  // namespace platform
