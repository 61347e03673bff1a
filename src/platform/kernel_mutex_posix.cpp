// Named mutexes: a futex word naming its owner, and each process's own record of who owns it.
#include "platform/kernel_objects_internal.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/cpu_pause.h"

namespace platform {

namespace kernel_detail {

namespace {

constexpr uint32_t kMutexMagic = 0x464D524B;      // "KRMF"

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

// A mutex made by this handle is joined to this process's side already.
bool IsMutex(ObjectFile& file) { return file.mutex || AttachMutex(file); }

}  // namespace

}  // namespace kernel_detail

using kernel_detail::MutexBlock;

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

WaitResult SignalObjectAndWait(KernelMutex& to_release, KernelSemaphore& to_wait, uint32_t timeout_ms) {
  if (!to_release.Release()) return WaitResult::kFailed;
  return to_wait.Wait(timeout_ms);
}

}  // namespace platform
