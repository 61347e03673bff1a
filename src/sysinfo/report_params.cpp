/*
 * Prepares the reporting SDK: fills its configuration from settings and from the product's HKLM
 * root, builds the session parameters that stay fixed while running, and starts the reporter with
 * getters for the ones that change. InitReporting also starts, once per process, a detached
 * thread. After a configured delay, that thread records the Hyper-V and VT state and fetches
 * OpenGL information.
 */
#include "sysinfo/report_params.h"

#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/install_state.h"
#include "app/multi_inst.h"
#include "base/logger.h"
#include "base/registry.h"
#include "base/text.h"
#include "base/xxtea.h"
#include "identity/device_id.h"
#include "machine/system_probe.h"
#include "platform/system_power.h"
#include "platform/thread_start.h"
#include "report/reporter.h"
#include "sysinfo/env_info.h"
#include "sysinfo/graphic_info.h"
#include "sysinfo/probes.h"
#include "sysinfo/sysinfo_settings.h"
#include "sysinfo/volatile_params.h"

namespace sysinfo {
namespace {

constexpr wchar_t kBiosKey[] = L"HARDWARE\\DESCRIPTION\\System\\BIOS";

// Registry root of this product instance, read again on every call.
std::wstring ProductRoot() { return app::MultiInst::Instance().GetPath(0); }

}  // namespace

void BuildTravikConfig(TravikConfig& config) {
  config.app_key = LoadSysinfoSettings().app_key;
  // Debug is on only when the HKLM value is exactly 1; a missing value reads as the default 0.
  config.debug = base::RegGetQword(base::HKEY_LOCAL_MACHINE, ProductRoot(), L"DEV_enable_travik_debug", 0) == 1;
  // An elevated run keeps its events in root's own store: the user's file could run the user's
  // triggers in root, hold root on its locks and leases, or be cut short under root's mapping.
  const std::wstring db = app::MultiInst::Instance().GetRunDbFolder();
  // A missing run database folder turns storage off, while db_dir still receives the empty path.
  if (db.empty()) config.storage_enabled = 0;
  config.db_dir = base::WideToUtf8(db);
}

// The stored value is Base64 XXTEA ciphertext whose key is the value of
// VwmiciOaohim::YhjqrtOzujbxRv(); if either is empty, the parameter is empty.
std::string GetStoredOaid(int kind) {
  const std::string stored = app::GetDioaValue(kind);
  const std::string& device_id = VwmiciOaohim::YhjqrtOzujbxRv();
  if (stored.empty() || device_id.empty()) return {};
  return base::Base64XxteaDecrypt(device_id, stored);
}

std::map<std::string, std::string> BuildStaticReportParams() {
  machine::SystemBasics basics;
  machine::GetMachineInfo(basics);
  // Counts logical processors across all groups; a result of 0 falls back to the core count from
  // GetMachineInfo.
  std::uint32_t logical = platform::GetActiveProcessorCount(platform::ALL_PROCESSOR_GROUPS);
  if (logical == 0) logical = static_cast<std::uint32_t>(basics.cpu_core_number);
  platform::SystemPowerStatus power;
  const bool power_known = platform::GetSystemPowerStatus(power);
  const std::wstring root = ProductRoot();
  // The laptop flag is "1" only when the power status is known and does not report that there is
  // no system battery. session_id is a new GUID each time this map is built.
  return {
      {"architecture", basics.architecture},
      {"architecture_machine", basics.architecture_machine},
      {"biz_id", "Kestrun"},
      {"cpu_core_number", std::to_string(static_cast<std::uint32_t>(basics.cpu_core_number))},
      {"logic_cpu_core_number", std::to_string(logical)},
      {"windows_manufacturer",
       base::WideToUtf8(base::RegGetString(base::HKEY_LOCAL_MACHINE, kBiosKey, L"SystemManufacturer", L""))},
      {"locale", base::WideToUtf8(GetLocaleName())},
      {"system_type", "windows"},
      {"system_version", basics.system_version},
      {"physical_memory", std::to_string(basics.physical_memory)},
      {"session_id", base::NewGuidString()},
      {"install_source", base::WideToUtf8(base::RegGetString(base::HKEY_LOCAL_MACHINE, root, L"InstallSource", L""))},
      {"cpu_vendor", basics.cpu_vendor},
      {"cpu_model", basics.cpu_model},
      {"laptop", power_known && !(power.battery_flag & platform::kBatteryNoSystemBattery) ? "1" : "0"},
      {"ac_status", std::to_string(power_known ? power.ac_line_status : platform::kAcLineUnknown)},
      {"power_strategy", "0"},
      {"opengl_demo_enable", std::to_string(GetOpenglDemoResult())},
      {"image_type", std::to_string(app::MultiInst::Instance().GetDiskImageState())},
      {"win_oaid", GetStoredOaid(1)},
      {"pc_oaid", GetStoredOaid(2)},
      {"mobile_oaid", GetStoredOaid(3)},
      {"pc_old_oaid", GetStoredOaid(4)},
  };
}

void ReportDetectionThread() {
  std::this_thread::sleep_for(std::chrono::milliseconds(LoadSysinfoSettings().detection_delay_ms));
  // Hyper-V and VT are probed only outside Windows 7, and a VT state of -1 is not stored.
  if (!machine::IsWindows7()) {
    const int hyper_v = machine::IsHyperVPresent();
    app::RecordMachineState(ProductRoot(), L"HyperVState", static_cast<std::uint64_t>(hyper_v));
    if (const int vt = machine::GetVtState(); vt != -1) SetVtState(vt);
  }
  // OpenGL information is fetched on every system, after the delay.
  GraphicInfoDetector::Instance().FetchOpenglInfo();
}

void InitReporting() {
  TravikConfig config;
  config.upload_type = 1;
  config.debug = false;
  config.storage_enabled = 1;
  config.stop_wait_ms = 1000;
  // Defaults are set first; BuildTravikConfig then overrides debug and may turn storage off.
  BuildTravikConfig(config);
  const auto static_params = BuildStaticReportParams();
  TravikClient::Getters getters;
  param::InitVolatileParams(getters);
  // If the reporter's worker fails to start, the failure is logged and initialization continues.
  try {
    kestrun_report::Reporter::Instance().Init(config, static_params, getters);
  } catch (const std::system_error& e) {
    base::Log("the report worker could not start ({}); events go to the SDK directly", e.what());
  }
  // Calling InitReporting again repeats the reporter's Init but never starts a second detection
  // thread.
  static std::once_flag detection_once;
  std::call_once(detection_once, [] {
    try {
      std::thread(platform::WithSignalStack(ReportDetectionThread)).detach();
    } catch (const std::system_error& e) {
      base::Log("the detection thread could not start: {}", e.what());
    }
  });
}

}  // namespace sysinfo
