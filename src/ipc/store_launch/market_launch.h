// Hands work to the application store through its pseudo-protocol: "kestrun://" URLs naming a
// store action, delivered to the running store as an IPC message or, when no store runs or the
// message cannot be written, on the command line of a newly started store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ipc::store_launch {

// Derived once per process from the configuration's ctrl_flags.
struct MarketLaunchFlags {
  bool is_show_progress = false;    // bit 4: application-install mode
  bool is_relate_engine = false;    // bit 2: the engine is the install target
  bool is_request_envtest = false;  // bit 1: run the environment check
};
void to_json(nlohmann::json& j, const MarketLaunchFlags& flags);

MarketLaunchFlags GetMarketLaunchFlags();

// Readers of the install configuration's extra keys, parsed anew on every call.
// "extra_info" as it stands; null when the configuration is empty, not an object or lacks it.
nlohmann::json GetExtraInfo();
// The launch flags with the configured "report_info" object merged in, as compact JSON.
std::string GetReportInfo();
// "apk_channel" of the extra info when it is a string; else empty.
std::string GetApkChannel();

// The URLs of the store actions.
std::string BuildInstallAppProtocol(bool show_env_check);
std::string BuildWithAppProtocol();
std::string BuildWindowActiveProtocol();
std::string BuildOpenDeviceCheckProtocol();

// Delivers the URL: as message 10003 to the running store (Global namespace), else by starting
// the store with it ("silent" added when asked), de-elevated. True when delivered.
bool LaunchMarketEx(const std::string& url, bool silent);
// Install the target application (show_env_check: whether ctrl_flags has bit 1).
bool LaunchMarketInstallApp(bool show_env_check);
// Open the target application with environment adaptation; the URL is left in `protocol`.
bool LaunchMarketWithApp(std::string& protocol);
// Bring the store window up; the URL is left in `protocol`.
bool LaunchMarketWindowActive(std::string& protocol);

inline constexpr wchar_t kStoreExecutable[] = L"KestrunStore.exe";

}  // namespace ipc::store_launch
