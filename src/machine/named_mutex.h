// Named mutexes that mark this process's presence for the whole run: the installer's single-instance
// mutex and the is-installing mutex. A mutex this process takes stays held (by the thread that took
// it) in a process-wide registry until it is released or the process ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace machine {

enum class NamedMutexTest {
  kHeldHere,       // this process created the mutex and now holds it
  kHeldElsewhere,  // another process holds it: it was opened
  kCreateFailed,   // it could not be created at all; nobody is known to hold it (the caller logs it)
  // It could be neither opened nor ruled out (access denied, an object of another kind under its
  // name): nobody is known to hold it, and this process cannot take it. Never a holder: the caller
  // ends with a failure of its own.
  kOpenRefused,
};

// Tests the mutex "Global\<name>" (global) or "<name>" (this session) and takes it when nobody has.
// `open_error`, when given, gets the open's Win32 code for kOpenRefused.
NamedMutexTest TestAndHoldNamedMutex(std::string_view name, bool global, std::uint32_t* open_error = nullptr);
// True when a held mutex of that name was closed and forgotten.
bool ReleaseNamedMutex(std::string_view name, bool global);

// The single-instance mutex: "KestrunInstaller.exe" in the global namespace; for a download-only
// installer (install action 1) "KestrunInstaller.exe-<channel>", global when elevated, else local.
NamedMutexTest TestAndHoldInstallerMutex(std::uint64_t channel_id, int install_action, bool elevated,
                                         std::uint32_t* open_error = nullptr);
bool ReleaseInstallerMutex(std::uint64_t channel_id, int install_action, bool elevated);

// "KestrunInstaller.exe_is_installing", held in the global namespace while an install runs.
std::string InstallingMarkerName();

}  // namespace machine
