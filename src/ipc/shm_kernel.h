// The lowest layer of the shared-memory transport: named shared memory, mutexes, semaphores, a
// named condition built from them, the waiter channels block on, and a spin lock that lives in
// shared memory. The object names and sizes are shared with every process of the product, so they
// are built exactly as below. Nothing here throws: failures are results plus diagnostic lines.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/kernel_objects.h"

namespace ipc {

// The pause rule of every retry loop: at once, then CPU pauses, then yielding the time slice, then
// 1 ms sleeps.
class Backoff {
 public:
  void operator()();
  // One CPU pause instruction: waiting that keeps the CPU, for waits of a few microseconds.
  static void Pause();
  unsigned rounds() const { return k_; }

 private:
  unsigned k_ = 0;
};

// A spin lock word in shared memory: 0 free, anything else held. Our processes hold it with their
// process id, so a waiter that finds the holder dead takes the lock over; a peer that holds it with
// 1 names no holder and is waited for. Not recursive.
struct SpinLock {
  static void Lock(uint32_t* word);
  // Lock within a bound: false when the lock could not be had in `timeout_ms`.
  static bool LockFor(uint32_t* word, uint64_t timeout_ms);
  // Lock within a bound, then take the lock whoever holds it: for a lock held only for a few
  // instructions, whose holder after the bound is dead (its id perhaps reused by a live process).
  static void LockOrTakeOver(uint32_t* word, uint64_t timeout_ms);
  static void Unlock(uint32_t* word);
};

// One mapping of a named shared-memory object.
struct ShmId {
  platform::KernelFileMapping mapping;
  platform::MappedView view;
  size_t size = 0;  // the requested size until mapped, then the region size
};

// Creates or opens "Global\__IPC_SHM__<name>" or "Local\__IPC_SHM__<name>"; an existing object keeps
// its size. None (with a diagnostic) on failure.
std::unique_ptr<ShmId> ShmAcquire(const std::string& name, size_t size, bool global);
// Unmaps and closes: 0, or 0xFFFFFFFF for a missing record.
uint32_t ShmRelease(std::unique_ptr<ShmId> id);

// The process side of one named mapping.
class ShmHandle {
 public:
  explicit ShmHandle(bool global = false) : global_(global) {}
  ~ShmHandle() { Release(); }
  ShmHandle(const ShmHandle&) = delete;
  ShmHandle& operator=(const ShmHandle&) = delete;

  // True when the mapping exists and is mapped; without a flag the remembered one is used.
  bool Acquire(const std::string& name, size_t size, std::optional<bool> global = std::nullopt);
  // Maps the object only when it exists already (no line when it does not); it keeps its size.
  bool OpenExisting(const std::string& name);
  void Release();

  void* get() const { return id_ ? id_->view.data() : nullptr; }
  size_t size() const { return size_; }
  const std::string& name() const { return name_; }
  // True when the last acquire made the object rather than opening one that existed.
  bool created() const { return created_; }

 private:
  bool Map(std::unique_ptr<ShmId> id);

  bool global_;
  bool created_ = false;
  std::unique_ptr<ShmId> id_;
  std::string name_;
  size_t size_ = 0;
};

class NamedMutex {
 public:
  // Creates or opens the mutex of this exact kernel name (no namespace word added).
  bool Open(const std::string& kernel_name);
  // Waits at most `timeout_ms` in all (none given: the setting ipc.mutex_wait_ms): a holder keeps
  // the mutex for a few instructions, and one that does not (a thread of another process that never
  // lets go) costs the wait's bound, no more. An abandoned mutex is released and waited for again
  // within the same time.
  bool Lock(std::optional<uint64_t> timeout_ms = std::nullopt);
  static uint64_t WaitMs();
  bool Unlock();
  void Close() { mutex_.Close(); }
  bool valid() const { return mutex_.valid(); }
  platform::KernelMutex& handle() { return mutex_; }

 private:
  platform::KernelMutex mutex_;
  std::string name_;
};

class NamedSemaphore {
 public:
  bool Open(const std::string& kernel_name);
  bool Post(int32_t count);
  void Close() { semaphore_.Close(); }
  bool valid() const { return semaphore_.valid(); }
  platform::KernelSemaphore& handle() { return semaphore_; }

 private:
  platform::KernelSemaphore semaphore_;
};

// A condition shared between processes: a semaphore, a mutex and a counter of blocked waiters.
class NamedCondition {
 public:
  bool Open(const std::string& name, bool global);
  // Called with `outer` held: releases it, waits, takes it again. True only when woken.
  bool Wait(NamedMutex& outer, uint64_t timeout_ms);
  // Wakes every announced waiter; true when a release was made.
  bool Broadcast();
  // Whether any thread has announced itself; exact while the caller holds the outer mutex that
  // every waiter holds while it announces.
  bool HasWaiters() const;
  void Close();
  bool usable() const;

 private:
  NamedSemaphore semaphore_;
  NamedMutex lock_;
  ShmHandle counter_;
};

// What a channel blocks on: a named condition with a session-wide mutex, and a local quit flag.
class Waiter {
 public:
  bool Open(const std::string& name, bool global);
  // Blocks while `pred` holds; false on time-out, true when the predicate turned false or quit was set.
  bool WaitIf(const std::function<bool()>& pred, uint64_t timeout_ms);
  // True when a waiting thread was woken.
  bool Broadcast();
  // Sets quit and wakes everyone, so no thread stays blocked on this waiter.
  void Quit();
  void Close();
  // False when opening failed: every wait then fails at once.
  bool usable() const { return mutex_.valid() && condition_.usable(); }

 private:
  // Takes the waiter's mutex within `timeout_ms`. A waiter that could not be opened reports that
  // once, not per call.
  bool LockMutex(std::optional<uint64_t> timeout_ms = std::nullopt);

  NamedCondition condition_;
  NamedMutex mutex_;
  std::atomic<bool> quit_{false};
  std::atomic<bool> failure_reported_{false};
  bool global_ = false;
};

}  // namespace ipc
