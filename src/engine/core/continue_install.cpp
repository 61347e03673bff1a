/*
 * Saves, reads and removes the continue-install task, a JSON file "task.json" in a private folder
 * "continue_install_task" under the product's data root, and writes the current user's Run value
 * that starts the launcher with the auto-continue flags. Save, read and remove each end in an
 * "auto_continue_install" event through report, which takes the package name from "app_id" inside
 * the task's installer_param. Save refuses a task whose count has reached the limit, read yields
 * no task for a missing or unparsable file, and remove deletes the Run value before anything else.
 * ContinueInstallTaskFiles hands the start-up store interface to these free functions.
 */
#include "engine/core/continue_install.h"

#include <filesystem>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "app/multi_inst.h"
#include "base/json_parse.h"
#include "base/logger.h"
#include "base/registry.h"
#include "base/text.h"
#include "engine/core/desktop_helpers.h"
#include "machine/command_line.h"
#include "net/api/json_read.h"
#include "net/event_reporter.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/win32_error.h"

namespace app {

void to_json(nlohmann::json& j, const ContinueInstallTask& task) {
  // The same four keys from_json requires, so a saved task always reads back; dump() then writes
  // them compactly, installer_param as an escaped string inside the object.
  j = nlohmann::json{{"count", task.count},
                     {"installer_param", task.installer_param},
                     {"display_name", task.display_name},
                     {"timestamp", task.timestamp}};
}

void from_json(const nlohmann::json& j, ContinueInstallTask& task) {
  // A string count ("1") or one past the int32 range (10000000000) throws here, which the reader
  // turns into no task.
  task.count = net::ReadInteger<std::int32_t>(net::RequiredField(j, "count"), "count", true);
  task.installer_param = net::ReadString(net::RequiredField(j, "installer_param"), "installer_param");
  task.display_name = net::ReadString(net::RequiredField(j, "display_name"), "display_name");
  // Unsigned, so a negative timestamp (-1) throws and the file yields no task.
  task.timestamp = net::ReadInteger<std::uint32_t>(net::RequiredField(j, "timestamp"), "timestamp", true);
}

}  // namespace app

