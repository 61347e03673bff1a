/*
 * Reads the settings file named by KESTRUN_SETTINGS into one cached JSON document and checks it at
 * a program's start. CheckSettings reads the file afresh and puts the result into the same cache
 * SettingsDocument serves. It then runs every registered reader of each section with a
 * thread-local CheckState set, so the header's Overlay helpers record the keys they know and the
 * values they refuse. Keys no reader notes and sections no program reads become problems too. For
 * a process with root's rights, the file and each path setting must be one only root can change.
 * The host and choice validators feed string settings through the same refusal path.
 */
#include "platform/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/code_files.h"
#include "platform/dir_fd.h"
#include "platform/json_bounded.h"
#include "platform/text.h"

namespace platform {
namespace {

struct SettingsCache {
  std::mutex mutex;
  // Null until the first read. A shared_ptr lets a holder keep reading an old document after a
  // reload replaces it.
  std::shared_ptr<const nlohmann::json> document;
};

SettingsCache& Cache() {
  static SettingsCache& cache = *new SettingsCache;  // never destroyed: threads still working at exit read it
  return cache;
}

// Every section a program of the project reads: the union of their registrations, which no one
// program links whole. tests/support/check_settings_sections.py keeps it equal to them.
constexpr std::string_view kProjectSections[] = {
    "app",     "engine", "feedback", "installer_ui", "ipc",    "kernel_objects",
    "machine", "net",    "platform", "processes",    "report", "security_software",
    "self_update", "server_api", "stop", "sysinfo", "teemo", "travik", "ui"};

struct ReadResult {
  // The document stays an empty object on every failure; a set `expected` marks the failure and
  // says what was wanted.
  nlohmann::json document = nlohmann::json::object();
  std::string key;                      // the key the fault is at, when it is at one
  std::optional<std::string> expected;  // set when the file is named but cannot be taken
};

// Judged by the effective uid, so a set-uid root program counts as root.
bool HasRootsRights() { return ::geteuid() == 0; }

// The file's bytes; for a process with root's rights only from a file root alone can change, read
// through the descriptor that was checked.
std::optional<std::string> ReadSettingsText(const char* path, std::optional<std::string>& expected) {
  // No further than one byte past the reader's size bound, which then refuses the text.
  const std::uint64_t max_bytes = JsonLimits{}.max_bytes + 1;
  // Without root's rights any openable file is read, a pipe from <(...) included.
  if (!HasRootsRights()) {
    const UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC));
    std::optional<std::string> text = file ? ReadToEnd(file.get(), max_bytes) : std::nullopt;
    if (!text) expected = "a readable file of at most " + std::to_string(max_bytes - 1) + " bytes";
    return text;
  }
  struct stat st {};
  // stat follows links, so a link to a regular file passes here, and OpenHostCodeFile then judges
  // the path.
  if (::stat(path, &st) != 0) {
    expected = "a readable file";
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    // Named as what it is: a shell's <(...) gives a pipe through a link, which root never reads.
    struct stat entry {};
    // lstat looks at the entry itself, so the message can say that a link led to the pipe or
    // device.
    const bool through_link = ::lstat(path, &entry) == 0 && S_ISLNK(entry.st_mode);
    const char* kind = S_ISFIFO(st.st_mode)   ? "a pipe"
                       : S_ISDIR(st.st_mode)  ? "a folder"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                                              : "a device";
    expected = std::string("a regular file only root can change, got ") + kind +
               (through_link ? " through a link" : "");
    return std::nullopt;
  }
  std::string why;
  const UniqueFd file = OpenHostCodeFile(path, why);
  std::optional<std::string> text = file ? ReadToEnd(file.get(), max_bytes) : std::nullopt;
  // The message carries either the check's own reason or, when the file opened, the size bound the
  // read broke.
  if (!text) expected = "a file only root can change (" + (file ? std::string("not a readable file of at most ") + std::to_string(max_bytes - 1) + " bytes" : why) + ")";
  return text;
}

ReadResult ReadSettingsFile() {
  ReadResult result;
  const char* path = std::getenv("KESTRUN_SETTINGS");
  // An unset or empty variable gives the empty document with no problem, so built-in defaults
  // apply.
  if (!path || !*path) return result;
  const std::optional<std::string> text = ReadSettingsText(path, result.expected);
  if (!text) return result;
  std::string why;
  auto doc = ParseJsonBounded(*text, JsonLimits{}, &why);
  if (!doc) {
    result.expected = "a JSON object (" + why + ")";
  } else if (!doc->is_object()) {
    result.expected = std::string("a JSON object, got ") + doc->type_name();
  } else if (auto duplicate = FirstDuplicateKey(*text)) {
    result.key = std::move(*duplicate);
    result.expected = "the key once in its object, got it twice";
  } else {
    result.document = std::move(*doc);
  }
  return result;
}

