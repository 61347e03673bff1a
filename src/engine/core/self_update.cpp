// The self-update hand-over: a newer installer named by the server is fetched, checked and started
// with this run's configuration and window position, and this run ends with 105.
#include "engine/core/self_update.h"

#include <algorithm>
#include <chrono>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/global_config.h"
#include "app/install_state.h"
#include "base/logger.h"
#include "base/md5.h"
#include "base/text.h"
#include "engine/core/install.h"
#include "machine/command_line.h"
#include "machine/named_mutex.h"
#include "machine/process_util.h"
#include "machine/system_probe.h"
#include "net/api/installer_update.h"
#include "platform/code_files.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/resource_zip.h"
#include "platform/sandbox.h"
#include "platform/settings.h"
#include "platform/shell.h"
#include "platform/window_registry.h"
#include "sysinfo/installer_events.h"

namespace engine {
namespace {

// Settings of the hand-over to a newer installer (section "self_update").
struct SelfUpdateSettings {
  // How long a windowed parent waits for the newer installer's notice that its window is up before
  // it gives up on it.
  unsigned child_ready_wait_ms = 5000;
};

void OverlaySettings(const nlohmann::json& j, SelfUpdateSettings& s) {
  platform::Overlay(j, "child_ready_wait_ms", s.child_ready_wait_ms);
}

[[maybe_unused]] const bool kSectionChecked = platform::RegisterSettingsSection<SelfUpdateSettings>("self_update");

constexpr int kIconGroupId = 101;
constexpr std::size_t kGroupHeaderBytes = 6;
constexpr std::size_t kDirEntryBytes = 16;
constexpr const char* kDuiImages[] = {"img/app_logo.png", "img/main_app_btn_normal.png",
                                      "img/main_app_btn_hover.png", "img/main_app_btn_disable.png"};

std::string AppId() { return app::GetGlobalConfig().GetInstallConfig().app_id.value_or(""); }

// Writes at an offset of a stream that so far holds `end` bytes; a gap before the offset is
// filled with zeros, so any seekable stream (a file or a string) takes it.
bool WriteAt(std::ostream& out, std::size_t offset, const std::uint8_t* bytes, std::size_t size, std::size_t& end) {
  if (offset > end) {
    out.seekp(static_cast<std::streamoff>(end));
    const std::string zeros(offset - end, '\0');
    out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  } else {
    out.seekp(static_cast<std::streamoff>(offset));
  }
  out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
  if (!out) return false;
  end = std::max(end, offset + size);
  return true;
}

// The downloaded installer, opened to run it: a file no other account can change (for an elevated
// process root's, in folders only root can change), with the digest the server promised, made
// executable. It runs from this very descriptor, so nothing put at its name after the check runs.
platform::UniqueFd CheckedInstaller(const std::wstring& path, const std::string& md5) {
  std::string why;
  platform::UniqueFd file = platform::OpenCodeFile(path, why);
  if (!file) {
    base::Log("downloaded installer refused: {}", why);
    return {};
  }
  const std::optional<std::string> actual = base::Md5HexOfDescriptor(file.get(), [] { return true; });
  if (!actual || !base::EqualsIgnoringAsciiCase(*actual, md5) ||
      !platform::SetExecutable(file.get())) {
    return {};
  }
  return file;
}

}  // namespace

bool ReleaseIconResource(std::ostream& out, const ResourceLookup& lookup) {
  const auto group = lookup(L"#14", kIconGroupId);
  if (!group) {
    base::Log("warning!. not find icon res");
    return false;
  }
  const auto entries = platform::ParseGroupIcon(*group);
  if (!entries) {
    base::Log("warning. load icon resource failed");
    return false;
  }
  const std::size_t count = entries->size();
  std::size_t end = 0;
  if (!WriteAt(out, 0, group->data(), kGroupHeaderBytes, end)) return false;
  std::size_t image_offset = kGroupHeaderBytes + kDirEntryBytes * count;
  for (std::size_t i = 0; i < count; ++i) {
    const platform::GroupIconEntry& entry = (*entries)[i];
    const auto image = lookup(L"#3", entry.image_id);
    if (!image) {
      base::Log("not find icon {}", entry.image_id);
      continue;
    }
    // The directory entry: the group entry's first 12 bytes, then the image's offset in the file.
    std::uint8_t dir[kDirEntryBytes];
    std::copy(entry.head.begin(), entry.head.end(), dir);
    for (int b = 0; b < 4; ++b) dir[12 + b] = static_cast<std::uint8_t>(image_offset >> (8 * b));
    const std::size_t dir_offset = kGroupHeaderBytes + kDirEntryBytes * i;
    if (!WriteAt(out, dir_offset, dir, kDirEntryBytes, end) ||
        !WriteAt(out, image_offset, image->data(), image->size(), end)) {
      base::Log("release icon failed. write failed");
      return false;
    }
    base::Log("write offset {} len {} offset {} len {}", dir_offset, kDirEntryBytes, image_offset, image->size());
    image_offset += entry.ImageBytes();
  }
  base::Log("success release icon");
  return true;
}

std::map<std::string, std::string> BuildSelfUpdateOptions(std::uintptr_t window) {
  const app::GlobalConfig& config = app::GetGlobalConfig();
  std::string source = config.merged_install_json;
  try {
    const nlohmann::json install = config.GetInstallConfig();
    source = install.dump();
  } catch (const std::exception& e) {
    base::Log("generate install source failed. {}", e.what());
  }
  std::map<std::string, std::string> options = {
      {"disable-self-update", "1"},
      {"from-source", source},
      {"mode", app::IsSilentInstallMode(config) ? "2" : "1"},
      {"use-outer-resource", "1"},
  };
  if (!config.sdk_product.empty()) options["sdk-product"] = config.sdk_product;
  // The run's own options the configuration above does not hold, as they were given: without them
  // the newer installer would do another work (a full install for a download-only run), install
  // other components, in another folder, show another window to the SDK's caller and keep the
  // archives, leave the consent unticked, show no start notification, pass the store another window
  // or report another origin for the run. The channel, the pseudo-protocol, the application and the
  // link and start switches are fields of the configuration and travel in it; the authorisation is
  // one too, but the configuration's JSON never holds it.
  for (const char* name : {"app-install-mode", "auto-authorize", "engine-type", "from", "full-install",
                           "install-action", "install-ui", "show-install-tips"}) {
    if (const auto value = config.options.GetInt(name)) options[name] = std::to_string(*value);
  }
  for (const char* name : {"download-directory", "window-config"}) {
    if (const auto text = config.options.GetText(name)) options[name] = base::WideToUtf8(*text);
  }
  if (window != 0) {
    platform::WindowRect rect;
    platform::GetWindowRect(window, rect);
    options["window-left"] = std::to_string(rect.left);
    options["window-top"] = std::to_string(rect.top);
    options["parent-installer-window-handle"] = std::to_string(window);
  }
  return options;
}

void Install::ReleaseDuiResource() {
  const platform::ResourceZip* zip = platform::GetResourceZip();
  if (zip == nullptr) {
    base::Log("get zip res handle failed");
    return;
  }
  const std::string app_id = AppId();
  for (const char* name : kDuiImages) {
    if (!zip->HasItem(name)) {
      base::Log("could not find {} in zip res", name);
      continue;
    }
    const std::wstring target = net::GetInstallerResPath(app_id, name);
    if (target.empty() || !platform::CreateDirectories(platform::PathParent(target)) ||
        !zip->WriteItemToFile(name, target)) {
      base::Log("release resource failed {}", name);
      continue;
    }
    base::Log("success release {} to {}", name, base::WideToUtf8(target));
  }
}

void Install::ReleaseResourceForSelfUpdate() {
  if (!app::HasTargetApp() || app::GetGlobalConfig().app_handed_over) return;
  ReleaseDuiResource();
  const std::wstring icon = net::GetInstallerResPath(AppId(), "app.ico");
  std::stringstream bytes;
  // Written whole through a new file and a rename, so a link at the name is replaced, never followed.
  if (icon.empty() || !platform::CreateDirectories(platform::PathParent(icon)) || !ReleaseIconResource(bytes) ||
      !platform::WriteFileBytes(icon, bytes.str())) {
    base::Log("release icon failed. create file failed");
  }
}

std::pair<InstErrorCode, bool> Install::HandleSelfUpdate() {
  app::GlobalConfig& config = app::GetGlobalConfig();
  if (config.disable_self_update) {
    base::Log("disable self update.");
    return {kSuccess, false};
  }
  const std::optional<net::InstallerUpdateInfo> info = net::GetInstallerUpdateInfo();
  if (!info || info->need_update == 0) {
    base::Log("not need self update");
    return {kSuccess, false};
  }
  base::Log("need self update");
  sysinfo::ReportWithCommonParams("installer_update_begin");
  const std::optional<std::wstring> installer = net::GetLatestInstaller(info->download_url, info->md5);
  if (!installer) {
    base::Log("need self update but download installer failed. continue myself");
    sysinfo::ReportUpdateEnd(1);
    return {kSuccess, false};
  }
  ReleaseResourceForSelfUpdate();
  const std::uint64_t channel = config.GetInstallConfig().channel_id.value_or(0);
  const int action = config.install_action;
  const bool elevated = machine::IsProcessElevated();
  machine::ReleaseInstallerMutex(channel, action, elevated);

  std::uintptr_t window = 0;
  if (const auto sink = sink_.lock()) window = sink->GetWindowHandle();
  const std::wstring arguments = machine::BuildCommandLine(BuildSelfUpdateOptions(window));
  std::optional<platform::Process> child;
  if (const platform::UniqueFd checked = CheckedInstaller(*installer, info->md5)) {
    child = machine::LaunchProcess(*installer, arguments, checked.get());
  } else {
    base::Log("downloaded installer changed before it ran");
  }
  if (!child) {
    base::Log("sub process create failed");
    sysinfo::ReportUpdateEnd(2);
    std::uint32_t error = 0;
    const machine::NamedMutexTest held = machine::TestAndHoldInstallerMutex(channel, action, elevated, &error);
    if (held == machine::NamedMutexTest::kHeldElsewhere) {
      base::Log("too bad! get singleton mutex failed");
      SendEvent({.code = kOtherInstallerRunning});
      sysinfo::ReportUpdateException(2);
      return {kInstallerMutexHeld, true};
    }
    if (held == machine::NamedMutexTest::kOpenRefused) {
      // As at the start: a mutex this run may no longer take is a failure, never an install run
      // without it.
      const std::string cause = "the single-instance mutex cannot be opened again (error " + std::to_string(error) +
                                "): the sandbox's named objects refuse this account";
      base::Log("{}", cause);
      sysinfo::ReportUpdateException(2);
      config.error_code = platform::kSandboxRootRefusedExitCode;
      config.SetFailureCause(platform::kSandboxRootRefusedExitCode, cause);
      return {static_cast<InstErrorCode>(platform::kSandboxRootRefusedExitCode), true};
    }
    base::Log("continue myself");
    sysinfo::ReportUpdateException(1);
    return {kSuccess, false};
  }
  sysinfo::ReportUpdateEnd(0);
  child.reset();  // the parent never waits for the child

  if (!app::IsSilentInstallMode(config) || app::IsAppStoreInstalledNotFully()) {
    const auto wait = platform::LoadSettings<SelfUpdateSettings>("self_update").child_ready_wait_ms;
    if (!WaitChildReady(std::chrono::milliseconds(wait))) {
      base::Log("wait for 5s. but not get msg from child. try work");
      sysinfo::ReportUpdateException(3);
      SendEvent({.code = kNewerInstallerTookOver});
    }
  } else {
    SendEvent({.code = kNewerInstallerTookOver});
  }
  config.error_code = kHandedOver;
  return {kHandedOver, true};
}

}  // namespace engine
