#include "engine/core/reinstall.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "app/global_config.h"
#include "app/install_state.h"
#include "app/multi_inst.h"
#include "base/logger.h"
#include "base/retry.h"
#include "base/text.h"
#include "engine/core/engine_timings.h"
#include "engine/shell_registry/shell_integration.h"
#include "engine/shell_registry/uninstall_entry.h"
#include "ipc/ipc_context.h"
#include "ipc/ipc_query.h"
#include "machine/process_util.h"
#include "platform/com.h"
#include "platform/dir_fd.h"
#include "platform/files.h"
#include "platform/machine_profile.h"
#include "platform/paths.h"
#include "platform/safe_files.h"
#include "platform/sandbox_user.h"

namespace engine {
namespace {

constexpr unsigned kContextMenuTimeoutMs = 15000;
constexpr std::uint64_t kPostInstallNoticeTimeoutMs = 2000;

std::wstring StoreVersionFolder() { return app::MultiInst::Instance().GetVersionFolder(1, true); }

struct NtVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t build = 0;  // the low 16 bits
};

// RtlGetNtVersionNumbers of the running system; none when the call is missing.
std::optional<NtVersion> ReadNtVersion() {
  const platform::MachineProfile profile = platform::LoadMachineProfile();
  if (!profile.nt_version_available) return std::nullopt;
  return NtVersion{profile.os_major, profile.os_minor, profile.os_build & 0xFFFFu};
}

}  // namespace

std::wstring GetStoreUiBackupPath() {
  return platform::PathJoin(app::MultiInst::Instance().GetUserDataFolder(app::UserDataFolderId::kSelf, false),
                            L"kestrun.bak");
}

std::wstring GetWin11ContextMenuAppPath() {
  return platform::PathJoin(platform::PathJoin(StoreVersionFolder(), L"win11_context_menu"),
                            L"DOdadOrizizaVivuZor.exe");
}

std::wstring GetContextMenuExtPath() { return platform::PathJoin(StoreVersionFolder(), L"context_menu_ext.dll"); }

std::wstring GetAiAssistantContextMenuPath() {
  return platform::PathJoin(StoreVersionFolder(), L"KestrunAiAssistantContextMenu.dll");
}

nlohmann::json BuildStoreWindowOptions(std::optional<bool> show_tray, std::optional<bool> show_main_window) {
  nlohmann::json options = nlohmann::json::object();
  if (show_tray) options["show_tray"] = *show_tray;
  if (show_main_window) options["show_main_window"] = *show_main_window;
  return options;
}

bool RegisterContextMenus() {
  if (const auto version = ReadNtVersion(); version && version->major == 10 && version->build >= 22000) {
    machine::ShellExecuteAndWait(GetWin11ContextMenuAppPath(), L"/i", true, L"", machine::kSwHide, kContextMenuTimeoutMs);
  }
  if (const auto version = ReadNtVersion();
      version && (version->major >= 10 || (version->major == 6 && version->minor == 4))) {
    machine::RegisterComServer(GetContextMenuExtPath(), kContextMenuTimeoutMs);
  }
  if (const std::wstring assistant = GetAiAssistantContextMenuPath(); platform::PathExists(assistant)) {
    machine::RegisterComServer(assistant);
  }
  return true;
}

Reinstall::Reinstall(std::weak_ptr<IInstallNotify> sink) : InstallImpl(std::move(sink)) {}

Reinstall::~Reinstall() = default;

InstErrorCode Reinstall::Main() {
  NotifyStart();
  NotifyInstallStart();
  if (const platform::HRESULT hr = platform::CoInitializeEx(nullptr, platform::COINIT_APARTMENTTHREADED);
      !platform::Succeeded(hr)) {
    base::Log("CoInitialize failed {}", hr);
  }
  const app::InstallConfig install = app::GetGlobalConfig().GetInstallConfig();
  const std::int32_t pullup = install.pullup_type.value_or(0);
  const FinishOptions options{
      .create_desktop_link = install.create_desktop_link == 1,
      .create_start_menu_link = install.create_start_menu_link == 1,
      .show_main_window = pullup == 1,
      .show_tray = pullup != 3,
  };
  const std::wstring version = base::Utf8ToWide(install.kestrun_main_version.value_or(""));
  if (!FinishInstall(version, options)) return BadExit("switch to normal mode fail");
  NotifyInstallEnd();
  ReportInstallEnd();
  NotifyComplete();
  return kSuccess;
}

