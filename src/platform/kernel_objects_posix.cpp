#include "platform/kernel_objects.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/dir_fd.h"
#include "platform/fault_seams.h"
#include "platform/json_bounded.h"
#include "platform/json_store.h"
#include "platform/processes.h"
#include "platform/safe_files.h"
#include "platform/sandbox.h"
#include "platform/sandbox_user.h"
#include "platform/settings.h"
#include "platform/text.h"
#include "platform/cpu_pause.h"

namespace platform {

void OverlaySettings(const nlohmann::json& j, KernelObjectSettingsRecord& s) {
  Overlay(j, "global_group", s.global_group);
}

namespace {
[[maybe_unused]] const bool kSectionChecked = RegisterSettingsSection<KernelObjectSettingsRecord>("kernel_objects");
}  // namespace

namespace kernel_detail {

namespace {

constexpr uint32_t kMutexMagic = 0x464D524B;      // "KRMF"
constexpr uint32_t kSemaphoreMagic = 0x4D53524B;  // "KRSM"

// A mutex is one word waited on by futex: the owning thread's id and two flags in its low half (the
// futex word), the owning process's id in its high half, 0 while free. Taking and giving back a
// free mutex is one compare-and-swap each. The word is only compared and exchanged, never followed:
// bytes the user's account writes there make the mutex look held (a bounded wait), free, or
// abandoned, nothing more.
struct MutexBlock {
  uint32_t magic;
  uint32_t reserved;
  uint64_t word;
};
static_assert(std::endian::native == std::endian::little, "the futex word is the low half of the mutex word");

// A semaphore's count word, waited on by futex; every field is read as a value the user's account
// may have written, never as a pointer or a size.
struct SemaphoreBlock {
  uint32_t magic;
  int32_t maximum;
  uint32_t count;
};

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

size_t PageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

size_t RoundUpToPage(uint64_t size) {
  const size_t page = PageSize();
  return static_cast<size_t>((size + page - 1) / page * page);
}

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

struct Namespace {
  bool global = false;
  std::string object_name;  // UTF-8, without the namespace prefix
};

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

std::string FileNameFor(KernelObjectType type, const std::string& name) {
  static constexpr const char* kPrefix[] = {"mutex.", "sem.", "map."};
  return EscapedFileName(kPrefix[static_cast<int>(type)], name);
}

// The account every object folder and file belongs to: the host account of the sandbox's Windows
// user, so that its elevated (root) and de-elevated processes create and open each other's objects.
struct ObjectOwner {
  uid_t uid;
  gid_t gid;
  std::string local_key;  // the user's Local namespace, as a file name
};

ObjectOwner Owner() {
  const SandboxUserAccount user = SandboxUser();
  return {user.uid, user.gid, EscapedFileName("", NarrowUtf8(user.name))};
}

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

}  // namespace

// One namespace's folders, held open: every object of the namespace is made, opened and removed
// through them, never through a path.
struct NamespaceFolders {
  UniqueFd shm;
  UniqueFd top;
  UniqueFd folder;
  std::string top_name;
  std::string name;  // "global" or "local-<user>"
};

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

int LockFile(int fd, int op) {
  int rc;
  do {
    rc = flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

timespec DeadlineAfter(uint32_t ms) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t ns = static_cast<uint64_t>(now.tv_nsec) + static_cast<uint64_t>(ms % 1000) * 1000000ull;
  now.tv_sec += static_cast<time_t>(ms / 1000 + ns / 1000000000ull);
  now.tv_nsec = static_cast<long>(ns % 1000000000ull);
  return now;
}

}  // namespace

namespace {

// Views of objects whose file may be cut short beneath them by the user's account. Each mapped view
// is listed while it is mapped, so that a SIGBUS inside it is told from any other fault. Lock-free:
// the signal handler reads the list.
struct GuardedRange {
  std::atomic<uintptr_t> start{0};  // 0: free; 1: being filled
  std::atomic<uintptr_t> end{0};
};
constexpr size_t kGuardedRanges = 4096;
GuardedRange g_guarded[kGuardedRanges];
std::atomic<size_t> g_guard_page{0};
struct sigaction g_previous_bus_action {};

void OnBusError(int signal_number, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const bool recovered = RecoverObjectMappingFault(info ? info->si_addr : nullptr);
  errno = saved_errno;
  if (recovered) return;
  const struct sigaction& previous = g_previous_bus_action;
  if (previous.sa_flags & SA_SIGINFO) {
    previous.sa_sigaction(signal_number, info, context);
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal_number);
  } else {
    ::signal(SIGBUS, SIG_DFL);  // the fault comes again on return and ends the process as it would have
  }
}

void InstallBusGuard() {
  g_guard_page.store(PageSize());
  struct sigaction action {};
  action.sa_sigaction = OnBusError;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, &g_previous_bus_action);
}

bool GuardRange(void* data, size_t size) {
  static std::once_flag installed;
  std::call_once(installed, InstallBusGuard);
  const auto start = reinterpret_cast<uintptr_t>(data);
  for (auto& range : g_guarded) {
    uintptr_t free = 0;
    if (!range.start.compare_exchange_strong(free, 1)) continue;
    range.end.store(start + size);
    range.start.store(start, std::memory_order_release);
    return true;
  }
  return false;
}

void UnguardRange(void* data) {
  for (auto& range : g_guarded) {
    uintptr_t start = reinterpret_cast<uintptr_t>(data);
    if (range.start.compare_exchange_strong(start, 0)) return;
  }
}

long Futex(uint32_t* word, int op, uint32_t value, const timespec* deadline) {
  return syscall(SYS_futex, word, op, value, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
}

// The low half of a mutex word: the owning thread's id, and the kernel's names for the two flags.
constexpr uint32_t kTidMask = FUTEX_TID_MASK;
constexpr uint32_t kOwnerDied = FUTEX_OWNER_DIED;  // free; its last owner died or closed it holding it
constexpr uint32_t kWaiters = FUTEX_WAITERS;       // a thread sleeps, or is about to, on the word
constexpr uint32_t kMaxProcessId = 4 * 1024 * 1024;  // the kernel's PID_MAX_LIMIT
// Spins on a held mutex before sleeping: its holders keep it for a few instructions.
constexpr int kMutexSpins = 100;
// A sleeping waiter looks at the owner this often: an owner that died wakes nobody.
constexpr std::chrono::milliseconds kOwnerCheck{50};

// The calling thread and its process, kept so that taking a free mutex makes no system call.
struct Self {
  uint32_t pid;
  uint32_t tid;
};
thread_local Self t_self{};

Self CurrentThread() {
  if (t_self.tid == 0) {
    // A forked child's thread has new ids; the handler runs in it.
    static const bool forget_at_fork = pthread_atfork(nullptr, nullptr, [] { t_self = {}; }) == 0;
    (void)forget_at_fork;
    t_self = {static_cast<uint32_t>(getpid()), static_cast<uint32_t>(gettid())};
  }
  return t_self;
}

uint32_t Tid(uint64_t word) { return static_cast<uint32_t>(word) & kTidMask; }
uint32_t Pid(uint64_t word) { return static_cast<uint32_t>(word >> 32); }
uint32_t Flags(uint64_t word, uint32_t mask) { return static_cast<uint32_t>(word) & mask; }
uint64_t HeldBy(Self self, uint32_t flags) { return (uint64_t{self.pid} << 32) | self.tid | flags; }
// The futex word: the low half, first in memory.
uint32_t* FutexWord(MutexBlock* block) { return reinterpret_cast<uint32_t*>(&block->word); }

// A lock of the kernel's on the byte of a mutex's file at `pid` (locks may lie past the end).
int ByteLock(int fd, int command, struct flock& range, uint32_t pid) {
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>(pid);
  range.l_len = 1;
  int rc;
  do {
    rc = fcntl(fd, command, &range);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

// Whether a process keeps its presence lock (see MutexState) on the mutex's file.
bool PresenceHeld(int fd, uint32_t pid) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  return ByteLock(fd, F_OFD_GETLK, probe, pid) != 0 || probe.l_type != F_UNLCK;
}

timespec MonotonicTimespec(std::chrono::steady_clock::time_point at) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// Frees the word while it names `self` as its owner (any other value is not this thread's to free),
// leaving `next` in it, and wakes one sleeper when one is flagged.
void GiveBack(MutexBlock* block, Self self, uint64_t next) {
  std::atomic_ref<uint64_t> word(block->word);
  uint64_t seen = word.load(std::memory_order_relaxed);
  while (Pid(seen) == self.pid && Tid(seen) == self.tid) {
    if (word.compare_exchange_weak(seen, next, std::memory_order_release, std::memory_order_relaxed)) {
      if (Flags(seen, kWaiters)) Futex(FutexWord(block), FUTEX_WAKE, 1, nullptr);
      return;
    }
  }
}

}  // namespace

// This process's side of one mutex, shared by every handle of the process: its own description of
// the file and view of the word, and which of its threads owns the mutex how often (ownership is
// recorded here, never taken from the word, which the user's account can write).
//
// Every process that takes the mutex first takes a shared lock on the byte of the file at its
// process id and keeps it while this side lives: a waiter that finds the owner's process without it
// knows that process ended or closed the mutex, even when its id has gone to a new process since.
struct MutexState {
  pid_t process = 0;
  int fd = -1;
  MutexBlock* block = nullptr;
  size_t map_size = 0;
  std::atomic<uint32_t> owner{0};      // the owning thread, when one of this process owns it
  std::atomic<uint32_t> recursion{0};  // changed by the owner alone
  std::atomic<uint32_t> present{0};    // the process whose presence lock the description holds
  std::mutex presence_mutex;

  ~MutexState() {
    if (block) {
      // The last handle of a process that owns the mutex: the next owner gets it as abandoned.
      if (const uint32_t tid = owner.load(); tid != 0 && process == static_cast<pid_t>(CurrentThread().pid)) {
        GiveBack(block, {static_cast<uint32_t>(process), tid}, kOwnerDied);
      }
      UnguardRange(block);
      munmap(block, map_size);
    }
    // Closing the description drops the presence lock.
    if (fd >= 0) close(fd);
  }
};

namespace {

struct MutexStates {
  std::mutex mutex;
  std::map<std::pair<dev_t, ino_t>, std::weak_ptr<MutexState>> by_file;
};

// Never destroyed: threads may close handles while the process exits.
MutexStates& States() {
  static auto* states = new MutexStates;
  return *states;
}

std::shared_ptr<MutexState> MutexStateFor(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return nullptr;
  auto& states = States();
  std::lock_guard guard(states.mutex);
  std::erase_if(states.by_file, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = states.by_file[{st.st_dev, st.st_ino}];
  // A state inherited through fork is the parent's: its description is shared with the parent.
  if (auto known = slot.lock(); known && known->process == getpid()) return known;
  auto state = std::make_shared<MutexState>();
  state->process = getpid();
  state->fd = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDWR | O_CLOEXEC);
  if (state->fd < 0) return nullptr;
  const size_t size = RoundUpToPage(sizeof(MutexBlock));
  void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, state->fd, 0);
  if (view == MAP_FAILED) return nullptr;
  if (!GuardRange(view, size)) {
    munmap(view, size);
    return nullptr;
  }
  state->block = static_cast<MutexBlock*>(view);
  state->map_size = size;
  slot = state;
  return state;
}

void Own(MutexState& m, Self self) {
  m.owner.store(self.tid, std::memory_order_relaxed);
  m.recursion.store(1, std::memory_order_relaxed);
}

// Takes this process's presence lock, once.
bool MarkPresence(MutexState& m, uint32_t pid, uint32_t& error) {
  std::lock_guard lock(m.presence_mutex);
  if (m.present.load(std::memory_order_relaxed) == pid) return true;
  struct flock range {};
  range.l_type = F_RDLCK;
  // Only a write lock of another process on the byte stands in the way: the user's refusal.
  if (const int rc = ByteLock(m.fd, F_OFD_SETLK, range, pid); rc != 0) {
    error = rc == EAGAIN ? kErrorAccessDenied : Win32ErrorOfErrno(rc);
    return false;
  }
  m.present.store(pid, std::memory_order_release);
  return true;
}

// Whether the owner a held word names may still hold it. No: an id no process has, this very thread
// (which does not own it), a thread that has ended, a process without its presence lock, and another
// thread of this process that this process's side does not record as the owner, once the same word
// was `seen_before` (a look kOwnerCheck earlier): a thread that has just taken the word records
// itself at once, so only the user's account writing the word leaves it so.
bool OwnerAlive(const MutexState& m, uint64_t word, Self self, bool seen_before) {
  const uint32_t pid = Pid(word);
  const uint32_t tid = Tid(word);
  if (pid == 0 || pid > kMaxProcessId || tid > kMaxProcessId) return false;
  if (pid == self.pid && tid == self.tid) return false;
  // Another account's live thread answers EPERM.
  if (syscall(SYS_tgkill, pid, tid, 0) != 0 && errno == ESRCH) return false;
  if (pid == self.pid) return m.owner.load(std::memory_order_relaxed) == tid || !seen_before;
  return PresenceHeld(m.fd, pid);
}

// A mutex found held: spins a little, then sleeps on the word with the waiters flag set, and looks
// at the owner whenever kOwnerCheck or the time-out has passed.
WaitResult WaitContended(MutexState& m, Self self, uint32_t timeout_ms) {
  using Clock = std::chrono::steady_clock;
  std::atomic_ref<uint64_t> word(m.block->word);
  const bool infinite = timeout_ms == kInfinite;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::milliseconds(infinite ? 0 : timeout_ms);
  auto check_at = start + kOwnerCheck;
  std::optional<uint64_t> looked_at;  // the word at the last look at its owner
  // A thread that has slept takes the mutex with the waiters flag: others may sleep still.
  uint32_t slept = 0;
  for (int spins = 0;;) {
    uint64_t seen = word.load(std::memory_order_relaxed);
    const uint32_t flags = slept | Flags(seen, kWaiters);
    if (Tid(seen) == 0) {
      if (word.compare_exchange_weak(seen, HeldBy(self, flags), std::memory_order_acquire, std::memory_order_relaxed)) {
        Own(m, self);
        return Flags(seen, kOwnerDied) ? WaitResult::kAbandoned : WaitResult::kSignaled;
      }
      continue;
    }
    if (spins < kMutexSpins) {
      ++spins;
      CpuPause();
      continue;
    }
    const auto now = Clock::now();
    const bool late = !infinite && now >= deadline;
    if (late || now >= check_at || (Pid(seen) == self.pid && Tid(seen) == self.tid)) {
      const bool seen_before = looked_at == seen;
      looked_at = seen;
      if (!OwnerAlive(m, seen, self, seen_before)) {
        if (word.compare_exchange_strong(seen, HeldBy(self, flags), std::memory_order_acquire, std::memory_order_relaxed)) {
          Own(m, self);
          return WaitResult::kAbandoned;
        }
        continue;
      }
      if (late) return WaitResult::kTimeout;
      check_at = now + kOwnerCheck;
    }
    if (!Flags(seen, kWaiters) && !word.compare_exchange_weak(seen, seen | kWaiters, std::memory_order_relaxed)) {
      continue;
    }
    const timespec until = MonotonicTimespec(infinite ? check_at : std::min(check_at, deadline));
    // Sleeps only while the word is still this value; a release meanwhile makes it return at once.
    if (Futex(FutexWord(m.block), FUTEX_WAIT_BITSET, static_cast<uint32_t>(seen) | kWaiters, &until) != 0 &&
        errno != EAGAIN && errno != EINTR && errno != ETIMEDOUT) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a word the kernel cannot wait on
    }
    slept = kWaiters;
  }
}

WaitResult WaitMutex(MutexState& m, uint32_t timeout_ms, uint32_t& error) {
  const Self self = CurrentThread();
  if (m.owner.load(std::memory_order_relaxed) == self.tid) {
    m.recursion.fetch_add(1, std::memory_order_relaxed);
    return WaitResult::kSignaled;
  }
  if (m.present.load(std::memory_order_acquire) != self.pid && !MarkPresence(m, self.pid, error)) {
    return WaitResult::kFailed;
  }
  // Looked at before the exchange: the first touch of a view whose file was cut short then faults in
  // a plain load, which a sanitizer's runtime takes no lock for.
  std::atomic_ref<uint64_t> word(m.block->word);
  uint64_t free_word = 0;
  if (word.load(std::memory_order_relaxed) == 0 &&
      word.compare_exchange_strong(free_word, HeldBy(self, 0), std::memory_order_acquire, std::memory_order_relaxed)) {
    Own(m, self);
    return WaitResult::kSignaled;
  }
  return WaitContended(m, self, timeout_ms);
}

bool ReleaseMutex(MutexState& m, uint32_t& error) {
  const Self self = CurrentThread();
  if (m.owner.load(std::memory_order_relaxed) != self.tid) {
    error = kErrorNotOwner;
    return false;
  }
  if (m.recursion.fetch_sub(1, std::memory_order_relaxed) > 1) return true;
  m.owner.store(0, std::memory_order_relaxed);
  GiveBack(m.block, self, 0);
  return true;
}

}  // namespace

