/*
 * Kernel-object helpers for the shared-memory transport. SpinLock guards a 32-bit word in shared
 * memory that holds the holder's process id, and can take it over from a dead or overdue holder.
 * ShmHandle maps named regions, and NamedMutex and NamedSemaphore wrap kernel objects.
 * NamedCondition builds a condition variable from a semaphore, a lock and a shared count of
 * waiters. Waiter pairs a named mutex with that condition: WaitIf waits while a predicate holds,
 * and Broadcast or Quit wakes it. Failures write a Diag line and return false or null.
 */
#include "ipc/shm_kernel.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>

#include "ipc/shm_channel.h"
#include "ipc/shm_diagnostics.h"
#include "platform/text.h"
#include "platform/cpu_pause.h"
#include "platform/wait_notes.h"

namespace ipc {
namespace {

const char* NamespaceWord(bool global) { return global ? "Global" : "Local"; }

// Kernel name of a mapping: the namespace word, a backslash, a fixed prefix and the channel name.
// For "bench_ping" and global false this is Local\__IPC_SHM__bench_ping, widened from UTF-8.
std::wstring MappingName(const std::string& name, bool global) {
  return platform::WidenUtf8(std::string(NamespaceWord(global)) + "\\__IPC_SHM__" + name);
}

// Keeps only the low 32 bits, the width kernel waits take: 4294967296 + 5 ms becomes 5 ms.
uint32_t KernelTimeout(uint64_t ms) { return static_cast<uint32_t>(ms & 0xFFFFFFFFu); }

}  // namespace

void Backoff::Pause() { platform::CpuPause(); }

// The stages follow the counter. At 0–3 a call only counts, at 4–15 it pauses the CPU, and at
// 16–31 it yields the time slice. At 32 it stops counting, so every later call sleeps about 1 ms.
void Backoff::operator()() {
  if (k_ < 4) {
    ++k_;
  } else if (k_ < 16) {
    platform::CpuPause();
    ++k_;
  } else if (k_ < 32) {
    sched_yield();
    ++k_;
  } else {
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    // Carry into seconds: a tv_nsec of 999500000 plus 1000000 gives 1000500000, which becomes
    // 500000 with tv_sec one higher.
    until.tv_nsec += 1000000;
    if (until.tv_nsec >= 1000000000) {
      until.tv_nsec -= 1000000000;
      ++until.tv_sec;
    }
    // The deadline is absolute, so a sleep cut short by a signal resumes towards the same instant
    // instead of starting the millisecond again.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != 0) {
    }
  }
}