struct SettingsReaders {
  std::mutex mutex;
  // A multimap, so several records may register one section. All of them run, and a key counts as
  // known when any one notes it.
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
  // A sorted set, so the list of known keys in a problem is alphabetical.
  std::set<std::string, std::less<>> known;
  std::vector<SettingsProblem> problems;
};

// Why `path`, named by a setting, is not root's alone; nullopt when it is.
std::optional<std::string> UntrustedPath(SettingPath kind, const std::string& path) {
  std::string why;
  switch (kind) {
    case SettingPath::kHostFile:
      if (OpenHostCodeFile(path, why)) return std::nullopt;
      return "a file only root can change (" + path + ": " + why + ")";
    case SettingPath::kHostFolder:
      if (OpenHostAdministratorOnlyFolder(path, why)) return std::nullopt;
      return "a folder only root can change (" + path + ": " + why + ")";
    case SettingPath::kWindowsFolder:
      if (OpenAdministratorOnlyFolder(WidenUtf8(path), why)) return std::nullopt;
      return "a folder only root can change (" + path + ": " + why + ")";
  }
  return std::nullopt;
}
// Per thread, so Overlay calls made on other threads while a check runs report nothing.
thread_local CheckState* t_check = nullptr;

}  // namespace

std::shared_ptr<const nlohmann::json> SettingsDocument() {
  auto& cache = Cache();
  std::lock_guard lock(cache.mutex);
  // The first caller reads the file. Every later caller gets the same document until
  // ReloadSettingsForTesting or CheckSettings replaces it.
  if (!cache.document) cache.document = std::make_shared<const nlohmann::json>(ReadSettingsFile().document);
  return cache.document;
}

void ReloadSettingsForTesting() {
  auto& cache = Cache();
  std::lock_guard lock(cache.mutex);
  cache.document = std::make_shared<const nlohmann::json>(ReadSettingsFile().document);
}

namespace settings_check {
bool Active() { return t_check != nullptr; }
// These assume Active(): t_check is dereferenced unchecked, and the callers test Active() first.
void NoteKey(std::string_view key) { t_check->known.emplace(key); }
void NoteRefused(std::string_view key, std::string expected) {
  // The key is prefixed with its section: "net" and "api_host" give "net.api_host".
  t_check->problems.push_back({t_check->section + "." + std::string(key), std::move(expected)});
}
void NotePath(std::string_view key, SettingPath kind, const std::string& path) {
  // Without root's rights, or for an empty path, nothing is checked.
  if (!HasRootsRights() || path.empty()) return;
  if (auto why = UntrustedPath(kind, path)) NoteRefused(key, std::move(*why));
}
}  // namespace settings_check

void RegisterSettingsReader(std::string_view section, std::function<void(const nlohmann::json&)> read) {
  auto& readers = Readers();
  std::lock_guard lock(readers.mutex);
  // Runs from static initialisers, usually through RegisterSettingsSection, before main.
  readers.readers.emplace(std::string(section), std::move(read));
}

SettingsReport CheckSettings() {
  SettingsReport report;
  if (const char* path = std::getenv("KESTRUN_SETTINGS")) report.file = path;
  ReadResult read = ReadSettingsFile();
  if (read.expected) {
    // A failure of the file as a whole ends the check at once. The key is "" or the duplicated key
    // as it stands.
    report.problems.push_back({std::move(read.key), std::move(*read.expected)});
    return report;
  }
  {
    auto& cache = Cache();
    std::lock_guard lock(cache.mutex);
    // The checked document is cached, so every later LoadSettings reads exactly what was checked.
    cache.document = std::make_shared<const nlohmann::json>(read.document);
  }
  auto& readers = Readers();
  std::lock_guard lock(readers.mutex);
  // Only sections present in the file are visited; a registered section the file lacks runs no
  // reader.
  for (const auto& [section, value] : read.document.items()) {
    const auto [first, last] = readers.readers.equal_range(section);
    if (first == last) {
      // A project section this program does not link passes. A misspelt one such as "nett" is
      // reported with the full list.
      if (std::ranges::find(kProjectSections, section) != std::ranges::end(kProjectSections)) continue;
      std::string sections;
      for (const std::string_view known : kProjectSections) {
        sections += (sections.empty() ? "" : ", ") + std::string(known);
      }
      report.problems.push_back({section, "a section one of the project's programs reads (" + sections + ")"});
      continue;
    }
    if (!value.is_object()) {
      report.problems.push_back({section, std::string("an object, got ") + value.type_name()});
      continue;
    }
    CheckState state{section, {}, {}};
    // Every reader of the section runs with the one shared state, so their known keys and refusals
    // collect together.
    t_check = &state;
    for (auto it = first; it != last; ++it) it->second(value);
    t_check = nullptr;
    for (auto& problem : state.problems) report.problems.push_back(std::move(problem));
    for (const auto& [key, unused] : value.items()) {
      if (state.known.contains(key)) continue;
      std::string keys;
      for (const std::string& known : state.known) keys += (keys.empty() ? "" : ", ") + known;
      // A misspelt key such as "platform.proc_rot" is reported with the keys the section's readers
      // noted.
      report.problems.push_back({section + "." + key, "one of the section's keys (" + keys + ")"});
    }
  }
  return report;
}

