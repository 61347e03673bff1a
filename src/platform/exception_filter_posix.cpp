#include "platform/exception_filter.h"

#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/kernel_objects.h"
#include "platform/thread_start.h"

namespace platform {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr int kFilterWaitMs = 5000;
constexpr std::size_t kAltStackSize = 64 * 1024;

std::atomic<TopLevelExceptionFilter> g_filter{nullptr};
std::atomic<bool> g_crashing{false};
std::atomic<long> g_crash_thread_tid{0};
int g_crash_pipe[2] = {-1, -1};  // crashing thread -> crash thread
int g_done_pipe[2] = {-1, -1};   // crash thread -> crashing thread
ExceptionRecord g_record;        // written by the one crashing thread before it wakes the crash thread
alignas(16) char g_alt_stack[kAltStackSize];

long CurrentTid() { return syscall(SYS_gettid); }

void DieOf(int signal_number) {
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

std::uint32_t CodeOf(int signal_number, const siginfo_t* info) {
  switch (signal_number) {
    case SIGSEGV: return kExceptionAccessViolation;
    case SIGBUS: return kExceptionInPageError;
    case SIGILL: return kExceptionIllegalInstruction;
    case SIGFPE: return info && info->si_code == FPE_INTDIV ? kExceptionIntDivideByZero : kExceptionFltInvalidOperation;
    case SIGTRAP: return kExceptionBreakpoint;
    default: return kExceptionStackBufferOverrun;
  }
}

std::uintptr_t InstructionPointer(const void* context) {
  if (!context) return 0;
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
  return 0;
#endif
}

// The first crash's hand-off; false when this is not the first crash (the caller must not go on).
// Only async-signal-safe calls (backtrace is loaded at install).
bool HandOff(std::uint32_t code, std::uintptr_t address) {
  if (CurrentTid() == g_crash_thread_tid.load()) return false;  // the filter itself crashed
  if (g_crashing.exchange(true)) {
    for (;;) ::pause();  // another thread's crash is being handled; the process ends with it
  }
  g_record.code = code;
  g_record.address = address;
  void* frames[kMaxCrashFrames];
  const int n = ::backtrace(frames, static_cast<int>(kMaxCrashFrames));
  for (int i = 0; i < n; ++i) g_record.frames[i] = reinterpret_cast<std::uintptr_t>(frames[i]);
  g_record.frame_count = n > 0 ? static_cast<std::size_t>(n) : 0;
  const char wake = 1;
  if (::write(g_crash_pipe[1], &wake, 1) != 1) return true;
  pollfd done{g_done_pipe[0], POLLIN, 0};
  while (::poll(&done, 1, kFilterWaitMs) < 0 && errno == EINTR) {
  }
  return true;
}

void OnSignal(int signal_number, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  // A named object's file cut short beneath its view breaks that channel, not the process.
  if (signal_number == SIGBUS && info && RecoverObjectMappingFault(info->si_addr)) {
    errno = saved_errno;
    return;
  }
  HandOff(CodeOf(signal_number, info), InstructionPointer(context));
  errno = saved_errno;
  DieOf(signal_number);  // pending until the handler returns; a fault re-executes and dies
}

[[noreturn]] void OnTerminate() {
  HandOff(kExceptionCppException, reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
  ::signal(SIGABRT, SIG_DFL);  // the abort that follows is this crash's end, not a second one
  std::abort();
}

void CrashThread() {
  g_crash_thread_tid.store(CurrentTid());
  char wake;
  while (::read(g_crash_pipe[0], &wake, 1) != 1) {
  }
  if (const TopLevelExceptionFilter filter = g_filter.load()) {
    const ExceptionPointers pointers{&g_record};
    filter(&pointers);
  }
  const char done = 1;
  [[maybe_unused]] const auto written = ::write(g_done_pipe[1], &done, 1);
}

void InstallOnce() {
  if (::pipe2(g_crash_pipe, O_CLOEXEC) != 0 || ::pipe2(g_done_pipe, O_CLOEXEC) != 0) return;
  void* warm[1];
  ::backtrace(warm, 1);  // loads the unwinder now, not in a signal handler
  stack_t alt{};
  alt.ss_sp = g_alt_stack;
  alt.ss_size = sizeof g_alt_stack;
  ::sigaltstack(&alt, nullptr);
  std::thread(WithSignalStack(CrashThread)).detach();
  while (g_crash_thread_tid.load() == 0) std::this_thread::yield();
  struct sigaction action {};
  action.sa_sigaction = OnSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : kSignals) ::sigaction(signal_number, &action, nullptr);
  std::set_terminate(OnTerminate);
}

}  // namespace

TopLevelExceptionFilter SetUnhandledExceptionFilter(TopLevelExceptionFilter filter) {
  static std::once_flag installed;
  const TopLevelExceptionFilter previous = g_filter.exchange(filter);
  std::call_once(installed, InstallOnce);
  return previous;
}

}  // namespace platform
