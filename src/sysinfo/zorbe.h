// The binding to the maker's device-identifier library "zorbe.dll", which lies beside the installer
// and is loaded at run time: "a1" initialises it with the application key, "b" yields the
// identifier. Every failure yields an empty identifier and the next call tries again; once the
// library has delivered an identifier it is kept for the rest of the process.
//
// Lock order: GetCachedZorbeId's mutex, then InitZorbeSdk's, then the loader's init mutex;
// GetZorbeId's cache mutex, then the loader's id mutex.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace sysinfo {

// Codes of ZorbeSdkInit.
enum ZorbeInitCode : std::int32_t {
  kZorbeInitialised = 0,
  kZorbeNoModuleName = 1,   // the executable's file name could not be read
  kZorbeNoBackslash = 2,    // the executable's path holds no backslash
  kZorbeNoLibrary = 3,      // "zorbe.dll" is not in the folder
  kZorbeLoadFailed = 4,     // the library could not be loaded (or was refused)
  kZorbeNoInitExport = 5,   // the library has no export "a1"
  kZorbeInitRefused = 6,    // "a1" returned a non-zero result
  kZorbeNoFolder = 7,       // no folder was passed
};

inline constexpr std::size_t kZorbeIdSize = 70;

// Loads the library from the folder (none: code 7; empty: the executable's folder) when it is not
// loaded yet, and initialises it with the parameters (one-level JSON object; none when empty) and
// the flag unless it is initialised already.
std::int32_t ZorbeSdkInit(const std::map<std::string, std::string>& parameters, bool flag,
                          std::optional<std::wstring_view> folder);
// First with the device identifier, the flag set and this module's folder; then with nothing, the
// flag clear and the executable's folder. True once the library is initialised in this process.
bool InitZorbeSdk();
// The identifier the library gave (asked while it has none yet): up to kZorbeIdSize bytes.
std::string ZorbeSdkGetId();
// The identifier as valid UTF-8; empty while there is none.
std::string GetZorbeId();
// The per-event copy: kept under its own mutex, filled from GetZorbeId while empty.
std::string GetCachedZorbeId();
// GetZorbeId, unless the channel asks for none.
std::string GetZorbeQ36();
// The analytics device identifier, unless the channel asks for none.
std::string GetVyncGuid();

// {"key":"value",...} in key order, without blanks; values through EscapeJsonText.
std::string MapToJsonText(const std::map<std::string, std::string>& entries);
// JSON string escapes for the quote, the backslash and bytes 1 to 31; the text ends at its first
// NUL byte once something needs escaping.
std::string EscapeJsonText(std::string_view text);

}  // namespace sysinfo
