// The processor identification instruction behind an interface, so that probes can be run against a
// recorded or invented processor in tests.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

struct CpuidRegisters {
  std::uint32_t eax = 0;
  std::uint32_t ebx = 0;
  std::uint32_t ecx = 0;
  std::uint32_t edx = 0;
};

class CpuidSource {
 public:
  virtual ~CpuidSource() = default;
  // The registers CPUID returns for the leaf (sub-leaf 0).
  virtual CpuidRegisters Query(std::uint32_t leaf) const = 0;
};

// The 48-character brand string of leaves 0x80000002 to 0x80000004, up to its first NUL.
std::string CpuBrandString(const CpuidSource& cpu);

// This machine's processor, or the one the machine profile records ("cpuid"). On a processor
// without the instruction every leaf answers zeros.
const CpuidSource& HostCpuid();

}  // namespace platform
