/*
 * Holds the per-install layout of the product: registry key paths, install, version, user-data,
 * temp and run-database folders, and versions and flags stored in the registry. MultiInst is a
 * never-destroyed singleton. Its Init, run once, derives the registry root and the user-data
 * folder from the product name, adding a hash-based suffix when a marker library sits beside the
 * executable so that copies in different folders stay apart. Getters that build registry paths
 * return empty text before Init. Many reads try the deciding user hive before HKLM, and the free
 * functions at the end reach the same singleton for client type and environment values.
 */
#include "app/multi_inst.h"

#include <array>
#include <chrono>
#include <cwctype>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/logger.h"
#include "base/md5.h"
#include "base/registry.h"
#include "base/retry.h"
#include "base/text.h"
#include "machine/system_probe.h"
#include "platform/code_files.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/settings.h"
#include "platform/text.h"
#include "app/install_folders.h"
#include "app/machine_services.h"

namespace app {
namespace {

// Maker name placed between SOFTWARE and the product in the registry root, and used as a folder
// name under app data, program files and the temp folders.
constexpr std::wstring_view kMaker = L"Corvane";
// Default of the version reads; GetVersion and GetRegistryVersion treat a user value equal to it
// as absent and fall back to HKLM.
constexpr std::wstring_view kDefaultVersion = L"1.0.0.0";

// Per kind: the folder under the install path (GetInstallFolderName) and the subkey under the
// registry root (GetPath).
struct KindNames {
  ProductKind kind;
  std::wstring_view folder;
  std::wstring_view key;
};

// Kinds 8 to 11 and 14 have no subkey, so GetPath gives the root followed by a backslash for them;
// the -1 entry is never returned because FindKind rejects negative kinds.
constexpr std::array<KindNames, 17> kKinds = {{
    {0, L"Data", L""},
    {1, L"Application", L"Kestrun"},
    {2, L"KestrunBox", L""},
    {3, L"Image", L"Image"},
    {4, L"TmpfRuntime", L"TmpfRuntime"},
    {5, L"CVGamer", L"CvGamer"},
    {6, L"KWApplet", L"KWApplet"},
    {7, L"CloudLaunch", L"CloudRuntime"},
    {8, L"", L""},
    {9, L"", L""},
    {10, L"", L""},
    {11, L"", L""},
    {12, L"CoreEngine", L"CoreEngine"},
    {13, L"Knowledgebase", L"Knowledgebase"},
    {14, L"Other", L""},
    {201, L"Pelvo", L"Pelvo"},
    {-1, L"", L""},
}};

// Linear search; a kind missing from the table, such as 15, or any negative kind gives null, which
// callers turn into empty results.
const KindNames* FindKind(ProductKind kind) {
  for (const auto& k : kKinds) {
    if (k.kind == kind && kind >= 0) return &k;
  }
  return nullptr;
}

// Position in the array is the numeric value of UserDataFolderId, so reordering entries changes
// which folder each id names.
constexpr std::array<std::wstring_view, 12> kUserDataFolders = {
    L"..", L".", L"apps", L"config", L"db", L"offline-page", L"web-engine-cache", L"tmpf", L"resources",
    L"context_menu", L"cef", L"vm"};

// Indexed by the numeric value of TempFolderId; entry 0 is empty, so that id names the product
// temp folder itself with a trailing backslash.
constexpr std::array<std::wstring_view, 9> kTempFolders = {
    L"", L"resources\\tips", L"install-resources", L"mode-maps", L"cache", L"boot-animation", L"caton",
    L"crash", L"vm"};

// Waits of the main-version write; tests shorten them.
struct MultiInstTimings {
  // Pause between the HKLM and HKCU writes of SetMainVersion, and between its attempts.
  int main_version_retry_ms = 500;
};
void OverlaySettings(const nlohmann::json& j, MultiInstTimings& t) {
  platform::Overlay(j, "main_version_retry_ms", t.main_version_retry_ms);
}

// Registered at static initialisation under "app", the section SetMainVersion loads its timings
// from.
[[maybe_unused]] const bool kSectionChecked = platform::RegisterSettingsSection<MultiInstTimings>("app");

// A failure to create is ignored: the path is returned all the same.
void EnsureDirectory(const std::wstring& path) {
  // An empty path, such as the install path before Init, creates nothing.
  if (!path.empty()) machine::EnsureDirectory(path);
}

// Always inserts one backslash, even when b is empty: Join(L"a", L"") gives "a\".
std::wstring Join(std::wstring_view a, std::wstring_view b) {
  std::wstring out(a);
  out += L'\\';
  out += b;
  return out;
}


// A folder named by a registry value: only an absolute path on a drive of the table, else none.
// A folder an earlier install stored: taken only where this run may install (MayInstallIn).
std::wstring FolderValueOr(std::wstring_view key, std::wstring_view name, std::wstring_view fallback) {
  // Reads the value from HKLM under key; a stored folder passes only when it is absolute on a
  // drive and MayInstallIn accepts it, otherwise the fallback is returned.
  std::wstring folder = base::RegGetString(base::HKEY_LOCAL_MACHINE, key, name, L"");
  return platform::IsAbsolutePathOnDrive(folder) && MayInstallIn(folder) ? folder : std::wstring(fallback);
}

// "%u.%u.%u.%u" filled at the start of the text; what follows the fourth number does not matter.
bool StartsWithFourNumbers(std::wstring_view text) {
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != L'.') return false;
      ++i;
    }
    const std::size_t start = i;
    while (i < text.size() && text[i] >= L'0' && text[i] <= L'9') ++i;
    if (i == start) return false;
  }
  return true;
}