struct ObjectFile;

namespace {

// This process's open object files, for its end (CloseAtExit).
struct OpenFiles {
  std::mutex mutex;
  std::set<ObjectFile*> files;
};

// Never destroyed: threads may close handles while the process exits.
OpenFiles& Opened() {
  static auto* opened = new OpenFiles;
  return *opened;
}

}  // namespace

// One handle's open file: the descriptor holds a shared lock for as long as the handle lives, so the
// closer that finds it can take the lock exclusively knows it held the last handle and removes the
// file.
struct ObjectFile {
  int fd = -1;
  pid_t process = getpid();  // a forked child's copy shares the parent's description and lock
  std::shared_ptr<const NamespaceFolders> ns;
  std::string name;
  void* map = nullptr;
  size_t map_size = 0;
  std::shared_ptr<MutexState> mutex;  // a mutex's side in this process

  ~ObjectFile() {
    {
      auto& opened = Opened();
      std::lock_guard lock(opened.mutex);
      opened.files.erase(this);
    }
    if (map) {
      UnguardRange(map);
      munmap(map, map_size);
    }
    struct stat mine{};
    if (ns && flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &mine) == 0 && mine.st_nlink > 0) {
      const auto named = StatAt(ns->folder.get(), name);
      if (named && named->st_ino == mine.st_ino && named->st_dev == mine.st_dev) {
        unlinkat(ns->folder.get(), name.c_str(), 0);
        // Empty folders go with their last object; a racing creator re-makes them.
        unlinkat(ns->top.get(), ns->name.c_str(), AT_REMOVEDIR);
        unlinkat(ns->shm.get(), ns->top_name.c_str(), AT_REMOVEDIR);
      }
    }
    close(fd);
  }
};

