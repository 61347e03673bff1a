/*
 * Assembles the environment record sent with server requests. BuildStaticEnvInfo gathers machine
 * basics, locale, the largest writable drive, graphics and the device identifier once. GetEnvInfo
 * copies that record and refills the per-request fields from the install state, registry readers
 * and the process list. The virtualization state comes from a system probe, except on Windows 7:
 * there, a CPU that reports virtualization support leads to QueryVtByDriver. It installs the
 * product's signed driver as a temporary service, sends one control request to its device and
 * records the answer. The result is kept in one process-wide VtDriverQuery guarded by its mutex.
 */
#include "sysinfo/env_info.h"

#include <array>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>

#include "app/install_settings.h"
#include "app/install_state.h"
#include "app/multi_inst.h"
#include "base/registry.h"
#include "base/text.h"
#include "machine/disk_list.h"
#include "machine/process_util.h"
#include "machine/system_probe.h"
#include "platform/file_times.h"
#include "platform/services.h"
#include "sysinfo/graphic_info.h"
#include "sysinfo/probes.h"
#include "sysinfo/sysinfo_settings.h"
#include "sysinfo/zorbe.h"

namespace sysinfo {
namespace {

// Service name passed to CreateService and OpenService. A service of this name that an earlier
// query left installed is why creation may fail with "exists" and fall back to opening.
constexpr const char* kVtServiceName = "GET_VT";
constexpr wchar_t kVtDevice[] = L"\\\\.\\InfoDriver";
constexpr std::uint32_t kVtControlCode = 0x222000;
// The device's 4-byte answer is matched exactly against these two words. Any other value,
// including an output buffer the device left at zero, yields -1.
constexpr std::uint32_t kVtEnabledAnswer = 0x2000;
constexpr std::uint32_t kVtDisabledAnswer = 0x1000;

// The function-local static is built on first use with C++'s thread-safe local-static
// initialization. Every caller in the process shares its mutex and state.
VtDriverQuery& ProcessVtDriverQuery() {
  static VtDriverQuery query;
  return query;
}

// Loads the driver and asks its device; -1 unless the device answered.
std::int32_t AskDriver(const std::wstring& driver_path) {
  // Clears any leftover service first, so CreateService can register the current driver path.
  machine::RemoveVtService();
  const auto manager = platform::ServiceManager::Open();
  if (!manager) return -1;
  std::uint32_t error = 0;
  auto service = manager->CreateService(kVtServiceName, driver_path, error);
  // An existing service or a pending operation falls back to opening the registered service by
  // name. Any other creation error gives -1.
  if (!service && (error == platform::kErrorServiceExists || error == platform::kErrorIoPending)) {
    service = manager->OpenService(kVtServiceName);
  }
  if (!service) return -1;
  // A service that did not start, or whose device does not open, stays installed: the next
  // process's query removes it first.
  const std::uint32_t started = service->Start();
  // Zero means the service started. An already running service is accepted too, and its device is
  // opened as usual.
  if (started != 0 && started != platform::kErrorServiceAlreadyRunning) return -1;
  const auto device = platform::OpenDevice(kVtDevice, error);
  if (!device) return -1;
  // The request word comes from the sysinfo settings. It is copied byte by byte into the 4-byte
  // input buffer in host byte order.
  const std::uint32_t request = LoadSysinfoSettings().vt_driver_request;
  std::array<std::byte, 4> input{};
  std::array<std::byte, 4> output{};
  std::memcpy(input.data(), &request, 4);
  platform::DeviceIoControl(*device, kVtControlCode, input, output);  // the answer tells; the result does not
  std::uint32_t answer = 0;
  std::memcpy(&answer, output.data(), 4);
  // An answer equal to kVtEnabledAnswer gives 1, one equal to kVtDisabledAnswer gives 0, and
  // anything else gives -1. The state is written to the registry before the service is removed
  // again.
  const std::int32_t state = answer == kVtEnabledAnswer ? 1 : answer == kVtDisabledAnswer ? 0 : -1;
  SetVtState(state);
  machine::RemoveVtService();
  return state;
}

std::int32_t VtStateForRequest() {
  // Outside Windows 7 the machine probe answers directly. On Windows 7, a CPU without reported
  // virtualization support gives 0 without loading the driver.
  if (!machine::IsWindows7()) return machine::GetVtState();
  return machine::CpuSupportsVirtualization() == 1 ? QueryVtByDriver(ProcessVtDriverQuery()) : 0;
}

// The cast to unsigned char keeps bytes above 127 valid arguments for toupper.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

bool SetVtState(std::int64_t state) {
  // The signed state is stored as its 64-bit two's-complement pattern, so -1 is written as all
  // ones. The key is MultiInst's path 0.
  return app::RecordMachineState(app::MultiInst::Instance().GetPath(0), L"VtState",
                           static_cast<std::uint64_t>(state));
}

std::int32_t QueryVtByDriver(VtDriverQuery& query) {
  std::lock_guard lock(query.mutex);
  // Any value other than -2 means a query already ran in this process. That result is returned
  // without touching the driver again, even when it was -1.
  if (query.state != -2) return query.state;
  // Set to -1 before the attempt, so an empty version folder or a failed driver load still marks
  // the query as done.
  query.state = -1;
  const std::wstring folder = app::MultiInst::Instance().GetVersionFolder(1, true);
  if (folder.empty()) return query.state;
  // Adds a backslash only when the folder lacks a trailing one. A folder ending in "1.0" gets
  // "\cpuinfo_signed.sys" appended; one already ending in "1.0\" gets only the file name.
  const std::wstring driver_path = folder + (folder.back() == L'\\' ? L"" : L"\\") + L"cpuinfo_signed.sys";
  // The privilege object lives until the function returns, so it spans the whole driver query.
  const machine::ScopedPrivilege debug(L"SeDebugPrivilege");
  query.state = AskDriver(driver_path);
  return query.state;
}

net::EnvInfo BuildStaticEnvInfo() {
  net::EnvInfo info;
  machine::SystemBasics basics;
  machine::GetMachineInfo(basics);
  info.cpu_core_number = basics.cpu_core_number;
  info.physical_memory = basics.physical_memory;
  info.architecture = basics.architecture;
  info.architecture_machine = basics.architecture_machine;
  info.cpu_vendor = basics.cpu_vendor;
  info.cpu_model = basics.cpu_model;
  info.system_version = basics.system_version;
  info.locale = base::WideToUtf8(GetLocaleName());
  // The drive scan writes and deletes a probe file on each candidate: once per process.
  info.max_disk_size = machine::FindLargestWritableDrive().first;
  GraphicInfoDetector& graphics = GraphicInfoDetector::Instance();
  // Returns at once; the detector filled its fields from the registry cache when it was
  // constructed.
  graphics.WaitOpenglInfo();
  info.graphics_vendor = graphics.vendor_class;
  info.graphics_model = graphics.opengl_renderer;
  info.guid = GetVyncGuid();
  return info;
}

net::EnvInfo GetEnvInfo() {
  // Built on the first call as a thread-safe local static. Later calls start from a copy, so the
  // drive scan and the graphics read are not repeated.
  static const net::EnvInfo base_record = BuildStaticEnvInfo();
  net::EnvInfo info = base_record;
  const app::MultiInst& inst = app::MultiInst::Instance();
  // Read only: the record is built during a failed install's clean-up too, where a version written
  // back would undo the clean-up.
  info.kobux_version = base::WideToUtf8(inst.GetInstalledVersion(2, false));
  info.kestrun_version = base::WideToUtf8(inst.GetInstalledVersion(1, false));
  info.client_type = app::GetClientType();
  // The OEM type and the login fields are fixed or emptied here, whatever the static record held.
  info.oem_type = 0;
  info.hyperv_state = machine::IsHyperVPresent();
  info.image_version = base::WideToUtf8(inst.GetInstalledVersion(3, false));
  info.main_version = base::WideToUtf8(inst.GetVersion());
  info.media_channel = std::to_string(static_cast<std::uint32_t>(inst.GetChannelId()));
  info.vt_state = VtStateForRequest();
  info.login_openid.clear();
  info.login_type.clear();
  info.zorbe = GetZorbeQ36();
  info.region = Upper(base::WideToUtf8(GetLocaleCountry()));
  info.is_auto_pre_download = app::GetPreDownloadSwitch();
  // 1 when a process with this name is running at the moment of the call, else 0.
  info.is_open_market = machine::FindProcessIdByName(L"KestrunStore.exe") != 0 ? 1 : 0;
  // The folder's birth time itself: a conversion through local calendar fields would be an hour off
  // under daylight saving.
  const std::wstring install_path = inst.GetInstallPath(false);
  const auto created = install_path.empty() ? std::nullopt : platform::FileCreationTime(install_path);
  // An empty install path, an unreadable creation time or a non-positive time each give 0.
  info.lmr_install_time = created && *created > 0 ? static_cast<std::uint64_t>(*created) : 0;
  info.lmr_open_time = app::GetAppStoreLaunchTime();
  return info;
}

}  // namespace sysinfo
