// Test support: every test process runs against a fresh sandbox root of its own (made by the test
// main before any test starts and removed after), so no test touches the real home folder or
// another test's state.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/processes.h"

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
// elevated as this process. True when `body` returned true. Only for a process that runs no other
// thread (checked: the call fails with a message otherwise): a lock another thread held at the fork
// (the allocator's, a sanitizer's) would stay held in the child for ever. A test that runs threads
// (a devserver, a receiver) uses a ChildBody instead.
bool RunInChild(bool de_elevated, const std::function<bool()>& body);
// The same in two steps, for children that must run at once: the child's process id (-1 when it
// could not start), then whether it returned true.
pid_t StartInChild(bool de_elevated, const std::function<bool()>& body);
bool WaitForChild(pid_t child);

// Code a test runs in a child process that is a new run of this test program (started by exec, so
// safe whatever threads the test runs), de-elevated or elevated as RunInChild's. Defined at namespace
// scope with a name unique in the program; the body gets the texts the test passes and the child's
// standard input and output are pipes to the test. The child shares the test's sandbox root and
// settings file. True from the body is exit code 0.
class ChildBody {
 public:
  using Body = std::function<bool(const std::vector<std::string>& args)>;
  ChildBody(std::string name, Body body);
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};
// Starts the body in a child; nothing when it could not start. With `standard_input` the child's
// standard input is that descriptor instead of a pipe.
std::optional<platform::Process> StartChildBody(bool de_elevated, const ChildBody& body,
                                                const std::vector<std::string>& args = {}, int standard_input = -1);
// Runs it to its end (at most `timeout_ms`, then it is killed), its output copied to this process's
// standard output; true when the body returned true.
bool RunChildBody(bool de_elevated, const ChildBody& body, const std::vector<std::string>& args = {},
                  unsigned timeout_ms = 120000);
// Appends what a child writes to its output until its end; false when the end did not come before
// `deadline`.
bool ReadToEnd(platform::Process& child, std::chrono::steady_clock::time_point deadline, std::string& output);
// The next line a child writes to its output (without the line feed); empty at its end or when no
// line comes within `timeout_ms`.
std::string ReadLine(platform::Process& child, unsigned timeout_ms = 60000);
// The test main's part: true when this run of the program is a child body's (then it runs it and
// gives its exit code).
bool IsChildBodyRun();
int RunChildBodyHere(int argc, char** argv);

// A fresh, empty host folder under the sandbox root for a test's own files.
std::filesystem::path MakeTempDir(const std::string& name);

}  // namespace testsupport
