/*
 * Reads and writes the store's settings switches, one-way marks and time stamps in the registry,
 * under paths taken from the MultiInst singleton, which must be initialized first. Reads fall back
 * to the built-in tables when a value is missing. Setting the auto-start switch writes a mark
 * afterwards when none exists yet.
 */
#include "app/install_settings.h"

#include "app/machine_services.h"
#include "app/multi_inst.h"
#include "base/registry.h"

namespace app {
namespace {

// Keeps the low 32 bits as a signed value, so 0xFFFFFFFF gives -1 and 0x100000001 gives 1.
std::int32_t Low32(std::uint64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

}  // namespace

// Built once on the first call and shared after that; std::less<> lets at and find take a literal
// or string_view directly.
const std::map<std::string, std::int64_t, std::less<>>& SettingsDefaults() {
  static const std::map<std::string, std::int64_t, std::less<>> table = {
      {"KestrunUpgradeOption", 1},        {"NotificationOption", 1},
      {"AppStoreCloseOption", 0},         {"BossKey", 0},
      {"AiHotKeyOption", 1},              {"AiDocSeekerHotKeyOption", 0},
      {"BossKeyHideTaskbarTray", 0},      {"CreateAppShortcut", 1},
      {"AutoSilentUpdate", 1},            {"AppNotification", 1},
      {"DefaultReplaceLocalApk", 1},      {"PreDownloadSwitch", 1},
      {"PermanentlyQuitAiAssistant", 0},  {"EnableOpenVfsOnMarketStart", 0},
      {"AiDocSeekerEnableAiSearch", 0},
  };
  return table;
}

const std::map<std::string, std::string, std::less<>>& SettingsTextDefaultsForTesting() {
  static const std::map<std::string, std::string, std::less<>> table = {{"DisableAppNotificationList", "[]"}};
  return table;
}

const std::map<std::string, std::int64_t, std::less<>>& AutoStartDefaults() {
  static const std::map<std::string, std::int64_t, std::less<>> table = {
      {"AppStoreAutoStartSwitch", 1}, {"KestrunAutoStartSwitch", 1}};
  return table;
}

// Before MultiInst::Init there is no root: the mark then has no key and is neither read nor written.
InstallMark::InstallMark(std::wstring name) : name_(std::move(name)) {
  if (const std::wstring root = MultiInst::Instance().GetPath(0); !root.empty()) key_ = root + L"\\Mark";
}

// A missing value reads as the fallback 0, so it is not set; any non-zero QWORD, such as 2, counts
// as set.
bool InstallMark::IsSet() const {
  return !key_.empty() && base::RegGetQword(base::HKEY_CURRENT_USER, key_, name_, 0) != 0;
}

bool InstallMark::Set() const {
  return !key_.empty() && base::RegSetQword(base::HKEY_CURRENT_USER, key_, name_, 1);
}

// An empty name leaves the key empty too, so Get never touches the registry for it.
RegistryDuration::RegistryDuration(std::wstring name) : name_(std::move(name)) {
  const std::wstring root = MultiInst::Instance().GetPath(0);
  if (!name_.empty() && !root.empty()) key_ = root + L"\\Duration";
}

// default_ is 0, so a missing key or value reads as 0.
std::int64_t RegistryDuration::Get() const {
  if (key_.empty()) return default_;
  return static_cast<std::int64_t>(
      base::RegGetQword(base::HKEY_CURRENT_USER, key_, name_, static_cast<std::uint64_t>(default_)));
}

std::int32_t GetAppStoreAutoStartSwitch() {
  const auto fallback = static_cast<std::uint64_t>(AutoStartDefaults().at("AppStoreAutoStartSwitch"));
  return Low32(base::RegGetQword(base::HKEY_LOCAL_MACHINE, MultiInst::Instance().GetStoreSettingsKeyPath(),
                                 L"AppStoreAutoStartSwitch", fallback));
}

// Any value other than 1 is stored as 0, so passing 2 turns the switch off.
bool SetAppStoreAutoStartSwitch(int on) {
  // The mark says the switch is written: it comes after it.
  if (!base::RegSetQword(base::HKEY_LOCAL_MACHINE, MultiInst::Instance().GetStoreSettingsKeyPath(),
                         L"AppStoreAutoStartSwitch", on == 1 ? 1 : 0)) {
    return false;
  }
  const InstallMark mark(L"bugfix.switch.autostart.mark");
  // A mark that already exists keeps its value, so 5 stays 5. If writing a new mark fails, the
  // call returns false even though the switch was written.
  return mark.IsSet() || mark.Set();
}

// Per user: read from HKCU, so an HKLM value of the same name is ignored.
std::int32_t GetPreDownloadSwitch() {
  const auto fallback = static_cast<std::uint64_t>(SettingsDefaults().at("PreDownloadSwitch"));
  return Low32(base::RegGetQword(base::HKEY_CURRENT_USER, MultiInst::Instance().GetStoreSettingsKeyPath(),
                                 L"PreDownloadSwitch", fallback));
}

std::string GetOwnModuleVersion() { return Machine().OwnModuleVersion(); }

}  // namespace app
