/*
 * Measures a process's CPU share by comparing how much its kernel and user time grew against the
 * whole machine's growth between two samples. Private memory is measured by walking the process's
 * address space region by region. Samplers live in a registry that is never freed and is keyed by
 * process id. GetProcessCpuUsage creates samplers on demand under the registry mutex, and
 * PruneCpuSamplers drops the samplers of processes that are gone.
 */
#include "sysinfo/process_measures.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/memory_status.h"

namespace sysinfo {
namespace {

// The comparison is strict, so a sample exactly 250 ms after the last one still returns the
// previous percentage.
constexpr std::uint64_t kMinimumIntervalMs = 250;
constexpr auto kRetryPause = std::chrono::milliseconds(250);
// The first call for a new process only stores the baselines and returns -1, so the percentage
// comes from the second or third try.
constexpr int kTries = 3;

}  // namespace

std::uint64_t TickCount64() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::int32_t ProcessCpuSampler::Sample() {
  std::int32_t result = usage_.load();
  // Only the caller that raises busy_ from 0 measures; concurrent callers go straight to returning
  // the last usage_, and every caller decrements busy_ below.
  if (busy_.fetch_add(1) == 0) {
    const std::uint64_t now = clock_();
    // last_tick_ starts at 0, so the first call measures as soon as the clock reads more than 250.
    if (now - last_tick_ > kMinimumIntervalMs) {
      auto opened = platform::OpenProcess(platform::PROCESS_QUERY_INFORMATION | platform::SYNCHRONIZE,
                                          static_cast<pid_t>(process_id_));
      platform::ProcessTimes process_times;
      const auto system_times = platform::GetSystemTimes();
      if (opened.handle && system_times && opened.handle->GetTimes(process_times) == platform::kErrorSuccess) {
        // The first successful measurement only stores baselines, and usage_ stays -1 until the
        // next one.
        if (last_tick_ != 0) {
          // Times that went backwards (a counter reset, a broken tree) count as no time passed.
          const auto delta = [](std::uint64_t now_total, std::uint64_t before) {
            return now_total > before ? now_total - before : 0;
          };
          const std::uint64_t system_delta =
              delta(system_times->kernel + system_times->user, previous_system_kernel_ + previous_system_user_);
          // If no machine time has passed, usage_ is left as it was instead of dividing by zero.
          if (system_delta != 0) {
            const std::uint64_t process_delta =
                delta(process_times.kernel + process_times.user, previous_process_kernel_ + previous_process_user_);
            // Example: the machine's time grew 8000 units and the process's 2000, giving 25. The
            // value is capped at 100, and the cast truncates 25.9 to 25.
            usage_ = static_cast<std::int32_t>(
                std::min(static_cast<double>(process_delta) * 100.0 / static_cast<double>(system_delta), 100.0));
          }
        }
        previous_system_kernel_ = system_times->kernel;
        previous_system_user_ = system_times->user;
        previous_process_kernel_ = process_times.kernel;
        previous_process_user_ = process_times.user;
        last_tick_ = now;
        result = usage_.load();
      }
    }
  }
  busy_.fetch_sub(1);
  return result;
}

CpuSamplerRegistry& CpuSamplerRegistry::Instance() {
  // Allocated with new and never deleted, so no destructor runs while the process exits.
  static CpuSamplerRegistry* const registry = new CpuSamplerRegistry();
  return *registry;
}

std::int32_t GetProcessCpuUsage(std::uint32_t process_id) {
  if (process_id == 0) return -1;
  auto& registry = CpuSamplerRegistry::Instance();
  std::lock_guard lock(registry.mutex);
  auto& sampler = registry.samplers[process_id];
  // The registry mutex stays held through every try, including the pauses, so callers for any
  // process can wait about 750 ms.
  if (!sampler) sampler = std::make_unique<ProcessCpuSampler>(process_id);
  for (int attempt = 0; attempt < kTries; ++attempt) {
    if (const std::int32_t usage = sampler->Sample(); usage != -1) return usage;
    std::this_thread::sleep_for(kRetryPause);
  }
  return -1;
}

void PruneCpuSamplers(const std::set<std::uint32_t>& alive) {
  // An empty set is treated as no information, not as a sign that no process is alive.
  if (alive.empty()) return;
  auto& registry = CpuSamplerRegistry::Instance();
  std::lock_guard lock(registry.mutex);
  std::erase_if(registry.samplers, [&](const auto& entry) { return !alive.contains(entry.first); });
}

std::uint64_t GetProcessPrivateKb(const platform::ProcessHandle& process) {
  std::uint64_t bytes = 0;
  std::uint64_t address = 0;
  platform::MemoryBasicInformation region;
  std::uint32_t error = 0;
  const auto space = platform::AddressSpace::Read(process, error);
  if (!space) return 0;
  // Query returns nonzero while it finds a region at or above address, so the loop climbs the
  // address space region by region.
  while (space->Query(address, region, error) != 0) {
    if (region.state == platform::MEM_COMMIT &&
        (region.type == platform::MEM_PRIVATE ||
         (region.type == platform::MEM_IMAGE &&
          (region.protect == platform::PAGE_READWRITE || region.protect == platform::PAGE_WRITECOPY)))) {
      bytes += region.region_size;
    }
    const std::uint64_t next = region.base_address + region.region_size;
    if (next <= address) break;  // wrapped past the top of the address space
    address = next;
  }
  // Integer division truncates to whole KiB.
  return bytes / 1024;
}

}  // namespace sysinfo
