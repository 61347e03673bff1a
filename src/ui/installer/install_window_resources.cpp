// Window resources, application detail, carousel images and the disk texts (interim bodies).
#include "ui/installer/install_window.h"

#include <cstdio>

#include "app/global_config.h"
#include "base/logger.h"
#include "base/text.h"

namespace installer {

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

bool SupportsDeviceCheck() { return true; }

std::wstring InstallWindow::ChooseResources(const std::wstring& /*app_image*/, const std::wstring& default_image) {
  return default_image;
}

void InstallWindow::SetInstallButtonEnabled(bool enabled) {
  if (install_btn_) install_btn_->SetEnabled(enabled);
}

void InstallWindow::ApplyAppLogo() {}

void InstallWindow::FetchAppDetail() { base::Log("FetchAppDetail start."); }

void InstallWindow::CarouselLoaderThread() {}

app::DiskInfo InstallWindow::GetDirectoryDiskInfo(const std::wstring& directory) {
  for (const app::DiskInfo& disk : app::GetGlobalConfig().GetDiskInfoList()) {
    if (!disk.root.empty() && !directory.empty() && disk.root[0] == directory[0]) return disk;
  }
  return app::DiskInfo{.root = directory};
}

std::wstring InstallWindow::FormatFreeSpaceText(const std::wstring& directory) {
  const std::uint64_t free = GetDirectoryDiskInfo(directory).free;
  const bool short_of_space = free < app::GetGlobalConfig().disk_space_required.load();
  return (short_of_space ? L"剩余" : L"可用空间") + FormatSizeText(free);
}

}  // namespace installer
