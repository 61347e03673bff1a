// What is already on the machine (the store, computed once per process) and what this run is
// (silent, with a target application, started by the store's SDK).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/global_config.h"

namespace app {

bool IsAppStoreInstalled();
// MultiInst::HasEarlierInstall as the machine was at the run's start, computed with
// IsAppStoreInstalled. A run never uninstalls or rolls back what an earlier install left.
bool HadEarlierInstall();
bool IsAppStoreFullyInstalled();
bool IsAppStoreInstalledNotFully();
// Stores the answer of IsAppStoreFullyInstalled (run once by its first call).
void CheckAppStoreFullyInstalled();
// The fully-installed test itself, from the registry and files of this moment (not cached).
bool EvaluateAppStoreFullyInstalled(bool store_installed);

bool IsSilentInstallMode(const GlobalConfig& config = GetGlobalConfig());
bool HasTargetApp(const GlobalConfig& config = GetGlobalConfig());
bool IsFromStoreSdk(const GlobalConfig& config = GetGlobalConfig());

// The machine state that work in the background records under the product's registry root
// (virtualization, graphics and security-product findings): an HKLM QWORD value, written unless the
// run has rolled back. EndStateRecords closes that for the rest of the process and waits for a
// write under way, so nothing recreates what a roll-back removes; false once closed.
bool RecordMachineState(const std::wstring& key, std::wstring_view name, std::uint64_t value);
void EndStateRecords();

// "store_ui_dll.dll" in the store's version folder.
std::wstring GetStoreUiDllPath();

// The free bytes the target application needs, from the application-information reply; 20 GiB
// when the reply says nothing usable.
std::uint64_t GetAppDiskSpaceRequired(std::string_view app_info_reply);
std::optional<std::uint64_t> ReadDiskSpaceRequired(const nlohmann::json& ext_info);

}  // namespace app
