#include "platform/kernel_objects.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <grp.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <ctime>
#include <new>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/sandbox.h"
#include "platform/sandbox_user.h"
#include "platform/settings.h"
#include "platform/text.h"

namespace platform {

void OverlaySettings(const nlohmann::json& j, KernelObjectSettingsRecord& s) {
  Overlay(j, "global_group", s.global_group);
}

namespace kernel_detail {

namespace {

constexpr uint32_t kMutexMagic = 0x584D524B;      // "KRMX"
constexpr uint32_t kSemaphoreMagic = 0x4D53524B;  // "KRSM"

struct MutexBlock {
  uint32_t magic;
  uint32_t reserved;
  pthread_mutex_t mutex;
};

struct SemaphoreBlock {
  uint32_t magic;
  int32_t maximum;
  sem_t semaphore;
};

std::atomic<uint32_t> g_injected_failure[3] = {0, 0, 0};

uint32_t ErrnoToWin32(int e) {
  switch (e) {
    case ENOENT: return kErrorFileNotFound;
    case EACCES:
    case EPERM:
    case ELOOP:
    case EROFS: return kErrorAccessDenied;
    case EMFILE:
    case ENFILE: return kErrorTooManyOpenFiles;
    case ENOMEM:
    case ENOSPC: return kErrorNotEnoughMemory;
    case EINVAL: return kErrorInvalidParameter;
    default: return kErrorGenFailure;
  }
}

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

// An existing folder or file of the tree belongs to the user's account (or to this process's,
// which is the same account unless this is root).
bool OwnedByUser(const struct stat& st, const ObjectOwner& owner) {
  return st.st_uid == owner.uid || st.st_uid == geteuid();
}

// Makes one folder of the object tree, or checks the one that is there: a real directory of the
// user's account, never writable by others. A new folder is made under a temporary name, given its
// mode and owner and then renamed into place, so no process ever meets it half-made.
bool EnsureFolder(const std::string& path, mode_t mode, gid_t group, const ObjectOwner& owner, uint32_t& error) {
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      error = ErrnoToWin32(errno);
      return false;
    }
    if (!MayCreate(owner)) {
      error = kErrorAccessDenied;
      return false;
    }
    static std::atomic<unsigned> sequence{0};
    const std::string made = path + ".new-" + std::to_string(getpid()) + "-" + std::to_string(sequence++);
    if (mkdir(made.c_str(), 0700) != 0) {
      error = ErrnoToWin32(errno);
      return false;
    }
    const gid_t gid = group != static_cast<gid_t>(-1) ? group : owner.gid;
    if ((geteuid() == 0 && chown(made.c_str(), owner.uid, gid) != 0) ||
        (geteuid() != 0 && group != static_cast<gid_t>(-1) && chown(made.c_str(), static_cast<uid_t>(-1), group) != 0) ||
        chmod(made.c_str(), mode) != 0) {
      error = ErrnoToWin32(errno);
      rmdir(made.c_str());
      return false;
    }
    if (renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return true;
    const int rename_error = errno;
    rmdir(made.c_str());
    if (rename_error != EEXIST) {  // else another process made it meanwhile: check that one
      error = ErrnoToWin32(rename_error);
      return false;
    }
    if (lstat(path.c_str(), &st) != 0) {
      error = ErrnoToWin32(errno);
      return false;
    }
  }
  if (!S_ISDIR(st.st_mode) || !OwnedByUser(st, owner) || (st.st_mode & S_IWOTH)) {
    error = kErrorAccessDenied;
    return false;
  }
  return true;
}

constexpr const char* kShmFolder = "/dev/shm";
constexpr const char* kTopPrefix = "kestrun-";

std::string TopFolder() {
  return std::string(kShmFolder) + "/" + kTopPrefix + Hex64(Fnv1a64(SandboxRoot().string()));
}

bool OwnedFolder(const std::string& path, const ObjectOwner& owner) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && OwnedByUser(st, owner);
}

// Removes the object files of this user that no process holds any more: a process that ends
// without closing its handles leaves its files behind (the kernel drops only its locks), and on
// Windows those objects would be gone. Runs once per process, before its first object.
void SweepAbandonedObjects() {
  const ObjectOwner owner = Owner();
  DIR* shm = opendir(kShmFolder);
  if (!shm) return;
  while (const dirent* top = readdir(shm)) {
    if (std::strncmp(top->d_name, kTopPrefix, std::strlen(kTopPrefix)) != 0) continue;
    const std::string top_path = std::string(kShmFolder) + "/" + top->d_name;
    if (!OwnedFolder(top_path, owner)) continue;
    for (const std::string& ns : {std::string("global"), "local-" + owner.local_key}) {
      const std::string folder = top_path + "/" + ns;
      if (!OwnedFolder(folder, owner)) continue;
      DIR* objects = opendir(folder.c_str());
      if (!objects) continue;
      while (const dirent* entry = readdir(objects)) {
        if (entry->d_name[0] == '.') continue;
        const std::string path = folder + "/" + entry->d_name;
        const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat mine{};
        struct stat named{};
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &mine) == 0 && S_ISREG(mine.st_mode) &&
            OwnedByUser(mine, owner) && mine.st_nlink > 0 && lstat(path.c_str(), &named) == 0 &&
            named.st_ino == mine.st_ino && named.st_dev == mine.st_dev) {
          unlink(path.c_str());
        }
        close(fd);
      }
      closedir(objects);
      rmdir(folder.c_str());
    }
    rmdir(top_path.c_str());
  }
  closedir(shm);
}

