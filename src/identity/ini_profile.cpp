/*
 * Reads and writes profile files as line lists and keeps a process-wide cache of their values,
 * used for a per-executable log counter and a sequence timestamp. IniDocument keeps every line, so
 * Get and Set match sections and keys without regard to case, and Set edits or inserts a single
 * line. ReadProfileString and WriteProfileStrings load a whole file, read it or apply changes, and
 * write it back through WriteUserFile. IniProfileCache answers repeated reads from memory, and
 * Flush writes all its content, read values included, to each file. The per-application paths stay
 * empty until InitIniPaths runs, and the folder helpers hand each new file and folder to the user.
 */
#include "identity/ini_profile.h"

#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/text.h"

#include <cwctype>
#include <limits>

namespace identity {
namespace {

// Strips characters that iswspace accepts from both ends; the result views the same storage.
std::wstring_view Trim(std::wstring_view s) {
  while (!s.empty() && std::iswspace(s.front())) s.remove_prefix(1);
  while (!s.empty() && std::iswspace(s.back())) s.remove_suffix(1);
  return s;
}

// Lengths must match first, so "Key" and "key " differ unless trimmed.
bool EqualsNoCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  }
  return true;
}

// The section name of a "[name]" line.
std::optional<std::wstring_view> SectionOf(std::wstring_view line) {
  // Leading blanks are allowed, text after the first ']' is ignored and the name is trimmed, so "
  // [ A ] x" names section "A".
  line = Trim(line);
  if (line.size() < 2 || line.front() != L'[') return std::nullopt;
  const size_t close = line.find(L']');
  if (close == std::wstring_view::npos) return std::nullopt;
  return Trim(line.substr(1, close - 1));
}

// The key and value of a "key=value" line.
bool KeyOf(std::wstring_view line, std::wstring_view& key, std::wstring_view& value) {
  const size_t eq = line.find(L'=');
  if (eq == std::wstring_view::npos) return false;
  key = Trim(line.substr(0, eq));
  value = Trim(line.substr(eq + 1));
  // A key starting with ';' is a comment and never matches; an empty key is skipped too.
  return !key.empty() && key.front() != L';';
}

}  // namespace

// Splits on LF and drops one trailing CR per line; a final LF adds no empty line, so "a\r\nb\r\n"
// gives two lines and empty input gives none.
IniDocument IniDocument::Parse(std::string_view utf8) {
  IniDocument doc;
  const std::wstring text = platform::WidenUtf8(utf8);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(L'\n', start);
    if (end == std::wstring::npos) end = text.size();
    std::wstring line = text.substr(start, end - start);
    if (!line.empty() && line.back() == L'\r') line.pop_back();
    doc.lines_.push_back(std::move(line));
    start = end + 1;
  }
  return doc;
}

// Lines before any header belong to no section and are never found, not even for an empty section
// name; "[]" names the empty section.
std::optional<std::wstring> IniDocument::Get(std::wstring_view section, std::wstring_view key) const {
  bool inside = false;
  bool section_seen = false;
  for (const auto& line : lines_) {
    if (const auto name = SectionOf(line)) {
      if (section_seen && inside) return std::nullopt;  // only the first matching section counts
      inside = EqualsNoCase(*name, section);
      section_seen = section_seen || inside;
      continue;
    }
    std::wstring_view k, v;
    if (inside && KeyOf(line, k, v) && EqualsNoCase(k, key)) return std::wstring(v);
  }
  return std::nullopt;
}

// Replaces the first key of that name in the first matching section, or inserts after that
// section's last key line, right after the header when it has none. A missing section is appended
// at the end with the entry.
void IniDocument::Set(std::wstring_view section, std::wstring_view key, std::wstring_view value) {
  const std::wstring entry = std::wstring(key) + L"=" + std::wstring(value);
  size_t i = 0;
  for (; i < lines_.size(); ++i) {
    const auto name = SectionOf(lines_[i]);
    if (name && EqualsNoCase(*name, section)) break;
  }
  if (i == lines_.size()) {
    lines_.push_back(L"[" + std::wstring(section) + L"]");
    lines_.push_back(entry);
    return;
  }
  size_t last_entry = i;
  // Scanning stops at the next header, so a same-named section later in the file is never changed.
  for (size_t j = i + 1; j < lines_.size() && !SectionOf(lines_[j]); ++j) {
    std::wstring_view k, v;
    if (KeyOf(lines_[j], k, v)) {
      if (EqualsNoCase(k, key)) {
        lines_[j] = entry;
        return;
      }
      last_entry = j;
    }
  }
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(last_entry + 1), entry);
}

std::string IniDocument::Serialize() const {
  std::wstring text;
  // Every line, the last included, gets CR LF, so a parsed document gains a final line end when
  // written.
  for (const auto& line : lines_) text += line + L"\r\n";
  return platform::NarrowUtf8(text);
}

