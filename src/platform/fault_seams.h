// Where tests make the layer's calls fail: CI runs as root on a new kernel, so neither rights nor
// the host can show the failures an unprivileged process, or one on an older kernel, meets. The
// layer asks these functions; its own definitions are weak and answer "no failure" without a lock
// or a lookup. The test library kestrun_platform_faults (tests/support/platform/injected_faults.h)
// defines them again, and the linker takes its definitions over the weak ones, so only a program
// linked with it can inject anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/kernel_objects.h"
#include "platform/registry.h"

namespace platform::fault_seams {

// The error a registry call of `operation` ("open", "create", "query", "set", "delete_value",
// "delete_key", "enum") on the key at `path` ("HKLM\SOFTWARE\...") fails with; none: it goes on.
std::optional<LSTATUS> RegistryFault(const char* operation, const std::wstring& path);

// The error every create or open of a `type` object fails with; 0: none.
uint32_t KernelObjectFailure(KernelObjectType type);

// True when OpenBeneath (dir_fd.h) is to resolve by the walk, as on a kernel without openat2.
bool Openat2Missing();

}  // namespace platform::fault_seams