// The namespace folder, created when missing: "global" for Global, "local-<user>" for the session
// of the sandbox's Windows user, whichever token the process has.
bool NamespaceFolder(bool global, gid_t group, const ObjectOwner& owner, std::string& folder, uint32_t& error) {
  const std::string top = TopFolder();
  // The group that shares Global objects must pass through the top folder, whichever namespace
  // made it.
  const gid_t top_group = global ? group : GlobalGroup();
  const bool shared = top_group != static_cast<gid_t>(-1);
  if (!EnsureFolder(top, shared ? 0710 : 0700, top_group, owner, error)) return false;
  if (global) {
    folder = top + "/global";
    return EnsureFolder(folder, shared ? 0770 : 0700, group, owner, error);
  }
  folder = top + "/local-" + owner.local_key;
  return EnsureFolder(folder, 0700, static_cast<gid_t>(-1), owner, error);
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

// One handle's open file: the descriptor holds a shared lock for as long as the handle lives, so the
// closer that finds it can take the lock exclusively knows it held the last handle and removes the
// file.
struct ObjectFile {
  int fd = -1;
  std::string path;
  std::string folder;
  void* map = nullptr;
  size_t map_size = 0;
  bool is_mutex = false;

  ~ObjectFile() {
    // A mutex still owned by a thread of this process keeps its page mapped: the kernel marks it
    // abandoned through that address when the thread dies.
    if (map && !(is_mutex && OwnedInThisProcess())) munmap(map, map_size);
    struct stat mine{};
    struct stat named{};
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &mine) == 0 && mine.st_nlink > 0 &&
        lstat(path.c_str(), &named) == 0 && named.st_ino == mine.st_ino && named.st_dev == mine.st_dev) {
      unlink(path.c_str());
      // Empty folders go with their last object; a racing creator re-makes them.
      rmdir(folder.c_str());
      rmdir(TopFolder().c_str());
    }
    close(fd);
  }

 private:
  bool OwnedInThisProcess() const {
    // The futex word of a robust mutex holds its owner's thread id.
    const auto* block = static_cast<const MutexBlock*>(map);
    const int owner = block->mutex.__data.__lock & FUTEX_TID_MASK;
    if (owner == 0) return false;
    struct stat st{};
    return stat(("/proc/self/task/" + std::to_string(owner)).c_str(), &st) == 0;
  }
};

