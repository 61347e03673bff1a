// The steps of the install stage that turn the downloaded archives into an installed product: the
// registry values before and after the components, the codec library, the per-component loop
// (extract, check, run its setup program), the uninstall entry, the auto-start switches and the
// channel counter.
#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/global_config.h"
#include "app/install_folders.h"
#include "app/install_settings.h"
#include "app/install_state.h"
#include "app/multi_inst.h"
#include "archive/bit7z.h"
#include "archive/codec_resource.h"
#include "base/logger.h"
#include "base/registry.h"
#include "base/text.h"
#include "engine/core/component_swap.h"
#include "engine/core/engine_timings.h"
#include "engine/core/install.h"
#include "engine/shell_registry/shell_integration.h"
#include "engine/shell_registry/uninstall_entry.h"
#include "machine/command_line.h"
#include "machine/process_util.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "sysinfo/installer_events.h"

namespace engine {
namespace {

constexpr int kExtractAttempts = 3;
constexpr int kLandedPauses = 5;
// Flag of ctrl_flags: the virtualization engine is the install target.
constexpr std::int32_t kEngineTargetFlag = 2;
// How often a running setup program's wait looks for a cancel.
constexpr unsigned kSetupCancelPollMs = 50;

bool EngineIsTarget() { return (app::GetGlobalConfig().ctrl_flags & kEngineTargetFlag) != 0; }

struct SetupRun {
  bool started = false;
  unsigned code = 0;  // the exit code, or the Win32 code of a failed start
};

// Starts a setup program and waits for it. It and every process it starts are tied to the calling
// thread, so none outlives the installer while it runs, however the installer ends; a cancel ends
// them at once, as the roll-back follows. What it leaves running when it ends by itself (the store it
// may start) goes on.
SetupRun RunSetupProgram(const std::wstring& program, const std::wstring& parameters,
                         const std::function<bool()>& cancelled) {
  platform::StartOptions options;
  options.application = program;
  options.command_line = L"\"" + program + L"\" " + parameters;
  options.ends_with_starter = true;
  auto started = machine::StartProgram(options);
  if (!started.process) return {false, started.error};
  while (!started.process->Wait(kSetupCancelPollMs)) {
    if (cancelled()) {
      started.process->Terminate(static_cast<unsigned>(kCancelledByUser));
      break;
    }
  }
  return {true, started.process->ExitCode()};
}

void SetErrorMessage(std::string message) { app::GetGlobalConfig().SetErrorMessages(std::move(message), {}, {}); }

}  // namespace

bool InstallImpl::RecordWriteFailed(const std::string& what, const std::string& why) {
  app::GlobalConfig& config = app::GetGlobalConfig();
  config.error_code = kRegistryWriteFailed;
  SetErrorMessage("cannot write " + what);
  config.SetFailureCause(kRegistryWriteFailed, fmt::format("{}: {}", what, why));
  return false;
}

bool InstallImpl::RegistryWriteFailed(std::string_view hive, const std::wstring& key, std::wstring_view value) {
  const std::string why = platform::RegistryWriteFailure();
  return RecordWriteFailed(fmt::format("{}\\{}\\{}", hive, base::WideToUtf8(key), base::WideToUtf8(value)),
                           why.empty() ? "the value read back differs" : why);
}

std::wstring ComponentArchivePath(const net::data::Component& component) {
  return platform::PathJoin(app::GetGlobalConfig().GetDownloadDirectory(), base::Utf8ToWide(component.name + ".7z"));
}

std::wstring ComponentFolder(const net::data::Component& component) {
  return platform::PathJoin(app::ComponentDirectoryIn(app::GetGlobalConfig().GetDataDirectory()),
                            base::Utf8ToWide(component.name));
}

std::vector<RegistryRootCopy> InstallImpl::KeptRegistryKeys() const {
  std::vector<RegistryRootCopy> keys = registry_before_;
  keys.insert(keys.end(), registrations_before_.begin(), registrations_before_.end());
  return keys;
}

void InstallImpl::RollBack() {
  // First, so that a kill at any later instant leaves to the next start what is not back yet.
  component_swaps_.MarkPending();
  // Background findings recorded after this would bring the root back.
  app::EndStateRecords();
  // What an earlier install left stays: its registry root as it was before this run, its uninstall
  // entry and URL scheme, its component folders (exchanged back). Only what this run made goes.
  // Each root back leaves the record at once: the next start puts back only what is not (a later
  // change to a root already back stays).
  const bool earlier = app::HadEarlierInstall();
  // Named while the product's root still says where the install is.
  const std::wstring store_folder = app::MultiInst::Instance().GetInstallFolder(1, false);
  std::vector<RegistryRootCopy> left = registry_roots_kept_ ? KeptRegistryKeys() : std::vector<RegistryRootCopy>{};
  for (const RegistryRootCopy& key : registry_before_) {
    const bool put_back = earlier ? base::RegPutBackTree(key.hive, key.path, key.copy)
                                  : base::RegDeleteKeyTree(key.hive, key.path);
    if (!put_back) {
      base::Log("roll-back: the registry root is left as it is");
    } else if (registry_roots_kept_) {
      KeepRegistryRootsBut(left, key);
    }
  }
  if (uninstall_registered_ && !earlier) RemoveUninstallEntry(EngineIsTarget());
  // Where there was no earlier install, the uninstaller the store's setup program copied is this
  // run's too. A window's uninstall on failure runs it after the roll-back, and it then removes the
  // product with itself: it stays for that.
  constexpr std::int32_t kUninstallOnFailure = 8;
  const app::GlobalConfig& config = app::GetGlobalConfig();
  const bool window_uninstalls = !app::IsSilentInstallMode(config) && (config.ctrl_flags & kUninstallOnFailure) != 0;
  const std::wstring uninstaller = store_folder.empty() ? std::wstring() : platform::PathJoin(store_folder, L"Uninstall.exe");
  if (!earlier && !window_uninstalls && !uninstaller.empty() && platform::PathExists(uninstaller) &&
      !platform::RemoveFile(uninstaller)) {
    base::Log("roll-back: the uninstaller is left as it is");
  }
  for (const RegistryRootCopy& key : registrations_before_) {
    if (!base::RegPutBackTree(key.hive, key.path, key.copy)) {
      base::Log("roll-back: {} is left as it is", base::WideToUtf8(key.path));
    } else if (registry_roots_kept_) {
      KeepRegistryRootsBut(left, key);
    }
  }
  component_swaps_.PutBack();
  RemoveShortcutsMadeByThisRun();
}

bool InstallImpl::SetPreRegistry() {
  app::MultiInst& paths = app::MultiInst::Instance();
  app::GlobalConfig& config = app::GetGlobalConfig();
  if (!paths.SetInstallPath(config.GetInstallDirectory())) {
    return RegistryWriteFailed("HKLM", paths.GetPath(0), L"InstallPath");
  }
  if (!base::RegSetString(base::HKEY_LOCAL_MACHINE, paths.GetPath(0), L"KestrunData", config.GetDataDirectory())) {
    return RegistryWriteFailed("HKLM", paths.GetPath(0), L"KestrunData");
  }
  if (!base::RegSetQword(base::HKEY_CURRENT_USER, paths.GetPath(1), L"BrandCode", 0)) {
    return RegistryWriteFailed("HKCU", paths.GetPath(1), L"BrandCode");
  }
  return true;
}

bool InstallImpl::ReleaseUnzipTool() {
  errno = 0;
  const unsigned error = archive::ReleaseCodecLibrary(codec_library_path_);
  const int system_error = errno;
  if (error != 0) {
    const std::string path = base::WideToUtf8(codec_library_path_);
    base::Log("ReleaseRC false, file path: {}, native code: {}", path, error);
    app::GetGlobalConfig().error_code = kCodecWriteFailed;
    app::GetGlobalConfig().detail_code_0 = static_cast<std::int32_t>(error);
    SetErrorMessage(path);
    app::GetGlobalConfig().SetFailureCause(
        kCodecWriteFailed, path + ": " + (system_error != 0 ? std::generic_category().message(system_error)
                                                            : "error " + std::to_string(error)));
    return false;
  }
  if (!WaitForFileLanded({codec_library_path_})) return false;
  try {
    codec_ = std::make_unique<bit7z::Bit7zLibrary>(codec_library_path_);
  } catch (const bit7z::BitException& e) {
    // The extraction tries it again and reports why it cannot be loaded.
    base::Log("codec library not loaded yet: {}", e.what());
  }
  return true;
}

bool InstallImpl::InstallComps() {
  const std::vector<net::data::Component> components = Components();
  for (std::size_t i = 0; i < components.size(); ++i) {
    const net::data::Component& component = components[i];
    const auto type = static_cast<std::int32_t>(component.type);
    app::GetGlobalConfig().SetCurrentComponent(component.name);
    component_install_start_ns_ = MonotonicNowNs();
    sysinfo::ReportInstallerStage(3, 1, type, 0);
    const std::wstring folder = ComponentFolder(component);
    NotifyInstalling(i, type);
    base::Log("start install {}", component.name);

    const char* failure = nullptr;
    if (Cancelled()) return false;
    // The component's folder keeps what an earlier install left until its new content, extracted
    // beside it, takes its place in one exchange just before the setup program runs from it.
    const std::wstring staged = StagedComponentFolder(folder);
    if (!UnzipComponent(component, folder)) {
      failure = "extract error";
    } else {
      base::Log("extract file success");
      if (Cancelled()) return false;
      if (!CheckIntegrity(component, staged)) {
        failure = "check integrity error";
      } else if (Cancelled()) {
        return false;
      } else if (!SwapInComponent(folder)) {
        failure = "extract error";
      } else if (!ExecuteSetup(component, folder)) {
        failure = "execute setup error";
      } else {
        base::Log("execute setup success");
      }
    }
    // A cancel during a step is no failure of the component.
    if (failure && Cancelled()) return false;
    if (failure) {
      // error_code was set by the failing step; current_component keeps this component's name.
      if (component.type == ComponentType::kVirtualizationEngine) sysinfo::ReportEngineInstallFailed(failure);
      return false;
    }
    if (component.type == ComponentType::kVirtualizationEngine) sysinfo::ReportWithCommonParams("engine_installed");
    sysinfo::ReportInstallerStage(3, 0, type, static_cast<std::int32_t>(MillisSince(component_install_start_ns_)));
    if (app::GetGlobalConfig().install_ui == 1) platform::RemoveFile(ComponentArchivePath(component));
    base::Log("install success {}", component.name);
  }
  app::GetGlobalConfig().SetCurrentComponent({});
  return true;
}

bool InstallImpl::UnzipComponent(const net::data::Component& component, const std::wstring& folder) {
  const std::wstring archive = ComponentArchivePath(component);
  // Extraction reads the very descriptor whose digest was checked: this run's download stage
  // hashed it, or, in an install-only run, whose archive may have changed since an earlier run, it
  // is hashed now. Nothing put at the archive's name or written into it after the check is read.
  std::optional<HashedArchive> hashed = TakeHashedArchive(archive);
  if (!hashed && platform::PathExists(archive) && ArchiveMd5(archive)) hashed = TakeHashedArchive(archive);
  if (Cancelled()) return false;
  if (!hashed || !base::EqualsIgnoringAsciiCase(hashed->md5, component.md5)) {
    base::Log("archive md5 mismatch, {}: {} expected {}", base::WideToUtf8(archive), hashed ? hashed->md5 : "none",
              component.md5);
    app::GetGlobalConfig().error_code = kMd5Mismatch;
    SetErrorMessage(component.name + ".7z");
    return false;
  }
  // An earlier install's folder stays as it is until this run's takes its place; what a former run
  // or another account left at the name on a machine with no install goes.
  const bool keep_earlier = app::HadEarlierInstall();
  const std::wstring staged = StagedComponentFolder(folder);
  if (!component_swaps_.Begin(folder, keep_earlier)) {
    FailExtraction("cannot record the folder " + base::WideToUtf8(folder));
    return false;
  }
  // What cannot be removed (a tree too deep for the removal, say) fails the attempt, and nothing is
  // extracted over it.
  const auto cleared = [this](const std::wstring& path) {
    if (platform::RemoveAll(path)) return true;
    FailExtraction("cannot clear the folder " + base::WideToUtf8(path));
    return false;
  };
  for (int attempt = 0; attempt < kExtractAttempts; ++attempt) {
    if (!(keep_earlier || cleared(folder)) || !cleared(staged)) continue;
    try {
      if (!codec_) codec_ = std::make_unique<bit7z::Bit7zLibrary>(codec_library_path_);
      bit7z::BitExtractor extractor(*codec_, bit7z::BitFormat::SevenZip);
      // A cancel need not wait for a large archive: the run rolls back at once.
      extractor.setStopRequest([this] { return run_state() == kCancelled; });
      extractor.extract(hashed->file.get(), platform::PathFileName(archive), staged);
      if (app::GetGlobalConfig().error_code == kExtractFailed) {
        // An earlier attempt's failure is not this run's result.
        app::GetGlobalConfig().error_code = kSuccess;
        app::GetGlobalConfig().detail_code_0 = 0;
        SetErrorMessage({});
      }
      return true;
    } catch (const bit7z::BitException& e) {
      if (Cancelled()) return false;
      app::GetGlobalConfig().error_code = kExtractFailed;
      app::GetGlobalConfig().detail_code_0 = e.code();
      SetErrorMessage(e.what());
      base::Log("extract file fail, error code: {}, error message: {}", e.code(), e.what());
      // A file that cannot be written on this machine (a full or read-only disk) fails again.
      if (e.error() == bit7z::BitError::kCannotWriteItem) break;
    }
  }
  return false;
}

bool InstallImpl::SwapInComponent(const std::wstring& folder) {
  if (component_swaps_.SwapIn(folder)) return true;
  FailExtraction("cannot put the new folder at " + base::WideToUtf8(folder));
  return false;
}

void InstallImpl::FailExtraction(const std::string& why) {
  app::GetGlobalConfig().error_code = kExtractFailed;
  app::GetGlobalConfig().detail_code_0 = static_cast<int>(bit7z::BitError::kCannotWriteItem);
  SetErrorMessage(why);
  base::Log("extract file fail, {}", why);
}

bool InstallImpl::CheckIntegrity(const net::data::Component& component, const std::wstring& folder) {
  if (component.type != ComponentType::kStoreClient) return true;
  return WaitForFileLanded({platform::PathJoin(folder, L"KestrunLauncher.exe"), platform::PathJoin(folder, L"Uninstall.exe"),
                            platform::PathJoin(folder, L"resources\\icon\\apk.ico")});
}

bool InstallImpl::ExecuteSetup(const net::data::Component& component, const std::wstring& folder) {
  std::map<std::string, std::string> options{
      {"install", "1"}, {"no-create-desktop-link", "1"}, {"no-create-start-menu-link", "1"}};
  if (component.type == ComponentType::kStoreClient && EngineIsTarget()) options["install-engine"] = "1";
  if (app::GetGlobalConfig().GetInstallConfig().auto_start_market.value_or(1) == 0) options["no-create-service"] = "";
  const std::wstring program = platform::PathJoin(folder, L"Setup.exe");
  const auto [started, code] = RunSetupProgram(program, machine::BuildCommandLine(options),
                                               [this] { return run_state() == kCancelled; });
  if (Cancelled()) {
    base::Log("execute setup cancelled, code: {}", code);
    return false;
  }
  if (started && code == 0) return true;
  app::GlobalConfig& config = app::GetGlobalConfig();
  config.error_code = kSetupFailed;
  config.detail_code_0 = static_cast<std::int32_t>(code);
  config.SetFailureCause(kSetupFailed, base::WideToUtf8(program) +
                                           (started ? " exited with code " : " could not be started, error ") +
                                           std::to_string(code));
  base::Log("execute setup fail, code: {}", code);
  return false;
}

bool InstallImpl::SetPostRegistry() {
  app::GlobalConfig& config = app::GetGlobalConfig();
  const std::int32_t configured = config.GetInstallConfig().client_type.value_or(-1);
  bool written = true;
  if (configured == -1) {
    const auto components = Components();
    const auto has = [&](ComponentType type) {
      return std::any_of(components.begin(), components.end(), [&](const auto& c) { return c.type == type; });
    };
    written = app::SetClientType(has(ComponentType::kVirtualizationEngine) && has(ComponentType::kAndroidSubsystem) ? 0 : 1);
  } else if (app::GetClientType() == -1) {
    written = app::SetClientType(configured);
  }
  app::MultiInst& paths = app::MultiInst::Instance();
  if (!written) return RegistryWriteFailed("HKLM and HKCU", paths.GetPath(0), L"ClientType");
  if (!paths.SetExperimentId(config.GetExperimentId())) {
    return RegistryWriteFailed("HKLM", paths.GetPath(0), L"ExperimentId");
  }
  return true;
}

bool InstallImpl::SetMainVersion() {
  const std::string version = app::GetGlobalConfig().GetMainVersion().value_or("");
  app::MultiInst& paths = app::MultiInst::Instance();
  if (paths.SetMainVersion(base::Utf8ToWide(version))) return true;
  return RegistryWriteFailed("HKLM and HKCU", paths.GetPath(0), L"Version");
}

bool InstallImpl::RegisterUninstall() {
  uninstall_registered_ = true;
  // Over an earlier install a failed run leaves its uninstall entry and URL scheme as they were, and
  // none where it had none.
  if (app::HadEarlierInstall() && registrations_before_.empty()) {
    for (const auto& [hive, key] : KeptRegistrationKeys(EngineIsTarget())) {
      registrations_before_.push_back({hive, key, base::RegCopyTree(hive, key)});
    }
    // On disk with the roots before they are overwritten: a kill from here on leaves them to the
    // next start.
    if (registry_roots_kept_ && !KeepRegistryRoots(KeptRegistryKeys())) {
      return RecordWriteFailed("the record of the registry roots", "not written");
    }
  }
  if (WriteUninstallEntry(base::Utf8ToWide(app::GetGlobalConfig().GetMainVersion().value_or("")), EngineIsTarget())) {
    return true;
  }
  const std::string why = platform::RegistryWriteFailure();
  return RecordWriteFailed("the uninstall entry", why.empty() ? "not written" : why);
}

bool InstallImpl::SetAutoStartSwitch() {
  const int on = app::GetGlobalConfig().GetInstallConfig().auto_start_market.value_or(1) == 0 ? 0 : 1;
  const bool written = base::RegSetQword(base::HKEY_LOCAL_MACHINE, app::MultiInst::Instance().GetStoreSettingsKeyPath(),
                                         L"KestrunAutoStartSwitch", static_cast<std::uint64_t>(on)) &&
                       app::SetAppStoreAutoStartSwitch(on);
  if (written) return true;
  const std::string why = platform::RegistryWriteFailure();
  return RecordWriteFailed("the auto-start switches", why.empty() ? "not written" : why);
}

bool InstallImpl::ShortcutsMade() {
  const std::optional<std::wstring> failed = TakeShortcutFailure();
  if (!failed) return true;
  app::GetGlobalConfig().error_code = kShortcutFailed;
  SetErrorMessage("cannot make the shortcut " + base::WideToUtf8(*failed));
  base::Log("create shortcut fail, {}", base::WideToUtf8(*failed));
  return false;
}

void InstallImpl::MarkOemCounter() { engine::MarkOemCounter("lmr"); }

bool InstallImpl::WaitForFileLanded(const std::vector<std::wstring>& paths) {
  const auto all_there = [&] { return std::all_of(paths.begin(), paths.end(), platform::PathExists); };
  for (int pause = 0; pause < kLandedPauses; ++pause) {
    if (all_there()) return true;
    std::this_thread::sleep_for(Timings().file_landed_poll);
  }
  if (all_there()) return true;
  const auto missing = std::find_if_not(paths.begin(), paths.end(), platform::PathExists);
  app::GetGlobalConfig().error_code = kFileMissing;
  SetErrorMessage(base::WideToUtf8(platform::PathFileName(*missing)));
  base::Log("file not found, {}", base::WideToUtf8(*missing));
  return false;
}

}  // namespace engine
