// One CPU pause instruction (YieldProcessor), for waits of a few microseconds that keep the CPU.
#pragma once

namespace platform {

inline void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace platform
