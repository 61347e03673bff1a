/*
 * Starts programs for the machine layer on top of platform::StartProcess and platform::ShellOpen,
 * logging any refusal a start result carries, and waits for them with a time-out. StartProgram is
 * the one funnel for direct starts: the de-elevated starts, LaunchProcess and the COM registration
 * all build StartOptions and pass through it. RegisterComServer takes its default wait from the
 * "machine" settings section, which this file registers while static objects are initialised. The
 * name lookups sort process ids, so the lowest id comes first.
 */
#include "machine/process_util.h"

#include <algorithm>

#include <fmt/xchar.h>
#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "base/text.h"
#include "platform/code_files.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/paths.h"
#include "platform/settings.h"

namespace machine {
namespace {

// Settings of the machine services (section "machine").
struct MachineSettings {
  // How long RegisterComServer waits for the registration tool: one that hangs must not hold the
  // install that asked for it.
  unsigned register_com_server_timeout_ms = 60000;
};

// The one key this section knows, mapped onto the field of the same name.
void OverlaySettings(const nlohmann::json& j, MachineSettings& s) {
  platform::Overlay(j, "register_com_server_timeout_ms", s.register_com_server_timeout_ms);
}

// Registers the section type under "machine" during static initialisation, before LoadSettings in
// RegisterComServer asks for it; the bool exists only so the call runs.
[[maybe_unused]] const bool kSectionChecked = platform::RegisterSettingsSection<MachineSettings>("machine");

}  // namespace

namespace {
void LogRefusal(const platform::StartResult& started) {
  // An empty refused text means there is nothing to report, so only a non-empty one reaches the
  // log.
  if (!started.refused.empty()) base::Log("start refused: {}", started.refused);
}
}  // namespace

platform::StartResult StartProgram(const platform::StartOptions& options) {
  platform::StartResult started = platform::StartProcess(options);
  LogRefusal(started);
  return started;
}

unsigned ShellExecuteAndWait(std::wstring_view file, std::wstring_view parameters, bool wait,
                             std::wstring_view working_directory, int /*show_command*/, unsigned timeout_ms) {
  auto started = platform::ShellOpen(file, parameters, working_directory);
  LogRefusal(started);
  // With no process, the start's own error code is the result, whether or not `wait` was asked.
  if (!started.process) return started.error;
  if (!wait) return 0;
  // The wait's outcome is not checked: ExitCode then reports 259 for a program still running, so a
  // 5,000 ms wait on a program that runs for 10 s returns 259.
  started.process->Wait(timeout_ms);
  return started.process->ExitCode();
}

unsigned ShellExecuteAndWaitShortForTesting(std::wstring_view file, std::wstring_view parameters,
                                  std::wstring_view working_directory) {
  return ShellExecuteAndWait(file, parameters, true, working_directory, kSwShowNormal, 5000);
}

namespace {
platform::StartResult StartAsUser(std::wstring_view program_path, std::wstring_view arguments) {
  // Checked before any start, so a missing program gives 2 (file not found) without a start being
  // attempted.
  if (!platform::PathExists(program_path)) return {std::nullopt, platform::kErrorFileNotFound};
  platform::StartOptions options;
  options.application = std::wstring(program_path);
  // The path is quoted so that spaces survive: C:\Apps\my tool.exe with arguments -q becomes
  // "C:\Apps\my tool.exe" -q, while `application` fixes which file runs.
  options.command_line = fmt::format(L"\"{}\" {}", program_path, arguments);
  options.de_elevated = true;
  return StartProgram(options);
}
}  // namespace

unsigned RunDeElevatedAndWaitForTesting(std::wstring_view program_path, std::wstring_view arguments, unsigned* exit_code) {
  auto started = StartAsUser(program_path, arguments);
  if (!started.process) return started.error;
  started.process->Wait(5000);
  if (exit_code) *exit_code = started.process->ExitCode();
  return 0;
}

unsigned StartDeElevated(std::wstring_view program_path, std::wstring_view arguments) {
  return StartAsUser(program_path, arguments).error;
}

std::optional<platform::Process> LaunchProcess(std::wstring_view program_path, std::wstring_view arguments,
                                               int program_fd) {
  platform::StartOptions options;
  // No `application` is set here, unlike StartAsUser: the program comes from the quoted command
  // line, or from `program_fd` when that is not -1.
  options.command_line = fmt::format(L"\"{}\" {}", program_path, arguments);
  options.program_fd = program_fd;
  // The process is moved out of the temporary StartResult; a refused or failed start yields an
  // empty optional, and its error code is not passed on.
  return std::move(StartProgram(options).process);
}

std::wstring SystemToolPath(std::wstring_view tool) {
  return platform::PathJoin(platform::GetKnownFolder(platform::KnownFolder::System), tool);
}

unsigned RegisterComServer(std::wstring_view library_path, std::optional<unsigned> timeout_ms) {
  // The tool loads the library by its name: the check holds because nobody but root can change the
  // file or a folder on its way.
  std::string why;
  if (!platform::OpenCodeFile(library_path, why)) {
    base::Log("regsvr32 of {} not started: {}", base::WideToUtf8(library_path), why);
    return 0xFFFFFFFF;
  }
  const std::wstring tool = SystemToolPath(L"regsvr32.exe");
  platform::StartOptions options;
  options.application = tool;
  options.command_line = fmt::format(L"\"{}\" /s \"{}\"", tool, library_path);
  auto started = StartProgram(options);
  // A refused library and a failed start both give 0xFFFFFFFF, so the code alone does not tell
  // them apart.
  if (!started.process) return 0xFFFFFFFF;
  // An explicit time-out wins; otherwise the setting is read at this call.
  const unsigned wait_ms =
      timeout_ms.value_or(platform::LoadSettings<MachineSettings>("machine").register_com_server_timeout_ms);
  if (!started.process->Wait(wait_ms)) {
    base::Log("regsvr32 of {} did not end within {} ms; going on without it", base::WideToUtf8(library_path), wait_ms);
  }
  // Also reached after a time-out: the tool is left running, and the exit code is then 259.
  return started.process->ExitCode();
}

std::uint32_t FindProcessIdByName(std::wstring_view exe_name) {
  if (exe_name.empty()) return 0;
  const auto ids = platform::FindProcessesByName(exe_name);
  if (ids.empty()) return 0;
  // The ids are pid_t; the smallest one is narrowed to 32 bits, so with ids 812 and 97 running the
  // result is 97.
  return static_cast<std::uint32_t>(*std::min_element(ids.begin(), ids.end()));
}

std::vector<platform::ProcessHandle> FindProcessIdsByName(std::wstring_view exe_name) {
  std::vector<platform::ProcessHandle> handles;
  if (exe_name.empty()) return handles;
  auto ids = platform::FindProcessesByName(exe_name);
  // Sorted so that the handles come back in ascending id order; a process that does not open with
  // all access is skipped and leaves no trace in the result.
  std::sort(ids.begin(), ids.end());
  for (const pid_t id : ids) {
    if (auto opened = platform::OpenProcess(platform::PROCESS_ALL_ACCESS, id); opened.handle) {
      handles.push_back(std::move(*opened.handle));
    }
  }
  return handles;
}

}  // namespace machine
