// The machine-wide registrations made at the end of an installation: the entry in the system's list
// of installed programs, the product's URL scheme, and the "OemCounter" of channels that installed
// the product. Every write is attempted; failures are reported at most as one conjunction and the
// install goes on.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/registry.h"

namespace engine {

// The publisher shown in the list of installed programs.
inline constexpr std::wstring_view kPublisher = L"Corvane Software Ltd.";

// Writes the uninstall entry of the store ("Kestrun") or the engine ("Kestrun-ms") variant for the
// product folder's "Uninstall.exe", then registers the URL scheme for its "KestrunLauncher.exe";
// true when every value was written.
bool WriteUninstallEntry(std::wstring_view version, bool engine);
// Removes what WriteUninstallEntry wrote for the variant: its uninstall key and the URL scheme.
void RemoveUninstallEntry(bool engine);
// The keys WriteUninstallEntry writes for the variant: its uninstall key (HKLM) and the URL scheme's
// (HKEY_CLASSES_ROOT).
std::vector<std::pair<base::HKEY, std::wstring>> UninstallEntryKeys(bool engine);
// The same keys as a roll-back keeps and puts back: the URL scheme's in the machine's own classes.
// The classes root would read the user's classes where they hold the key, and a copy of the user's
// put back where the user's key is gone by then lands in the machine's.
std::vector<std::pair<base::HKEY, std::wstring>> KeptRegistrationKeys(bool engine);

// Writes "DisplayIcon", "DisplayName", "DisplayVersion", "Publisher" and "UninstallString" under
// HKLM's uninstall key of `name`; true when all five were written.
bool WriteUninstallRegistryEntry(std::wstring_view name, std::wstring_view uninstall_command,
                                 std::wstring_view icon_path, std::wstring_view display_name,
                                 std::wstring_view display_version, std::wstring_view publisher);

// Registers the scheme under HKEY_CLASSES_ROOT so the shell opens its links with the launcher; true
// when all six writes succeeded.
bool RegisterUrlProtocol(std::wstring_view scheme_key, std::wstring_view class_text, std::wstring_view launcher);

// The channels that set a bit of "OemCounter" under the product root in HKLM, marked at most once per
// process (the first call uses the mark up, whatever its channel).
class OemCounter {
 public:
  OemCounter();
  void Mark(std::string_view channel);

 private:
  std::map<std::string, std::uint64_t, std::less<>> bits_;
  bool done_ = false;
};
OemCounter& ProcessOemCounter();
inline void MarkOemCounter(std::string_view channel) { ProcessOemCounter().Mark(channel); }

}  // namespace engine
