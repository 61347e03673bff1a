// The installer's entry point: start-up in a fixed order, the choice of sink and work object, the
// run, and shut-down in a fixed order. The exit code is the install result.
#pragma once

#include <cstdint>
#include <string>

namespace installer {

// The exit code of a run that a bad settings file (KESTRUN_SETTINGS) ended before its work began.
inline constexpr int kBadSettingsExitCode = 78;

int WinMain(void* instance);
// Checks every section of the settings file: logs unknown keys and what cannot be taken; on the
// latter also prints the first on stderr and returns false.
bool CheckSettingsFile();
// Whether the sandbox root is a folder on a writable file system (made when missing); when not,
// prints why on stderr, where alone it can be said.
bool SandboxRootUsable();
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
