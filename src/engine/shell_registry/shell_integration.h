// The shell entries that make the installed store reachable: the ".apk" association (a package
// opens with the launcher) and the store's shortcuts on the desktop and in the all-users start
// menu. Shortcuts go through the shell's link object, so the calling thread has COM initialized.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/registry.h"

namespace engine {

// One shortcut: the link path is a file name until a placer puts it in its folder.
struct ShortcutSpec {
  std::wstring target;
  std::wstring link_path;
  std::wstring arguments;
  std::wstring description;
  std::wstring icon_location;
};

// Puts the shortcut in its folder and creates it; true when it was saved.
using ShortcutPlacer = std::function<bool(ShortcutSpec&)>;

inline constexpr wchar_t kDesktopLinkMark[] = L"daruv.sdk.desktop_link.mark";
inline constexpr wchar_t kApkProgId[] = L"Kestrun.apk";
// The "from" values the launcher receives.
inline constexpr int kFromDesktopShortcut = 2;
inline constexpr int kFromStartMenuShortcut = 4;
inline constexpr int kFromApkAssociation = 13;

// Writes the association under HKCU and HKLM for client types 0 and 2 (false at once for any
// other); every write is tried, the result is their conjunction. The shell hears of it only when
// ".apk" changed hands.
bool RegisterApkAssociation();
// Makes `prog_id` the default of ".apk" under `root` unless it already is; sets `changed` when it
// tried to write.
bool SetApkDefaultProgId(base::HKEY root, std::wstring_view prog_id, bool& changed);
// The launcher, quoted, opening the package "%1" with "from" 13.
std::wstring BuildApkOpenCommand();
std::wstring GetApkIconPath();

// The store's shortcut through `placer`, with "from" in its arguments; the desktop one (from 2)
// takes the client type's display name and records it first.
bool CreateStoreShortcut(const ShortcutPlacer& placer, int from);
// The first shortcut CreateStoreShortcut could not make since the last call (its path as far as it
// was formed), if any.
std::optional<std::wstring> TakeShortcutFailure();
// The desktop shortcut; the mark is set once it exists.
void CreateDesktopShortcut();
// Placers: the user's desktop and the all-users start menu. Our own shortcut (or none) at the
// name is replaced; a foreign file keeps its name and ours gets "-手机版" before the extension.
bool CreateDesktopLink(ShortcutSpec& spec);
bool CreateStartMenuShortcut(ShortcutSpec& spec);
// Removes the shortcuts this process made where none was before (the roll-back); one that replaced
// an earlier shortcut of ours stays.
void RemoveShortcutsMadeByThisRun();
// Whether the ".lnk" file is a shortcut to one of the product's programs.
bool IsKestrunShortcut(std::wstring_view path);
bool CreateShellLink(const ShortcutSpec& spec);
std::wstring GetStoreShortcutDisplayName();
// "LastLnk" under the product's Env\Values in HKCU.
void RecordLastShortcut(std::wstring_view name);

}  // namespace engine
