/*
 * Writes and removes the machine-wide registrations of either variant and marks the installing
 * channel. WriteUninstallEntry builds the uninstaller command and passes it to
 * WriteUninstallRegistryEntry, then RegisterUrlProtocol points the scheme at the launcher.
 * UninstallEntryKeys names the keys those two write; RemoveUninstallEntry deletes them and
 * KeptRegistrationKeys moves the scheme's into HKLM's classes. OemCounter holds each channel's bit
 * and a once-only flag, and ProcessOemCounter is the one instance MarkOemCounter uses.
 */
#include "engine/shell_registry/uninstall_entry.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "app/multi_inst.h"
#include "base/registry.h"
#include "platform/paths.h"

namespace engine {
namespace {

constexpr std::wstring_view kUninstallKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
constexpr std::wstring_view kUrlScheme = L"Kestrun";

std::wstring_view EntryName(bool engine) { return engine ? L"Kestrun-ms" : L"Kestrun"; }

}  // namespace

bool WriteUninstallEntry(std::wstring_view version, bool engine) {
  const std::wstring folder = app::MultiInst::Instance().GetInstallFolder(1, true);
  const std::wstring uninstaller = platform::PathJoin(folder, L"Uninstall.exe");
  // E.g. the engine variant gives "\"<folder>\\Uninstall.exe\" --oem-uninstall=0
  // --uninstall-entry=1"; the store variant ends in 2.
  const std::wstring command =
      fmt::format(L"\"{}\" --{}={} --{}={}", uninstaller, L"oem-uninstall", 0, L"uninstall-entry", engine ? 1 : 2);
  const bool entry = WriteUninstallRegistryEntry(EntryName(engine), command, uninstaller,
                                                 engine ? L"CorvaneLumora-Kestrun" : L"CorvaneLumora", version, kPublisher);
  // The entry is written first and the scheme always after it, so neither write is skipped when
  // the other fails.
  return RegisterUrlProtocol(kUrlScheme, L"Kestrun class", platform::PathJoin(folder, L"KestrunLauncher.exe")) && entry;
}

void RemoveUninstallEntry(bool engine) {
  // Both variants share the scheme key, so removing either variant's entry removes the scheme too.
  for (const auto& [hive, key] : UninstallEntryKeys(engine)) base::RegDeleteKeyTree(hive, key);
}

std::vector<std::pair<base::HKEY, std::wstring>> UninstallEntryKeys(bool engine) {
  return {{base::HKEY_LOCAL_MACHINE, std::wstring(kUninstallKey) + std::wstring(EntryName(engine))},
          {base::HKEY_CLASSES_ROOT, std::wstring(kUrlScheme)}};
}

std::vector<std::pair<base::HKEY, std::wstring>> KeptRegistrationKeys(bool engine) {
  std::vector<std::pair<base::HKEY, std::wstring>> keys = UninstallEntryKeys(engine);
  for (auto& [hive, key] : keys) {
    // E.g. HKEY_CLASSES_ROOT with the scheme key becomes HKLM with "Software\\Classes\\" plus that
    // key; the uninstall key is already in HKLM and stays as it is.
    if (hive == base::HKEY_CLASSES_ROOT) {
      hive = base::HKEY_LOCAL_MACHINE;
      key = L"Software\\Classes\\" + key;
    }
  }
  return keys;
}

bool WriteUninstallRegistryEntry(std::wstring_view name, std::wstring_view uninstall_command,
                                 std::wstring_view icon_path, std::wstring_view display_name,
                                 std::wstring_view display_version, std::wstring_view publisher) {
  const std::wstring key = std::wstring(kUninstallKey) + std::wstring(name);
  const std::pair<std::wstring_view, std::wstring_view> values[] = {
      {L"DisplayIcon", icon_path},         {L"DisplayName", display_name}, {L"DisplayVersion", display_version},
      {L"Publisher", publisher},           {L"UninstallString", uninstall_command},
  };
  bool all = true;
  for (const auto& [value_name, text] : values) {
    // The call stands left of `&& all`, so every value is tried after a failure.
    all = base::RegSetString(base::HKEY_LOCAL_MACHINE, key, value_name, text) && all;
  }
  return all;
}

bool RegisterUrlProtocol(std::wstring_view scheme_key, std::wstring_view class_text, std::wstring_view launcher) {
  const std::wstring scheme(scheme_key);
  // Icon index 1 inside the launcher.
  const std::wstring icon = std::wstring(launcher) + L",1";
  const std::wstring command = fmt::format(L"\"{}\" \"%1\"", launcher);
  // The empty defaults of "shell" and "shell\open" write no value; they only make the keys.
  const std::pair<std::wstring, std::pair<std::wstring_view, std::wstring_view>> writes[] = {
      {scheme, {L"", class_text}},
      {scheme, {L"URL Protocol", launcher}},
      {scheme + L"\\DefaultIcon", {L"", icon}},
      {scheme + L"\\shell", {L"", L""}},
      {scheme + L"\\shell\\open", {L"", L""}},
      {scheme + L"\\shell\\open\\command", {L"", command}},
  };
  bool all = true;
  for (const auto& [key, value] : writes) {
    all = base::RegSetString(base::HKEY_CLASSES_ROOT, key, value.first, value.second) && all;
  }
  return all;
}

// One power of two per channel, so several channels share one value: lmr and verodi together read
// 9.
OemCounter::OemCounter() : bits_{{"lmr", 1}, {"zepro", 2}, {"strovi", 4}, {"verodi", 8}} {}

void OemCounter::Mark(std::string_view channel) {
  if (done_) return;
  // Used up before the lookup, so an unknown channel ends marking for this instance too.
  done_ = true;
  const auto it = bits_.find(channel);
  if (it == bits_.end()) return;
  const std::wstring root = app::MultiInst::Instance().GetPath(0);
  if (root.empty()) return;
  // A missing value reads as 0; the value is rewritten only when this channel's bit is new.
  const std::uint64_t old = base::RegGetQword(base::HKEY_LOCAL_MACHINE, root, L"OemCounter", 0);
  if (old & it->second) return;
  base::RegSetQword(base::HKEY_LOCAL_MACHINE, root, L"OemCounter", old | it->second);
}

OemCounter& ProcessOemCounter() {
  static OemCounter counter;
  return counter;
}

}  // namespace engine
