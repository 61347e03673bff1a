// Test support: every test process runs against a fresh sandbox root of its own (made by the test
// main before any test starts and removed after), so no test touches the real home folder or
// another test's state.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <sys/types.h>

namespace testsupport {

// Makes this process's sandbox root and points KESTRUN_ROOT at it; removes it again. The test main
// calls them; benchmarks, which have their own main, call them themselves.
void CreateSandbox();
void RemoveSandbox();

// The sandbox root of this test process.
std::filesystem::path SandboxRoot();

// Writes `settings` as the process's settings file (KESTRUN_SETTINGS) and reloads the settings.
void UseSettings(const nlohmann::json& settings);

// Adds drives with the given letters to the drive table, each a folder in the sandbox and not a
// fixed drive (so disk lists leave them out), for tests whose paths name them.
void AddDrives(std::wstring_view letters);

// The sandbox's Windows user "Alice" played by host account 65534, another account than root's, so
// that de-elevated processes of a root test really are another account. False when the machine
// profile cannot be saved.
bool UseSeparateSandboxUser();

// Runs `body` in a forked child process and waits for it: de-elevated, the child runs as the sandbox
// user's host account with the limited token (a root test only; otherwise as this account), else
// elevated as this process. True when `body` returned true.
bool RunInChild(bool de_elevated, const std::function<bool()>& body);
// The same in two steps, for children that must run at once: the child's process id (-1 when it
// could not start), then whether it returned true.
pid_t StartInChild(bool de_elevated, const std::function<bool()>& body);
bool WaitForChild(pid_t child);

// A fresh, empty host folder under the sandbox root for a test's own files.
std::filesystem::path MakeTempDir(const std::string& name);

}  // namespace testsupport
