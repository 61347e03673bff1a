// Deployment settings: values a deployment sets and tests change (server hosts, keys, CA bundle,
// waits). One JSON document, named by KESTRUN_SETTINGS, laid over built-in defaults. Each module
// keeps its own section as a record whose member initialisers are the built-in values:
//
//   struct NetSettings { std::string api_host = "..."; };
//   void OverlaySettings(const nlohmann::json& j, NetSettings& s) { Overlay(j, "api_host", s.api_host); }
//   NetSettings s = platform::LoadSettings<NetSettings>("net");
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json_integer.h"

namespace platform {

// The parsed settings file; an empty object when KESTRUN_SETTINGS is unset, unreadable or not an
// object, and for a process with root's rights when another account could change the file or a
// folder on its way (OpenHostCodeFile).
// Read once per process; ReloadSettingsForTesting reads it again (tests that write a settings file).
// A program checks the file at its start (CheckSettings below) and ends when it is bad, so the
// built-in defaults never stand in for a file that failed.
std::shared_ptr<const nlohmann::json> SettingsDocument();
void ReloadSettingsForTesting();

// The range a whole-number setting must lie in. Every number of ours is a count, a size or a time,
// so none is negative; a key for which zero means nothing useful declares {.min = 1}.
struct SettingRange {
  std::int64_t min = 0;
  std::int64_t max = std::numeric_limits<std::int64_t>::max();
};

namespace settings_check {
// True while CheckSettings reads every section on this thread: Overlay then reports each key it
// knows and each value it refuses.
bool Active();
void NoteKey(std::string_view key);
void NoteRefused(std::string_view key, std::string expected);

template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};

template <class T>
std::string Expected(const SettingRange& range) {
  if constexpr (std::is_same_v<T, bool>) {
    return "true or false";
  } else if constexpr (std::is_integral_v<T>) {
    const std::int64_t lowest = std::max<std::int64_t>(range.min, std::numeric_limits<T>::min());
    const std::uint64_t highest = std::cmp_less(std::numeric_limits<T>::max(), range.max)
                                      ? static_cast<std::uint64_t>(std::numeric_limits<T>::max())
                                      : static_cast<std::uint64_t>(range.max);
    return "a whole number from " + std::to_string(lowest) + " to " + std::to_string(highest);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "a string";
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return "an array of strings";
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    return "an object of strings";
  } else {
    return "a value of the setting's type";
  }
}

// Converts one present value into `field`; false (reported while checking) when it does not fit.
template <class T>
bool Take(const nlohmann::json& value, std::string_view key, T& field, const SettingRange& range) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    const auto number = JsonInteger<T>(value);
    if (number && std::cmp_greater_equal(*number, range.min) && std::cmp_less_equal(*number, range.max)) {
      field = *number;
      return true;
    }
  } else {
    try {
      T converted = value.template get<T>();
      field = std::move(converted);
      return true;
    } catch (const nlohmann::json::exception&) {
    }
  }
  if (Active()) NoteRefused(key, Expected<T>(range));
  return false;
}
}  // namespace settings_check

// Replaces `field` with j[key] when that is present and converts to the field's type; else keeps it
// (and CheckSettings reports it). A number field takes only a whole number inside its type and
// `range` (never 1e30 cut into it); an optional field is set only by a value that converts.
template <class T>
void Overlay(const nlohmann::json& j, std::string_view key, T& field, SettingRange range = {}) {
  if (settings_check::Active()) settings_check::NoteKey(key);
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if constexpr (settings_check::IsOptional<T>::value) {
    typename T::value_type value{};
    if (settings_check::Take(*it, key, value, range)) field = std::move(value);
  } else {
    settings_check::Take(*it, key, field, range);
  }
}

// What a path setting names. A process with root's rights takes a settings file only when each
// path it names is root's alone, and the whole way to it (OpenHostCodeFile): nothing another account
// can change becomes what root reads, runs or writes in.
enum class SettingPath {
  kHostFile,       // a file or program of the host that root reads or runs
  kHostFolder,     // a folder of the host that root reads below
  kWindowsFolder,  // a folder (Windows path) that root writes in
};

