#include "platform/thread_start.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace platform {
namespace {

// Room for the crash filter's hand-off on the crashing thread (a backtrace, a pipe write, a wait),
// as the first thread has it.
constexpr std::size_t kSignalStackBytes = 64 * 1024;

}  // namespace

ThreadSignalStack::ThreadSignalStack() {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const auto least = static_cast<std::size_t>(std::max(sysconf(_SC_SIGSTKSZ), 0L));
  const std::size_t usable = (std::max(kSignalStackBytes, least) + page - 1) / page * page;
  void* mapping = mmap(nullptr, page + usable, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return;
  mapping_ = mapping;
  mapping_size_ = page + usable;
  // A handler that overruns its stack faults on the guard page instead of writing over other memory.
  mprotect(mapping, page, PROT_NONE);
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(mapping) + page;
  stack.ss_size = usable;
  installed_ = sigaltstack(&stack, &previous_) == 0;
}

ThreadSignalStack::~ThreadSignalStack() {
  if (installed_ && sigaltstack(&previous_, nullptr) != 0) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
  }
  if (mapping_) munmap(mapping_, mapping_size_);
}

}  // namespace platform