namespace {

using Initializer = bool (*)(void* block, const void* arg);

struct OpenRequest {
  KernelObjectType type;
  std::wstring_view name;
  bool allow_create = true;
  uint64_t size = 0;          // bytes of a new object
  size_t minimum_size = 0;    // an existing object smaller than this is not of this type
  Initializer init = nullptr; // fills a new object before it is published
  const void* init_arg = nullptr;
};

struct OpenResult {
  std::shared_ptr<ObjectFile> file;
  uint32_t error = kErrorSuccess;  // kErrorAlreadyExists when an existing object was opened
};

bool MapWhole(ObjectFile& f, size_t size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0);
  if (p == MAP_FAILED) return false;
  f.map = p;
  f.map_size = size;
  return true;
}

OpenResult OpenObject(const OpenRequest& req) {
  OpenResult result;
  if (const uint32_t injected = g_injected_failure[static_cast<int>(req.type)].load()) {
    result.error = injected;
    return result;
  }
  Namespace ns;
  if (!ParseName(req.name, ns, result.error)) return result;
  const gid_t group = ns.global ? GlobalGroup() : static_cast<gid_t>(-1);
  const ObjectOwner owner = Owner();
  const std::string file_name = FileNameFor(req.type, ns.object_name);
  static std::once_flag swept;
  std::call_once(swept, SweepAbandonedObjects);

  for (int attempt = 0; attempt < 64; ++attempt) {
    std::string folder;
    if (!NamespaceFolder(ns.global, group, owner, folder, result.error)) {
      if (result.error == kErrorFileNotFound) continue;  // a folder went with its last object meanwhile
      return result;
    }
    const std::string path = folder + "/" + file_name;

    auto f = std::make_shared<ObjectFile>();
    f->path = path;
    f->folder = folder;
    f->fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (f->fd >= 0) {
      struct stat st{};
      if (fstat(f->fd, &st) != 0 || !MayUse(st, ns.global, group, owner)) {
        result.error = kErrorAccessDenied;
        return result;
      }
      if (LockFile(f->fd, LOCK_EX | LOCK_NB) == 0) {
        // Nobody holds it: a file left by a process that died before its handle closed.
        if (fstat(f->fd, &st) == 0 && st.st_nlink > 0) unlink(path.c_str());
        continue;
      }
      if (LockFile(f->fd, LOCK_SH) != 0 || fstat(f->fd, &st) != 0) {
        result.error = ErrnoToWin32(errno);
        return result;
      }
      if (st.st_nlink == 0) continue;  // its last handle closed meanwhile
      if (static_cast<size_t>(st.st_size) < req.minimum_size || st.st_size == 0) {
        result.error = kErrorInvalidHandle;
        return result;
      }
      if (!MapWhole(*f, RoundUpToPage(static_cast<uint64_t>(st.st_size)))) {
        result.error = ErrnoToWin32(errno);
        return result;
      }
      result.file = std::move(f);
      result.error = kErrorAlreadyExists;
      return result;
    }
    if (errno == ENOENT) {
      if (!req.allow_create) {
        result.error = kErrorFileNotFound;
        return result;
      }
      // Build the object in an unnamed file and publish it by linking, so that no process ever
      // opens a half-made object.
      const mode_t mode = group != static_cast<gid_t>(-1) ? 0660 : 0600;
      f->fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
      if (f->fd < 0) {
        if (errno == ENOENT) continue;  // the folder went with its last object
        result.error = ErrnoToWin32(errno);
        return result;
      }
      const size_t size = RoundUpToPage(req.size);
      // Root makes the object for the user, whose account owns it like every other object.
      const uid_t file_uid = geteuid() == 0 ? owner.uid : static_cast<uid_t>(-1);
      const gid_t file_gid = group != static_cast<gid_t>(-1) ? group : (geteuid() == 0 ? owner.gid : static_cast<gid_t>(-1));
      if (fchmod(f->fd, mode) != 0 ||
          ((file_uid != static_cast<uid_t>(-1) || file_gid != static_cast<gid_t>(-1)) && fchown(f->fd, file_uid, file_gid) != 0) ||
          ftruncate(f->fd, static_cast<off_t>(size)) != 0 || LockFile(f->fd, LOCK_SH) != 0 || !MapWhole(*f, size)) {
        result.error = ErrnoToWin32(errno);
        return result;
      }
      if (req.init && !req.init(f->map, req.init_arg)) {
        result.error = kErrorGenFailure;
        return result;
      }
      const std::string fd_path = "/proc/self/fd/" + std::to_string(f->fd);
      if (linkat(AT_FDCWD, fd_path.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        if (errno == EEXIST || errno == ENOENT) continue;  // another creator won, or the folder went
        result.error = ErrnoToWin32(errno);
        return result;
      }
      result.file = std::move(f);
      result.error = kErrorSuccess;
      return result;
    }
    result.error = ErrnoToWin32(errno);
    return result;
  }
  result.error = kErrorGenFailure;
  return result;
}

struct MutexInit {
  bool initial_owner;
};

bool InitMutex(void* block, const void* arg) {
  auto* m = static_cast<MutexBlock*>(block);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  const int rc = pthread_mutex_init(&m->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) return false;
  m->magic = kMutexMagic;
  if (static_cast<const MutexInit*>(arg)->initial_owner) pthread_mutex_lock(&m->mutex);
  return true;
}

struct SemaphoreInit {
  int32_t initial;
  int32_t maximum;
};

bool InitSemaphore(void* block, const void* arg) {
  auto* s = static_cast<SemaphoreBlock*>(block);
  const auto* init = static_cast<const SemaphoreInit*>(arg);
  if (sem_init(&s->semaphore, 1, static_cast<unsigned>(init->initial)) != 0) return false;
  s->maximum = init->maximum;
  s->magic = kSemaphoreMagic;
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
  Close();
  kernel_detail::MutexInit init{initial_owner};
  auto r = kernel_detail::OpenObject({KernelObjectType::kMutex, name, true, sizeof(MutexBlock), sizeof(MutexBlock),
                                      &kernel_detail::InitMutex, &init});
  error_ = r.error;
  if (!r.file) return false;
  if (static_cast<MutexBlock*>(r.file->map)->magic != kernel_detail::kMutexMagic) {
    error_ = kErrorInvalidHandle;
    return false;
  }
  r.file->is_mutex = true;
  file_ = std::move(r.file);
  // An existing mutex is opened, not taken: CreateMutex's initial ownership applies to a new one.
  return true;
}

bool KernelMutex::Open(std::wstring_view name) {
  Close();
  auto r = kernel_detail::OpenObject({KernelObjectType::kMutex, name, false, 0, sizeof(MutexBlock), nullptr, nullptr});
  if (!r.file || static_cast<MutexBlock*>(r.file->map)->magic != kernel_detail::kMutexMagic) {
    error_ = r.file ? kErrorInvalidHandle : r.error;
    return false;
  }
  error_ = kErrorSuccess;
  r.file->is_mutex = true;
  file_ = std::move(r.file);
  return true;
}

WaitResult KernelMutex::Wait(uint32_t timeout_ms) {
  if (!file_) {
    error_ = kErrorInvalidHandle;
    return WaitResult::kFailed;
  }
  auto* m = &static_cast<MutexBlock*>(file_->map)->mutex;
  int rc;
  if (timeout_ms == kInfinite) {
    rc = pthread_mutex_lock(m);
  } else if (timeout_ms == 0) {
    rc = pthread_mutex_trylock(m);
    if (rc == EBUSY) rc = ETIMEDOUT;
  } else {
    const timespec deadline = kernel_detail::DeadlineAfter(timeout_ms);
    rc = pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &deadline);
  }
  switch (rc) {
    case 0: return WaitResult::kSignaled;
    case EOWNERDEAD:
      pthread_mutex_consistent(m);
      return WaitResult::kAbandoned;
    case ETIMEDOUT: return WaitResult::kTimeout;
    default:
      error_ = kErrorGenFailure;
      return WaitResult::kFailed;
  }
}

