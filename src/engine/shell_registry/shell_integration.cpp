/*
 * RegisterApkAssociation points ".apk" at one prog id in HKCU and HKLM, and writes that prog id's
 * icon and verbs in both hives. CreateStoreShortcut fills a link spec and hands it to a placer,
 * which finds its folder and calls PlaceShortcut, which saves the link through CreateShellLink.
 * Links made where no file stood go into g_made_shortcuts, so RemoveShortcutsMadeByThisRun can
 * undo them, and the first link that could not be made is held for TakeShortcutFailure. Both are
 * guarded by g_made_mutex.
 */
#include "engine/shell_registry/shell_integration.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "app/install_settings.h"
#include "app/multi_inst.h"
#include "base/text.h"
#include "machine/command_line.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/shell.h"

namespace engine {
namespace {

// The link's file stem for every shortcut but the desktop one, and for the desktop one too when
// the client type has no name of its own.
constexpr std::wstring_view kDefaultShortcutName = L"CorvaneLumora-畅玩手机软件游戏";
constexpr std::wstring_view kLinkExtension = L".lnk";
constexpr std::wstring_view kApkKey = L"Software\\Classes\\.apk";
constexpr std::wstring_view kSecondVerb = L"使用CorvaneLumora打开";

std::wstring LauncherPath() {
  return platform::PathJoin(app::MultiInst::Instance().GetInstallFolder(1, true), L"KestrunLauncher.exe");
}

// Places the shortcut's file name in `folder`, keeping a foreign file that already has the name.
std::mutex g_made_mutex;
// Full paths of links this process created where no file stood before; a link that overwrote an
// existing one is not listed.
std::vector<std::wstring> g_made_shortcuts;
std::optional<std::wstring> g_failed_shortcut;

// Turns the spec's bare file name into a path in `folder`. When the file at that name is not one
// of the product's links, the suffixed name is used instead, so "Store.lnk" becomes
// "Store-手机版.lnk", and whatever stood at that second name is removed first.
bool PlaceShortcut(const std::wstring& folder, ShortcutSpec& spec) {
  spec.link_path = platform::PathJoin(folder, spec.link_path);
  if (platform::PathExists(spec.link_path) && !IsKestrunShortcut(spec.link_path)) {
    const std::wstring name = platform::PathFileName(spec.link_path);
    // The last dot splits the name, so "a.b.lnk" gives stem "a.b" and extension ".lnk"; a name
    // without a dot gets the suffix at its end.
    const std::size_t dot = name.rfind(L'.');
    const std::wstring stem = dot == std::wstring::npos ? name : name.substr(0, dot);
    const std::wstring extension = dot == std::wstring::npos ? std::wstring() : name.substr(dot);
    spec.link_path = platform::PathJoin(folder, stem + L"-手机版" + extension);
    // Only the entry goes: a link there is removed, never what it points to.
    platform::RemoveFile(spec.link_path);
  }
  // Checked before saving: an existing link at the path is overwritten but not recorded, so a
  // roll-back leaves it in place.
  const bool new_here = !platform::PathExists(spec.link_path);
  if (!CreateShellLink(spec)) return false;
  if (new_here) {
    std::lock_guard lock(g_made_mutex);
    g_made_shortcuts.push_back(spec.link_path);
  }
  return true;
}

}  // namespace

bool SetApkDefaultProgId(base::HKEY root, std::wstring_view prog_id, bool& changed) {
  if (base::RegGetString(root, kApkKey, L"", L"DEFAULT_VALUE") == prog_id) return true;
  // Set before the write, so a failed attempt still counts; callers pass one flag to several
  // calls, and it only ever turns true.
  changed = true;
  return base::RegSetString(root, kApkKey, L"", prog_id);
}

std::wstring BuildApkOpenCommand() {
  // Quoted: the install path usually holds a blank ("C:\Program Files\...").
  return fmt::format(L"\"{}\" {}", LauncherPath(),
                     machine::BuildCommandLine({{"from", std::to_string(kFromApkAssociation)},
                                             {"launch-proc-name", "KestrunStore.exe"},
                                             {"local-install", "%1"}}));
}

std::wstring GetApkIconPath() {
  return platform::PathJoin(app::MultiInst::Instance().GetInstallFolder(1, true), L"apk.ico");
}

bool RegisterApkAssociation() {
  const std::int32_t client = app::GetClientType();
  if (client != 0 && client != 2) return false;
  bool changed = false;
  // Each call stands left of `&& all`, so an earlier failure never skips a later write.
  bool all = SetApkDefaultProgId(base::HKEY_CURRENT_USER, kApkProgId, changed);
  all = SetApkDefaultProgId(base::HKEY_LOCAL_MACHINE, kApkProgId, changed) && all;
  const std::wstring prog_key = std::wstring(L"Software\\Classes\\") + kApkProgId;
  const std::wstring command = BuildApkOpenCommand();
  // Each key's default value goes into both hives; the two verbs share one command.
  const std::pair<std::wstring, std::wstring> writes[] = {
      {prog_key + L"\\DefaultIcon", GetApkIconPath()},
      {prog_key + L"\\shell\\open\\command", command},
      {prog_key + L"\\shell\\" + std::wstring(kSecondVerb) + L"\\command", command},
  };
  for (const auto& [key, data] : writes) {
    all = base::RegSetString(base::HKEY_CURRENT_USER, key, L"", data) && all;
    all = base::RegSetString(base::HKEY_LOCAL_MACHINE, key, L"", data) && all;
  }
  // Only a change of the ".apk" default tells the shell; new icon or command texts alone do not.
  if (changed) {
    platform::SHChangeNotify(platform::SHCNE_ASSOCCHANGED, platform::SHCNF_DWORD | platform::SHCNF_FLUSH, nullptr,
                             nullptr);
  }
  return all;
}

std::wstring GetStoreShortcutDisplayName() {
  static const std::map<std::int32_t, std::wstring> names = {{4, L"Lumora：小游戏盒子"}};
  const auto it = names.find(app::GetClientType());
  return it == names.end() ? std::wstring(kDefaultShortcutName) : it->second;
}

void RecordLastShortcut(std::wstring_view name) {
  const std::wstring env = app::MultiInst::Instance().GetEnvKeyPath();
  if (env.empty()) return;
  base::RegSetString(base::HKEY_CURRENT_USER, env + L"\\Values", L"LastLnk", name);
}

bool CreateStoreShortcut(const ShortcutPlacer& placer, int from) {
  ShortcutSpec spec;
  spec.arguments = machine::BuildCommandLine({{"from", std::to_string(from)}, {"launch-proc-name", "KestrunStore.exe"}});
  spec.link_path = std::wstring(kDefaultShortcutName) + std::wstring(kLinkExtension);
  spec.target = LauncherPath();
  if (from == kFromDesktopShortcut) {
    const std::wstring name = GetStoreShortcutDisplayName();
    spec.link_path = name + std::wstring(kLinkExtension);
    // Recorded before placing, so the name is kept even when the link cannot be made.
    RecordLastShortcut(name);
  }
  if (placer(spec)) return true;
  std::lock_guard lock(g_made_mutex);
  // The path is as far as the placer formed it: the bare file name when the folder lookup failed,
  // the full path otherwise.
  if (!g_failed_shortcut) g_failed_shortcut = spec.link_path;
  return false;
}

std::optional<std::wstring> TakeShortcutFailure() {
  std::lock_guard lock(g_made_mutex);
  return std::exchange(g_failed_shortcut, std::nullopt);
}

void CreateDesktopShortcut() {
  if (CreateStoreShortcut(CreateDesktopLink, kFromDesktopShortcut)) app::InstallMark(kDesktopLinkMark).Set();
}

bool CreateDesktopLink(ShortcutSpec& spec) {
  std::wstring folder;
  if (!platform::SHGetSpecialFolderPathW(0, folder, platform::CSIDL_DESKTOP, true)) return false;
  return PlaceShortcut(folder, spec);
}

bool CreateStartMenuShortcut(ShortcutSpec& spec) {
  std::wstring folder;
  if (!platform::Succeeded(
          platform::SHGetFolderPathW(0, platform::CSIDL_COMMON_PROGRAMS, 0, platform::SHGFP_TYPE_CURRENT, folder))) {
    return false;
  }
  return PlaceShortcut(folder, spec);
}

void RemoveShortcutsMadeByThisRun() {
  std::lock_guard lock(g_made_mutex);
  for (const std::wstring& link : g_made_shortcuts) platform::RemoveFile(link);
  g_made_shortcuts.clear();
}

bool IsKestrunShortcut(std::wstring_view path) {
  // Any step that fails counts as not ours, so a file that is no readable link is treated as
  // foreign and keeps its name.
  std::optional<platform::ShellLink> link;
  if (!platform::Succeeded(platform::ShellLink::Create(link))) return false;
  if (!platform::Succeeded(link->Load(path, platform::STGM_READ))) return false;
  std::wstring target;
  if (!platform::Succeeded(link->GetPath(target, 260, platform::SLGP_UNCPRIORITY | platform::SLGP_RAWPATH))) {
    return false;
  }
  return target.find(L"Kestrun") != std::wstring::npos;
}

bool CreateShellLink(const ShortcutSpec& spec) {
  std::optional<platform::ShellLink> link;
  if (!platform::Succeeded(platform::ShellLink::Create(link))) return false;
  link->SetPath(spec.target);
  link->SetDescription(spec.description);
  // Arguments and icon are set only when given; the description is set even when empty.
  if (!spec.arguments.empty()) link->SetArguments(spec.arguments);
  if (!spec.icon_location.empty()) link->SetIconLocation(spec.icon_location, 0);
  return link->Save(spec.link_path, true) == platform::S_OK;
}

}  // namespace engine
