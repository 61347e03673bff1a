// Failures injected into the platform layer's registry, named objects and resolution beneath a
// folder, for tests that run as root on a new kernel and must see what an unprivileged process, or
// one on an older kernel, meets. Linking the library (kestrun_platform_faults)
// replaces the layer's fault seams (platform/fault_seams.h); the shipped program cannot link it.
// Process-local.
#pragma once

#include <cstdint>
#include <string>

#include "platform/kernel_objects.h"
#include "platform/registry.h"

namespace platform::testing {

// A fault matches an operation ("open", "create", "query", "set", "delete_value", "delete_key",
// "enum", or "*") on a key whose full path ("HKLM\SOFTWARE\...", "HKCU\...") contains
// `path_contains` without regard to case; the call then fails with `error`.
struct RegistryFault {
  std::string operation = "*";
  std::wstring path_contains;
  LSTATUS error = kErrorAccessDenied;
};
void InjectRegistryFault(const RegistryFault& fault);
void ClearRegistryFaults();

// Every later create or open of `type` fails outright with `error` (0 lifts it).
void InjectKernelObjectFailure(KernelObjectType type, uint32_t error);

// True: every later OpenBeneath resolves by the walk, as on a kernel without openat2; false: by
// openat2 again where the kernel has it.
void ResolveByWalkOnly(bool walk_only);

}  // namespace platform::testing