bool KernelMutex::Release() {
  if (!file_) {
    error_ = kErrorInvalidHandle;
    return false;
  }
  if (pthread_mutex_unlock(&static_cast<MutexBlock*>(file_->map)->mutex) != 0) {
    error_ = kErrorNotOwner;
    return false;
  }
  return true;
}

bool KernelSemaphore::Create(std::wstring_view name, int32_t initial_count, int32_t maximum_count) {
  Close();
  if (maximum_count <= 0 || initial_count < 0 || initial_count > maximum_count) {
    error_ = kErrorInvalidParameter;
    return false;
  }
  kernel_detail::SemaphoreInit init{initial_count, maximum_count};
  auto r = kernel_detail::OpenObject({KernelObjectType::kSemaphore, name, true, sizeof(SemaphoreBlock),
                                      sizeof(SemaphoreBlock), &kernel_detail::InitSemaphore, &init});
  error_ = r.error;
  if (!r.file) return false;
  if (static_cast<SemaphoreBlock*>(r.file->map)->magic != kernel_detail::kSemaphoreMagic) {
    error_ = kErrorInvalidHandle;
    return false;
  }
  file_ = std::move(r.file);
  return true;
}

bool KernelSemaphore::Open(std::wstring_view name) {
  Close();
  auto r = kernel_detail::OpenObject({KernelObjectType::kSemaphore, name, false, 0, sizeof(SemaphoreBlock), nullptr, nullptr});
  if (!r.file || static_cast<SemaphoreBlock*>(r.file->map)->magic != kernel_detail::kSemaphoreMagic) {
    error_ = r.file ? kErrorInvalidHandle : r.error;
    return false;
  }
  error_ = kErrorSuccess;
  file_ = std::move(r.file);
  return true;
}

