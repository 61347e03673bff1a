#include "platform/cpuid.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace platform {
namespace {

class HostCpuidSource final : public CpuidSource {
 public:
  CpuidRegisters Query(std::uint32_t leaf) const override {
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

}  // namespace platform