// Read failures fall back silently to the default, and the cap applies to the default too.
// Example: size 33 keeps at most 32 characters.
std::wstring ReadProfileString(std::wstring_view file, std::wstring_view section, std::wstring_view key,
                               std::wstring_view default_value, size_t size) {
  std::wstring value(default_value);
  if (!file.empty()) {
    if (const auto bytes = platform::ReadFileBytes(file)) {
      if (auto found = IniDocument::Parse(*bytes).Get(section, key)) value = std::move(*found);
    }
  }
  // A zero size gives empty text even when a value was found, as no room is left for a terminator.
  if (size == 0) return {};
  if (value.size() > size - 1) value.resize(size - 1);
  return value;
}

bool WriteProfileStrings(std::wstring_view file,
                         const std::map<std::wstring, std::map<std::wstring, std::wstring>>& sections) {
  // As the profile functions: the folder must already be there.
  if (file.empty() || !platform::IsDirectory(platform::PathParent(file))) return false;
  // A missing or unreadable file starts as an empty document, so the write creates it with only
  // the given sections.
  IniDocument doc = IniDocument::Parse(platform::ReadFileBytes(file).value_or(std::string()));
  // Sections and keys come in map order, so new sections are appended sorted by name.
  for (const auto& [section, keys] : sections) {
    for (const auto& [key, value] : keys) doc.Set(section, key, value);
  }
  return WriteUserFile(file, doc.Serialize());
}

// Created on the first call; initialisation of a function-local static is thread-safe.
IniProfileCache& IniProfileCache::Instance() {
  static IniProfileCache* cache = new IniProfileCache;  // never destroyed: used until the last exit step
  return *cache;
}

std::wstring IniProfileCache::Read(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                                   const std::wstring& default_value) {
  // The mutex is recursive, so a caller holding Lock() can still call Read and Set.
  std::lock_guard lock(mutex_);
  // operator[] creates the file and section entries even on a cache miss, so Flush later writes
  // every file and section that was only read.
  auto& keys = files_[file][section];
  if (const auto it = keys.find(key); it != keys.end()) return it->second;
  // The value read, even the default for a missing key, is cached and returned from then on
  // without reading the file again.
  std::wstring value = ReadProfileString(file, section, key, default_value, kProfileValueSize);
  keys[key] = value;
  return value;
}

void IniProfileCache::Set(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                          const std::wstring& value) {
  std::lock_guard lock(mutex_);
  files_[file][section][key] = value;
  changed_ = true;
}

void IniProfileCache::Flush() {
  // Copied under the lock, written after it: a write waits for the disk, and every event counts its
  // log number under the lock, so no reporting thread waits for a write. Writes go one at a time,
  // and a copy older than the one last written is dropped: the file never goes back to older values.
  decltype(files_) copy;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    // Cleared before copying, so a Set after this point raises it again and leads to the next
    // FlushChanged.
    changed_ = false;
    copy = files_;
    generation = ++copies_;
  }
  std::lock_guard write_lock(write_mutex_);
  // Example: copies 1 and 2 are taken, copy 2 is written first and sets written_ to 2, so copy 1
  // returns here.
  if (generation < written_) return;
  written_ = generation;
  for (const auto& [file, sections] : copy) WriteProfileStrings(file, sections);  // failures are silent
}

void IniProfileCache::FlushChanged() {
  {
    std::lock_guard lock(mutex_);
    // The check and Flush's reset take the lock separately, so two threads may both flush; the
    // generation check keeps the file from going back.
    if (!changed_) return;
  }
  Flush();
}

namespace {

struct IniPaths {
  std::once_flag once;
  std::wstring log_id;
  std::wstring seq;
};

IniPaths& Paths() {
  static IniPaths& paths = *new IniPaths;  // never destroyed, as the profile cache
  return paths;
}

// Gives <app data>\<folder_name>\<key>.ini and creates its folder; an empty or unusable key or no
// app-data folder gives an empty path.
std::wstring IniPathFor(std::wstring_view folder_name, std::string_view app_key) {
  const std::wstring key = platform::WidenUtf8(app_key);
  if (key.empty() || !platform::IsSafePathElement(key + L".ini")) return {};
  const std::wstring app_data = GetAppDataFolder();
  if (app_data.empty()) return {};
  const std::wstring path = AppendBackslash(app_data + L"\\" + std::wstring(folder_name)) + key + L".ini";
  CreateParentFolder(path);
  return path;
}

}  // namespace

void InitIniPaths(std::string_view app_key) {
  auto& paths = Paths();
  // Keys passed on later calls are ignored, and concurrent first callers wait until both paths are
  // set.
  std::call_once(paths.once, [&] {
    paths.log_id = IniPathFor(L"Corvane\\TravikConfig", app_key);
    paths.seq = IniPathFor(L"Corvane\\JqConfig", app_key);
  });
}

