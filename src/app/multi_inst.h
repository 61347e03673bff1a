// Where this installation of the product lives: its registry root (with a suffix for a
// side-by-side installation), install path, data root, user data folder, the folders and registry
// keys of its components by kind, and the installed versions. Nothing here throws or logs. Before
// Init the root is empty: no key path is built from it and nothing is written to the registry.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace app {

// A component of the product; selects its folder below the install path and its key below the root.
using ProductKind = int;

// Folders below the user data folder.
enum class UserDataFolderId {
  kParent = 0, kSelf, kApps, kConfig, kDb, kOfflinePage, kWebEngineCache, kTmpf, kResources,
  kContextMenu, kCef, kVm,
};

// Folders below Corvane\Kestrun in the user's temporary folder.
enum class TempFolderId {
  kRoot = 0, kTips, kInstallResources, kModeMaps, kCache, kBootAnimation, kCaton, kCrash, kVm,
};

class MultiInst {
 public:
  static MultiInst& Instance();

  // Fills the object once; later calls do nothing.
  void Init(std::wstring_view product);

  bool side_by_side() const { return side_by_side_; }
  // The registry root of this installation; empty before Init.
  const std::wstring& registry_root() const { return registry_root_; }
  const std::wstring& user_data_root() const { return user_data_folder_; }
  const std::wstring& box_version() const { return box_version_; }

  std::wstring GetPath(ProductKind kind) const;
  std::wstring GetEnvKeyPath() const;
  std::wstring GetStoreSettingsKeyPath() const;

  bool SetInstallPath(std::wstring_view path);
  std::wstring GetInstallPath(bool create) const;
  std::wstring GetDataRoot() const;
  std::wstring GetDataAppFolder() const;
  std::wstring GetInstallFolder(ProductKind kind, bool create) const;
  std::wstring GetVersionFolder(ProductKind kind, bool create) const;
  std::wstring GetUserDataFolder(UserDataFolderId id, bool create) const;
  // The "db" folder of this run's own SQLite files (the cached lists, the task states, the event
  // store): the user's for a de-elevated run. An elevated run keeps its own in
  // ProgramData\Corvane\<product>\db and never opens the user's; empty (the run goes without them)
  // when that folder or one above it is not root's alone.
  std::wstring GetRunDbFolder() const;

  std::wstring GetVersion() const;
  bool SetMainVersion(std::wstring_view version) const;
  std::wstring GetRegistryVersion(ProductKind kind) const;
  bool SetRegistryVersion(std::wstring_view version) const;
  // Kind 1 without a registered version takes it from the executable's folder or file and, with
  // `record`, registers it.
  std::wstring GetInstalledVersion(ProductKind kind, bool record = true) const;
  // The store's version and programs are there and the product's "Version", which an install
  // writes last, is recorded.
  bool IsStoreInstalled() const;
  // Whether an earlier install left anything of the store here, by what this process may trust
  // (for root: HKLM and root's folders): a version recorded, or the store's programs in their
  // version folder. Installed fully or not, nothing of it is this run's to remove.
  bool HasEarlierInstall() const;

  std::int32_t GetChannelId() const;
  bool IsApiDebugMode() const;
  bool SetExperimentId(std::string_view experiment_id) const;
  // -1 without any disk image; else bit 0 "system.vhd" and bit 1 "data.vhd".
  int GetDiskImageState() const;

 private:
  std::wstring ReadBoxVersionFile() const;

  bool initialized_ = false;
  bool side_by_side_ = false;
  std::wstring registry_root_;
  std::wstring product_;
  std::wstring box_key_;
  mutable std::mutex install_path_mutex_;  // the install task sets it while other threads read it
  std::wstring install_path_;
  std::wstring user_data_folder_;
  std::wstring default_box_folder_;
  std::wstring box_version_;
};

// The folder name of a kind below the install path ("" for the nameless kinds and invalid ones).
std::wstring GetInstallFolderName(ProductKind kind);
// The installation folder a program folder belongs to (steps up over a version folder and
// "Application").
std::wstring GetInstanceFolder(std::wstring_view folder);
// The suffix of a side-by-side installation run from `exe_folder`: the upper-case MD5 of the
// lower-cased, normalised installation folder as UTF-16LE bytes.
std::wstring SideBySideSuffix(std::wstring_view exe_folder);
// The folder "Corvane" in the user's temporary folder, created when missing.
std::wstring GetMakerTempFolder();
// A folder below Corvane\Kestrun in the user's temporary folder, created when missing (index 0
// ends with a separator).
std::wstring GetTempSubfolder(TempFolderId id);
// The same folder in a temporary folder fit for what this process writes and then loads or runs
// itself (the codec library, a newer installer): the user's for a process that is not elevated; for
// an elevated one the administrator's (C:\Windows\Temp), which no other account can change, since
// root never runs what the user could swap.
std::wstring GetTrustedTempSubfolder(TempFolderId id);

std::int32_t GetClientType();
bool SetClientType(std::int32_t client_type);
std::string GetMsSdkDownRet();
std::string GetEnvValue(std::wstring_view name);
std::string GetDioaValue(int type);
std::uint64_t GetAppStoreLaunchTime();

}  // namespace app
