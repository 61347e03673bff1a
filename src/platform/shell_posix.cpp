/*
 * Implements the shell declarations for a POSIX host inside the sandbox. A ShellLink only holds
 * the texts set on it until Save writes them as a Desktop Entry. That entry's Exec, Icon and Name
 * lines use host paths, while the X-Kestrun-* keys keep the Windows texts. Load reads back only
 * those X-Kestrun-* keys from the [Desktop Entry] group, so a save then a load returns the same
 * texts. The folder calls map two CSIDLs onto known folders, SHChangeNotify appends one JSON line
 * to a log under the sandbox root, and AssociatedOpenCommand walks HKEY_CLASSES_ROOT from the
 * extension to its ProgID to the open command.
 */
#include "platform/shell.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/sandbox.h"
#include "platform/sandbox_user.h"
#include "platform/text.h"
#include "platform/win32_error.h"

namespace platform {
namespace {

constexpr std::size_t kMaxLinkBytes = 64 * 1024;
constexpr std::string_view kGroup = "[Desktop Entry]";

// The string escapes of a Desktop Entry value.
std::string EscapeValue(std::string_view text) {
  // Only backslash, newline, carriage return, tab and a leading blank are escaped, and
  // UnescapeValue undoes each: " a<tab>b" becomes "\sa\tb" and back.
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  // A leading blank would be taken for the space around '='.
  if (!out.empty() && out.front() == ' ') out.replace(0, 1, "\\s");
  return out;
}

std::string UnescapeValue(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A plain character, or a backslash that ends the text, is copied as it is.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    switch (text[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      // An escape this code does not know keeps both characters, so "\q" stays "\q".
      default: out += '\\', out += text[i];
    }
  }
  return out;
}

// One argument of an Exec line: quoted when it holds a reserved character, '%' doubled.
std::string ExecArgument(std::string_view arg) {
  // '%' is doubled whether or not the argument is quoted; inside quotes '"', '`', '$' and '\' get
  // a backslash. So "a b%" becomes "\"a b%%\"", "a$b" becomes "\"a\\$b\"", and an empty argument
  // becomes "\"\"".
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string out;
  const bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  if (quote) out += '"';
  for (const char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
    if (c == '%') out += '%';
  }
  if (quote) out += '"';
  return out;
}

// The link's file name without its last extension: "a.b.lnk" gives "a.b", while ".lnk" keeps its
// whole name because its dot is first.
std::wstring Stem(std::wstring_view link_path) {
  std::wstring name = PathFileName(link_path);
  const std::size_t dot = name.rfind(L'.');
  if (dot != std::wstring::npos && dot > 0) name.resize(dot);
  return name;
}

// The REG_SZ default value of a key under HKEY_CLASSES_ROOT.
std::optional<std::wstring> ClassesDefault(const std::wstring& key_path) {
  // Gives none for a missing key, a value that is not REG_SZ or REG_EXPAND_SZ, or a failed read.
  // The first query asks only the size, the second the bytes, and the data is taken as UTF-16LE.
  // The key is closed on every path once it is opened.
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key_path.c_str(), 0, KEY_QUERY_VALUE, &key) != kErrorSuccess) {
    return std::nullopt;
  }
  DWORD type = 0, size = 0;
  std::optional<std::wstring> value;
  if (RegQueryValueExW(key, L"", &type, nullptr, &size) == kErrorSuccess &&
      (type == REG_SZ || type == REG_EXPAND_SZ)) {
    std::string bytes(size, '\0');
    if (RegQueryValueExW(key, L"", &type, reinterpret_cast<BYTE*>(bytes.data()), &size) == kErrorSuccess) {
      bytes.resize(size);
      std::wstring text = Utf16LeBytesToWide(bytes);
      while (!text.empty() && text.back() == L'\0') text.pop_back();
      value = std::move(text);
    }
  }
  RegCloseKey(key);
  return value;
}

}  // namespace

HRESULT ShellLink::Create(std::optional<ShellLink>& link) {
  if (!IsComInitialized()) return CO_E_NOTINITIALIZED;
  link.emplace(ShellLink());
  return S_OK;
}

HRESULT ShellLink::SetPath(std::wstring_view target) {
  target_ = target;
  return S_OK;
}

HRESULT ShellLink::SetArguments(std::wstring_view arguments) {
  arguments_ = arguments;
  return S_OK;
}

