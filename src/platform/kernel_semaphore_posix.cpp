// Named semaphores: a count word waited on by futex.
#include "platform/kernel_objects_internal.h"

#include <linux/futex.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace platform {

namespace kernel_detail {

namespace {

constexpr uint32_t kSemaphoreMagic = 0x4D53524B;  // "KRSM"

// A semaphore's count word, waited on by futex; every field is read as a value the user's account
// may have written, never as a pointer or a size.
struct SemaphoreBlock {
  uint32_t magic;
  int32_t maximum;
  uint32_t count;
};

timespec DeadlineAfter(uint32_t ms) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t ns = static_cast<uint64_t>(now.tv_nsec) + static_cast<uint64_t>(ms % 1000) * 1000000ull;
  now.tv_sec += static_cast<time_t>(ms / 1000 + ns / 1000000000ull);
  now.tv_nsec = static_cast<long>(ns % 1000000000ull);
  return now;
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

}  // namespace

}  // namespace kernel_detail

using kernel_detail::SemaphoreBlock;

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

}  // namespace platform
