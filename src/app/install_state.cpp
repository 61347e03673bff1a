/*
 * Answers what the machine already holds and what this run is. The store-installed,
 * earlier-install, fully-installed and installed-not-fully answers are each computed once per
 * process with std::call_once and cached in file globals, so later registry or file changes never
 * show in them. The run predicates read the GlobalConfig's install configuration on every call.
 * GlobalConfig's disk list depends on an app-information reply, which sets the required space, and
 * the first sorted disk picks the default install directory.
 */
#include "app/install_state.h"

#include <cmath>
#include <mutex>

#include "app/multi_inst.h"
#include "base/json_parse.h"
#include "base/logger.h"
#include "base/registry.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace app {
namespace {

// HasTargetApp rejects ids with this prefix, including its final dot; com.deveveza.installer does
// not match it.
constexpr std::string_view kSdkPackagePrefix = "com.deveveza.install.";
constexpr std::string_view kStoreSdkSource = "DevevEza";

std::once_flag g_installed_once;
bool g_installed = false;
bool g_earlier_install = false;
std::once_flag g_fully_once;
bool g_fully = false;
std::once_flag g_not_fully_once;
bool g_not_fully = false;

struct StateRecords {
  std::mutex mutex;
  bool ended = false;
};
// Never destroyed: detached threads may record while the process exits.
StateRecords& TheStateRecords() {
  static StateRecords& records = *new StateRecords;
  return records;
}

}  // namespace

bool RecordMachineState(const std::wstring& key, std::wstring_view name, std::uint64_t value) {
  StateRecords& records = TheStateRecords();
  std::lock_guard lock(records.mutex);
  // The check and the write share the lock, so once EndStateRecords has returned, no write can
  // start or still be under way.
  return !records.ended && base::RegSetQword(base::HKEY_LOCAL_MACHINE, key, name, value);
}

void EndStateRecords() {
  StateRecords& records = TheStateRecords();
  std::lock_guard lock(records.mutex);
  records.ended = true;
}

namespace {
// Both answers come from the machine as it was before this run wrote anything.
void CheckAppStoreInstalled() {
  // One call_once fills both values, so whichever of IsAppStoreInstalled and HadEarlierInstall
  // runs first pays for both reads.
  std::call_once(g_installed_once, [] {
    g_earlier_install = MultiInst::Instance().HasEarlierInstall();
    g_installed = MultiInst::Instance().IsStoreInstalled();
  });
}
}  // namespace

bool IsAppStoreInstalled() {
  CheckAppStoreInstalled();
  return g_installed;
}

bool HadEarlierInstall() {
  CheckAppStoreInstalled();
  return g_earlier_install;
}

bool EvaluateAppStoreFullyInstalled(bool store_installed) {
  if (!store_installed) return false;
  if (platform::PathExists(GetStoreUiDllPath())) return true;
  const MultiInst& inst = MultiInst::Instance();
  if (base::RegGetQword(base::HKEY_CURRENT_USER, inst.GetPath(1), L"BrandCode", 0) == 10) return false;
  return base::CompareVersion(inst.GetVersion(), L"3.0.87.0") < 0;
}

void CheckAppStoreFullyInstalled() { g_fully = EvaluateAppStoreFullyInstalled(IsAppStoreInstalled()); }

bool IsAppStoreFullyInstalled() {
  std::call_once(g_fully_once, CheckAppStoreFullyInstalled);
  return g_fully;
}

bool IsAppStoreInstalledNotFully() {
  // Built from the two cached answers, so it also keeps its first value.
  std::call_once(g_not_fully_once, [] { g_not_fully = IsAppStoreInstalled() && !IsAppStoreFullyInstalled(); });
  return g_not_fully;
}

bool IsSilentInstallMode(const GlobalConfig& config) { return config.GetInstallConfig().install_mode == 2; }