// Keeps at least one character: "/" stays "/" while "C:/a//" becomes "C:/a".
std::wstring TrimTrailingSeparators(std::wstring_view path) {
  while (path.size() > 1 && (path.back() == L'\\' || path.back() == L'/')) path.remove_suffix(1);
  return std::wstring(path);
}

std::wstring LastComponent(std::wstring_view path) {
  const auto pos = path.find_last_of(L"\\/");
  return std::wstring(pos == std::wstring_view::npos ? path : path.substr(pos + 1));
}

// Text before the last separator, or empty without one: "C:\a\b" gives "C:\a", "x.exe" gives "".
std::wstring ParentOf(std::wstring_view path) {
  const auto pos = path.find_last_of(L"\\/");
  return pos == std::wstring_view::npos ? std::wstring() : std::wstring(path.substr(0, pos));
}

bool EqualsIgnoringCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  }
  return true;
}

std::wstring DropDevicePrefix(std::wstring text) {
  if (text.size() > 4 && (text.compare(0, 4, L"\\\\?\\") == 0 || text.compare(0, 4, L"\\\\.\\") == 0)) {
    text.erase(0, 4);
  }
  return text;
}

std::wstring ShellFolderOr(int csidl, std::wstring_view fallback) {
  std::wstring path = machine::GetShellFolderPath(csidl);
  return path.empty() ? std::wstring(fallback) : path;
}

}  // namespace

// Never destroyed: detached threads (a background check, the reporter) read it while the process exits.
MultiInst& MultiInst::Instance() {
  // The static reference is initialised once even with concurrent first calls; the object is
  // allocated and never deleted.
  static MultiInst& instance = *new MultiInst;
  return instance;
}

