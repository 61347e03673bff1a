// The installer's entry point: start-up in a fixed order, the choice of sink and work object, the
// run, and shut-down in a fixed order. The exit code is the install result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace installer {

// The exit code of a run that a bad settings file (KESTRUN_SETTINGS) ended before its work began.
inline constexpr int kBadSettingsExitCode = 78;

int WinMain(void* instance);
// Checks every section of the settings file and logs what cannot be taken; returns the first as the
// line that ends the run.
std::optional<std::string> CheckSettingsFile();
// Why this account cannot work in the sandbox root: it is no folder on a writable file system (made
// when missing), or this account is neither root nor the sandbox's user, so it can write nothing
// there; none when it can.
std::optional<std::string> SandboxRootUnusable();
// The meaning of an exit code, as docs/design.md's table gives it.
const char* ExitCodeMeaning(int code);
// The one stderr line of a run that ends with a code other than 0: the code, its meaning, `cause`
// when known, why the install configuration the copy carries could not be used, and where the log
// is; for any run whose log could not be written, or whose configuration could not be used, that
// too.
void SayHowTheRunEnded(int code, const std::string& cause);
bool Initialize(void* instance);
void Uninitialize();

void WriteSvid(const std::string& device_id);
void ReportEnvironmentStatus(const std::string& source);
void RemoveLeftoverTempFolder();
// Hands the program's skin archive (resource "ZIPRES" 102) to the window toolkit; none, no skin.
void LoadSkin();

enum class SinkKind { kSilent, kWindow };
SinkKind ChooseSink(std::int32_t install_mode, bool store_installed_not_fully);

enum class WorkKind { kInstall, kNone, kReinstall };
struct WorkChoice {
  WorkKind kind;
  const char* log_line;
};
WorkChoice ChooseWork(bool store_installed, bool store_fully_installed, std::int32_t ctrl_flags);

// The client type the installer speaks to the store with: 10011 for a download-only run.
std::int32_t IpcClientType(std::int32_t install_action);

}  // namespace installer