namespace {
// Overlay for a string setting whose value `accepts` must take; `expected` says what it takes.
void OverlayAccepted(const nlohmann::json& j, std::string_view key, std::string& field,
                     const std::function<bool(std::string_view)>& accepts, const std::string& expected) {
  // Working on a copy keeps a refused value out of `field`; Overlay has already converted it if it
  // is a string.
  std::string value = field;
  Overlay(j, key, value);  // notes the key; refuses a value that is no string
  const auto it = j.find(key);
  // An absent key, or a non-string Overlay already refused, stops here, so no second problem is
  // raised.
  if (it == j.end() || !it->is_string()) return;
  if (accepts(value)) {
    field = std::move(value);
  } else if (settings_check::Active()) {
    settings_check::NoteRefused(key, expected);
  }
}

bool IsPort(std::string_view text) {
  // "8443" passes; "0443", "0" and "" fail on the first byte, and more than five digits are
  // refused before stoul.
  if (text.empty() || text.size() > 5 || text.front() == '0') return false;
  if (!std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return false;
  // Five digits can still exceed the limit: "65536" fails here.
  return std::stoul(std::string(text)) <= 65535;
}

bool IsHost(std::string_view text, HostForm form) {
  std::string_view host = text;
  std::string_view port;
  bool bracketed = false;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    // "[]" leaves an empty host, refused below.
    host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    // After the bracket only nothing, or a colon followed by a non-empty port, may follow.
    if (!rest.empty() && (!rest.starts_with(':') || (port = rest.substr(1)).empty())) return false;
    bracketed = true;
  } else if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (port.empty()) return false;
  }
  if (!port.empty() && (form == HostForm::kNoPort || !IsPort(port))) return false;
  if (host.empty()) return false;
  return std::ranges::all_of(host, [bracketed](char c) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // Inside brackets only letters, digits, ':' and '.' may appear; outside them letters, digits,
    // '-', '.' and '_'.
    return alnum || (bracketed ? c == ':' || c == '.' : c == '-' || c == '.' || c == '_');
  });
}
}  // namespace

void OverlayHost(const nlohmann::json& j, std::string_view key, std::string& field, HostForm form) {
  OverlayAccepted(j, key, field, [form](std::string_view text) { return IsHost(text, form); },
                  form == HostForm::kNoPort ? "a host alone: a name or address with no scheme, port or path"
                                            : "host or host:port with no scheme or path (127.0.0.1:8443)");
}

void OverlayChoice(const nlohmann::json& j, std::string_view key, std::string& field,
                   std::initializer_list<std::string_view> choices) {
  std::string expected;
  for (const std::string_view choice : choices) {
    // Choices "a" and "b" give the text "a" or "b", each in quotes.
    expected += (expected.empty() ? "\"" : " or \"") + std::string(choice) + "\"";
  }
  // The match is exact and case-sensitive.
  const auto accepts = [choices](std::string_view text) { return std::ranges::find(choices, text) != choices.end(); };
  OverlayAccepted(j, key, field, accepts, expected);
}

void OverlaySettings(const nlohmann::json& j, PlatformSettingsRecord& s) {
  Overlay(j, "ansi_code_page", s.ansi_code_page);
  // Path settings go through OverlayPath, so a root process checks each one as a folder or a file
  // as declared here.
  OverlayPath(j, "proc_root", s.proc_root, SettingPath::kHostFolder);
  OverlayPath(j, "sys_root", s.sys_root, SettingPath::kHostFolder);
  OverlayPath(j, "pci_ids", s.pci_ids, SettingPath::kHostFile);
  OverlayPath(j, "url_opener", s.url_opener, SettingPath::kHostFile);
  OverlayPath(j, "journalctl", s.journalctl, SettingPath::kHostFile);
  Overlay(j, "journal_export_ms", s.journal_export_ms);
  Overlay(j, "user_hive_reply_ms", s.user_hive_reply_ms);
}

// Builds a fresh record on every call from the cached document.
PlatformSettingsRecord PlatformSettings() { return LoadSettings<PlatformSettingsRecord>("platform"); }

namespace {
// Registers at static initialisation, so CheckSettings knows this section's keys before main runs.
[[maybe_unused]] const bool kSectionChecked = RegisterSettingsSection<PlatformSettingsRecord>("platform");
}  // namespace

}  // namespace platform