HRESULT ShellLink::SetDescription(std::wstring_view description) {
  description_ = description;
  return S_OK;
}

HRESULT ShellLink::SetIconLocation(std::wstring_view icon, int index) {
  icon_ = icon;
  icon_index_ = index;
  return S_OK;
}

HRESULT ShellLink::GetPath(std::wstring& target, std::size_t buffer_chars, std::uint32_t) const {
  if (buffer_chars == 0) return E_INVALIDARG;
  // The zero check comes first because buffer_chars - 1 would wrap. Example: a target of 8
  // characters with buffer_chars 5 gives its first 4 characters.
  target = target_.substr(0, std::min(target_.size(), buffer_chars - 1));
  return target_.empty() ? S_FALSE : S_OK;
}

std::wstring ShellLink::icon_location() const {
  // For example, icon "app.ico" with index 2 gives "app.ico,2".
  return icon_.empty() ? std::wstring() : icon_ + L"," + std::to_wstring(icon_index_);
}

HRESULT ShellLink::Save(std::wstring_view link_path, bool) {
  const std::filesystem::path host = HostPath(link_path);
  const std::filesystem::path target_host = HostPath(target_);
  const std::wstring name = Stem(link_path);
  // The link path and the target must both map to host paths, and the link's stem must not be
  // empty.
  if (host.empty() || target_host.empty() || name.empty()) return E_INVALIDARG;
  std::string exec = ExecArgument(target_host.string());
  // The split needs a program name first; "x" stands in for it.
  const std::vector<std::wstring> args = SplitCommandLine(L"x " + arguments_);
  for (std::size_t i = 1; i < args.size(); ++i) exec += " " + ExecArgument(NarrowUtf8(args[i]));

  // The Name, Exec and Icon lines carry host forms for a desktop; the X-Kestrun-* lines are the
  // ones Load reads back.
  std::string text = std::string(kGroup) + "\n";
  text += "Type=Application\n";
  text += "Name=" + EscapeValue(NarrowUtf8(name)) + "\n";
  text += "Exec=" + EscapeValue(exec) + "\n";
  if (!icon_.empty()) {
    const std::filesystem::path icon_host = HostPath(icon_);
    if (!icon_host.empty()) text += "Icon=" + EscapeValue(icon_host.string()) + "\n";
  }
  if (!description_.empty()) text += "Comment=" + EscapeValue(NarrowUtf8(description_)) + "\n";
  text += "X-Kestrun-Target=" + EscapeValue(NarrowUtf8(target_)) + "\n";
  text += "X-Kestrun-Arguments=" + EscapeValue(NarrowUtf8(arguments_)) + "\n";
  text += "X-Kestrun-IconLocation=" + EscapeValue(NarrowUtf8(icon_location())) + "\n";
  text += "X-Kestrun-Description=" + EscapeValue(NarrowUtf8(description_)) + "\n";
  // A new file beside the link renamed over it: a link at the name is replaced, never written through.
  return WriteFileBytes(link_path, text) ? S_OK : E_FAIL;
}