namespace {

// The end of a process that opened objects. Handles it leaves open (a holder never destroyed, a
// thread still running) let go of their locks, as the system closes a process's handles on Windows,
// and every object no other process holds goes, the folders with the last one. A forked child leaves
// its parent's handles alone: their locks are the parent's too.
void CloseAtExit() {
  auto& opened = Opened();
  {
    std::lock_guard lock(opened.mutex);
    for (ObjectFile* file : opened.files) {
      if (file->process == getpid()) LockFile(file->fd, LOCK_UN);
    }
  }
  SweepAbandonedObjects();
}

using Initializer = bool (*)(ObjectFile& file, const void* arg);

struct OpenRequest {
  KernelObjectType type;
  std::wstring_view name;
  bool allow_create = true;
  uint64_t size = 0;          // bytes of a new object
  size_t minimum_size = 0;    // an existing object smaller than this is not of this type
  Initializer init = nullptr; // fills a new object before it is published
  const void* init_arg = nullptr;
  bool mapped = true;         // a mutex's file is mapped by its process's side (MutexState) alone
};

struct OpenResult {
  std::shared_ptr<ObjectFile> file;
  uint32_t error = kErrorSuccess;  // kErrorAlreadyExists when an existing object was opened
};

bool MapWhole(ObjectFile& f, size_t size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0);
  if (p == MAP_FAILED) return false;
  if (!GuardRange(p, size)) {
    munmap(p, size);
    errno = ENOMEM;
    return false;
  }
  f.map = p;
  f.map_size = size;
  return true;
}

