/*
 * Answers CPUID leaves from the machine profile's recorded table when it has entries, otherwise
 * from the instruction on x86 and zeros elsewhere; CpuBrandString joins three leaves into text.
 */
#include "platform/cpuid.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <cstring>

#include "platform/machine_profile.h"

namespace platform {
namespace {

class HostCpuidSource final : public CpuidSource {
 public:
  CpuidRegisters Query(std::uint32_t leaf) const override {
    // A nonempty recorded table replaces the hardware entirely: a leaf it lacks answers zeros, not
    // the real processor's values.
    const auto recorded = LoadMachineProfile().cpuid;
    if (!recorded.empty()) {
      const auto it = recorded.find(leaf);
      return it == recorded.end() ? CpuidRegisters{} : it->second;
    }
    CpuidRegisters r;
#if defined(__x86_64__) || defined(__i386__)
    // The raw instruction, as the Windows intrinsic runs it: hypervisor leaves lie beyond the
    // highest leaf that leaf 0 reports.
    __cpuid_count(leaf, 0, r.eax, r.ebx, r.ecx, r.edx);
#else
    (void)leaf;
#endif
    return r;
  }
};

}  // namespace

const CpuidSource& HostCpuid() {
  static const HostCpuidSource source;
  return source;
}

std::string CpuBrandString(const CpuidSource& cpu) {
  // The 49th byte stays zero, so the string ends even when all 48 copied bytes are non-NUL.
  char brand[49] = {};
  for (std::uint32_t i = 0; i < 3; ++i) {
    const auto r = cpu.Query(0x80000002u + i);
    const std::uint32_t words[4] = {r.eax, r.ebx, r.ecx, r.edx};
    std::memcpy(brand + 16 * i, words, 16);
  }
  return std::string(brand);
}

}  // namespace platform
