#include "sysinfo/zorbe.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "base/logger.h"
#include "base/text.h"
#include "identity/device_id.h"
#include "machine/system_probe.h"
#include "platform/library.h"
#include "platform/processes.h"
#include "sysinfo/probes.h"
#include "sysinfo/sysinfo_settings.h"
#include "sysinfo/vync_channel.h"

namespace sysinfo {

namespace {

using InitFn = std::int32_t (*)(const char*, std::int32_t, const char*, const char*, const char*, std::uint8_t);
using GetIdFn = std::int32_t (*)(const char*, char*, std::int32_t);

constexpr std::size_t kMaxFolderLength = 1023;

// The process-wide binding state. The library and the kept key are written once under the
// init mutex before `initialised` is set, so a reader that sees `initialised` may read them.
struct ZorbeLoader {
  std::atomic<bool> initialised{false};
  std::mutex init_mutex;
  std::mutex id_mutex;
  platform::LoadedLibrary library;  // never unloaded
  char id[kZorbeIdSize] = {};
  std::string key;
};

ZorbeLoader* InitZorbeLoader() { return new ZorbeLoader(); }  // never destroyed: reporting threads outlive exit

ZorbeLoader* const g_loader = InitZorbeLoader();

// Called under the init mutex.
std::int32_t LoadZorbeDll(std::optional<std::wstring_view> folder) {
  ZorbeLoader& loader = *g_loader;
  if (loader.library.handle) return kZorbeInitialised;
  if (!folder) return kZorbeNoFolder;
  std::wstring path;
  if (!folder->empty()) {
    path = std::wstring(folder->substr(0, kMaxFolderLength));
  } else {
    const std::wstring exe = platform::OwnExecutablePath();
    if (exe.empty()) return kZorbeNoModuleName;
    const size_t separator = exe.rfind(L'\\');
    if (separator == std::wstring::npos) return kZorbeNoBackslash;
    path = exe.substr(0, separator);
  }
  if (path.back() != L'\\' && path.back() != L'/') path += L'\\';
  path += L"zorbe.dll";
  if (!machine::PathExists(path)) return kZorbeNoLibrary;
  // An elevated process loads it only when it and every folder up to the drive's root are root's
  // and nobody else can write them: a library the user put beside the installer is not loaded.
  platform::LoadedLibrary loaded = platform::LoadCheckedLibrary(path);
  if (!loaded.handle) {
    base::Log("zorbe.dll not loaded: {}", loaded.error);
    return kZorbeLoadFailed;
  }
  loader.library = std::move(loaded);
  return kZorbeInitialised;
}

}  // namespace

std::int32_t ZorbeSdkInit(const std::map<std::string, std::string>& parameters, bool flag,
                          std::optional<std::wstring_view> folder) {
  ZorbeLoader& loader = *g_loader;
  std::lock_guard lock(loader.init_mutex);
  if (loader.initialised.load(std::memory_order_acquire)) return kZorbeInitialised;
  if (const std::int32_t code = LoadZorbeDll(folder); code != kZorbeInitialised) return code;
  const auto a1 = platform::LibraryFunction<InitFn>(loader.library.handle, "a1");
  if (!a1) return kZorbeNoInitExport;
  const std::string parameter_text = parameters.empty() ? std::string() : MapToJsonText(parameters);
  const std::string key = LoadSysinfoSettings().app_key;
  if (a1(key.c_str(), 0, "", parameter_text.c_str(), "", flag ? 1 : 0) != 0) return kZorbeInitRefused;
  loader.key = key;
  loader.initialised.store(true, std::memory_order_release);
  return kZorbeInitialised;
}

bool InitZorbeSdk() {
  static std::mutex mutex;
  static bool succeeded = false;
  std::lock_guard lock(mutex);
  if (succeeded) return true;
  std::int32_t code = ZorbeSdkInit({{"GUID", VwmiciOaohim::YhjqrtOzujbxRv()}}, true, GetCurrentModulePath());
  if (code != kZorbeInitialised) code = ZorbeSdkInit({}, false, std::wstring_view());
  succeeded = code == kZorbeInitialised;
  return succeeded;
}

std::string ZorbeSdkGetId() {
  ZorbeLoader& loader = *g_loader;
  std::lock_guard lock(loader.id_mutex);
  if (loader.initialised.load(std::memory_order_acquire) && loader.id[0] == '\0') {
    if (const auto b = platform::LibraryFunction<GetIdFn>(loader.library.handle, "b")) {
      char buffer[kZorbeIdSize] = {};
      if (b(loader.key.c_str(), buffer, static_cast<std::int32_t>(kZorbeIdSize)) == 0) {
        std::memcpy(loader.id, buffer, kZorbeIdSize);
      }
    }
  }
  return std::string(loader.id, strnlen(loader.id, kZorbeIdSize));
}

// The caches are never destroyed, as the loader: reporting threads outlive exit.
std::string GetZorbeId() {
  static std::mutex mutex;
  static std::string& cache = *new std::string;
  {
    std::lock_guard lock(mutex);
    if (!cache.empty()) return cache;
  }
  if (!InitZorbeSdk()) return {};
  std::lock_guard lock(mutex);
  // A library's bytes go into every request's JSON: ill-formed UTF-8 would make them unwritable.
  cache = base::WideToUtf8(base::Utf8ToWide(ZorbeSdkGetId()));
  return cache;
}

std::string GetCachedZorbeId() {
  static std::mutex mutex;
  static std::string& cache = *new std::string;
  std::lock_guard lock(mutex);
  if (cache.empty()) cache = GetZorbeId();
  return cache;
}

std::string GetZorbeQ36() { return zorbe_vync::ZorbeVync::isVync() ? std::string() : GetZorbeId(); }

std::string GetVyncGuid() { return zorbe_vync::ZorbeVync::isVync() ? std::string() : VwmiciOaohim::YhjqrtOzujbxRv(); }

std::string MapToJsonText(const std::map<std::string, std::string>& entries) {
  std::string text = "{";
  for (const auto& [key, value] : entries) {
    if (text.size() > 1) text += ',';
    text += '"' + key + "\":\"" + EscapeJsonText(value) + '"';
  }
  return text + '}';
}

std::string EscapeJsonText(std::string_view text) {
  std::string out;
  base::AppendJsonEscaped(out, text.substr(0, text.find('\0')), base::HexCase::kUpper);
  return out;
}

}  // namespace sysinfo
