// Window resources: the images the window chooses (outer resource folder, skin archive, default),
// the target application's detail and icon, the carousel images downloaded in the background, and
// the disk and size texts of the pages.
#include "ui/installer/install_window.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "app/global_config.h"
#include "app/install_state.h"
#include "app/machine_services.h"
#include "app/multi_inst.h"
#include "base/logger.h"
#include "base/text.h"
#include "net/api/app_detail.h"
#include "net/api/installer_update.h"
#include "net/curl_client.h"
#include "net/http_result.h"
#include "net/winhttp_client.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/resource_zip.h"
#include "ui/toolkit/image.h"

namespace ui::installer {
namespace {

constexpr std::string_view kStoreSdkPackagePrefix = "com.deveveza.install.";
constexpr std::wstring_view kMinDeviceCheckVersion = L"3.0.91.0";
constexpr const wchar_t* kDefaultAppIcon = L"img/sdk_lmr.png";

// The configured application id as a path element; empty when there is none or it is not one plain
// safe element (it comes from the configuration and the command line).
std::wstring AppIdElement() {
  const std::wstring id = base::Utf8ToWide(app::GetGlobalConfig().GetInstallConfig().app_id.value_or(""));
  return !id.empty() && platform::IsSafePathElement(id) ? id : std::wstring();
}

// Whether a file is at the path; `error` is the file system's code when it could not be asked (0
// when the file is simply absent).
bool FileExists(const std::wstring& path, int& error) {
  error = 0;
  if (path.empty()) return false;
  const std::filesystem::path host = platform::HostPath(path);
  if (host.empty()) return false;
  std::error_code ec;
  const bool exists = std::filesystem::exists(host, ec);
  error = ec.value();
  return exists;
}

// The folder of the pictures a run downloads and then decodes: the user's temporary folder, or for
// an elevated run the administrator's, where nobody else can swap a picture between the download
// and the decode (the decoder reads no picture file another account can change).
std::wstring PicturesFolder() { return app::GetTrustedTempSubfolder(app::TempFolderId::kInstallResources); }

// Downloads a picture: curl first, the platform stack once more when that fails. A file that is no
// image the window can show counts as not downloaded; nothing of a failed download is kept.
bool DownloadImage(const std::string& url, const std::wstring& path, bool with_fallback) {
  net::HttpResult result = net::HttpDownloadCurl(url, path);
  if (with_fallback && net::TransferFailed(result)) {
    result = net::HttpDownloadWinHttp(url, path, nullptr, std::nullopt);
  }
  if (net::TransferFailed(result) || !platform::PathExists(path)) {
    platform::RemoveFile(path);  // an error page, or part of the picture
    return false;
  }
  // Decoded here, off the window's thread, and only here: painting takes the kept surface.
  if (!ui::toolkit::PreloadImage(path)) {
    base::Log("downloaded image does not decode: {}", base::WideToUtf8(path));
    platform::RemoveFile(path);
    return false;
  }
  return true;
}

}  // namespace

std::wstring FormatSizeText(std::uint64_t bytes) {
  constexpr double kKb = 1024.0;
  const double b = static_cast<double>(bytes);
  const char* unit = "KB";
  double value = b / kKb;
  if (b >= kKb * kKb * kKb * kKb) {
    value = b / (kKb * kKb * kKb * kKb);
    unit = "TB";
  } else if (b >= kKb * kKb * kKb) {
    value = b / (kKb * kKb * kKb);
    unit = "GB";
  } else if (b >= kKb * kKb) {
    value = b / (kKb * kKb);
    unit = "MB";
  } else if (bytes < 1024) {
    value = b;
    unit = "B";
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %s", value, unit);
  return base::Utf8ToWide(text);
}

bool SupportsDeviceCheck() {
  if (!app::IsAppStoreInstalled()) return true;
  return base::CompareVersion(app::MultiInst::Instance().GetVersion(), kMinDeviceCheckVersion) >= 0;
}

std::wstring InstallWindow::ChooseResources(const std::wstring& app_image, const std::wstring& default_image) {
  const app::GlobalConfig& config = app::GetGlobalConfig();
  const app::InstallConfig install = config.GetInstallConfig();
  const std::string app_id = install.app_id.value_or("");
  const std::string app_image_name = base::WideToUtf8(app_image);
  if (config.use_outer_resource && !app_id.empty()) {
    const std::wstring path = net::GetInstallerResPath(app_id, app_image_name);
    if (!path.empty() && platform::PathExists(path)) {
      base::Log("use outer resource. {} {}", app_image_name, base::WideToUtf8(path));
      return path;
    }
  }
  if (app::HasTargetApp(config) && !app::IsFromStoreSdk(config)) {
    if (const platform::ResourceZip* zip = platform::GetResourceZip()) {
      if (zip->HasItem(app_image_name)) {
        base::Log("use inner app resource. {}", app_image_name);
        return app_image;
      }
    } else {
      base::Log("get zip res handle failed");
    }
  }
  base::Log("use inner default lmr resource. {}", base::WideToUtf8(default_image));
  return default_image;
}

void InstallWindow::SetInstallButtonEnabled(bool enabled) {
  if (!install_btn_) return;
  // The window is made once per run: its button gets the chosen images once.
  if (!install_button_images_set_) {
    const std::wstring normal = ChooseResources(L"img/main_app_btn_normal.png", L"img/main_btn_normal.png");
    const std::wstring hover = ChooseResources(L"img/main_app_btn_hover.png", L"img/main_btn_normal.png");
    const std::wstring disabled = ChooseResources(L"img/main_app_btn_disable.png", L"img/main_btn_disable.png");
    install_btn_->SetDisabledImage(disabled);
    install_btn_->SetNormalImage(normal);
    install_btn_->SetHotImage(hover);
    install_btn_->SetPushedImage(hover);
    install_button_images_set_ = true;
  }
  install_btn_->SetEnabled(enabled);
  install_btn_->SetTextColor(0xFFFFFFFF);
  install_btn_->SetDisabledTextColor(0xFFA9A9A9);
}

void InstallWindow::ApplyAppLogo() {
  const app::GlobalConfig& config = app::GetGlobalConfig();
  const std::string app_id = config.GetInstallConfig().app_id.value_or("");
  if (config.use_outer_resource && !app_id.empty()) {
    const std::wstring path = net::GetInstallerResPath(app_id, "img/app_logo.png");
    base::Log("use temp logo. path {}", base::WideToUtf8(path));
    int error = 0;
    if (FileExists(path, error)) {
      base::Log("logo exist. use it");
      if (app_label_) app_label_->SetBkImage(path);
      return;
    }
    base::Log("warning. logo not exit. ec {}", error);
  }
  if (config.app_handed_over && app_label_) app_label_->SetBkImage(icon_path_.empty() ? kDefaultAppIcon : icon_path_);
}

void InstallWindow::FetchAppDetail() {
  base::Log("FetchAppDetail start.");
  app::GlobalConfig& config = app::GetGlobalConfig();
  const std::string app_id = config.GetInstallConfig().app_id.value_or("");
  if (app_id.empty() || app_id.starts_with(kStoreSdkPackagePrefix)) {
    base::Log("FetchAppDetail return.");
    return;
  }
  const std::optional<net::AppDetail> detail = net::GetAppDetail(app_id);
  if (!detail) {
    base::Log("GetAppDetail failed.");
    return;
  }
  config.SetDisplayName(detail->app_name);
  config.SetAppType(detail->game_type);
  title_ = base::Utf8ToWide(detail->app_name);
  if (GetHWND()) SetTitle(title_);
  base::Log("FetchAppDetail display_name:{}", detail->app_name);

  // An id that is no safe file name gets no icon file at all.
  const std::wstring id = AppIdElement();
  icon_path_ = id.empty() ? std::wstring()
                          : platform::PathJoin(PicturesFolder(), id + L".png");
  if (icon_path_.empty() || !DownloadImage(detail->downloader_icon, icon_path_, false)) {
    base::Log("FetchAppDetail get icon failed.");
    icon_path_.clear();
  }
}

void InstallWindow::CarouselLoaderThread() {
  app::GlobalConfig& config = app::GetGlobalConfig();
  const std::wstring id = AppIdElement();
  const std::wstring folder_name =
      fmt::format(L"{}_{}", config.GetInstallConfig().channel_id.value_or(0), id.empty() ? L"Kestrun" : id);
  const std::wstring folder = platform::PathJoin(PicturesFolder(), folder_name);
  if (platform::PathExists(folder)) platform::RemoveAll(folder);
  if (!platform::CreateDirectories(folder)) {
    base::Log("carousel folder could not be made: {}", base::WideToUtf8(folder));
    return;
  }
  const std::vector<app::CarouselImage> images = config.GetCarouselImages();
  for (std::size_t i = 0; i < images.size(); ++i) {
    const std::wstring path = platform::PathJoin(folder, fmt::format(L"carousel_{}.png", i));
    platform::RemoveFile(path);
    // Path and ready flag are published together: the pages never see a path that is not ready.
    if (DownloadImage(images[i].url, path, true)) config.SetCarouselImageReady(i, path);
  }
}

app::DiskInfo InstallWindow::GetDirectoryDiskInfo(const std::wstring& directory) {
  const app::GlobalConfig& config = app::GetGlobalConfig();
  if (directory.empty()) {
    base::Log("install_directory empty!");
  } else {
    for (const app::DiskInfo& disk : config.GetDiskInfoList()) {
      if (!disk.root.empty() && disk.root[0] == directory[0]) return disk;
    }
  }
  base::Log("not found in disk_info_list. install_directory:{}", base::WideToUtf8(directory));
  return app::Machine().MeasureDisk(directory, config.disk_space_required.load());
}

std::wstring InstallWindow::FormatFreeSpaceText(const std::wstring& directory) {
  const std::uint64_t free = GetDirectoryDiskInfo(directory).free;
  const bool short_of_space = free < app::GetGlobalConfig().disk_space_required.load();
  return (short_of_space ? L"剩余" : L"可用空间") + FormatSizeText(free);
}

}  // namespace ui::installer
