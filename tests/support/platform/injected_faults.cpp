/*
 * Test-side fault seams of the platform layer: tests add registry faults to a process-wide list
 * and set per-type kernel-object errors and the walk-only flag in atomics, and the platform's
 * fault_seams calls read them back on each operation. Faults stay until cleared or overwritten.
 */
#include "tests/support/platform/injected_faults.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/fault_seams.h"

namespace platform {
namespace {

struct RegistryFaults {
  std::mutex mutex;
  std::vector<testing::RegistryFault> list;
};

// Never destroyed: detached threads may still call the registry while the process exits.
RegistryFaults& Faults() {
  static auto& faults = *new RegistryFaults;
  return faults;
}

// Key names compare without regard to ASCII case, as the registry's own comparison does.
std::wstring Folded(std::wstring text) {
  for (auto& c : text) {
    // Only a to z are folded; other characters compare as they are.
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  }
  return text;
}

// One slot per KernelObjectType value, indexed by its integer; 0 means no injected failure.
std::atomic<uint32_t> g_kernel_object_failure[3] = {0, 0, 0};
std::atomic<bool> g_walk_only{false};

}  // namespace

namespace testing {

void InjectRegistryFault(const RegistryFault& fault) {
  auto& faults = Faults();
  std::lock_guard lock(faults.mutex);
  faults.list.push_back(fault);
}

void ClearRegistryFaults() {
  auto& faults = Faults();
  std::lock_guard lock(faults.mutex);
  faults.list.clear();
}

void InjectKernelObjectFailure(KernelObjectType type, uint32_t error) {
  g_kernel_object_failure[static_cast<int>(type)].store(error);
}

void ResolveByWalkOnly(bool walk_only) { g_walk_only.store(walk_only); }

}  // namespace testing

std::optional<LSTATUS> fault_seams::RegistryFault(const char* operation, const std::wstring& path) {
  auto& faults = Faults();
  std::lock_guard lock(faults.mutex);
  const std::wstring folded_path = Folded(path);
  for (const auto& f : faults.list) {
    // An operation of "*" matches every operation, and an empty path_contains matches every path.
    if ((f.operation == "*" || f.operation == operation) &&
        folded_path.find(Folded(f.path_contains)) != std::wstring::npos) {
      // The earliest injected match wins, since faults are scanned in the order they were added.
      return f.error;
    }
  }
  return std::nullopt;
}

uint32_t fault_seams::KernelObjectFailure(KernelObjectType type) {
  return g_kernel_object_failure[static_cast<int>(type)].load();
}

bool fault_seams::Openat2Missing() { return g_walk_only.load(); }

}  // namespace platform
