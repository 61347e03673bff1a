#include "installer/startup.h"

#include <sys/statvfs.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <functional>
#include <string>
#include <thread>

#include "app/global_config.h"
#include "app/install_state.h"
#include "app/multi_inst.h"
#include "base/logger.h"
#include "base/registry.h"
#include "base/text.h"
#include "engine/core/component_swap.h"
#include "engine/core/continue_install.h"
#include "engine/core/install.h"
#include "engine/core/install_notify.h"
#include "engine/core/reinstall.h"
#include "identity/device_id.h"
#include "installer/stop_request.h"
#include "ipc/ipc_context.h"
#include "ipc/shm_diagnostics.h"
#include "machine/firewall_rule.h"
#include "machine/named_mutex.h"
#include "machine/system_probe.h"
#include "net/api/app_info.h"
#include "net/event_reporter.h"
#include "net/request_stop.h"
#include "platform/broken_pipes.h"
#include "platform/paths.h"
#include "platform/sqlite_connection.h"
#include "platform/com.h"
#include "platform/files.h"
#include "platform/kernel_objects.h"
#include "platform/machine_profile.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/resource_zip.h"
#include "platform/resources.h"
#include "platform/sandbox.h"
#include "platform/sandbox_user.h"
#include "platform/settings.h"
#include "platform/thread_start.h"
#include "report/reporter.h"
#include "report/transport_mgr.h"
#include "sysinfo/crash_filter.h"
#include "sysinfo/env_info.h"
#include "sysinfo/installer_events.h"
#include "sysinfo/report_params.h"
#include "ui/installer/existing_install.h"
#include "ui/installer/install_sinks.h"
#include "ui/installer/install_ui.h"
#include "ui/installer/install_window.h"