// Where one object lives: its namespace's folders (held open), its file's name there, and the
// accounts that may use it.
struct ObjectPlace {
  std::shared_ptr<NamespaceFolders> ns;
  std::string file_name;
  bool global = false;
  gid_t group = static_cast<gid_t>(-1);
  ObjectOwner owner;
};

// What one attempt at an object came to: a result to return, another attempt (the object or its
// folder went meanwhile), or no object of that name.
enum class Attempt { kDone, kAgain, kMissing };

// Opens the object that is there. A file nobody holds any more is one left by a process that died
// before its handle closed: it is removed and another attempt made.
Attempt OpenExisting(const OpenRequest& req, const ObjectPlace& at, OpenResult& result) {
  const int folder = at.ns->folder.get();
  auto f = std::make_shared<ObjectFile>();
  f->ns = at.ns;
  f->name = at.file_name;
  f->fd = openat(folder, at.file_name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (f->fd < 0) {
    if (errno == ENOENT) return Attempt::kMissing;
    result.error = Win32ErrorOfErrno(errno);
    return Attempt::kDone;
  }
  struct stat st{};
  if (fstat(f->fd, &st) != 0 || !MayUse(st, at.global, at.group, at.owner)) {
    result.error = kErrorAccessDenied;
    return Attempt::kDone;
  }
  if (LockFile(f->fd, LOCK_EX | LOCK_NB) == 0) {
    if (fstat(f->fd, &st) == 0 && st.st_nlink > 0) unlinkat(folder, at.file_name.c_str(), 0);
    return Attempt::kAgain;
  }
  if (LockFile(f->fd, LOCK_SH) != 0 || fstat(f->fd, &st) != 0) {
    result.error = Win32ErrorOfErrno(errno);
    return Attempt::kDone;
  }
  if (st.st_nlink == 0) return Attempt::kAgain;  // its last handle closed meanwhile
  if (static_cast<size_t>(st.st_size) < req.minimum_size || st.st_size == 0) {
    result.error = kErrorInvalidHandle;
    return Attempt::kDone;
  }
  if (req.mapped && !MapWhole(*f, RoundUpToPage(static_cast<uint64_t>(st.st_size)))) {
    result.error = Win32ErrorOfErrno(errno);
    return Attempt::kDone;
  }
  result.file = std::move(f);
  result.error = kErrorAlreadyExists;
  return Attempt::kDone;
}

// Makes the object. It is built in an unnamed file and published by linking, so that no process
// ever opens a half-made object; root makes it for the user, whose account owns it like every other
// object.
Attempt CreateNew(const OpenRequest& req, const ObjectPlace& at, OpenResult& result) {
  const int folder = at.ns->folder.get();
  const bool shared = at.group != static_cast<gid_t>(-1);
  const mode_t mode = shared ? 0660 : 0600;
  auto f = std::make_shared<ObjectFile>();
  f->ns = at.ns;
  f->name = at.file_name;
  f->fd = openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  if (f->fd < 0) {
    if (errno == ENOENT) return Attempt::kAgain;  // the folder went with its last object
    result.error = Win32ErrorOfErrno(errno);
    return Attempt::kDone;
  }
  const size_t size = RoundUpToPage(req.size);
  const uid_t file_uid = geteuid() == 0 ? at.owner.uid : static_cast<uid_t>(-1);
  const gid_t file_gid = shared ? at.group : (geteuid() == 0 ? at.owner.gid : static_cast<gid_t>(-1));
  if (fchmod(f->fd, mode) != 0 ||
      ((file_uid != static_cast<uid_t>(-1) || file_gid != static_cast<gid_t>(-1)) && fchown(f->fd, file_uid, file_gid) != 0) ||
      ftruncate(f->fd, static_cast<off_t>(size)) != 0 || LockFile(f->fd, LOCK_SH) != 0 ||
      (req.mapped && !MapWhole(*f, size))) {
    result.error = Win32ErrorOfErrno(errno);
    return Attempt::kDone;
  }
  if (req.init && !req.init(*f, req.init_arg)) {
    result.error = kErrorGenFailure;
    return Attempt::kDone;
  }
  const std::string fd_path = "/proc/self/fd/" + std::to_string(f->fd);
  if (linkat(AT_FDCWD, fd_path.c_str(), folder, at.file_name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    if (errno == EEXIST || errno == ENOENT) return Attempt::kAgain;  // another creator won, or the folder went
    result.error = Win32ErrorOfErrno(errno);
    return Attempt::kDone;
  }
  result.file = std::move(f);
  result.error = kErrorSuccess;
  return Attempt::kDone;
}

OpenResult OpenObject(const OpenRequest& req) {
  OpenResult result;
  if (const uint32_t injected = fault_seams::KernelObjectFailure(req.type)) {
    result.error = injected;
    return result;
  }
  Namespace ns_name;
  if (!ParseName(req.name, ns_name, result.error)) return result;
  ObjectPlace at;
  at.file_name = FileNameFor(req.type, ns_name.object_name);
  at.global = ns_name.global;
  if (at.global) at.group = GlobalGroup();
  at.owner = Owner();
  static std::once_flag swept;
  std::call_once(swept, [] {
    SweepAbandonedObjects();
    std::atexit(CloseAtExit);
  });

  for (int attempt = 0; attempt < 64; ++attempt) {
    at.ns = OpenNamespace(at.global, at.group, at.owner, result.error);
    if (!at.ns) {
      if (result.error == kErrorFileNotFound) continue;  // a folder went with its last object meanwhile
      return result;
    }
    Attempt step = OpenExisting(req, at, result);
    if (step == Attempt::kMissing) {
      if (!req.allow_create) {
        result.error = kErrorFileNotFound;
        return result;
      }
      step = CreateNew(req, at, result);
    }
    if (step == Attempt::kDone) {
      if (result.file) {
        auto& opened = Opened();
        std::lock_guard lock(opened.mutex);
        opened.files.insert(result.file.get());
      }
      return result;
    }
  }
  result.error = kErrorGenFailure;
  return result;
}

struct MutexInit {
  bool initial_owner;
};

bool InitMutex(ObjectFile& file, const void* arg) {
  file.mutex = MutexStateFor(file.fd);
  if (!file.mutex) return false;
  std::atomic_ref(file.mutex->block->magic).store(kMutexMagic);
  uint32_t error = 0;
  // Nobody else can reach the file before it is published: the mutex is free.
  return !static_cast<const MutexInit*>(arg)->initial_owner || WaitMutex(*file.mutex, 0, error) == WaitResult::kSignaled;
}

// An existing object is a mutex when its magic says so; it is then joined to this process's side.
bool AttachMutex(ObjectFile& file) {
  uint32_t magic = 0;
  if (pread(file.fd, &magic, sizeof magic, 0) != sizeof magic || magic != kMutexMagic) return false;
  file.mutex = MutexStateFor(file.fd);
  return file.mutex != nullptr;
}

struct SemaphoreInit {
  int32_t initial;
  int32_t maximum;
};

bool InitSemaphore(ObjectFile& file, const void* arg) {
  auto* s = static_cast<SemaphoreBlock*>(file.map);
  const auto* init = static_cast<const SemaphoreInit*>(arg);
  s->count = static_cast<uint32_t>(init->initial);
  s->maximum = init->maximum;
  s->magic = kSemaphoreMagic;
  return true;
}

// An existing object is a semaphore when its block says so.
bool IsSemaphore(ObjectFile& file) {
  return std::atomic_ref(static_cast<SemaphoreBlock*>(file.map)->magic).load() == kSemaphoreMagic;
}

// A mutex made by this handle is joined to this process's side already.
bool IsMutex(ObjectFile& file) { return file.mutex || AttachMutex(file); }

bool AnyObject(ObjectFile&) { return true; }

// Puts in a handle's place (its `file` and code `error`) the object `req` creates or opens, when
// `is_type` takes it for one of the handle's type (an object made here always is). The code is then
// a create's own (kErrorAlreadyExists when it opened an existing object) or kErrorSuccess for an
// open, and kErrorInvalidHandle for an object of another type.
bool OpenInto(std::shared_ptr<ObjectFile>& file, uint32_t& error, const OpenRequest& req,
              bool (*is_type)(ObjectFile&)) {
  file.reset();
  auto r = OpenObject(req);
  if (!r.file) {
    error = r.error;
    return false;
  }
  if (!is_type(*r.file)) {
    error = kErrorInvalidHandle;
    return false;
  }
  error = req.allow_create ? r.error : kErrorSuccess;
  file = std::move(r.file);
  return true;
}

}  // namespace
}  // namespace kernel_detail

