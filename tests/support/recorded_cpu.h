// Recorded processors for the machine profile: the CPUID leaves of an Intel, AMD or other vendor's
// processor, with or without its virtualization extension (VMX or SVM) and with or without the
// hypervisor interface the Hyper-V probe looks for.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>

#include "platform/cpuid.h"

namespace testsupport {

enum class CpuVendor { kIntel, kAmd, kOther };

inline std::map<std::uint32_t, platform::CpuidRegisters> RecordedCpu(CpuVendor vendor, bool virtualization,
                                                                       bool hyper_v = false) {
  const auto words = [](const char (&text)[13]) {
    std::uint32_t w[3];
    std::memcpy(w, text, 12);
    return platform::CpuidRegisters{0x16, w[0], w[2], w[1]};  // vendor text in ebx, edx, ecx
  };
  std::map<std::uint32_t, platform::CpuidRegisters> leaves;
  leaves[0] = vendor == CpuVendor::kIntel ? words("GenuineIntel")
              : vendor == CpuVendor::kAmd ? words("AuthenticAMD")
                                          : words("CentaurHauls");
  leaves[1] = {};
  leaves[0x80000001u] = {};
  if (virtualization && vendor == CpuVendor::kIntel) leaves[1].ecx |= 1u << 5;
  if (virtualization && vendor == CpuVendor::kAmd) leaves[0x80000001u].ecx |= 1u << 2;
  if (hyper_v) {
    leaves[1].ecx |= 0x80000000u;
    std::uint32_t w[3];
    std::memcpy(w, "Microsoft Hv", 12);
    leaves[0x40000000u] = {0x40000006u, w[0], w[1], w[2]};
    leaves[0x40000001u] = {0x31237648u, 0, 0, 0};
    leaves[0x40000003u] = {0, 0x800u, 0, 0};
  }
  return leaves;
}

}  // namespace testsupport