namespace {

// This process's id, kept until a fork makes a new process.
std::atomic<uint32_t> g_holder_value{0};

// Zero means not yet cached. The atfork child handler clears it, so a forked child takes locks
// under its own pid, not its parent's. The handler is registered once, through the function-local
// static, on the first uncached call.
uint32_t HolderValue() {
  uint32_t pid = g_holder_value.load(std::memory_order_relaxed);
  if (pid == 0) {
    static const bool forget_at_fork = pthread_atfork(nullptr, nullptr, [] { g_holder_value.store(0); }) == 0;
    (void)forget_at_fork;
    pid = static_cast<uint32_t>(getpid());
    g_holder_value.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// A holder that is a process id (not the anonymous 1) of a process that no longer exists.
bool HolderDied(uint32_t holder) {
  // Signal 0 only tests whether the process exists. ESRCH means it does not, while EPERM (it
  // exists under another account) counts as alive. The values 0 (free) and 1 are not judged dead.
  return holder > 1 && holder <= static_cast<uint32_t>(std::numeric_limits<pid_t>::max()) &&
         kill(static_cast<pid_t>(holder), 0) != 0 && errno == ESRCH;
}

// A word of 0 is free; otherwise it holds the holder's value. Without a deadline the loop runs
// until it gets the word, so false comes only from a passed deadline.
bool LockUntil(uint32_t* word, std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::atomic_ref<uint32_t> lock(*word);
  const uint32_t me = HolderValue();
  Backoff backoff;
  for (;;) {
    uint32_t holder = 0;
    // On failure compare_exchange writes the current holder into holder, and the dead-holder check
    // below uses that value.
    if (lock.compare_exchange_strong(holder, me, std::memory_order_acquire)) return true;
    // Once waiting has reached the sleeping rounds, or its deadline, look at the holder: a dead one
    // is replaced. The deadline looks too, so a loaded machine that spends the whole wait spinning
    // still takes over from a dead holder.
    const bool late = deadline && std::chrono::steady_clock::now() >= *deadline;
    if ((late || backoff.rounds() >= 32) && HolderDied(holder) &&
        lock.compare_exchange_strong(holder, me, std::memory_order_acquire)) {
      return true;
    }
    if (late) return false;
    backoff();
  }
}

}  // namespace

void SpinLock::Lock(uint32_t* word) { LockUntil(word, std::nullopt); }

bool SpinLock::LockFor(uint32_t* word, uint64_t timeout_ms) {
  return LockUntil(word, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms));
}

// Once the timeout passes, the word is taken whether or not its holder is alive, and the replaced
// holder's id is reported.
void SpinLock::LockOrTakeOver(uint32_t* word, uint64_t timeout_ms) {
  if (LockFor(word, timeout_ms)) return;
  const uint32_t holder = std::atomic_ref<uint32_t>(*word).exchange(HolderValue(), std::memory_order_acq_rel);
  Diag(DiagStream::kError, "lock held past %llu ms by %u: taken over\n", static_cast<unsigned long long>(timeout_ms),
       holder);
}

void SpinLock::Unlock(uint32_t* word) { std::atomic_ref<uint32_t>(*word).store(0, std::memory_order_release); }

// Returns null after a Diag line on an empty name or a failed create. The view is not mapped here;
// ShmHandle::Map does that.
std::unique_ptr<ShmId> ShmAcquire(const std::string& name, size_t size, bool global) {
  if (name.empty()) {
    Diag(DiagStream::kError, "fail acquire: name is empty\n");
    return nullptr;
  }
  auto id = std::make_unique<ShmId>();
  if (!id->mapping.Create(MappingName(name, global), size)) {
    Diag(DiagStream::kError, "fail CreateFileMapping/OpenFileMapping[%d]: %s\n",
         static_cast<int>(id->mapping.last_error()), name.c_str());
    return nullptr;
  }
  id->size = size;
  return id;
}

// Returns 0xFFFFFFFF for a null id and 0 otherwise. The mapping is closed even when there was no
// view to unmap.
uint32_t ShmRelease(std::unique_ptr<ShmId> id) {
  if (!id) {
    Diag(DiagStream::kError, "fail release: invalid id (null)\n");
    return 0xFFFFFFFF;
  }
  if (id->view && id->size != 0) {
    id->view.Unmap();
  } else {
    Diag(DiagStream::kError, "fail release: invalid id (mem = %p, size = %zd)\n", id->view.data(),
         static_cast<ssize_t>(id->size));
  }
  if (!id->mapping.valid()) Diag(DiagStream::kError, "fail release: invalid id (h = null)\n");
  id->mapping.Close();
  return 0;
}

// Any earlier mapping is released first. Without a namespace argument the handle keeps the
// namespace it had.
bool ShmHandle::Acquire(const std::string& name, size_t size, std::optional<bool> global) {
  Release();
  if (global) global_ = *global;
  name_ = name;
  return Map(ShmAcquire(name, size, global_));
}

// Opens only a mapping another party already created, in the handle's current namespace. An empty
// name fails without a Diag line.
bool ShmHandle::OpenExisting(const std::string& name) {
  Release();
  name_ = name;
  auto id = std::make_unique<ShmId>();
  if (name.empty() || !id->mapping.Open(MappingName(name, global_))) return false;
  return Map(std::move(id));
}

bool ShmHandle::Map(std::unique_ptr<ShmId> id) {
  if (!id) {
    Diag(DiagStream::kError, "fail get_mem: invalid id (null)\n");
    return false;
  }
  if (!id->mapping.valid()) {
    Diag(DiagStream::kError, "fail to_mem: invalid id (h = null)\n");
    return false;
  }
  id->view = id->mapping.Map();
  if (!id->view) {
    Diag(DiagStream::kError, "fail MapViewOfFile[%d]\n", static_cast<int>(id->view.last_error()));
    return false;
  }
  // The size comes from the mapped view, which can differ from the size requested.
  id->size = id->view.size();
  size_ = id->size;
  // Tells whether this call made the mapping or opened one that already existed.
  created_ = !id->mapping.already_existed();
  id_ = std::move(id);
  return true;
}

void ShmHandle::Release() {
  if (id_) ShmRelease(std::move(id_));
  size_ = 0;
}

bool NamedMutex::Open(const std::string& kernel_name) {
  name_ = kernel_name;
  if (!mutex_.Create(platform::WidenUtf8(kernel_name))) {
    Diag(DiagStream::kError, "fail CreateMutex[%lu]: %s\n", static_cast<unsigned long>(mutex_.last_error()),
         kernel_name.c_str());
    return false;
  }
  return true;
}

// Read from the settings once per process, on first use; later changes to the settings are not
// seen.
uint64_t NamedMutex::WaitMs() {
  static const uint64_t ms = LoadIpcSettings().mutex_wait_ms;
  return ms;
}

bool NamedMutex::Lock(std::optional<uint64_t> timeout) {
  const uint64_t timeout_ms = timeout.value_or(WaitMs());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Noted only once the mutex is found held: the free one is taken without it.
  std::optional<platform::WaitNote> note;
  // What is left of the wait; none, with the line said, once it has run out. An abandoned mutex
  // counts against it too: its owner word is in memory the user's account can write.
  const auto left_ms = [&]() -> std::optional<uint32_t> {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left > 0) return static_cast<uint32_t>(left);
    Diag(DiagStream::kError, "mutex held past %llu ms: %s\n", static_cast<unsigned long long>(timeout_ms), name_.c_str());
    return std::nullopt;
  };
  // The first wait is 0 ms, a plain try. After a time-out the whole remaining time goes into one
  // kernel wait.
  for (uint32_t wait_ms = 0;;) {
    switch (mutex_.Wait(wait_ms)) {
      case platform::WaitResult::kSignaled:
        return true;
      // An abandoned wait grants ownership. It is released and the wait tried again with the same
      // wait_ms while time is left.
      case platform::WaitResult::kAbandoned: {
        Diag(DiagStream::kOutput, "fail WaitForSingleObject[%lu]: WAIT_ABANDONED, try again.\n",
             static_cast<unsigned long>(mutex_.last_error()));
        if (!mutex_.Release()) {
          Diag(DiagStream::kError, "fail ReleaseMutex[%lu]\n", static_cast<unsigned long>(mutex_.last_error()));
          return false;
        }
        if (!left_ms()) return false;
        continue;
      }
      case platform::WaitResult::kTimeout: {
        const auto left = left_ms();
        if (!left) return false;
        if (!note) note.emplace("the named mutex " + name_);
        wait_ms = *left;
        continue;
      }
      case platform::WaitResult::kFailed:
        Diag(DiagStream::kError, "fail WaitForSingleObject[%lu]: 0x%08X\n",
             static_cast<unsigned long>(mutex_.last_error()), 0xFFFFFFFFu);
        return false;
    }
  }
}