using kernel_detail::MutexBlock;
using kernel_detail::SemaphoreBlock;

KernelHandle::KernelHandle() = default;
KernelHandle::~KernelHandle() = default;
KernelHandle::KernelHandle(KernelHandle&&) noexcept = default;
KernelHandle& KernelHandle::operator=(KernelHandle&&) noexcept = default;

void KernelHandle::Close() { file_.reset(); }

bool KernelMutex::Create(std::wstring_view name, bool initial_owner) {
  // An existing mutex is opened, not taken: CreateMutex's initial ownership applies to a new one.
  kernel_detail::MutexInit init{initial_owner};
  return kernel_detail::OpenInto(file_, error_,
                                 {KernelObjectType::kMutex, name, true, sizeof(MutexBlock), sizeof(MutexBlock),
                                  &kernel_detail::InitMutex, &init, /*mapped=*/false},
                                 &kernel_detail::IsMutex);
}

bool KernelMutex::Open(std::wstring_view name) {
  return kernel_detail::OpenInto(file_, error_,
                                 {KernelObjectType::kMutex, name, false, 0, sizeof(MutexBlock), nullptr, nullptr,
                                  /*mapped=*/false},
                                 &kernel_detail::IsMutex);
}

WaitResult KernelMutex::Wait(uint32_t timeout_ms) {
  if (!file_) {
    error_ = kErrorInvalidHandle;
    return WaitResult::kFailed;
  }
  return kernel_detail::WaitMutex(*file_->mutex, timeout_ms, error_);
}