// Runs once: later calls keep the first product's values even when given another name.
// registry_root_ and install_path_ must be set before ReadBoxVersionFile, which builds its path
// through GetVersionFolder and so through both.
void MultiInst::Init(std::wstring_view product) {
  if (initialized_) return;
  product_ = product;
  const std::wstring maker_product = Join(kMaker, product_);
  box_key_ = L"SOFTWARE\\KestrunBox";
  const std::wstring plain_root = Join(L"SOFTWARE", maker_product);

  const std::wstring exe_folder = ParentOf(Machine().OwnModulePath());
  // A dist_nb.dll beside the executable marks a side-by-side copy; an executable path without a
  // folder never does.
  side_by_side_ = !exe_folder.empty() && platform::PathExists(Join(exe_folder, L"dist_nb.dll"));
  const std::wstring app_data = ShellFolderOr(machine::kCsidlAppData, L"C:\\Program Files\\Appdata");

  if (side_by_side_) {
    // The same suffix goes after an underscore on both the registry root and the user-data folder,
    // e.g. SOFTWARE\<maker>\<product>_<suffix>.
    const std::wstring wide_suffix = SideBySideSuffix(exe_folder);
    registry_root_ = plain_root + L"_" + wide_suffix;
    user_data_folder_ = Join(app_data, maker_product) + L"_" + wide_suffix;
  } else {
    registry_root_ = plain_root;
    user_data_folder_ = Join(app_data, maker_product);
  }

  const std::wstring program_files = ShellFolderOr(machine::kCsidlProgramFiles, L"C:\\Program Files");
  // A stored InstallPath wins only if FolderValueOr accepts it; otherwise the program files folder
  // joined with maker and product.
  std::wstring install_path = FolderValueOr(registry_root_, L"InstallPath", Join(program_files, maker_product));
  {
    // install_path_ is the one member guarded by a lock, since SetInstallPath can change it after
    // Init.
    std::lock_guard lock(install_path_mutex_);
    install_path_ = std::move(install_path);
  }
  default_box_folder_ = Join(program_files, L"KestrunBox");
  box_version_ = ReadBoxVersionFile();
  initialized_ = true;
}

std::wstring MultiInst::ReadBoxVersionFile() const {
  // The file sits in the box subfolder of the application version folder, which follows the
  // registry version of kind 1.
  const std::wstring path = Join(Join(GetVersionFolder(1, false), L"KestrunBox"), L"VERSION");
  std::ifstream in(platform::HostPath(path), std::ios::binary);
  if (!in) return {};
  // Read as text: a CR LF line end counts as one line feed.
  std::string text;
  char c = 0;
  // At most 31 characters are kept after CR LF pairs collapse to LF; surrounding whitespace is not
  // removed.
  while (text.size() < 31 && in.get(c)) {
    if (c == '\r' && in.peek() == '\n') continue;
    text.push_back(c);
  }
  // Text from an embedded NUL on is dropped, e.g. a file padded with zeros.
  if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  return base::Utf8ToWide(text);
}

// Kind 2 returns the fixed box key rather than a key under the root, yet still only after Init;
// e.g. kind 3 with root SOFTWARE\M\P gives SOFTWARE\M\P\Image.
std::wstring MultiInst::GetPath(ProductKind kind) const {
  const KindNames* names = FindKind(kind);
  // Before Init the root is empty; no path is built from it, so nothing can hand "" or "\Kestrun"
  // to a registry deletion.
  if (!names || registry_root_.empty()) return {};
  if (kind == 0) return registry_root_;
  if (kind == 2) return box_key_;
  return Join(registry_root_, names->key);
}

std::wstring MultiInst::GetEnvKeyPath() const {
  return registry_root_.empty() ? std::wstring() : Join(registry_root_, L"Env");
}

std::wstring MultiInst::GetStoreSettingsKeyPath() const {
  return registry_root_.empty() ? std::wstring() : Join(registry_root_, L"Settings\\KestrunStore");
}

// The in-memory path changes even when the registry write fails or Init has not run; the result
// reports only the write.
bool MultiInst::SetInstallPath(std::wstring_view path) {
  {
    std::lock_guard lock(install_path_mutex_);
    install_path_ = path;
  }
  return !registry_root_.empty() && base::RegSetString(base::HKEY_LOCAL_MACHINE, registry_root_, L"InstallPath", path);
}

// Copies under the lock so directory creation runs without holding it.
std::wstring MultiInst::GetInstallPath(bool create) const {
  std::wstring path;
  {
    std::lock_guard lock(install_path_mutex_);
    path = install_path_;
  }
  if (create) EnsureDirectory(path);
  return path;
}

