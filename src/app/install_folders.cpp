#include "app/install_folders.h"

#include <algorithm>
#include <string>

#include "base/logger.h"
#include "base/text.h"
#include "platform/code_files.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace app {
namespace {

constexpr std::wstring_view kProductFolder = L"Kestrun";
constexpr std::wstring_view kDataFolder = L"KestrunData";
constexpr std::wstring_view kComponentFolder = L"Component";

// The folder the install folder sits in. Unlike platform::PathParent, a trailing separator is an
// empty last element rather than one to drop: the path as the user's edit box shows it decides.
std::wstring ParentOfInstallDirectory(std::wstring_view dir) {
  std::size_t root = 0;
  if (dir.size() >= 2 && dir[1] == L':') {
    root = dir.size() >= 3 && platform::IsPathSeparator(dir[2]) ? 3 : 2;
  } else {
    while (root < dir.size() && platform::IsPathSeparator(dir[root])) ++root;
  }
  if (dir.size() <= root) return std::wstring(dir);
  std::size_t end = dir.find_last_of(L"\\/");
  if (end == std::wstring_view::npos || end < root) return std::wstring(dir.substr(0, root));
  while (end > root && platform::IsPathSeparator(dir[end - 1])) --end;
  return std::wstring(dir.substr(0, end));
}

}  // namespace

std::wstring InstallDirectoryIn(std::wstring_view chosen_folder) {
  return platform::PathJoin(chosen_folder, kProductFolder);
}

std::wstring DefaultInstallDirectory(wchar_t drive_letter) {
  return InstallDirectoryIn(std::wstring{drive_letter} + L":\\Program Files\\Corvane");
}

std::wstring ComponentDirectoryIn(std::wstring_view data_directory) {
  return platform::PathJoin(data_directory, kComponentFolder);
}

InstallFolders FoldersOf(std::wstring_view install_directory) {
  InstallFolders folders;
  folders.install = std::wstring(install_directory);
  folders.data = platform::PathJoin(ParentOfInstallDirectory(install_directory), kDataFolder);
  folders.download = ComponentDirectoryIn(folders.data);
  return folders;
}

bool MayInstallIn(std::wstring_view folder) {
  // No file system of the machine's takes one in a name, and the installer's records and command
  // lines hold folders as text a line break or a tab would split: the path is shown escaped.
  if (std::any_of(folder.begin(), folder.end(), [](wchar_t c) { return c < 0x20 || c == 0x7f; })) {
    std::string shown;
    base::AppendJsonEscaped(shown, base::WideToUtf8(folder), base::HexCase::kUpper);
    base::Log("install folder refused: \"{}\": the path holds a control character", shown);
    return false;
  }
  std::string why;
  // Root makes the folders not made yet here, below the checked ones: none that another account
  // makes after this check can take their place.
  if (platform::OpenOrMakeAdministratorOnlyFolder(folder, why)) return true;
  base::Log("install folder refused: {}: {}", base::WideToUtf8(folder), why);
  return false;
}

bool MayInstallIn(const InstallFolders& folders) {
  return MayInstallIn(folders.install) && MayInstallIn(folders.data) && MayInstallIn(folders.download);
}

InstallFolders AllowedInstallFolders(InstallFolders wanted) {
  if (MayInstallIn(wanted)) return wanted;
  InstallFolders fallback = FoldersOf(DefaultInstallDirectory(L'C'));
  base::Log("install folders fall back to {}", base::WideToUtf8(fallback.install));
  return fallback;
}

}  // namespace app
