#include "platform/settings.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "platform/json_bounded.h"

namespace platform {
namespace {

struct SettingsCache {
  std::mutex mutex;
  std::shared_ptr<const nlohmann::json> document;
};

SettingsCache& Cache() {
  static SettingsCache& cache = *new SettingsCache;  // never destroyed: threads still working at exit read it
  return cache;
}

struct ReadResult {
  nlohmann::json document = nlohmann::json::object();
  std::optional<std::string> expected;  // set when the file is named but cannot be taken
};

ReadResult ReadSettingsFile() {
  ReadResult result;
  const char* path = std::getenv("KESTRUN_SETTINGS");
  if (!path || !*path) return result;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    result.expected = "a readable file";
    return result;
  }
  // Read no further than one byte past the reader's size bound, which then refuses the text.
  const JsonLimits limits;
  std::string text;
  char chunk[65536];
  while (text.size() <= limits.max_bytes && (in.read(chunk, sizeof chunk) || in.gcount() > 0)) {
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
  }
  std::string why;
  auto doc = ParseJsonBounded(text, limits, &why);
  if (!doc) {
    result.expected = "a JSON object (" + why + ")";
  } else if (doc->is_object()) {
    result.document = std::move(*doc);
  } else {
    result.expected = std::string("a JSON object, got ") + doc->type_name();
  }
  return result;
}

struct SettingsReaders {
  std::mutex mutex;
  std::multimap<std::string, std::function<void(const nlohmann::json&)>, std::less<>> readers;
};

SettingsReaders& Readers() {
  static SettingsReaders& readers = *new SettingsReaders;  // filled during static initialisation
  return readers;
}

// The check under way on this thread: the section being read, the keys its readers know and what
// they refused.
struct CheckState {
  std::string section;
  std::set<std::string, std::less<>> known;
  std::vector<SettingsProblem> problems;
};
thread_local CheckState* t_check = nullptr;

}  // namespace

std::shared_ptr<const nlohmann::json> SettingsDocument() {
  auto& cache = Cache();
  std::lock_guard lock(cache.mutex);
  if (!cache.document) cache.document = std::make_shared<const nlohmann::json>(ReadSettingsFile().document);
  return cache.document;
}

void ReloadSettings() {
  auto& cache = Cache();
  std::lock_guard lock(cache.mutex);
  cache.document = std::make_shared<const nlohmann::json>(ReadSettingsFile().document);
}

namespace settings_check {
bool Active() { return t_check != nullptr; }
void NoteKey(std::string_view key) { t_check->known.emplace(key); }
void NoteRefused(std::string_view key, std::string expected) {
  t_check->problems.push_back({t_check->section + "." + std::string(key), std::move(expected)});
}
}  // namespace settings_check

void RegisterSettingsReader(std::string_view section, std::function<void(const nlohmann::json&)> read) {
  auto& readers = Readers();
  std::lock_guard lock(readers.mutex);
  readers.readers.emplace(std::string(section), std::move(read));
}

SettingsReport CheckSettings() {
  SettingsReport report;
  if (const char* path = std::getenv("KESTRUN_SETTINGS")) report.file = path;
  ReadResult read = ReadSettingsFile();
  if (read.expected) {
    report.problems.push_back({"", std::move(*read.expected)});
    return report;
  }
  auto& readers = Readers();
  std::lock_guard lock(readers.mutex);
  for (const auto& [section, value] : read.document.items()) {
    const auto [first, last] = readers.readers.equal_range(section);
    if (first == last) {
      report.unknown_keys.push_back(section);
      continue;
    }
    if (!value.is_object()) {
      report.problems.push_back({section, std::string("an object, got ") + value.type_name()});
      continue;
    }
    CheckState state{section, {}, {}};
    t_check = &state;
    for (auto it = first; it != last; ++it) it->second(value);
    t_check = nullptr;
    for (auto& problem : state.problems) report.problems.push_back(std::move(problem));
    for (const auto& [key, unused] : value.items()) {
      if (!state.known.contains(key)) report.unknown_keys.push_back(section + "." + key);
    }
  }
  return report;
}

void OverlaySettings(const nlohmann::json& j, PlatformSettingsRecord& s) {
  Overlay(j, "ansi_code_page", s.ansi_code_page);
  Overlay(j, "proc_root", s.proc_root);
  Overlay(j, "sys_root", s.sys_root);
  Overlay(j, "pci_ids", s.pci_ids);
  Overlay(j, "url_opener", s.url_opener);
  Overlay(j, "journalctl", s.journalctl);
}

PlatformSettingsRecord PlatformSettings() { return LoadSettings<PlatformSettingsRecord>("platform"); }

namespace {
[[maybe_unused]] const bool kSectionChecked = RegisterSettingsSection<PlatformSettingsRecord>("platform");
}  // namespace

}  // namespace platform