// Re-reads the registry on each call, so a changed data-folder value applies at once; the folder
// is created every time.
std::wstring MultiInst::GetDataRoot() const {
  std::wstring root = FolderValueOr(registry_root_, L"KestrunData", L"C:\\KestrunData");
  EnsureDirectory(root);
  return root;
}

std::wstring MultiInst::GetDataAppFolder() const {
  std::wstring folder = Join(FolderValueOr(registry_root_, L"KestrunData", L"C:\\KestrunData"), L"app");
  EnsureDirectory(folder);
  return folder;
}

std::wstring MultiInst::GetInstallFolder(ProductKind kind, bool create) const {
  if (!FindKind(kind)) return {};
  std::wstring folder;
  if (kind == 2) {
    // Kind 2 follows the service executable when it exists under the application version folder,
    // else the fixed default under program files.
    const std::wstring service = Join(Join(GetVersionFolder(1, false), L"KestrunBox"), L"KobuxSVC.exe");
    folder = platform::PathExists(service) ? ParentOf(service) : default_box_folder_;
  } else {
    // Kinds with no folder name (8 to 11) give the install path plus a trailing backslash.
    folder = Join(GetInstallPath(create), GetInstallFolderName(kind));
  }
  if (create) EnsureDirectory(folder);
  return folder;
}

std::wstring MultiInst::GetVersionFolder(ProductKind kind, bool create) const {
  std::wstring folder;
  switch (kind) {
    case 1:
    case 3: folder = Join(GetInstallFolder(kind, create), GetRegistryVersion(kind)); break;
    case 4:
    case 6:
    case 13:
    case 201: folder = Join(GetInstallFolder(kind, create), GetInstalledVersion(kind)); break;
    case 2:
    case 5: folder = GetInstallFolder(kind, create); break;
    default: return {};
  }
  if (create) EnsureDirectory(folder);
  return folder;
}

std::wstring MultiInst::GetUserDataFolder(UserDataFolderId id, bool create) const {
  const auto index = static_cast<std::size_t>(id);
  // Ids past the table's end give empty text.
  if (index >= kUserDataFolders.size()) return {};
  // "." normalises to the folder itself followed by a separator; ".." is left as it stands.
  std::wstring folder = id == UserDataFolderId::kSelf ? user_data_folder_ + L"\\"
                                                      : Join(user_data_folder_, kUserDataFolders[index]);
  if (create) EnsureDirectory(folder);
  return folder;
}

std::wstring MultiInst::GetRunDbFolder() const {
  // An unelevated run uses the user's db folder, created; an elevated one uses a db folder under
  // ProgramData named after the user-data folder's last component, e.g. <product>_<suffix>.
  if (!platform::IsElevated()) return GetUserDataFolder(UserDataFolderId::kDb, true);
  const std::wstring folder = Join(platform::GetKnownFolder(platform::KnownFolder::ProgramData),
                                   L"Corvane\\" + platform::PathFileName(user_data_folder_) + L"\\db");
  platform::CreateDirectories(folder);
  std::string why;
  // When the folder cannot be opened as administrator-only, the reason is logged and empty text
  // returned, so callers must handle an empty path.
  if (!platform::OpenAdministratorOnlyFolder(folder, why)) {
    base::Log("run database folder refused: {}", why);
    return {};
  }
  return folder;
}

std::wstring MultiInst::GetVersion() const {
  std::wstring v = base::RegGetString(base::DecidingUserHive(), registry_root_, L"Version", kDefaultVersion);
  if (v == kDefaultVersion) v = base::RegGetString(base::HKEY_LOCAL_MACHINE, registry_root_, L"Version", kDefaultVersion);
  return v;
}

