// The sandbox's one Windows user. On Windows an elevated and a de-elevated process of one user are
// the same user with the same HKCU and profile folders; here that user is a property of the sandbox,
// not of the process's effective uid: its name and the host account that plays it come from the
// machine profile, by default the owner of the sandbox root. Elevated (root) processes hand what
// they make for the user (its profile folders, its registry hive) to that account.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace platform {

struct SandboxUserAccount {
  std::wstring name;  // the Windows user name (a safe path element)
  uid_t uid = 0;      // the host account that plays the user
  gid_t gid = 0;
};

// The user of the current sandbox root; the same in every process of that sandbox.
SandboxUserAccount SandboxUser();

// Why this process's host account can write nothing in the sandbox: the administrator (root) writes
// the whole root, the sandbox's user its own folders (its profile, its temporary files and log, its
// named objects), and any other account nothing ("this account (uid 1000) can write nothing in it:
// ..."); none for root and the sandbox's user.
std::optional<std::string> AccountCannotWriteSandbox();

}  // namespace platform