bool KernelMutex::Release() {
  if (!file_) {
    error_ = kErrorInvalidHandle;
    return false;
  }
  return kernel_detail::ReleaseMutex(*file_->mutex, error_);
}

bool KernelSemaphore::Create(std::wstring_view name, int32_t initial_count, int32_t maximum_count) {
  if (maximum_count <= 0 || initial_count < 0 || initial_count > maximum_count) {
    Close();
    error_ = kErrorInvalidParameter;
    return false;
  }
  kernel_detail::SemaphoreInit init{initial_count, maximum_count};
  return kernel_detail::OpenInto(file_, error_,
                                 {KernelObjectType::kSemaphore, name, true, sizeof(SemaphoreBlock),
                                  sizeof(SemaphoreBlock), &kernel_detail::InitSemaphore, &init},
                                 &kernel_detail::IsSemaphore);
}

bool KernelSemaphore::Open(std::wstring_view name) {
  return kernel_detail::OpenInto(
      file_, error_, {KernelObjectType::kSemaphore, name, false, 0, sizeof(SemaphoreBlock), nullptr, nullptr},
      &kernel_detail::IsSemaphore);
}

WaitResult KernelSemaphore::Wait(uint32_t timeout_ms) {
  if (!file_) {
    error_ = kErrorInvalidHandle;
    return WaitResult::kFailed;
  }
  auto* block = static_cast<SemaphoreBlock*>(file_->map);
  std::atomic_ref<uint32_t> count(block->count);
  const timespec deadline = kernel_detail::DeadlineAfter(timeout_ms == kInfinite ? 0 : timeout_ms);
  for (;;) {
    for (uint32_t value = count.load(std::memory_order_acquire); value != 0;) {
      if (count.compare_exchange_weak(value, value - 1, std::memory_order_acquire)) return WaitResult::kSignaled;
    }
    if (timeout_ms == 0) return WaitResult::kTimeout;
    // Sleeps only while the count is still 0; a release meanwhile makes it return at once.
    const long rc = kernel_detail::Futex(&block->count, FUTEX_WAIT_BITSET, 0, timeout_ms == kInfinite ? nullptr : &deadline);
    if (rc == 0 || errno == EAGAIN || errno == EINTR) continue;
    if (errno == ETIMEDOUT) return WaitResult::kTimeout;
    error_ = kErrorGenFailure;
    return WaitResult::kFailed;
  }
}