HRESULT ShellLink::Load(std::wstring_view link_path, std::uint32_t) {
  // E_FAIL means something is at the path but could not be read within the limit; a path with
  // nothing at it gives file-not-found.
  if (HostPath(link_path).empty()) return HResultFromWin32(kErrorPathNotFound);
  const std::optional<std::string> data = ReadRegularFileNoFollow(link_path, kMaxLinkBytes);
  if (!data) return PathExists(link_path) ? E_FAIL : HResultFromWin32(kErrorFileNotFound);
  std::map<std::string, std::string, std::less<>> keys;
  bool in_group = false, seen_group = false;
  std::size_t at = 0;
  // The data is read line by line: a trailing '\r' is dropped, blank and '#' lines are skipped,
  // and a group header decides whether the following keys count.
  while (at < data->size()) {
    std::size_t end = data->find('\n', at);
    if (end == std::string::npos) end = data->size();
    std::string_view line(data->data() + at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_group = line == kGroup;
      seen_group = seen_group || in_group;
      continue;
    }
    const std::size_t eq = line.find('=');
    if (!in_group || eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // emplace keeps the first value of a key that appears twice.
    keys.emplace(std::string(key), UnescapeValue(value));
  }
  // Without the group or the target key the file is not taken as a link; any other missing key
  // reads as empty.
  if (!seen_group || !keys.contains("X-Kestrun-Target")) return E_FAIL;
  const auto get = [&](std::string_view key) {
    const auto it = keys.find(key);
    return it == keys.end() ? std::wstring() : WidenUtf8(it->second);
  };
  target_ = get("X-Kestrun-Target");
  arguments_ = get("X-Kestrun-Arguments");
  description_ = get("X-Kestrun-Description");
  const std::wstring icon = get("X-Kestrun-IconLocation");
  // The split is at the last comma, so "C:\a,b.ico,3" gives icon "C:\a,b.ico" and index 3. An
  // index that does not parse as a number becomes 0.
  const std::size_t comma = icon.rfind(L',');
  icon_ = comma == std::wstring::npos ? icon : icon.substr(0, comma);
  icon_index_ = 0;
  if (comma != std::wstring::npos) {
    try {
      icon_index_ = std::stoi(icon.substr(comma + 1));
    } catch (const std::exception&) {
      icon_index_ = 0;
    }
  }
  return S_OK;
}

// Only these two CSIDLs are mapped. The folder must exist as a directory, and `path` is left
// untouched on any failure.
HRESULT SHGetFolderPathW(std::uintptr_t, int csidl, std::uintptr_t, std::uint32_t, std::wstring& path) {
  KnownFolder folder{};
  switch (csidl) {
    case CSIDL_DESKTOP: folder = KnownFolder::Desktop; break;
    case CSIDL_COMMON_PROGRAMS: folder = KnownFolder::CommonPrograms; break;
    default: return E_INVALIDARG;
  }
  const std::wstring found = GetKnownFolder(folder);
  if (!IsDirectory(found)) return E_FAIL;
  path = found;
  return S_OK;
}

bool SHGetSpecialFolderPathW(std::uintptr_t window, std::wstring& path, int csidl, bool) {
  // The known folders are made when first asked for, so `create` changes nothing here.
  return Succeeded(SHGetFolderPathW(window, csidl, 0, SHGFP_TYPE_CURRENT, path));
}

std::filesystem::path ShellNotifyLogHostPath() { return SandboxRoot() / "shell_notify.jsonl"; }

// Only whether each item pointer is non-null is recorded, never what it points to. Failures,
// including a link at the log path refused by O_NOFOLLOW, drop the event without a word.
void SHChangeNotify(std::int32_t event_id, std::uint32_t flags, const void* item1, const void* item2) {
  const nlohmann::json line = {
      {"event", event_id}, {"flags", flags}, {"item1", item1 != nullptr}, {"item2", item2 != nullptr}};
  const std::string text = line.dump() + "\n";
  const std::filesystem::path log = ShellNotifyLogHostPath();
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write per line: appends of several processes never interleave within a line.
  [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
  ::close(fd);
}

std::optional<std::vector<std::wstring>> AssociatedOpenCommand(std::wstring_view file) {
  const std::wstring name = PathFileName(file);
  const std::size_t dot = name.rfind(L'.');
  // The extension keeps its dot, so "report.txt" looks up ".txt". A name with no dot, or one that
  // ends in a dot, has no association.
  if (dot == std::wstring::npos || dot + 1 == name.size()) return std::nullopt;
  const std::optional<std::wstring> prog_id = ClassesDefault(name.substr(dot));
  if (!prog_id || prog_id->empty()) return std::nullopt;
  const std::optional<std::wstring> command = ClassesDefault(*prog_id + L"\\shell\\open\\command");
  if (!command || command->empty()) return std::nullopt;
  // Split before the path goes in: a quote or a blank in the path can never end its argument.
  std::vector<std::wstring> argv = SplitCommandLine(*command);
  for (std::wstring& argument : argv) {
    // The search goes on past the inserted path, so a "%1" inside the path itself is never
    // replaced again. For example, `"C:\ed.exe" "%1"` with `C:\a b.txt` gives `C:\ed.exe` and
    // `C:\a b.txt`.
    for (std::size_t at = argument.find(L"%1"); at != std::wstring::npos; at = argument.find(L"%1", at + file.size())) {
      argument.replace(at, 2, file);
    }
  }
  return argv;
}

bool SetExecutable(int fd) {
  struct stat st {};
  // Only the permission bits of the mode are kept, with the owner's execute bit added. A failed
  // fstat, a file that is not regular, or a failed fchmod gives false.
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::fchmod(fd, (st.st_mode & 07777) | S_IXUSR) == 0;
}

}  // namespace platform
