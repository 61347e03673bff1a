// The Windows known folders of the sandboxed machine, as Windows paths under C:.
#pragma once

#include <string>

namespace platform {

enum class KnownFolder {
  Temp,            // C:\Users\<user>\AppData\Local\Temp
  RoamingAppData,  // C:\Users\<user>\AppData\Roaming
  LocalAppData,    // C:\Users\<user>\AppData\Local
  Profile,         // C:\Users\<user>
  Desktop,         // C:\Users\<user>\Desktop
  StartMenu,       // C:\Users\<user>\AppData\Roaming\Microsoft\Windows\Start Menu
  Programs,        // ...\Start Menu\Programs
  CommonDesktop,   // C:\Users\Public\Desktop
  CommonPrograms,  // C:\ProgramData\Microsoft\Windows\Start Menu\Programs
  ProgramData,     // C:\ProgramData
  ProgramFiles,    // C:\Program Files
  ProgramFilesX86, // C:\Program Files (x86)
  Windows,         // C:\Windows
  System,          // C:\Windows\System32
};

// The folder's Windows path without a trailing separator.
std::wstring KnownFolderPath(KnownFolder folder);
// The same, after creating the folder when missing and laying out the sandbox (LayOutSandbox).
std::wstring GetKnownFolder(KnownFolder folder);

// The user's temporary folder as GetTempPathW gives it: with a trailing '\'.
std::wstring GetTempPath();

}  // namespace platform