// An empty root fails at once. Each attempt writes HKLM, pauses, writes HKCU, then succeeds only
// when both the HKCU read and GetVersion return the new text; the attempt goes to RetryWithDelay
// with a count of 3 and the same pause.
bool MultiInst::SetMainVersion(std::wstring_view version) const {
  if (registry_root_.empty()) return false;
  // Timings are loaded on each call, so changed settings apply to the next write.
  const auto pause = std::chrono::milliseconds(platform::LoadSettings<MultiInstTimings>("app").main_version_retry_ms);
  return base::RetryWithDelay(
      [&] {
        base::RegSetString(base::HKEY_LOCAL_MACHINE, registry_root_, L"Version", version);
        base::Log("main version written to HKLM");
        std::this_thread::sleep_for(pause);
        base::RegSetString(base::HKEY_CURRENT_USER, registry_root_, L"Version", version);
        // The user's value is the install's last write: written, whatever this process reads.
        return base::RegGetString(base::HKEY_CURRENT_USER, registry_root_, L"Version", L"") == version &&
               GetVersion() == version;
      },
      3, pause);
}

std::wstring MultiInst::GetRegistryVersion(ProductKind kind) const {
  const std::wstring key = GetPath(kind);
  // The text becomes a folder name: anything but a four-number version counts as absent.
  std::wstring v = base::RegGetString(base::DecidingUserHive(), key, L"Version", kDefaultVersion);
  if (!base::IsFourNumberVersion(v) || v == kDefaultVersion) {
    v = base::RegGetString(base::HKEY_LOCAL_MACHINE, key, L"Version", kDefaultVersion);
  }
  return base::IsFourNumberVersion(v) ? v : std::wstring(kDefaultVersion);
}

bool MultiInst::SetRegistryVersion(std::wstring_view version) const {
  // Writes both hives under the kind 1 key; true when at least one write succeeded.
  const std::wstring key = GetPath(1);
  if (key.empty()) return false;  // before Init: never write at the hive's top
  const bool machine = base::RegSetString(base::HKEY_LOCAL_MACHINE, key, L"Version", version);
  const bool user = base::RegSetString(base::HKEY_CURRENT_USER, key, L"Version", version);
  return machine || user;
}

std::wstring MultiInst::GetInstalledVersion(ProductKind kind, bool record) const {
  // Kind 2 prefers the version file read at Init, then a fresh read, then the registry under the
  // box key.
  if (kind == 2) {
    if (!box_version_.empty()) return box_version_;
    if (std::wstring v = ReadBoxVersionFile(); !v.empty()) return v;
  }
  std::wstring v = GetRegistryVersion(kind);
  if (kind == 1 && v == kDefaultVersion) {
    const std::wstring exe = Machine().OwnModulePath();
    const std::wstring folder_name = LastComponent(ParentOf(exe));
    std::wstring derived = StartsWithFourNumbers(folder_name) ? folder_name : Machine().FileVersionString(exe);
    // An executable without a version text leaves the registry alone: an empty "Version" would
    // stand for neither a version nor the missing one.
    if (derived.empty()) return v;
    // record stores the derived version in both hives through SetRegistryVersion, so later
    // registry reads find it.
    if (record) SetRegistryVersion(derived);
    return derived;
  }
  return v;
}

bool MultiInst::HasEarlierInstall() const {
  // Checks the root and the kind 1 key in the deciding user hive, then in HKLM; any Version value
  // counts.
  for (const base::HKEY hive : {base::DecidingUserHive(), base::HKEY_LOCAL_MACHINE}) {
    if (base::RegHasValue(hive, registry_root_, L"Version") || base::RegHasValue(hive, GetPath(1), L"Version")) {
      return true;
    }
  }
  const std::wstring folder = GetVersionFolder(1, false);
  return platform::PathExists(Join(folder, L"KestrunStore.exe")) || platform::PathExists(Join(folder, L"Kestrun.exe"));
}