bool NamedMutex::Unlock() {
  if (!mutex_.Release()) {
    Diag(DiagStream::kError, "fail ReleaseMutex[%lu]\n", static_cast<unsigned long>(mutex_.last_error()));
    return false;
  }
  return true;
}

bool NamedSemaphore::Open(const std::string& kernel_name) {
  // Starts at count 0, with 0x7FFFFFFF, the largest signed 32-bit value, as its maximum.
  if (!semaphore_.Create(platform::WidenUtf8(kernel_name), 0, 0x7FFFFFFF)) {
    Diag(DiagStream::kError, "fail CreateSemaphore[%lu]: %s\n", static_cast<unsigned long>(semaphore_.last_error()),
         kernel_name.c_str());
    return false;
  }
  return true;
}

bool NamedSemaphore::Post(int32_t count) {
  if (!semaphore_.Release(count)) {
    Diag(DiagStream::kError, "fail ReleaseSemaphore[%lu]\n", static_cast<unsigned long>(semaphore_.last_error()));
    return false;
  }
  return true;
}

// Opens a semaphore that waiters block on, a lock guarding the count, and a shared int32 counting
// waiters. A failure closes the objects already opened.
bool NamedCondition::Open(const std::string& name, bool global) {
  Close();
  const std::string ns = NamespaceWord(global);
  if (!semaphore_.Open(ns + "\\_cond_sem_" + name)) return false;
  if (!lock_.Open(ns + "\\_cond_lock_" + name)) {
    semaphore_.Close();
    return false;
  }
  if (!counter_.Acquire("_cond_shm_" + name, sizeof(int32_t), global)) {
    lock_.Close();
    semaphore_.Close();
    return false;
  }
  return usable();
}

bool NamedCondition::usable() const { return semaphore_.valid() && lock_.valid() && counter_.get() != nullptr; }

