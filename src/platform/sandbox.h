// The sandbox that stands in for the Windows machine: one host folder holds its drives, registry
// hives, named-object folder and machine profile. KESTRUN_ROOT names it, so every test and the demo
// can run against a machine of its own; child processes inherit it.
#pragma once

#include <filesystem>
#include <string>

namespace platform {

// The sandbox root, created when missing. KESTRUN_ROOT when set, else $XDG_DATA_HOME/kestrun/root
// (~/.local/share/kestrun/root). Read on every call, so a process sees the root it was given.
std::filesystem::path SandboxRoot();

// The Windows user name of the sandbox (SandboxUser().name): the same in elevated and de-elevated
// processes.
std::wstring CurrentUserName();

}  // namespace platform
