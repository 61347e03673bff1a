/*
 * Detects installed security products through the security center's WMI list and records a sum of
 * per-brand codes under the product root in HKLM, which each process then reads and caches.
 * Detection runs only on a detached thread started by the first GetSecuritySoftwareType call in a
 * process whose executable name contains the store name, so readers get 0 until that thread has
 * recorded its value. The brand table is built once from a settings section registered during
 * static initialization. The remaining probes read the connected wireless SSID, the module folder
 * and executable name, and the locale parts, each on its own call.
 */
#include "sysinfo/probes.h"

#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <cwctype>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "app/install_state.h"
#include "app/multi_inst.h"
#include "base/logger.h"
#include "base/registry.h"
#include "base/text.h"
#include "machine/system_probe.h"
#include "platform/locale.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/settings.h"
#include "platform/thread_start.h"
#include "platform/wmi.h"

namespace sysinfo {
namespace {

// Value name shared by the reader and by DetectSecuritySoftware's record; if the two differed, the
// cache would never fill.
constexpr wchar_t kSecuritySoftwareValue[] = L"SecuritySoftwareType";
// Returned for a locale part that cannot be read, so GetLocaleName still yields two parts joined
// by '-'.
constexpr wchar_t kDefaultValue[] = L"DEFAULT_VALUE";

// The brand texts of the third to fifth vendors' security products.
struct SecuritySoftwareSettings {
  std::string brand_100 = "青岚";
  std::string brand_1000 = "墨守";
  std::string brand_10000 = "霜卫";
};

// Maps one settings key onto each brand field, so the section's key names must match these strings
// exactly.
void OverlaySettings(const nlohmann::json& j, SecuritySoftwareSettings& s) {
  platform::Overlay(j, "brand_100", s.brand_100);
  platform::Overlay(j, "brand_1000", s.brand_1000);
  platform::Overlay(j, "brand_10000", s.brand_10000);
}

// Registers the section during static initialization; the bool exists only to run the call and is
// never read.
[[maybe_unused]] const bool kSectionChecked =
    platform::RegisterSettingsSection<SecuritySoftwareSettings>("security_software");

// The recorded sum as this process first read it; -1 until then. Report threads read it at once.
std::atomic<std::int32_t> cached_security_type{-1};

// Lowers each wide character on its own with towlower, so case mappings that change the length of
// the text are not applied.
std::wstring Lowered(std::wstring_view text) {
  std::wstring out(text);
  for (auto& c : out) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return out;
}

// Reads one locale item of the user's default locale into a 260-character buffer; a zero return
// gives kDefaultValue instead of an empty string.
std::wstring LocalePart(std::uint32_t lc_type) {
  wchar_t buffer[260] = {};
  if (platform::GetLocaleInfoW(platform::LOCALE_USER_DEFAULT, lc_type, buffer, 260) == 0) return kDefaultValue;
  return buffer;
}

}  // namespace

// Built on the first call under function-local static initialization, so settings that change
// afterwards are not seen. The codes are powers of ten, so a sum such as 1010 shows which rows
// matched, provided that each code is added at most once.
const std::vector<SecuritySoftwareRow>& SecuritySoftwareCodeTable() {
  static const std::vector<SecuritySoftwareRow> table = [] {
    const auto s = platform::LoadSettings<SecuritySoftwareSettings>("security_software");
    return std::vector<SecuritySoftwareRow>{{1, L"Vellgard"},
                                            {10, L"trinet"},
                                            {100, base::Utf8ToWide(s.brand_100)},
                                            {1000, base::Utf8ToWide(s.brand_1000)},
                                            {10000, base::Utf8ToWide(s.brand_10000)}};
  }();
  return table;
}

std::int32_t GetSecuritySoftwareType() {
  // Once any call has cached a recorded value, later calls return it without reading the registry
  // or reaching the thread start.
  if (const std::int32_t cached = cached_security_type.load(); cached != -1) return cached;
  // The name test ignores letter case, so an executable copied under a differently cased store
  // name still runs detection.
  if (ContainsNoCaseCStr(machine::GetExecutableFileName(), L"KestrunStore.exe")) {
    static std::once_flag detection_started;
    // Every call made before a value is cached reaches this point, and call_once keeps a second
    // detection thread from starting.
    std::call_once(detection_started, [] { std::thread(platform::WithSignalStack(SecuritySoftwareThreadProc), nullptr).detach(); });
  }
  const std::wstring root = app::MultiInst::Instance().GetPath(0);
  // When no value is recorded yet, 0 is returned but not cached, so a later call reads the
  // registry again once the thread has stored its value.
  if (!base::RegHasQwordHklm(root, kSecuritySoftwareValue)) return 0;
  std::int32_t found =
      static_cast<std::int32_t>(base::RegGetQword(base::HKEY_LOCAL_MACHINE, root, kSecuritySoftwareValue, 0));
  // Concurrent first readers may read different values; the first one kept stays.
  std::int32_t unread = -1;
  // On failure compare_exchange_strong loads the value another thread kept into unread, and that
  // value is returned, so all callers agree.
  if (!cached_security_type.compare_exchange_strong(unread, found)) found = unread;
  return found;
}

// Example: two display names that both contain the code-10 text add 10 only once, giving 10 rather
// than 20. A name that matches no row adds nothing, and an empty list records 0.
void DetectSecuritySoftware() {
  std::int32_t sum = 0;
  std::set<std::int32_t> codes;
  for (const auto& name : QueryAntivirusDisplayNames()) {
    for (const auto& row : SecuritySoftwareCodeTable()) {
      // An empty brand text is skipped because find of an empty text succeeds on every name.
      if (row.text.empty() || name.find(row.text) == std::wstring::npos) continue;
      if (codes.insert(row.code).second) sum += row.code;
      break;  // only the first matching row counts for a name
    }
  }
  // The sum is recorded even when it is 0, so readers stop getting the not-recorded 0 once
  // detection has finished.
  app::RecordMachineState(app::MultiInst::Instance().GetPath(0), kSecuritySoftwareValue,
                          static_cast<std::uint64_t>(sum));
}

unsigned SecuritySoftwareThreadProc(void*) {
  DetectSecuritySoftware();
  return 0;
}

// COM is initialized multithreaded on the calling thread for the query; if that fails, no names
// are returned and no uninitialize call is made.
std::vector<std::wstring> QueryAntivirusDisplayNames() {
  std::vector<std::wstring> names;
  if (!platform::Succeeded(platform::CoInitializeEx(nullptr, platform::COINIT_MULTITHREADED))) return names;
  std::optional<platform::WmiServices> services;
  std::vector<platform::WmiObject> objects;
  if (platform::Succeeded(platform::WmiConnectServer(L"ROOT\\SecurityCenter2", services)) &&
      platform::Succeeded(services->ExecQuery(L"SELECT * FROM AntiVirusProduct", objects))) {
    for (const auto& object : objects) {
      const auto name = object.Get(L"displayName");
      // Names that are missing, not strings or empty are skipped, so every returned name is
      // non-empty.
      if (name && name->is_string() && !name->get<std::string>().empty()) {
        names.push_back(base::Utf8ToWide(name->get<std::string>()));
      }
    }
  }
  // Reached only after a successful CoInitializeEx, which it balances.
  platform::CoUninitialize();
  return names;
}

// Each failed step is logged and leaves ssid_ as it is. The loop overwrites ssid_ for every
// connected interface that answers, so the last one wins.
WifiSsid::WifiSsid(std::unique_ptr<platform::SsidSource> source) {
  if (const auto error = platform::WlanOpenHandle(2, client_, std::move(source)); error != 0) {
    base::Log("WlanOpenHandle failed with error: {}", error);
    return;
  }
  if (const auto error = client_->EnumInterfaces(interfaces_); error != 0) {
    base::Log("WlanEnumInterfaces failed with error: {}", error);
    return;
  }
  for (const auto& interface_info : interfaces_) {
    if (interface_info.state != platform::WlanInterfaceState::kConnected) continue;
    platform::WlanConnectionAttributes attributes;
    if (const auto error = client_->QueryCurrentConnection(interface_info, attributes); error != 0) {
      base::Log("WlanQueryInterface failed with error: {}", error);
      continue;
    }
    // The round trip through wide text turns bytes that are not UTF-8 into U+FFFD.
    ssid_ = base::WideToUtf8(base::Utf8ToWide(attributes.ssid));
  }
}

// Builds a new client on every call, so nothing is cached between calls.
std::string GetWifiSsid() { return WifiSsid().ssid(); }

// Asks the dynamic loader which loaded object contains this function's address; RTLD_DL_LINKMAP
// makes dladdr1 also return that object's link_map entry.
std::wstring GetCurrentModulePath() {
  Dl_info info{};
  link_map* module = nullptr;
  if (dladdr1(reinterpret_cast<void*>(&GetCurrentModulePath), &info, reinterpret_cast<void**>(&module),
              RTLD_DL_LINKMAP) == 0 || !module) {
    return {};
  }
  // The main program's entry has no name of its own.
  const std::wstring path = module->l_name && *module->l_name ? platform::WindowsPathOf(module->l_name)
                                                              : platform::OwnExecutablePath();
  // The folder is everything before the last '\' or '/'; a path with neither gives an empty
  // result.
  const size_t separator = path.find_last_of(L"\\/");
  return separator == std::wstring::npos ? std::wstring() : path.substr(0, separator);
}

// Example: "C:\x\a.b.exe" is cut to "a.b.exe" and then to "a.b"; a name without a dot stays whole.
std::wstring GetExeBaseName() {
  std::wstring name = platform::OwnExecutablePath();
  if (const size_t separator = name.find_last_of(L"\\/"); separator != std::wstring::npos) {
    name.erase(0, separator + 1);
  }
  if (const size_t dot = name.rfind(L'.'); dot != std::wstring::npos) name.resize(dot);
  return name;
}

std::wstring GetLocaleCountry() { return LocalePart(platform::LOCALE_SISO3166CTRYNAME); }

std::wstring GetLocaleName() {
  return LocalePart(platform::LOCALE_SISO639LANGNAME) + L"-" + GetLocaleCountry();
}

bool ContainsNoCase(std::wstring_view text, std::wstring_view part) {
  return Lowered(text).find(Lowered(part)) != std::wstring::npos;
}

// A null pointer counts as an empty part, which ContainsNoCase always finds.
bool ContainsNoCaseCStr(std::wstring_view text, const wchar_t* part) {
  return ContainsNoCase(text, part ? std::wstring_view(part) : std::wstring_view());
}

}  // namespace sysinfo