// Empty until InitIniPaths has run.
const std::wstring& GetLogIdIniPath() { return Paths().log_id; }
const std::wstring& GetSeqIniPath() { return Paths().seq; }

int64_t ParseLeadingInt64(std::wstring_view text) {
  size_t i = 0;
  while (i < text.size() && std::iswspace(text[i])) ++i;
  bool negative = false;
  // A lone sign with no digits gives 0.
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t value = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    const int digit = text[i] - L'0';
    // Example: with value 922337203685477580, digit 8 gives (kMax - 8) / 10 = 922337203685477579,
    // so it saturates; digit 7 passes and reaches exactly kMax.
    if (value > (kMax - digit) / 10) return negative ? std::numeric_limits<int64_t>::min() : kMax;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

std::wstring NextLogId() { return NextLogIdIn(GetLogIdIniPath()); }

// The section is the executable's file name, so each executable counts separately within one file.
std::wstring NextLogIdIn(const std::wstring& file) {
  auto& cache = IniProfileCache::Instance();
  // Held from the read to the set, so two threads never hand out the same number.
  const auto lock = cache.Lock();
  const std::wstring section = GetExeFileName();
  const int64_t stored = ParseLeadingInt64(cache.Read(file, section, L"logid", L""));
  // At the maximum the same number is handed out again instead of wrapping to the minimum.
  const int64_t next = stored == std::numeric_limits<int64_t>::max() ? stored : stored + 1;
  const std::wstring text = std::to_wstring(next);
  // Written by the transport once per pass (FlushChanged), not once per event.
  cache.Set(file, section, L"logid", text);
  return text;
}

std::wstring ReadSeqTimestamp() {
  // Served from the cache, so the first value read holds for the rest of the process.
  return IniProfileCache::Instance().Read(GetSeqIniPath(), L"seq_time", L"timestamp", L"");
}

std::wstring GetExeFileName() {
  // Every event carries it; the executable of a process does not change.
  static const std::wstring name = platform::PathFileName(platform::OwnExecutablePath());
  return name;
}

std::wstring GetAppDataFolder() {
  const std::wstring folder = platform::GetKnownFolder(platform::KnownFolder::RoamingAppData);
  if (folder.empty()) return {};
  // Creation goes through CreateDirectoryTree, so levels it makes are handed to the user.
  if (!platform::IsDirectory(folder) && !CreateDirectoryTree(folder)) return {};
  return folder;
}

std::wstring NormalizeSlashes(std::wstring_view path) {
  std::wstring out(path);
  for (auto& c : out) {
    if (c == L'/') c = L'\\';
  }
  // Each pass removes one backslash of a pair and searches again, so a run of three collapses to
  // one.
  for (size_t at; (at = out.find(L"\\\\")) != std::wstring::npos;) out.erase(at, 1);
  return out;
}

std::wstring AppendBackslash(std::wstring_view path) {
  std::wstring out = NormalizeSlashes(path);
  // An empty path becomes a single backslash.
  if (out.empty() || out.back() != L'\\') out += L'\\';
  return out;
}

bool CreateDirectoryTree(std::wstring_view path) {
  const std::wstring normal = NormalizeSlashes(path);
  const size_t first = normal.find(L'\\');
  if (first == std::wstring::npos || first < 2) return false;
  const std::wstring full = AppendBackslash(normal);
  // Each prefix ending before a backslash is one level: "C:\A\B" gives "C:", which is skipped,
  // then "C:\A" and "C:\A\B". Existing levels are left alone, and only new ones go to the user.
  for (size_t at = full.find(L'\\'); at != std::wstring::npos; at = full.find(L'\\', at + 1)) {
    const std::wstring level = full.substr(0, at);
    if (level.size() == 2 && level[1] == L':') continue;  // the drive itself
    if (platform::IsDirectory(level)) continue;
    if (!platform::CreateDirectories(level)) return false;
    GiveToUser(level);
  }
  return true;
}

bool CreateParentFolder(std::wstring_view file_path) {
  const std::wstring normal = NormalizeSlashes(file_path);
  const size_t cut = normal.rfind(L'\\');
  // A path without a backslash passes empty text, which CreateDirectoryTree rejects.
  return CreateDirectoryTree(cut == std::wstring::npos ? std::wstring() : normal.substr(0, cut));
}

bool WriteUserFile(std::wstring_view path, std::string_view bytes) {
  // Ownership changes only after a successful write.
  if (!platform::WriteFileBytes(path, bytes)) return false;
  GiveToUser(path);
  return true;
}

void GiveToUser(std::wstring_view path) {
  // What the SDK keeps identifies the machine and the user: for the user's eyes only.
  platform::GiveToUserAlone(path);
}

}  // namespace identity
