// Deployment settings: values a deployment sets and tests change (server hosts, keys, CA bundle,
// waits). One JSON document, named by KESTRUN_SETTINGS, laid over built-in defaults. Each module
// keeps its own section as a record whose member initialisers are the built-in values:
//
//   struct NetSettings { std::string api_host = "..."; };
//   void OverlaySettings(const nlohmann::json& j, NetSettings& s) { Overlay(j, "api_host", s.api_host); }
//   NetSettings s = platform::LoadSettings<NetSettings>("net");
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/json_integer.h"

namespace platform {

// The parsed settings file; an empty object when KESTRUN_SETTINGS is unset, unreadable or not an object.
// Read once per process; ReloadSettings reads it again (tests that write a settings file).
std::shared_ptr<const nlohmann::json> SettingsDocument();
void ReloadSettings();

// Replaces `field` with j[key] when that is present and converts to the field's type; else keeps it.
// A number field takes only a whole number inside its type (never 1e30 cut into it).
template <class T>
void Overlay(const nlohmann::json& j, std::string_view key, T& field) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    field = JsonInteger<T>(*it).value_or(field);
    return;
  }
  try {
    T value = it->template get<T>();
    field = std::move(value);
  } catch (const nlohmann::json::exception&) {
    // A value of the wrong type keeps the built-in default.
  }
}

// The record of one section: built-in defaults with the file's section laid over them.
template <class T>
T LoadSettings(std::string_view section) {
  T value{};
  const auto doc = SettingsDocument();
  if (const auto it = doc->find(section); it != doc->end() && it->is_object()) OverlaySettings(*it, value);
  return value;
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
  // The program that exports the system's and the user's event journals (EvtExportLog).
  std::string journalctl = "/usr/bin/journalctl";
};
void OverlaySettings(const nlohmann::json& j, PlatformSettingsRecord& s);
PlatformSettingsRecord PlatformSettings();

}  // namespace platform