namespace installer {
namespace {

constexpr wchar_t kFirewallRuleName[] = L"Kestrun Installer";
constexpr unsigned kPfVirtFirmwareEnabled = 21;
constexpr unsigned kPfSecondLevelAddressTranslation = 20;

std::int64_t g_start_ns = 0;

std::map<std::wstring, std::wstring> FirewallEntries() { return {{kFirewallRuleName, machine::GetExecutablePath()}}; }

// The program's seams, wired once before the configuration reads them.
void WireSeams() {
  app::GlobalConfig& config = app::GetGlobalConfig();
  net::InstallServerApiSources(config);
  net::SetEnvInfoSource(sysinfo::GetEnvInfo);
  net::SetEventReporter(kestrun_report::Reporter::Shared());
  config.continue_task_store = std::make_shared<engine::ContinueInstallTaskFiles>();
}

// What the run knows of why it failed with `code`: the cause the failing step named, else the error
// messages the install keeps for the store. It may quote a server (a URL, a message): it reaches the
// terminal without control characters, and bounded.
std::string FailureCause(int code) {
  const app::GlobalConfig& config = app::GetGlobalConfig();
  if (code == engine::kCancelledByUser || code == engine::kSuccess) return {};
  std::string cause = config.GetFailureCause(code);
  if (cause.empty()) {
    for (const std::string& part : {config.GetErrorMessage(), config.GetErrorMessage1(), config.GetErrorMessage2()}) {
      if (!part.empty()) cause += (cause.empty() ? "" : ", ") + part;
    }
  }
  base::ReplaceControlCharacters(cause);
  return base::CutForLog(cause);
}

std::string CommandLineText() {
  std::string line;
  for (const std::wstring& arg : platform::OwnArguments()) {
    if (!line.empty()) line += ' ';
    line += base::WideToUtf8(arg);
  }
  return line;
}

}  // namespace

const char* ExitCodeMeaning(int code) {
  switch (code) {
    case engine::kSuccess: return "installed";
    case engine::kListRequestFailed: return "the component list request failed";
    case engine::kDownloadFailed: return "a download failed";
    case engine::kSetupFailed: return "a setup program failed";
    case engine::kRegistryWriteFailed: return "a registry write failed";
    case engine::kExtractFailed: return "an extraction failed";
    case engine::kListUnusable: return "the component list is unusable";
    case engine::kMd5Mismatch: return "an MD5 did not match";
    case engine::kCodecWriteFailed: return "the codec library could not be written";
    case engine::kFileMissing: return "a file is missing";
    case engine::kShortcutFailed: return "a shortcut could not be made";
    case kBadSettingsExitCode: return "the settings file cannot be used";
    case engine::kInstallerMutexHeld: return "another installer holds the installer mutex";
    case engine::kCancelledByUser: return "stopped";
    case engine::kStopTimedOut: return "the task outlived the stop's wait";
    case engine::kRequestNotSerializable: return "a request could not be serialised";
    case engine::kHandedOver: return "handed over to a newer installer";
    case ui::installer::kWindowUnavailable: return "the installer window could not be made";
    case platform::kSandboxRootRefusedExitCode: return "the sandbox root cannot be used";
    default: return "an unknown failure";
  }
}

void SayHowTheRunEnded(int code, const std::string& cause) {
  const base::Logger& logger = base::Logger::Instance();
  const int write_error = logger.write_error();
  const std::string& unusable_config = app::GetGlobalConfig().unusable_config_notice;
  if (code == 0 && write_error == 0 && unusable_config.empty()) return;
  std::string log;
  if (logger.path().empty()) {
    log = "no log was written";
  } else if (write_error != 0) {
    log = "the log " + platform::HostPath(logger.path()).string() + " could not be written (" +
          std::generic_category().message(write_error) + ")";
  } else {
    log = "the log is " + platform::HostPath(logger.path()).string();
  }
  std::string line = "KestrunInstaller: ";
  if (code != 0) line += "exit " + std::to_string(code) + " (" + ExitCodeMeaning(code) + ")" + (cause.empty() ? "" : ": " + cause) + "; ";
  if (!unusable_config.empty()) line += unusable_config + "; ";
  line += log;
  std::fprintf(stderr, "%s\n", line.c_str());
}

std::optional<std::string> CheckSettingsFile() {
  const platform::SettingsReport report = platform::CheckSettings();
  if (report.problems.empty()) return std::nullopt;
  base::Logger::Instance().Open("kestrun_install");
  for (const platform::SettingsProblem& problem : report.problems) {
    base::Log("settings file {}: {}{}expected {}", report.file, problem.key, problem.key.empty() ? "" : ": ",
              problem.expected);
  }
  const platform::SettingsProblem& first = report.problems.front();
  return "settings file " + report.file + ": " + first.key + (first.key.empty() ? "" : ": ") + "expected " +
         first.expected;
}

std::optional<std::string> SandboxRootUnusable() {
  const std::filesystem::path root = platform::SandboxRoot();
  std::error_code error;
  std::string why;
  struct statvfs volume {};
  if (!std::filesystem::is_directory(root, error)) {
    // Made again only to learn why it could not be.
    std::filesystem::create_directories(root, error);
    why = error ? error.message() : std::generic_category().message(ENOTDIR);
  } else if (::statvfs(root.c_str(), &volume) == 0 && (volume.f_flag & ST_RDONLY)) {
    why = std::generic_category().message(EROFS);
  } else if (const auto account = platform::AccountCannotWriteSandbox()) {
    why = *account;
  }
  if (why.empty()) return std::nullopt;
  return "the sandbox root " + root.string() + " cannot be used: " + why;
}

SinkKind ChooseSink(std::int32_t install_mode, bool store_installed_not_fully) {
  return install_mode == 2 && !store_installed_not_fully ? SinkKind::kSilent : SinkKind::kWindow;
}

WorkChoice ChooseWork(bool store_installed, bool store_fully_installed, std::int32_t ctrl_flags) {
  if (!store_installed) return {WorkKind::kInstall, "not install lmr"};
  if (store_fully_installed) return {WorkKind::kNone, "already install fully lmr. no actual install"};
  if (ctrl_flags & 2) return {WorkKind::kNone, "alreay install engine. target is engine. no actual install"};
  return {WorkKind::kReinstall, "reinstall"};
}

std::int32_t IpcClientType(std::int32_t install_action) { return install_action == 1 ? 10011 : 10008; }

void WriteSvid(const std::string& device_id) {
  const std::wstring key = app::MultiInst::Instance().GetEnvKeyPath();
  const std::wstring value = base::Utf8ToWide(device_id);
  base::RegSetString(base::HKEY_LOCAL_MACHINE, key, L"svid", value);
  base::RegSetString(base::HKEY_CURRENT_USER, key, L"svid", value);
}

void ReportEnvironmentStatus(const std::string& source) {
  static std::once_flag vendor_once;
  static std::string* vendor = nullptr;
  std::call_once(vendor_once, [] { vendor = new std::string(machine::GetBaseBoardManufacturer()); });
  kestrun_report::Reporter::Instance().Report(
      "env_status",
      {{"source", source},
       {"hyperv_state", std::to_string(machine::IsHyperVPresent())},
       {"vt_state", platform::IsProcessorFeaturePresent(kPfVirtFirmwareEnabled) ? "1" : "0"},
       {"vt_support", std::to_string(machine::CpuSupportsVirtualization())},
       {"ept_state", platform::IsProcessorFeaturePresent(kPfSecondLevelAddressTranslation) ? "1" : "0"},
       {"base_board_vendor", *vendor},
       {"exit_code", app::GetMsSdkDownRet()}});
}

void LoadSkin() {
  const auto skin = platform::FindResource(L"ZIPRES", 102);
  if (skin && !skin->empty()) platform::SetResourceZip(*skin);
}

namespace {
// Runs `work` on what earlier installers left unless another installer is installing now (what it
// left may still be its work in progress), holding the installing marker meanwhile so that none
// starts to; false when another one is installing, or may be (its marker cannot be opened).
bool WhileNoOtherInstallRuns(const std::function<void()>& work) {
  const std::string marker = machine::InstallingMarkerName();
  std::uint32_t error = 0;
  const machine::NamedMutexTest installing = machine::TestAndHoldNamedMutex(marker, true, &error);
  if (installing == machine::NamedMutexTest::kOpenRefused) {
    base::Log("the installing marker cannot be opened (error {}): another installer may be installing", error);
    return false;
  }
  if (installing == machine::NamedMutexTest::kHeldElsewhere) return false;
  work();
  if (installing == machine::NamedMutexTest::kHeldHere) machine::ReleaseNamedMutex(marker, true);
  return true;
}

void RemoveTempFolders() {
  platform::RemoveAll(app::GetTempSubfolder(app::TempFolderId::kInstallResources));
  // An elevated run keeps its codec copy in the administrator's temporary folder instead, with the
  // temporaries of its write that a kill left there.
  if (platform::IsElevated()) {
    const std::wstring own = app::GetTrustedTempSubfolder(app::TempFolderId::kInstallResources);
    if (!platform::RemoveAll(own)) base::Log("cannot remove the temporary folder {}", base::WideToUtf8(own));
  }
}
}  // namespace

void RemoveLeftoverTempFolder() {
  // An install running in another installer may still need what it wrote there.
  if (!WhileNoOtherInstallRuns(RemoveTempFolders)) base::Log("another installer may be installing; its temporary files stay");
}

bool Initialize(void* /*instance*/) {
  base::Logger::Instance().Open("kestrun_install");
  // The transport's own diagnostics (a store not running yet, for one) belong in the log, not on a
  // silent run's console.
  ipc::SetDiagnosticSink([](ipc::DiagStream, const std::string& text) {
    base::Log("{}", std::string_view(text).substr(0, text.find_last_not_of('\n') + 1));
  });
  base::Log("[cmd]: {}", CommandLineText());
  base::Log("[Architecture]: {}", machine::GetArchitectureName(false));
  // Before the first value is read from it: a hive of the user's that is not the layer's own is set
  // aside here, and the log says so.
  if (const std::string notice = platform::CheckUserHive(); !notice.empty()) base::Log("{}", notice);
  app::MultiInst::Instance().Init(L"Kestrun");
  WireSeams();
  // The component folders a stopped run set aside, and the registry roots it changed, are back
  // before anything asks what is installed or writes to the roots (the configuration does both).
  WhileNoOtherInstallRuns([] {
    engine::PutBackLeftComponentSwaps();
    engine::PutBackLeftRegistryRoots();
  });
  app::GlobalConfig& config = app::GetGlobalConfig();
  config.Init();
  for (const auto& [name, path] : FirewallEntries()) machine::AddFirewallRule(name, path);
  sysinfo::InitReporting();
  g_start_ns = engine::MonotonicNowNs();
  sysinfo::ReportInstallerStage(0, 1, 0, 0);
  sysinfo::InstallCrashFilter();
  LoadSkin();
  if (!platform::Succeeded(platform::CoInitializeEx(nullptr, platform::COINIT_APARTMENTTHREADED))) {
    base::Log("fatal: CoInitializeEx fail");
  }
  ipc::IpcContext::Instance().Init(IpcClientType(config.install_action));
  if (!app::IsAppStoreInstalled()) {
    const app::InstallConfig install = config.GetInstallConfig();
    std::uint32_t error = 0;
    const machine::NamedMutexTest held = machine::TestAndHoldInstallerMutex(
        install.channel_id.value_or(0), config.install_action, machine::IsProcessElevated(), &error);
    if (held == machine::NamedMutexTest::kCreateFailed) {
      base::Log("the single-instance mutex could not be created; going on");
    } else if (held == machine::NamedMutexTest::kOpenRefused) {
      // No installer is known to run: the sandbox's named objects refused this process, which is a
      // failure of its own, never the quiet end of a run that another installer holds.
      const std::string cause = "the single-instance mutex cannot be opened (error " + std::to_string(error) +
                                "): the sandbox's named objects refuse this account";
      base::Log("{}", cause);
      config.error_code = platform::kSandboxRootRefusedExitCode;
      config.SetFailureCause(platform::kSandboxRootRefusedExitCode, cause);
      sysinfo::ReportInstallError();
      return false;
    } else if (held == machine::NamedMutexTest::kHeldElsewhere) {
      config.error_code = engine::kInstallerMutexHeld;
      if (install.install_mode.value_or(0) != 2) {
        ui::installer::ShowExistingInstall(ui::installer::BuildExistingInstallNotice(config.sdk_product));
      }
      sysinfo::ReportInstallError();
      return false;
    }
  }
  // Named objects never go into a folder another account made first; the log says which was found.
  if (const std::string notice = platform::KernelObjectFolderNotice(); !notice.empty()) base::Log("{}", notice);
  RemoveLeftoverTempFolder();
  return true;
}

void Uninitialize() {
  const auto run_ms = static_cast<std::int32_t>(engine::MillisSince(g_start_ns));
  sysinfo::ReportInstallerStage(0, 0, 0, run_ms);
  ipc::IpcContext::Instance().Shutdown(true);
  platform::CoUninitialize();
  for (const auto& [name, path] : FirewallEntries()) machine::RemoveFirewallRule(name);
  kestrun_report::Reporter::Instance().Stop();
  report::TransportMgr::Instance().Stop();
  base::Logger::Instance().Close();
}

int WinMain(void* instance) {
  // A stop from here on waits for its handler, which starts below: the run then ends as stopped.
  HoldStopRequests();
  platform::IgnoreBrokenPipes();
  // Nothing may run on built-in defaults that stand in for a bad settings file.
  if (const auto bad = CheckSettingsFile()) {
    base::Logger::Instance().Close();
    SayHowTheRunEnded(kBadSettingsExitCode, *bad);
    return kBadSettingsExitCode;
  }
  // No log can be written without the root: its fault goes to the console, and the run ends with the
  // code of a root that cannot be used, as a root another account could replace does.
  if (const auto unusable = SandboxRootUnusable()) {
    SayHowTheRunEnded(platform::kSandboxRootRefusedExitCode, *unusable);
    return platform::kSandboxRootRefusedExitCode;
  }
  // A stop from outside ends every server request at once and cancels the run, which ends through
  // its roll-back; a stop during start-up ends the run before its work begins.
  std::atomic<bool> stop_requested{false};
  std::mutex sink_mutex;
  std::shared_ptr<ui::installer::InstallWrapper> running_sink;  // set once the run may begin
  std::optional<StopRequestHandler> stop_requests;
  stop_requests.emplace([&] {
    stop_requested = true;
    net::StopAllRequests();
    platform::InterruptSqliteCalls();
    std::shared_ptr<ui::installer::InstallWrapper> sink;
    {
      std::lock_guard lock(sink_mutex);
      sink = running_sink;
    }
    if (sink) sink->Stop();
  });
  if (!Initialize(instance)) {
    stop_requests.reset();
    // Another installer runs: this run ends quietly. Any other start-up failure is its code.
    const int code = app::GetGlobalConfig().error_code.load();
    const int result = code == engine::kInstallerMutexHeld ? 0 : code;
    HoldRunResult(result);
    Uninitialize();
    SayHowTheRunEnded(result, FailureCause(result));
    return result;
  }
  WriteSvid(VwmiciOaohim::YhjqrtOzujbxRv());
  std::thread(platform::WithSignalStack([] { ReportEnvironmentStatus("KestrunInstaller.exe"); })).detach();

  app::GlobalConfig& config = app::GetGlobalConfig();
  const std::int32_t install_mode = config.GetInstallConfig().install_mode.value_or(0);
  const SinkKind sink_kind = ChooseSink(install_mode, app::IsAppStoreInstalledNotFully());
  const bool installed = app::IsAppStoreInstalled();
  const WorkChoice work =
      ChooseWork(installed, installed && app::IsAppStoreFullyInstalled(), config.ctrl_flags);
  base::Log("{}", work.log_line);
  std::shared_ptr<ui::installer::InstallWrapper> sink;
  if (sink_kind == SinkKind::kWindow) {
    sink = engine::MakeInstallNotify<ui::installer::InstallWindow>();
  } else {
    sink = engine::MakeInstallNotify<ui::installer::InstallSilent>();
  }
  std::shared_ptr<engine::InstallImpl> work_object;
  if (work.kind == WorkKind::kInstall) work_object = std::make_shared<engine::Install>(sink);
  if (work.kind == WorkKind::kReinstall) work_object = std::make_shared<engine::Reinstall>(sink);
  if (work_object) sink->SetWork(work_object);
  {
    std::lock_guard lock(sink_mutex);
    running_sink = sink;
  }
  if (stop_requested) {
    base::Log("stopped during start-up");
  } else {
    sink->Exec();
  }
  stop_requests.reset();
  // A stop that came before the work began leaves nothing done: the run was cancelled, and what
  // start-up wrote under the product's root goes, unless a store is installed there.
  if (stop_requested && work_object && work_object->stage() == engine::kNotStarted) {
    if (!installed && !sink->task_started()) work_object->RollBack();
    if (config.error_code == engine::kSuccess) config.error_code = engine::kCancelledByUser;
  }
  // The shut-down below does not change what the run did: a stop's guard that ends it keeps this.
  HoldRunResult(config.error_code.load());
  Uninitialize();
  const int result = config.error_code.load();
  SayHowTheRunEnded(result, FailureCause(result));
  // A task a stop gave up on still runs and may use the sink and the work object: end the process
  // before anything it uses is destroyed. The platform layer still ends what the system ends with a
  // process (its named objects, its window entries, the user's hive helper), as at a normal end.
  if (sink->task_detached()) std::quick_exit(result);
  return result;
}

}  // namespace installer