bool KernelSemaphore::Release(int32_t count, int32_t* previous_count) {
  if (!file_) {
    error_ = kErrorInvalidHandle;
    return false;
  }
  if (count <= 0) {
    error_ = kErrorInvalidParameter;
    return false;
  }
  auto* block = static_cast<SemaphoreBlock*>(file_->map);
  std::atomic_ref<uint32_t> word(block->count);
  // Both numbers come from shared memory: they bound the count, nothing more.
  const int64_t maximum = std::atomic_ref(block->maximum).load(std::memory_order_relaxed);
  uint32_t value = word.load(std::memory_order_relaxed);
  do {
    if (static_cast<int64_t>(value) + count > maximum) {
      error_ = kErrorTooManyPosts;
      return false;
    }
  } while (!word.compare_exchange_weak(value, value + static_cast<uint32_t>(count), std::memory_order_release));
  if (previous_count) *previous_count = static_cast<int32_t>(value);
  kernel_detail::Futex(&block->count, FUTEX_WAKE, static_cast<uint32_t>(count), nullptr);
  return true;
}

bool KernelFileMapping::Create(std::wstring_view name, uint64_t size) {
  if (!kernel_detail::OpenInto(file_, error_, {KernelObjectType::kFileMapping, name, true, size, 0, nullptr, nullptr},
                               &kernel_detail::AnyObject)) {
    return false;
  }
  if (error_ == kErrorSuccess && size == 0) {
    // A new mapping over the paging file needs a size; an existing one keeps its own.
    Close();
    error_ = kErrorInvalidParameter;
    return false;
  }
  return true;
}

