// What the diagnosis log measures of the product's processes: the CPU share (a sampler per process,
// kept in a process-wide registry) and the private memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/process_by_id.h"

namespace sysinfo {

// Milliseconds on a monotonic clock, as GetTickCount64 counts them.
std::uint64_t TickCount64();

// The CPU share of one process over the interval between its last two measurements, in percent of
// the whole machine; -1 until two measurements more than 250 ms apart have been made.
class ProcessCpuSampler {
 public:
  using TickClock = std::function<std::uint64_t()>;

  explicit ProcessCpuSampler(std::uint32_t process_id, TickClock clock = TickCount64)
      : process_id_(process_id), clock_(std::move(clock)) {}

  // Measures when no other caller is measuring and more than 250 ms have passed since the last
  // measurement; every caller gets the last percentage at once.
  std::int32_t Sample();

  std::uint32_t process_id() const { return process_id_; }

 private:
  // Written only by the one caller that measures.
  std::uint64_t previous_system_kernel_ = 0;
  std::uint64_t previous_system_user_ = 0;
  std::uint64_t previous_process_kernel_ = 0;
  std::uint64_t previous_process_user_ = 0;
  std::atomic<std::int32_t> usage_{-1};
  std::uint64_t last_tick_ = 0;
  std::atomic<std::int32_t> busy_{0};
  std::uint32_t process_id_;
  TickClock clock_;
};

// The process-wide samplers by process id. Never destroyed: detached threads may measure while the
// process exits.
struct CpuSamplerRegistry {
  static CpuSamplerRegistry& Instance();

  std::mutex mutex;
  std::map<std::uint32_t, std::unique_ptr<ProcessCpuSampler>> samplers;
};

// The process's CPU share: up to three samples 250 ms apart until one gives a percentage; -1 for id
// 0 and when none does.
std::int32_t GetProcessCpuUsage(std::uint32_t process_id);
// Drops the samplers of every process not in `alive`; an empty set drops nothing.
void PruneCpuSamplers(const std::set<std::uint32_t>& alive);

// The process's private memory in KiB: committed private regions and writable image regions; 0 for a
// handle without query rights.
std::uint64_t GetProcessPrivateKb(const platform::ProcessHandle& process);

}  // namespace sysinfo