// The caller must hold outer. The count is raised before the wait, so a Broadcast from then on
// releases this thread. SignalObjectAndWait releases outer and starts the wait in one step, so a
// broadcast between the two is not missed.
bool NamedCondition::Wait(NamedMutex& outer, uint64_t timeout_ms) {
  if (!usable()) return false;
  std::atomic_ref<int32_t> counter(*static_cast<int32_t*>(counter_.get()));
  if (!lock_.Lock()) return false;
  const int32_t n = counter.load();
  // A negative count read from shared memory is treated as zero.
  counter.store(n < 0 ? 1 : n + 1);
  lock_.Unlock();

  const auto result = platform::SignalObjectAndWait(outer.handle(), semaphore_.handle(), KernelTimeout(timeout_ms));
  // outer is locked again whatever the wait's result, so the caller holds it on return unless this
  // lock fails.
  const bool relocked = outer.Lock();
  if (result != platform::WaitResult::kSignaled) {
    // Withdraw the announcement: no broadcast will count this thread any more.
    if (lock_.Lock()) {
      counter.fetch_sub(1);
      lock_.Unlock();
    }
  }
  return result == platform::WaitResult::kSignaled && relocked;
}

// Posts one semaphore count per announced waiter and zeroes the count: a count of 3 becomes
// Post(3) and then 0. Returns false when nobody waited or the post failed.
bool NamedCondition::Broadcast() {
  if (!usable() || !lock_.Lock()) return false;
  std::atomic_ref<int32_t> counter(*static_cast<int32_t*>(counter_.get()));
  bool released = false;
  if (const int32_t n = counter.load(); n > 0) {
    released = semaphore_.Post(n);
    counter.store(0);
  }
  lock_.Unlock();
  return released;
}

// Reads the count without the condition's lock; Waiter::Broadcast calls it while holding the
// waiter's mutex.
bool NamedCondition::HasWaiters() const {
  return usable() && std::atomic_ref<int32_t>(*static_cast<int32_t*>(counter_.get())).load() > 0;
}

void NamedCondition::Close() {
  semaphore_.Close();
  lock_.Close();
  counter_.Release();
}

// Clearing quit_ lets a reopened Waiter wait again after an earlier Quit.
bool Waiter::Open(const std::string& name, bool global) {
  Close();
  quit_ = false;
  failure_reported_ = false;
  global_ = global;
  if (!condition_.Open("_waiter_cond_" + name, global)) return false;
  if (!mutex_.Open("_waiter_lock_" + name)) {
    condition_.Close();
    return false;
  }
  return true;
}

// On unusable objects the first call reports through the mutex's own line; later calls return
// false silently.
bool Waiter::LockMutex(std::optional<uint64_t> timeout_ms) {
  if (!usable()) {
    if (!failure_reported_.exchange(true)) mutex_.Lock(timeout_ms);  // writes the failed wait's line
    return false;
  }
  return mutex_.Lock(timeout_ms);
}

// A true pred means keep waiting. The call returns true once pred is false or quit_ is set, with
// the mutex unlocked. With timeout 50 ms and WaitMs 1000, the mutex is waited for at most 50 ms;
// woken after 30 ms with pred still true, the next wait is 20 ms.
bool Waiter::WaitIf(const std::function<bool()>& pred, uint64_t timeout_ms) {
  // The bound is the whole wait's, the mutex's included: a peer can post the condition's semaphore
  // without end (its count is in memory the user's account writes), and every wake-up must not
  // start the time anew.
  const bool unlimited = KernelTimeout(timeout_ms) == platform::kInfinite;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(KernelTimeout(timeout_ms));
  if (!LockMutex(unlimited ? NamedMutex::WaitMs() : std::min(timeout_ms, NamedMutex::WaitMs()))) return false;
  while (!quit_ && pred()) {
    uint64_t left = timeout_ms;
    if (!unlimited) {
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      left = ms > 0 ? static_cast<uint64_t>(ms) : 0;
    }
    if ((!unlimited && left == 0) || !condition_.Wait(mutex_, left)) {
      mutex_.Unlock();
      return false;
    }
  }
  return mutex_.Unlock();
}

bool Waiter::Broadcast() {
  // A thread between its predicate test and its wait holds the mutex; once we have it, every
  // waiter is counted on the condition, so an empty count means there is nobody to wake and the
  // condition's own lock can be skipped.
  bool waiters = true;
  // If the mutex cannot be taken, waiters stays true and the condition is broadcast anyway.
  if (LockMutex()) {
    waiters = condition_.HasWaiters();
    mutex_.Unlock();
  }
  return waiters && condition_.Broadcast();
}

// quit_ is set before the broadcast, so woken waiters leave the loop in WaitIf instead of waiting
// again.
void Waiter::Quit() {
  quit_ = true;
  Broadcast();
}

void Waiter::Close() {
  condition_.Close();
  mutex_.Close();
}

}  // namespace ipc
