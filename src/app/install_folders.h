// Where the product goes on the machine: the one rule that turns a chosen folder into the install,
// data and download folders, used at start-up (the default drive), by the window (the user's choice)
// and by the engine (where each component is extracted).
#pragma once

#include <string>
#include <string_view>

namespace app {

struct InstallFolders {
  std::wstring install;   // the product itself, "D:\Games\Kestrun"
  std::wstring data;      // beside it, "D:\Games\KestrunData"
  std::wstring download;  // the components' archives and folders, "D:\Games\KestrunData\Component"
};

// The install folder inside a folder the user or the start-up picked: "E:\Games" -> "E:\Games\Kestrun".
std::wstring InstallDirectoryIn(std::wstring_view chosen_folder);
// The default install folder on a drive: "D" -> "D:\Program Files\Corvane\Kestrun".
std::wstring DefaultInstallDirectory(wchar_t drive_letter);

// The folders of an install folder. The data folder sits beside it, in its parent; a trailing
// separator counts as an empty last element ("D:\Kestrun\" keeps its data in "D:\Kestrun\KestrunData"),
// separators before the last element are folded, and a folder with nothing below its root keeps the
// root ("D:\" -> "D:\KestrunData").
InstallFolders FoldersOf(std::wstring_view install_directory);

// The folder that holds the components' archives and extracted folders, inside a data folder.
std::wstring ComponentDirectoryIn(std::wstring_view data_directory);

// Whether this run may write, extract and start programs below `folder`. A run with root's rights
// may only where no other account can change the folder or any folder above it
// (platform::OpenOrMakeAdministratorOnlyFolder), and makes the folders not made yet here, below the
// checked ones, so that no other account can make one of them first. A run without root's rights
// may in its own folders; for it, a folder not made yet counts as the nearest one that is. A refused
// folder is logged with the reason. A path holding a control character is refused whatever its
// folders.
bool MayInstallIn(std::wstring_view folder);
// MayInstallIn for each of the install, data and download folders.
bool MayInstallIn(const InstallFolders& folders);

// `wanted` when MayInstallIn allows each of its folders; else, logged, those of the default install
// folder in Program Files.
InstallFolders AllowedInstallFolders(InstallFolders wanted);

}  // namespace app