WaitResult KernelSemaphore::Wait(uint32_t timeout_ms) {
  if (!file_) {
    error_ = kErrorInvalidHandle;
    return WaitResult::kFailed;
  }
  sem_t* s = &static_cast<SemaphoreBlock*>(file_->map)->semaphore;
  const timespec deadline = kernel_detail::DeadlineAfter(timeout_ms == kInfinite ? 0 : timeout_ms);
  for (;;) {
    int rc;
    if (timeout_ms == kInfinite) {
      rc = sem_wait(s);
    } else if (timeout_ms == 0) {
      rc = sem_trywait(s);
      if (rc != 0 && errno == EAGAIN) errno = ETIMEDOUT;
    } else {
      rc = sem_clockwait(s, CLOCK_MONOTONIC, &deadline);
    }
    if (rc == 0) return WaitResult::kSignaled;
    if (errno == EINTR) continue;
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
  auto* block = static_cast<SemaphoreBlock*>(file_->map);
  int value = 0;
  sem_getvalue(&block->semaphore, &value);
  if (count <= 0 || static_cast<int64_t>(value) + count > block->maximum) {
    error_ = count <= 0 ? kErrorInvalidParameter : kErrorTooManyPosts;
    return false;
  }
  if (previous_count) *previous_count = value;
  for (int32_t i = 0; i < count; ++i) {
    if (sem_post(&block->semaphore) != 0) {
      error_ = kErrorTooManyPosts;
      return false;
    }
  }
  return true;
}

bool KernelFileMapping::Create(std::wstring_view name, uint64_t size) {
  Close();
  auto r = kernel_detail::OpenObject({KernelObjectType::kFileMapping, name, true, size, 0, nullptr, nullptr});
  if (r.error == kErrorSuccess && size == 0) {
    // A new mapping over the paging file needs a size; an existing one keeps its own.
    error_ = kErrorInvalidParameter;
    return false;
  }
  error_ = r.error;
  if (!r.file) return false;
  file_ = std::move(r.file);
  return true;
}

bool KernelFileMapping::Open(std::wstring_view name) {
  Close();
  auto r = kernel_detail::OpenObject({KernelObjectType::kFileMapping, name, false, 0, 0, nullptr, nullptr});
  error_ = r.file ? kErrorSuccess : r.error;
  if (!r.file) return false;
  file_ = std::move(r.file);
  return true;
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

std::string KernelObjectFolder() { return kernel_detail::TopFolder(); }

std::string KernelObjectNamespaceFolder(bool global) {
  return kernel_detail::TopFolder() + (global ? std::string("/global") : "/local-" + kernel_detail::Owner().local_key);
}

void InjectKernelObjectFailure(KernelObjectType type, uint32_t error) {
  kernel_detail::g_injected_failure[static_cast<int>(type)].store(error);
}

}  // namespace platform
