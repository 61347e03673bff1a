// Starting the product's programs and system tools, and waiting for them. Every operation returns a
// number (an exit code, or the Win32 code of a failed start) and never throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_by_id.h"
#include "platform/processes.h"

namespace machine {

inline constexpr unsigned kSwHide = 0;
inline constexpr unsigned kSwShowNormal = 1;

// platform::StartProcess, with a start refused to root's rights logged (the program is not root's
// alone: platform/processes.h).
platform::StartResult StartProgram(const platform::StartOptions& options);

// Opens `file` through the shell with the parameters in the working folder (empty: the current
// one). With `wait` it waits at most `timeout_ms` (platform::kWaitInfinite: no limit) and returns
// the exit code, 259 when the program still runs; without `wait` it returns 0 once the program is
// started. A failed start gives its Win32 code. The show command has no effect in the sandbox.
unsigned ShellExecuteAndWait(std::wstring_view file, std::wstring_view parameters, bool wait,
                             std::wstring_view working_directory, int show_command, unsigned timeout_ms);
// Waiting, 5,000 ms, shown normally.
unsigned ShellExecuteAndWaitShortForTesting(std::wstring_view file, std::wstring_view parameters,
                                  std::wstring_view working_directory);

// Starts the program without administrator rights ("\"path\" arguments"), waits at most 5,000 ms and
// stores its exit code (259 when it still runs) in `exit_code` when given. 2 when the program does
// not exist, the Win32 code of a failed start, else 0.
unsigned RunDeElevatedAndWaitForTesting(std::wstring_view program_path, std::wstring_view arguments,
                              unsigned* exit_code = nullptr);

// The same without waiting: 0 once started, else as above.
unsigned StartDeElevated(std::wstring_view program_path, std::wstring_view arguments);

// Starts "\"path\" arguments" without waiting; none when it cannot be started. With `program_fd` the
// program is that open file, checked by the caller, whatever is at the path now.
std::optional<platform::Process> LaunchProcess(std::wstring_view program_path, std::wstring_view arguments,
                                               int program_fd = -1);

// Runs the system's COM registration tool silently on the library and waits for it, at most
// `timeout_ms` when given, else the setting "machine.register_com_server_timeout_ms" (60,000 by
// default; a time-out is logged and leaves the tool running): its exit code, 259 when it still runs, or 0xFFFFFFFF when it cannot be
// started. The tool is started from the system folder by its full path, never found on the search
// path. The library becomes code in the tool: it must be one platform::OpenCodeFile accepts (for a
// process with root's rights, root's alone), else the tool is not started (logged, 0xFFFFFFFF).
unsigned RegisterComServer(std::wstring_view library_path, std::optional<unsigned> timeout_ms = std::nullopt);

// The full path of a tool in the system folder ("regsvr32.exe" -> C:\Windows\System32\regsvr32.exe).
std::wstring SystemToolPath(std::wstring_view tool);

// The id of a running process with that executable file name (without regard to case, the lowest
// id when several run); 0 when none does or the name is empty.
std::uint32_t FindProcessIdByName(std::wstring_view exe_name);
// Every running process with that executable file name that opens with all access; the handles
// belong to the caller.
std::vector<platform::ProcessHandle> FindProcessIdsByName(std::wstring_view exe_name);

}  // namespace machine
