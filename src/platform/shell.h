// The Windows shell of the sandboxed machine: the shell's link object (a shortcut is a freedesktop
// Desktop Entry file that keeps the Windows texts beside the host form), the special folders by
// CSIDL, the change notification (a JSON line per call in "shell_notify.jsonl" under the sandbox
// root) and the command that opens a document by its extension's association.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com.h"

namespace platform {

inline constexpr int CSIDL_DESKTOP = 0x0000;
inline constexpr int CSIDL_COMMON_PROGRAMS = 0x0017;
inline constexpr std::uint32_t SHGFP_TYPE_CURRENT = 0;

inline constexpr std::int32_t SHCNE_ASSOCCHANGED = 0x08000000;
inline constexpr std::uint32_t SHCNF_DWORD = 0x0003;
inline constexpr std::uint32_t SHCNF_FLUSH = 0x1000;

inline constexpr std::uint32_t SLGP_SHORTPATH = 0x1;
inline constexpr std::uint32_t SLGP_UNCPRIORITY = 0x2;
inline constexpr std::uint32_t SLGP_RAWPATH = 0x4;
inline constexpr std::uint32_t STGM_READ = 0x0;

// The shell's link object (CLSID_ShellLink as IShellLinkW and IPersistFile).
class ShellLink {
 public:
  // CoCreateInstance of the object: CO_E_NOTINITIALIZED on a thread without COM.
  static HRESULT Create(std::optional<ShellLink>& link);

  HRESULT SetPath(std::wstring_view target);
  HRESULT SetArguments(std::wstring_view arguments);
  HRESULT SetDescription(std::wstring_view description);
  HRESULT SetIconLocation(std::wstring_view icon, int index);
  // The target as set or loaded, cut to `buffer_chars` - 1 characters; S_FALSE without one.
  HRESULT GetPath(std::wstring& target, std::size_t buffer_chars, std::uint32_t flags) const;
  const std::wstring& arguments() const { return arguments_; }
  const std::wstring& description() const { return description_; }
  // "path,index", empty without an icon.
  std::wstring icon_location() const;

  // IPersistFile::Save: a new file beside the link, renamed over it. The target must map to the
  // host (its host path is what a desktop runs).
  HRESULT Save(std::wstring_view link_path, bool remember);
  // IPersistFile::Load: a link is never followed and at most 64 KiB are read.
  HRESULT Load(std::wstring_view link_path, std::uint32_t mode);

 private:
  ShellLink() = default;

  std::wstring target_;
  std::wstring arguments_;
  std::wstring description_;
  std::wstring icon_;
  int icon_index_ = 0;
};

// The folder of `csidl` (CSIDL_DESKTOP, CSIDL_COMMON_PROGRAMS); false for any other, or when the
// folder is missing (and `create` is false) or cannot be made.
bool SHGetSpecialFolderPathW(std::uintptr_t window, std::wstring& path, int csidl, bool create);
// As above with an HRESULT (E_INVALIDARG for another CSIDL, E_FAIL when it cannot be made).
HRESULT SHGetFolderPathW(std::uintptr_t window, int csidl, std::uintptr_t token, std::uint32_t flags,
                         std::wstring& path);

// Tells the shell that something changed; the sandbox records the event and the flags.
void SHChangeNotify(std::int32_t event_id, std::uint32_t flags, const void* item1, const void* item2);
// The host file the notifications are recorded in.
std::filesystem::path ShellNotifyLogHostPath();

// The program and arguments the shell runs to open `file`: its extension's ProgID under
// HKEY_CLASSES_ROOT, that class's "shell\open\command" split by the Windows argument rules, then "%1"
// in each argument replaced by the file's path, which so stays within its argument whatever it holds.
// None without an association.
std::optional<std::vector<std::wstring>> AssociatedOpenCommand(std::wstring_view file);

// Lets an open regular file's owner run it (adds the owner's execute bit only).
bool SetExecutable(int fd);

}  // namespace platform