bool KernelFileMapping::Open(std::wstring_view name) {
  return kernel_detail::OpenInto(file_, error_, {KernelObjectType::kFileMapping, name, false, 0, 0, nullptr, nullptr},
                                 &kernel_detail::AnyObject);
}

MappedView KernelFileMapping::Map() {
  MappedView view;
  if (!file_) {
    view.error_ = error_ = kErrorInvalidHandle;
    return view;
  }
  // Every view shares the handle's own mapping; the view holds the object open by itself.
  view.file_ = file_;
  view.data_ = file_->map;
  view.size_ = file_->map_size;
  return view;
}

MappedView::~MappedView() = default;
MappedView::MappedView(MappedView&& other) noexcept { *this = std::move(other); }
MappedView& MappedView::operator=(MappedView&& other) noexcept {
  file_ = std::move(other.file_);
  data_ = other.data_;
  size_ = other.size_;
  error_ = other.error_;
  other.data_ = nullptr;
  other.size_ = 0;
  return *this;
}

void MappedView::Unmap() {
  file_.reset();
  data_ = nullptr;
  size_ = 0;
}

WaitResult SignalObjectAndWait(KernelMutex& to_release, KernelSemaphore& to_wait, uint32_t timeout_ms) {
  if (!to_release.Release()) return WaitResult::kFailed;
  return to_wait.Wait(timeout_ms);
}

std::string KernelObjectFolder() { return std::string(kernel_detail::kShmFolder) + "/" + kernel_detail::TopName(); }

std::string KernelObjectNamespaceFolder(bool global) {
  return KernelObjectFolder() + (global ? std::string("/global") : "/local-" + kernel_detail::Owner().local_key);
}

std::string KernelObjectFolderNotice() {
  std::lock_guard lock(kernel_detail::g_notice_mutex);
  return kernel_detail::g_notice;
}

bool RecoverObjectMappingFault(const void* address) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  const size_t page = kernel_detail::g_guard_page.load();
  if (page == 0 || at == 0) return false;
  for (const auto& range : kernel_detail::g_guarded) {
    const uintptr_t start = range.start.load(std::memory_order_acquire);
    if (start <= 1 || at < start || at >= range.end.load()) continue;
    const uintptr_t first = at & ~static_cast<uintptr_t>(page - 1);
    // The system call itself: a sanitizer's interceptor of mmap is no signal-safe code.
    const long placed = syscall(SYS_mmap, first, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    return static_cast<uintptr_t>(placed) == first;
  }
  return false;
}

// No failure in a program without the test library (fault_seams.h).
__attribute__((weak)) uint32_t fault_seams::KernelObjectFailure(KernelObjectType) { return 0; }

}  // namespace platform
