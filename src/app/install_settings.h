// Small registry-backed facts shared with the store: its settings switches (with built-in
// defaults), one-way marks, throttling time stamps, and the installer's own file version.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace app {

// Built-in defaults of the store's settings, by exact name.
const std::map<std::string, std::int64_t, std::less<>>& SettingsDefaults();
const std::map<std::string, std::string, std::less<>>& SettingsTextDefaultsForTesting();
const std::map<std::string, std::int64_t, std::less<>>& AutoStartDefaults();

// A named flag under the product root's "Mark" subkey in HKCU; set when the number is not 0.
class InstallMark {
 public:
  explicit InstallMark(std::wstring name);
  bool IsSet() const;
  bool Set() const;

 private:
  std::wstring name_;
  std::wstring key_;
};

// A named time stamp under the product root's "Duration" subkey in HKCU.
class RegistryDuration {
 public:
  explicit RegistryDuration(std::wstring name);
  std::int64_t Get() const;

 private:
  std::wstring name_;
  std::wstring key_;  // empty when the name is empty
  std::int64_t default_ = 0;
};

std::int32_t GetAppStoreAutoStartSwitch();
// Writes the switch, then its mark; false when either could not be written.
bool SetAppStoreAutoStartSwitch(int on);
std::int32_t GetPreDownloadSwitch();

// The fixed file version of the installer's own module, "a.b.c.d"; "1.0.0.0" when unknown.
std::string GetOwnModuleVersion();

}  // namespace app