bool HasTargetApp(const GlobalConfig& config) {
  const InstallConfig held = config.GetInstallConfig();
  const std::string id = held.app_id.value_or(std::string());
  // A missing or empty id is not a target app, and neither is an id that starts with the SDK
  // prefix.
  if (id.empty() || id.starts_with(kSdkPackagePrefix)) return false;
  // A pull-up type of 2 also means there is no target; a missing pull-up type does not.
  return !(held.app_pullup_type && *held.app_pullup_type == 2);
}

bool IsFromStoreSdk(const GlobalConfig& config) { return config.GetInstallConfig().source_trace == kStoreSdkSource; }

std::wstring GetStoreUiDllPath() {
  return MultiInst::Instance().GetVersionFolder(1, false) + L"\\store_ui_dll.dll";
}

std::optional<std::uint64_t> ReadDiskSpaceRequired(const nlohmann::json& ext_info) {
  const auto it = ext_info.find("disk_space_required");
  if (it == ext_info.end()) return std::nullopt;
  // nlohmann stores parsed non-negative integers as unsigned, so a negative integer falls through
  // to nullopt.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_float()) {
    const double d = it->get<double>();
    // The value must be finite and in [0, 2^64) so the cast cannot overflow; the fraction is
    // dropped, so 1.9 gives 1.
    if (std::isfinite(d) && d >= 0 && d < 18446744073709551616.0) return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;  // negative, not a number: no usable requirement
}

std::uint64_t GetAppDiskSpaceRequired(std::string_view app_info_reply) {
  using nlohmann::json;
  const json reply = base::ParseJsonBounded(app_info_reply).value_or(nullptr);
  if (!reply.is_object()) return kDefaultDiskSpaceRequired;
  const auto apps = reply.find("apps");
  // apps may be an array or an object; for an object, begin() is its first value in nlohmann's key
  // order.
  if (apps == reply.end() || !(apps->is_array() || apps->is_object()) || apps->empty()) {
    return kDefaultDiskSpaceRequired;
  }
  const json& first = *apps->begin();
  if (!first.is_object()) return kDefaultDiskSpaceRequired;
  const auto ext = first.find("ext_info");
  if (ext == first.end() || !ext->is_string()) return kDefaultDiskSpaceRequired;
  // ext_info is JSON text stored inside a string, so it is parsed a second time.
  const json ext_info = base::ParseJsonBounded(ext->get<std::string>()).value_or(nullptr);
  if (!ext_info.is_object()) return kDefaultDiskSpaceRequired;
  return ReadDiskSpaceRequired(ext_info).value_or(kDefaultDiskSpaceRequired);
}

void GlobalConfig::RefreshDiskList() {
  // The request and the disk probes run outside the mutex; only their results are stored under it.
  if (GetAppInfoReply().empty()) {
    // A failed request leaves an empty reply, which brings a new request on the next refresh. A
    // non-empty reply is kept and never requested again.
    std::string reply = app_info_source->RequestAppInfo(GetInstallConfig().app_id.value_or("")).value_or("");
    // Set before the disks are enumerated, so the enumeration below gets the new figure.
    disk_space_required = GetAppDiskSpaceRequired(reply);
    std::lock_guard lock(mutex_);
    app_info_reply_ = std::move(reply);
  }
  auto disks = Machine().SortDiskList(Machine().EnumerateDisks(disk_space_required));
  std::lock_guard lock(mutex_);
  disk_info_list_ = std::move(disks);
}

void GlobalConfig::InitDefaultDirectory() {
  RefreshDiskList();
  const std::vector<DiskInfo> disk_info_list = GetDiskInfoList();
  // C is used when the list is empty or its first root is empty; in that case default_disk_root_
  // is not changed.
  wchar_t letter = L'C';
  if (!disk_info_list.empty() && !disk_info_list.front().root.empty()) {
    letter = disk_info_list.front().root.front();
    std::lock_guard lock(mutex_);
    default_disk_root_ = disk_info_list.front().root;
  }
  std::string described;
  for (const auto& disk : disk_info_list) {
    if (!described.empty()) described += " | ";
    described += machine::DescribeDisk(disk);
  }
  base::Log("[DiskInfoList]: {}", described);
  SetInstallFolders(FoldersOf(DefaultInstallDirectory(letter)));
}

}  // namespace app
