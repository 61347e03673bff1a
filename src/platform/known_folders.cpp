/*
 * Maps each KnownFolder to a fixed Windows path under C:, per-user folders built on
 * C:\Users\<current user name>. KnownFolderPath only builds the string; GetKnownFolder also
 * creates the folder and then calls LayOutSandbox; GetTempPath adds the trailing separator
 * GetTempPathW returns.
 */
#include "platform/known_folders.h"

#include "platform/files.h"
#include "platform/sandbox.h"

namespace platform {

std::wstring KnownFolderPath(KnownFolder folder) {
  // Every per-user folder starts with this prefix, e.g. Temp becomes
  // C:\Users\<user>\AppData\Local\Temp.
  const std::wstring profile = L"C:\\Users\\" + CurrentUserName();
  // Shared by StartMenu and Programs, which only adds \Programs.
  const std::wstring start_menu = profile + L"\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu";
  std::wstring path;
  // No default case, so a value outside the listed ones returns an empty path.
  switch (folder) {
    case KnownFolder::Temp: path = profile + L"\\AppData\\Local\\Temp"; break;
    case KnownFolder::RoamingAppData: path = profile + L"\\AppData\\Roaming"; break;
    case KnownFolder::LocalAppData: path = profile + L"\\AppData\\Local"; break;
    case KnownFolder::Profile: path = profile; break;
    case KnownFolder::Desktop: path = profile + L"\\Desktop"; break;
    case KnownFolder::StartMenu: path = start_menu; break;
    case KnownFolder::Programs: path = start_menu + L"\\Programs"; break;
    case KnownFolder::CommonDesktop: path = L"C:\\Users\\Public\\Desktop"; break;
    case KnownFolder::CommonPrograms: path = L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs"; break;
    case KnownFolder::ProgramData: path = L"C:\\ProgramData"; break;
    case KnownFolder::ProgramFiles: path = L"C:\\Program Files"; break;
    case KnownFolder::ProgramFilesX86: path = L"C:\\Program Files (x86)"; break;
    case KnownFolder::Windows: path = L"C:\\Windows"; break;
    case KnownFolder::System: path = L"C:\\Windows\\System32"; break;
  }
  return path;
}

std::wstring GetKnownFolder(KnownFolder folder) {
  std::wstring path = KnownFolderPath(folder);
  // Creates the folder before returning, so the caller receives a folder that exists.
  CreateDirectories(path);
  LayOutSandbox();
  return path;
}

std::wstring GetTempPath() { return GetKnownFolder(KnownFolder::Temp) + L"\\"; }

}  // namespace platform
