// The object files every kind of named object lives in: made, opened and closed through the
// namespace's folders, their views guarded against a file cut short, and the handle they sit in.
#include "platform/kernel_objects_internal.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

#include "platform/fault_seams.h"

namespace platform {

namespace kernel_detail {

namespace {

size_t PageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

}  // namespace

size_t RoundUpToPage(uint64_t size) {
  const size_t page = PageSize();
  return static_cast<size_t>((size + page - 1) / page * page);
}

namespace {

int LockFile(int fd, int op) {
  int rc;
  do {
    rc = flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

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

}  // namespace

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

ObjectFile::~ObjectFile() {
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
    std::at_quick_exit(CloseAtExit);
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

}  // namespace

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

}  // namespace kernel_detail

KernelHandle::KernelHandle() = default;
KernelHandle::~KernelHandle() = default;
KernelHandle::KernelHandle(KernelHandle&&) noexcept = default;
KernelHandle& KernelHandle::operator=(KernelHandle&&) noexcept = default;

void KernelHandle::Close() { file_.reset(); }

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