bool Reinstall::FinishInstall(const std::wstring& version, const FinishOptions& options) {
  if (!store_ui::support::RestoreStoreUiDll()) return false;
  if (options.create_desktop_link) CreateDesktopShortcut();
  if (options.create_start_menu_link) CreateStoreShortcut(CreateStartMenuShortcut, kFromStartMenuShortcut);
  RegisterApkAssociation();
  RegisterContextMenus();
  WriteUninstallEntry(version, false);
  const auto packet = ipc::IpcPacket::IpcPacketFromSelf(
      ipc::kAppStore, ipc::kMsgShowStore, BuildStoreWindowOptions(options.show_tray, options.show_main_window), true);
  ipc::Send(packet, true);
  // The answer is not used; the notice only has to have been given (or have failed) before the end.
  ipc::IpcQuerier::Query(ipc::kAiAssistant, ipc::kQueryPostInstallNotice, nullptr, kPostInstallNoticeTimeoutMs).wait();
  return true;
}

}  // namespace engine

namespace store_ui::support {
namespace {

// The store's library is far smaller: a backup above this is no copy of it.
constexpr std::uint64_t kMaxLibraryBytes = 256ull << 20;

// Opens the store's backup of its library from the user's data folder, where the store (the user's
// account) writes it: reached without following a link and never waiting on a FIFO, and taken only
// as a regular file with no other name, of the sandbox user's or root's that no other account may
// write, within the size bound. Invalid, with `why`, otherwise.
platform::UniqueFd OpenStoreUiBackup(const std::wstring& backup, std::string& why) {
  const auto at = platform::OpenParentFolder(backup);
  platform::UniqueFd file = at ? platform::OpenRegularAt(at->folder.get(), at->name, O_RDONLY) : platform::UniqueFd();
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0) {
    why = errno == ELOOP ? "not a regular file" : std::strerror(errno);
    return {};
  }
  if (st.st_nlink != 1) {
    why = "it has other names";
  } else if (st.st_uid != 0 && st.st_uid != platform::SandboxUser().uid) {
    why = fmt::format("it belongs to another account ({})", st.st_uid);
  } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    why = "other accounts may write it";
  } else if (static_cast<std::uint64_t>(st.st_size) > kMaxLibraryBytes) {
    why = fmt::format("more than a library: {} bytes", st.st_size);
  } else {
    return file;
  }
  return {};
}

}  // namespace

bool RestoreStoreUiDll() {
  const std::wstring library = app::GetStoreUiDllPath();
  const std::wstring backup = engine::GetStoreUiBackupPath();
  const std::wstring folder = platform::PathParent(library);
  if (!platform::IsDirectory(folder)) platform::CreateDirectories(folder);
  // Only the backup's bytes are taken, into a file this process makes: nothing elevated loads the
  // library, the store does, as the user.
  const bool restored = base::RetryWithDelay(
      [&] {
        std::string why;
        const platform::UniqueFd file = OpenStoreUiBackup(backup, why);
        if (!file) {
          base::Log("store ui backup {} not taken: {}", base::WideToUtf8(backup), why);
          return false;
        }
        const std::optional<std::string> bytes = platform::ReadToEnd(file.get(), kMaxLibraryBytes);
        if (!bytes) {
          base::Log("store ui backup {} not taken: it cannot be read whole", base::WideToUtf8(backup));
          return false;
        }
        return platform::WriteFileBytes(library, *bytes);
      },
      3, engine::Timings().store_ui_restore_retry);
  if (restored) {
    base::Log("store ui dll restored from its backup");
    return true;
  }
  return platform::WriteFileBytes(library, "");
}

}  // namespace store_ui::support