bool MultiInst::IsStoreInstalled() const {
  // No version from the registry, the folder name or the file version text means not installed.
  if (GetInstalledVersion(1) == kDefaultVersion) return false;
  // The store's setup leaves its version and programs midway through an install; the install's
  // last write is the product's own "Version" in HKCU (SetMainVersion writes HKLM's just before, which
  // a run without elevation cannot). Without it the install was cut short and runs again. The
  // user's own value can only make a run install again: root also needs the machine's.
  if (!base::RegHasValue(base::HKEY_CURRENT_USER, registry_root_, L"Version") ||
      !base::RegHasValue(base::DecidingUserHive(), registry_root_, L"Version")) {
    return false;
  }
  // Unlike HasEarlierInstall, both executables must be present.
  const std::wstring folder = GetVersionFolder(1, false);
  return platform::PathExists(Join(folder, L"KestrunStore.exe")) && platform::PathExists(Join(folder, L"Kestrun.exe"));
}

// Only the low 32 bits are kept and read as signed, e.g. a stored 0xFFFFFFFF gives -1; 2000 is
// used when the value is absent.
std::int32_t MultiInst::GetChannelId() const {
  return static_cast<std::int32_t>(
      static_cast<std::uint32_t>(base::RegGetQword(base::HKEY_LOCAL_MACHINE, registry_root_, L"ChannelId", 2000)));
}

// Either hive enables it, but only with the exact value 1.
bool MultiInst::IsApiDebugMode() const {
  if (base::RegGetQword(base::DecidingUserHive(), registry_root_, L"api_debug_mode", 0) == 1) return true;
  return base::RegGetQword(base::HKEY_LOCAL_MACHINE, registry_root_, L"api_debug_mode", 0) == 1;
}

// Written only to HKLM after UTF-8 conversion; false before Init or when the write fails.
bool MultiInst::SetExperimentId(std::string_view experiment_id) const {
  return !registry_root_.empty() && base::RegSetString(base::HKEY_LOCAL_MACHINE, registry_root_, L"ExperimentId", base::Utf8ToWide(experiment_id));
}

// Returns -1 without any of the four image files; otherwise bit 1 for system.vhd and bit 2 for
// data.vhd, so only .vdi files give 0 and both .vhd files give 3.
int MultiInst::GetDiskImageState() const {
  const std::wstring folder = GetInstallFolder(3, false);
  auto has = [&](std::wstring_view name) { return platform::PathExists(Join(folder, name)); };
  const bool system_vhd = has(L"system.vhd");
  const bool data_vhd = has(L"data.vhd");
  if (!system_vhd && !data_vhd && !has(L"data.vdi") && !has(L"system.vdi")) return -1;
  return (system_vhd ? 1 : 0) | (data_vhd ? 2 : 0);
}

std::wstring GetInstallFolderName(ProductKind kind) {
  const KindNames* names = FindKind(kind);
  return names ? std::wstring(names->folder) : std::wstring();
}

std::wstring GetInstanceFolder(std::wstring_view folder) {
  std::wstring result = TrimTrailingSeparators(folder);
  if (StartsWithFourNumbers(LastComponent(result))) result = TrimTrailingSeparators(ParentOf(result));
  if (EqualsIgnoringCase(LastComponent(result), L"Application")) result = TrimTrailingSeparators(ParentOf(result));
  return result;
}

// Drops device prefixes, normalises and lowercases ASCII letters before hashing the UTF-16LE
// bytes, so the same folder spelled in another case or with a device prefix gives the same suffix.
std::wstring SideBySideSuffix(std::wstring_view exe_folder) {
  std::wstring text = DropDevicePrefix(GetInstanceFolder(exe_folder));
  text = DropDevicePrefix(platform::NormalizePath(text));
  for (auto& c : text) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return base::Utf8ToWide(base::Md5HexOfString(platform::WideToUtf16LeBytes(text)));
}

std::wstring GetMakerTempFolder() {
  std::wstring folder = platform::PathJoin(platform::GetTempPath(), kMaker);
  EnsureDirectory(folder);
  return folder;
}

