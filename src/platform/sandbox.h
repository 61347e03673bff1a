// The sandbox that stands in for the Windows machine: one host folder holds its drives, registry
// hives, named-object folder and machine profile. KESTRUN_ROOT names it, so every test and the demo
// can run against a machine of its own; child processes inherit it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace platform {

// The sandbox root, created when missing. KESTRUN_ROOT when set, else $XDG_DATA_HOME/kestrun/root
// (~/.local/share/kestrun/root). Read on every call, so a process sees the root it was given.
std::filesystem::path SandboxRoot();

// The root a process with these environment variables uses (`variable` answers one by name; none
// when unset), by the same rule; nothing is created.
std::filesystem::path ResolveSandboxRoot(const std::function<std::optional<std::string>(const char*)>& variable);

// The Windows user name of the sandbox (SandboxUser().name): the same in elevated and de-elevated
// processes.
std::wstring CurrentUserName();

}  // namespace platform
