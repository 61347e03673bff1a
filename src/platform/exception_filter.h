// The process's unhandled-exception filter, as SetUnhandledExceptionFilter offers it. A crash (a
// fault signal, an abort, an exception escaping to std::terminate) is recorded on the crashing
// thread with its code, the faulting instruction and up to 8 stack frames; the filter then runs on
// a crash thread of its own (the crashing thread's stack may be unusable), and when it returns the
// process dies of the original signal. A second crashing thread waits for that end; a crash of
// the filter itself ends the process at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

inline constexpr std::uint32_t kExceptionAccessViolation = 0xC0000005;
inline constexpr std::uint32_t kExceptionInPageError = 0xC0000006;
inline constexpr std::uint32_t kExceptionIllegalInstruction = 0xC000001D;
inline constexpr std::uint32_t kExceptionIntDivideByZero = 0xC0000094;
inline constexpr std::uint32_t kExceptionFltInvalidOperation = 0xC0000090;
inline constexpr std::uint32_t kExceptionStackBufferOverrun = 0xC0000409;  // an abort
inline constexpr std::uint32_t kExceptionBreakpoint = 0x80000003;
inline constexpr std::uint32_t kExceptionCppException = 0xE06D7363;

inline constexpr std::int32_t EXCEPTION_CONTINUE_SEARCH = 0;
inline constexpr std::size_t kMaxCrashFrames = 8;

struct ExceptionRecord {
  std::uint32_t code = 0;
  std::uintptr_t address = 0;                   // the faulting instruction
  std::uintptr_t frames[kMaxCrashFrames] = {};  // return addresses captured on the crashing thread
  std::size_t frame_count = 0;
};

struct ExceptionPointers {
  const ExceptionRecord* record = nullptr;
};

using TopLevelExceptionFilter = std::int32_t (*)(const ExceptionPointers* pointers);

// Installs the filter (handlers, alternate stack, terminate handler and crash thread on the first
// call) and returns the one it replaces.
TopLevelExceptionFilter SetUnhandledExceptionFilter(TopLevelExceptionFilter filter);

}  // namespace platform
