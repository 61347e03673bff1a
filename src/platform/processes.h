// Processes of the sandboxed machine: start a program from a Windows command line, wait for it with a
// time-out, read its exit code, list running programs by executable name, and tell whether this
// process runs elevated. Programs are started from an argv (never through a shell); the Windows
// command line is split by the Windows argument rules and the program path is mapped through the
// drive table.
// A process with root's rights runs a program with them only when OpenCodeFile accepts it (the file
// and every folder on its way root's alone, code_files.h), and runs it from the descriptor it
// checked, never again by its name; any other such start is refused with kErrorAccessDenied. A
// program that may be the user's is started de-elevated instead: as the sandbox user, with the
// user's own environment, and standard streams that are /dev/null or pipes of the caller's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/win32_error.h"

namespace platform {

inline constexpr unsigned kStillActive = 259;          // exit code of a process that still runs
inline constexpr unsigned kWaitInfinite = 0xFFFFFFFF;  // wait without limit

// Splits a command line as the Windows runtime does: the program name up to the first blank (or
// inside its double quotes); then arguments where 2n backslashes before a double quote give n
// backslashes and toggle quoting, 2n+1 give n backslashes and a literal quote, "" inside quotes is
// a literal quote, and other backslashes stand for themselves.
std::vector<std::wstring> SplitCommandLine(std::wstring_view command_line);

// How a program is started.
struct StartOptions {
  std::wstring application;        // program path; empty: the first element of the command line
  std::wstring command_line;       // the whole command line, program name included
  std::vector<std::wstring> argv;  // when not empty, the arguments as they are (program name first), not split from command_line
  std::wstring working_directory;  // Windows path; empty: the current folder
  int program_fd = -1;             // when set, the program is this open file, checked by the caller, whatever is at its path now (with root's rights: it must be the file at the path; de-elevated: run from it as it is)
  // When running as root, start as the sandbox user with the limited token: it gets no descriptor
  // but 0 to 2 (/dev/null where no pipe is asked for) and the user's environment (HOME, USER,
  // LOGNAME, SHELL of the account, a default PATH, the display, session and language variables,
  // KESTRUN_ROOT and KESTRUN_SETTINGS), nothing else of this process's: a session of its own without
  // a terminal, default signals, no capability, no_new_privs, a keyring of its own, umask 022 and "/"
  // unless a working folder is given.
  bool de_elevated = false;
  bool capture_output = false;     // standard output and error into one pipe (Process::OutputFd)
  bool null_input = false;         // standard input from /dev/null instead of the caller's
  bool input_pipe = false;         // standard input from a pipe (Process::CloseInput ends it)
  // When set, the child's standard input is this descriptor (the caller's end of a socket pair, which
  // the child may answer through as well); the caller keeps it.
  int standard_input = -1;
  // While the child runs, it and every process it starts (in whatever process group or session) are
  // ended when the thread that starts it ends, and so at the latest when this process ends, however
  // it ends, and by Terminate (a job object that kills its processes when its last handle closes).
  // What the child leaves running when it ends by itself goes on. Start it from a thread that
  // outlives it, such as one that waits for it. The Process is then a supervisor of the child's,
  // which ends with the child's exit code.
  bool ends_with_starter = false;
};

// A started child. Closing it (destruction) leaves the child running; a reaper collects it when it
// ends, so no child stays a zombie. Only this process's own children can be waited for.
class Process {
 public:
  Process(pid_t pid, int output_fd, int input_fd, bool supervisor = false)
      : pid_(pid), output_fd_(output_fd), input_fd_(input_fd), supervisor_(supervisor) {}
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t id() const { return pid_; }
  // True when the process has ended within the time-out (kWaitInfinite: no limit).
  bool Wait(unsigned timeout_ms);
  // The exit code, kStillActive while it runs. A child ended by a signal gives 128 + the signal,
  // or the code given to Terminate.
  unsigned ExitCode();
  // Ends the process at once (SIGKILL; a supervisor, ends_with_starter, ends its child's whole tree
  // first); its exit code becomes `exit_code`.
  void Terminate(unsigned exit_code);
  // The read end of the captured output (-1 without capture); owned by the Process.
  int OutputFd() const { return output_fd_; }
  // The write end of the input pipe (-1 without one); owned by the Process.
  int InputFd() const { return input_fd_; }
  // Closes the write end of the input pipe: the child reads the end of its input.
  void CloseInput();

 private:
  void Close();
  bool Reap(bool block);

  pid_t pid_ = -1;
  int output_fd_ = -1;
  int input_fd_ = -1;
  bool supervisor_ = false;
  bool ended_ = false;
  unsigned exit_code_ = kStillActive;
  std::optional<unsigned> terminated_with_;
};

struct StartResult {
  std::optional<Process> process;
  unsigned error = 0;  // Win32 code when the start failed: 2, 3, 5, 8, 87, 193
  std::string refused;  // why a start with root's rights was refused (error 5), for the caller's log
};

StartResult StartProcess(const StartOptions& options);

// The shell's "open" verb on a file: a program is started with the parameters in the working folder
// (Windows path, empty: the current one). A document runs its extension's open command from
// HKEY_CLASSES_ROOT (shell.h), de-elevated when this process is elevated (the command may be the
// user's); a document without one, or a folder, gives kErrorNoAssociation. An http or https URL (scheme in any case) goes, as one argument,
// to the opener of setting "platform.url_opener", de-elevated when this process is elevated, and is
// not waited for; a URL of any other scheme gives kErrorNoAssociation.
StartResult ShellOpen(std::wstring_view file, std::wstring_view parameters, std::wstring_view working_directory);

// Identifiers of the running processes of this sandbox (the machine it stands for) whose
// executable's file name (the base name of /proc/<pid>/exe, not the shortened comm) equals
// `exe_name` without regard to case.
std::vector<pid_t> FindProcessesByName(std::wstring_view exe_name);

// Windows path of this process's executable.
std::wstring OwnExecutablePath();
// The arguments this process was started with, its program name first.
std::vector<std::wstring> OwnArguments();

// Elevated: effective uid 0 and not started de-elevated, unless the setting "processes.elevated"
// says otherwise (tests).
bool IsElevated();

// Settings of the process module (section "processes").
struct ProcessSettings {
  std::optional<bool> elevated;  // overrides the answer of IsElevated
};
void OverlaySettings(const nlohmann::json& j, ProcessSettings& s);

}  // namespace platform