namespace settings_check {
void NotePath(std::string_view key, SettingPath kind, const std::string& path);
}  // namespace settings_check

// Overlay for a setting that names a path (a string, or an object whose values are paths); while the
// check runs, each path the file gives is checked as `kind` says.
template <class T>
void OverlayPath(const nlohmann::json& j, std::string_view key, T& field, SettingPath kind) {
  Overlay(j, key, field);
  const auto it = j.find(key);
  if (!settings_check::Active() || it == j.end()) return;
  if (it->is_string()) settings_check::NotePath(key, kind, it->template get<std::string>());
  if (it->is_object()) {
    for (const auto& value : *it) {
      if (value.is_string()) settings_check::NotePath(key, kind, value.template get<std::string>());
    }
  }
}

// Overlay for a host setting: a string "host" or "host:port" (a name, an IPv4 address or a bracketed
// IPv6 one; a port from 1 to 65535), with no scheme, path or anything else the program would put
// around it; with HostForm::kNoPort a host alone.
enum class HostForm { kHostPort, kNoPort };
void OverlayHost(const nlohmann::json& j, std::string_view key, std::string& field,
                 HostForm form = HostForm::kHostPort);

// Overlay for a string setting that takes one of `choices` only.
void OverlayChoice(const nlohmann::json& j, std::string_view key, std::string& field,
                   std::initializer_list<std::string_view> choices);

// The record of one section: built-in defaults with the file's section laid over them.
template <class T>
T LoadSettings(std::string_view section) {
  T value{};
  const auto doc = SettingsDocument();
  if (const auto it = doc->find(section); it != doc->end() && it->is_object()) OverlaySettings(*it, value);
  return value;
}

// The check of the whole file at a program's start: every section a module registered is loaded
// once with Overlay reporting, so a key added to a section's OverlaySettings is checked with no more
// work. A module registers each record it loads, beside its OverlaySettings:
//
//   [[maybe_unused]] const bool kSectionChecked = platform::RegisterSettingsSection<NetSettings>("net");
struct SettingsProblem {
  std::string key;       // "section.key"; "" for the file as a whole, "section" for a section
  std::string expected;  // what the program takes there ("a whole number from 1 to 2147483647")
};
struct SettingsReport {
  std::string file;                       // KESTRUN_SETTINGS ("" when unset)
  std::vector<SettingsProblem> problems;  // what the program cannot take; any one ends the run
};
// A key given twice in one object, a section that no program of the project reads and a key that no
// record of its section reads are problems too (a misspelt section or key must not leave the run on
// a built-in value). A section that another program reads and this one does not is passed over: one
// file serves the installer, the devserver and the test programs. The document checked is the one
// every later LoadSettings reads.
SettingsReport CheckSettings();

void RegisterSettingsReader(std::string_view section, std::function<void(const nlohmann::json&)> read);
template <class T>
bool RegisterSettingsSection(std::string_view section) {
  RegisterSettingsReader(section, [](const nlohmann::json& j) {
    T record{};
    OverlaySettings(j, record);
  });
  return true;
}

// Settings of the platform layer itself.
struct PlatformSettingsRecord {
  unsigned ansi_code_page = 936;  // the system ANSI code page the machine profile runs under
  // Where the host's process and device file systems are read (tests point them at fixture trees).
  std::string proc_root = "/proc";
  std::string sys_root = "/sys";
  // The PCI id list that names display adapters.
  std::string pci_ids = "/usr/share/misc/pci.ids";
  // The host program that opens a web link in the user's browser; it gets the link as its one argument.
  std::string url_opener = "/usr/bin/xdg-open";
  // The program that exports the system's and the user's event journals (EvtExportLog), and how long
  // an export may take: the user's journal is exported by a process of the user's, which may never end.
  std::string journalctl = "/usr/bin/journalctl";
  unsigned journal_export_ms = 120000;
  // How long an elevated process waits for the reply of a call on the user's hive, which a process of
  // the user's makes for it (user_hive_broker.h); past it the call and the later ones fail.
  unsigned user_hive_reply_ms = 10000;
};
void OverlaySettings(const nlohmann::json& j, PlatformSettingsRecord& s);
PlatformSettingsRecord PlatformSettings();

}  // namespace platform