// Builds <temp>\<maker>\<product folder>\<name> and creates it; ids past the table give empty
// text.
std::wstring GetTempSubfolder(TempFolderId id) {
  const auto index = static_cast<std::size_t>(id);
  if (index >= kTempFolders.size()) return {};
  std::wstring folder = Join(Join(GetMakerTempFolder(), L"Kestrun"), kTempFolders[index]);
  EnsureDirectory(folder);
  return folder;
}

// Elevated runs use the Temp folder under the Windows directory instead of the user's temp path;
// the layout below it matches GetTempSubfolder.
std::wstring GetTrustedTempSubfolder(TempFolderId id) {
  if (!platform::IsElevated()) return GetTempSubfolder(id);
  const auto index = static_cast<std::size_t>(id);
  if (index >= kTempFolders.size()) return {};
  const std::wstring temp = platform::PathJoin(platform::GetKnownFolder(platform::KnownFolder::Windows), L"Temp");
  std::wstring folder = Join(Join(Join(temp, kMaker), L"Kestrun"), kTempFolders[index]);
  EnsureDirectory(folder);
  return folder;
}

// -1 marks absence: a user value whose low 32 bits are all ones falls back to HKLM, and -1 is
// returned when neither hive has one.
std::int32_t GetClientType() {
  const std::wstring& root = MultiInst::Instance().registry_root();
  auto low32 = [](std::uint64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); };
  std::int32_t type = low32(base::RegGetQword(base::DecidingUserHive(), root, L"ClientType", static_cast<std::uint64_t>(-1)));
  if (type == -1) type = low32(base::RegGetQword(base::HKEY_LOCAL_MACHINE, root, L"ClientType", static_cast<std::uint64_t>(-1)));
  return type;
}

// Sign-extended, e.g. -2 is stored as 0xFFFFFFFFFFFFFFFE; HKCU is written only after HKLM
// succeeds, and the result is HKCU's write.
bool SetClientType(std::int32_t client_type) {
  const std::wstring& root = MultiInst::Instance().registry_root();
  if (root.empty()) return false;
  const auto value = static_cast<std::uint64_t>(static_cast<std::int64_t>(client_type));
  if (!base::RegSetQword(base::HKEY_LOCAL_MACHINE, root, L"ClientType", value)) return false;
  return base::RegSetQword(base::HKEY_CURRENT_USER, root, L"ClientType", value);
}

// Reads only HKLM under the Env key; empty when absent.
std::string GetMsSdkDownRet() {
  return base::WideToUtf8(
      base::RegGetString(base::HKEY_LOCAL_MACHINE, MultiInst::Instance().GetEnvKeyPath(), L"MsSdkDownRet", L""));
}

// An empty or DEFAULT_VALUE result in HKLM falls back to HKCU; the same there gives empty text.
std::string GetEnvValue(std::wstring_view name) {
  constexpr std::wstring_view kUnset = L"DEFAULT_VALUE";
  const std::wstring key = MultiInst::Instance().GetEnvKeyPath();
  std::wstring v = base::RegGetString(base::HKEY_LOCAL_MACHINE, key, name, kUnset);
  if (v.empty() || v == kUnset) v = base::RegGetString(base::HKEY_CURRENT_USER, key, name, kUnset);
  if (v.empty() || v == kUnset) return {};
  return base::WideToUtf8(v);
}

// Types 1 to 4 each read one Env value; any other type gives empty text.
std::string GetDioaValue(int type) {
  switch (type) {
    case 1: return GetEnvValue(L"VWiDioa");
    case 2: return GetEnvValue(L"VPoDioa");
    case 3: return GetEnvValue(L"VMoDioa");
    case 4: return GetEnvValue(L"VOPoDioa");
    default: return {};
  }
}

// Read from HKCU under the kind 1 key only; 0 when absent.
std::uint64_t GetAppStoreLaunchTime() {
  return base::RegGetQword(base::HKEY_CURRENT_USER, MultiInst::Instance().GetPath(1), L"AppStoreLaunchTime", 0);
}

}  // namespace app