namespace engine {
namespace {

// Counts 0, 1 and 2 are saved; from 3 on the save is refused.
constexpr std::int32_t kContinueLimit = 3;
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// The same value name that RemoveContinueInstallTask deletes from the Run key.
constexpr const wchar_t* kRunValue = L"KestrunInstaller";

std::wstring TaskFolder(const std::wstring& data_root) { return platform::PathJoin(data_root, L"continue_install_task"); }

std::wstring TaskFile(const std::wstring& data_root) { return platform::PathJoin(TaskFolder(data_root), L"task.json"); }

}  // namespace

bool SaveContinueInstallTaskInfo(const ContinueInstallTask& task) {
  // Checked before the disk is touched, so a refused save leaves an earlier task file exactly as
  // it was.
  if (task.count >= kContinueLimit) {
    base::Log("save continue install task limit! {} {}", task.count, kContinueLimit);
    report(2, 1, task.installer_param, task.count, 0);
    return false;
  }
  const std::wstring root = app::MultiInst::Instance().GetDataRoot();
  // The data root is never created here; without it the save reports result 2 and fails.
  if (!platform::IsDirectory(root)) {
    base::Log("data dir not exist");
    report(2, 2, task.installer_param, task.count, 0);
    return false;
  }
  const std::wstring folder = TaskFolder(root);
  // The task holds the whole install configuration: only its owner may read or change it. An
  // elevated run's task is root's alone, so the elevated relaunch never takes the user's words.
  if (!platform::CreatePrivateDirectory(folder)) {
    // Result 0 marks a private folder that could not be made.
    report(2, 0, task.installer_param, task.count, 0);
    return false;
  }
  const std::wstring file = TaskFile(root);
  // A failed write returns false with a log line but no event.
  if (!platform::WriteFileBytes(file, nlohmann::json(task).dump())) {
    base::Log("file save fail {}", base::WideToAnsi(file));
    return false;
  }
  // Narrows the file to its owner's read and write, as the folder already is.
  platform::RestrictFileToOwner(file);
  base::Log("save task info {}", base::WideToAnsi(file));
  report(2, 1, task.installer_param, task.count, 0);
  return true;
}

// Every failure path returns nullopt with no event; only a task that parses reports action 3.
std::optional<ContinueInstallTask> TryGetContinueInstallTaskInfo() {
  const std::wstring root = app::MultiInst::Instance().GetDataRoot();
  if (!platform::IsDirectory(root)) return std::nullopt;
  const auto text = platform::ReadFileBytes(TaskFile(root));
  if (!text) return std::nullopt;
  ContinueInstallTask task;
  try {
    // Non-JSON or over-limit text is thrown so that it shares one catch with the field errors
    // from_json throws.
    const auto parsed = base::ParseJsonBounded(*text);
    if (!parsed) throw net::JsonReadError("not a JSON document within the limits");
    task = parsed->get<ContinueInstallTask>();
  } catch (const std::exception& e) {
    base::Log("try get task info. parse json failed e:{}", e.what());
    return std::nullopt;
  }
  report(3, 1, task.installer_param, task.count, 0);
  return task;
}

void RemoveContinueInstallTask(const std::string& installer_param, std::int32_t count, std::int32_t extra_code) {
  // Removed before the data-root check, so the logon entry goes even when there is no root to
  // delete a file from; that path sends no event.
  base::RegRemoveValue(kRunKey, {kRunValue});
  const std::wstring root = app::MultiInst::Instance().GetDataRoot();
  if (!platform::IsDirectory(root)) {
    base::Log("data dir not exist");
    return;
  }
  const std::wstring file = TaskFile(root);
  // The system's code, 0 on success, becomes the event's result: a file standing where the task's
  // folder should be gives 3, path not found.
  const std::uint32_t code = platform::DeleteFileError(file);
  base::Log("remove continue install task file. path {} code {}", base::WideToAnsi(file), code);
  report(1, static_cast<int>(code), installer_param, count, extra_code);
}

bool SetInstallerAutoStart() {
  // The launcher in the install's "Application" folder, e.g.
  // "C:\P\Application\KestrunLauncher.exe" for the install path "C:\P".
  const std::wstring launcher =
      platform::PathJoin(app::MultiInst::Instance().GetInstallFolder(1, true), L"KestrunLauncher.exe");
  const std::wstring command_line = machine::BuildCommandLine(
      {{"auto-continue-install", "1"}, {"from", "9"}, {"launch-proc-name", "KestrunInstaller.exe"}});
  // The quoted launcher path, then the flags, each value quoted: "--auto-continue-install "1"
  // --from "9" --launch-proc-name "KestrunInstaller.exe" ".
  const std::wstring value = fmt::format(L"\"{}\" {}", launcher, command_line);
  return base::RegSetString(base::HKEY_CURRENT_USER, kRunKey, kRunValue, value);
}

// The event is sent even when installer_param is not JSON or lacks "app_id": pkgname then stays
// empty, and only a log line records why.
void report(int action, int result, const std::string& installer_param, std::int32_t count, std::int32_t extra_code) {
  std::string pkgname;
  try {
    const auto parsed = base::ParseJsonBounded(installer_param);
    if (!parsed) throw net::JsonReadError("installer_param is not JSON");
    pkgname = net::ReadString(net::RequiredField(*parsed, "app_id"), "app_id");
  } catch (const std::exception& e) {
    base::Log("auto continue install. report. parse json failed e:{}", e.what());
  }
  // from_source carries the whole installer_param; proc_name is the running executable's base
  // name.
  net::EventReporter()->Report("auto_continue_install", {{"action", std::to_string(action)},
                                                         {"proc_name", base::WideToUtf8(GetExeBaseName())},
                                                         {"result", std::to_string(result)},
                                                         {"from_source", installer_param},
                                                         {"count", std::to_string(count)},
                                                         {"pkgname", pkgname},
                                                         {"extra_code", std::to_string(extra_code)}});
}

// Each member forwards to the free function of the same role, so start-up and the installer share
// one file format and one event.
std::optional<ContinueInstallTask> ContinueInstallTaskFiles::TryGetTask() { return TryGetContinueInstallTaskInfo(); }

void ContinueInstallTaskFiles::RemoveTask(const std::string& installer_param, std::int32_t count,
                                          std::int32_t extra_code) {
  RemoveContinueInstallTask(installer_param, count, extra_code);
}

void ContinueInstallTaskFiles::Report(int action, int result, const std::string& installer_param, std::int32_t count,
                                      std::int32_t extra_code) {
  report(action, result, installer_param, count, extra_code);
}

}  // namespace engine
