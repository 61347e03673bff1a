// The sandbox that stands in for the Windows machine: one host folder holds its drives, registry
// hives, named-object folder and machine profile. KESTRUN_ROOT names it, so every test and the demo
// can run against a machine of its own; child processes inherit it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dir_fd.h"

namespace platform {

// The sandbox root, created when missing. KESTRUN_ROOT when set, else $XDG_DATA_HOME/kestrun/root
// (~/.local/share/kestrun/root). Read on every call, so a process sees the root it was given. It
// belongs to the administrator: a root process takes it first (TakeSandboxRoot) and holds it by a
// descriptor from then on (HeldSandboxRoot). A root process whose root another account could rename
// or replace, or that is no folder, says so on stderr and ends with kSandboxRootRefusedExitCode, the
// installer's code for a sandbox root it cannot use.
std::filesystem::path SandboxRoot();
inline constexpr int kSandboxRootRefusedExitCode = 121;

// The root a root process took, as its path and the descriptor it holds it by; none in another
// process, and before the first taking.
struct HeldRoot {
  std::filesystem::path path;
  UniqueFd fd;
};
std::shared_ptr<const HeldRoot> HeldSandboxRoot();

// The root a process with these environment variables uses (`variable` answers one by name; none
// when unset), by the same rule; nothing is created.
std::filesystem::path ResolveSandboxRoot(const std::function<std::optional<std::string>(const char*)>& variable);

// The registry's folder in the sandbox root (HKLM.db), and the folder of the user's HKCU hive.
std::filesystem::path RegistryFolder();
std::filesystem::path UserHiveFolder();

// What SandboxRoot does first in a root process, once per root: the root becomes the
// administrator's, 0755, whoever made it. When another account made it, that account is the
// sandbox's user (recorded in the machine profile unless the profile names one), and the layer's
// tables and lock files it made there are removed: only the administrator's count.
// Taken only where no other account can rename or replace it: reached from "/" without a link, every
// folder above it the administrator's and writable by nobody else, or the administrator's with the
// sticky bit (as /tmp) and the root's own entry in it the administrator's once taken; the folders
// missing on the way are made as the administrator's. The root, opened, or invalid with `why`.
UniqueFd TakeSandboxRoot(const std::filesystem::path& root, std::string& why);

// Lays out the sandbox's skeleton with fixed owners and modes, once per process, root and user,
// whichever token comes first. An elevated process makes (or takes back) C:\, C:\Windows,
// C:\Program Files, C:\ProgramData, C:\Users and the registry folders as the administrator's, 0755;
// every token makes the user's profile with its known folders (Temp 0700) and the user's hive folder
// as the user's. A de-elevated process makes nothing of the administrator's part: it makes the
// user's part only once C:\Users exists.
void LayOutSandbox();

// The Windows user name of the sandbox (SandboxUser().name): the same in elevated and de-elevated
// processes.
std::wstring CurrentUserName();

}  // namespace platform
