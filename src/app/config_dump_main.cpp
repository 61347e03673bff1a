// Runs the installer's start-up configuration (log, install paths, global configuration) and prints
// the resulting configuration as JSON on standard output. Tests and the demo run sealed copies of it
// to see what a channel copy started with given options will do.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "app/global_config.h"
#include "app/multi_inst.h"
#include "base/logger.h"
#include "base/text.h"
#include "platform/broken_pipes.h"

namespace {

using nlohmann::json;

// Builds one JSON object from the configuration, each field under its own name: an empty optional
// becomes JSON null, wide-string paths are converted to UTF-8 and atomic fields are read with
// load(). The install configuration is copied once into held, so "install_config" and
// "auto_authorize" come from the same snapshot and not from two reads taken under the lock at
// different times.
json Describe(const app::GlobalConfig& c) {
  json out;
  json install;
  const app::InstallConfig held = c.GetInstallConfig();
  to_json(install, held);
  out["install_config"] = install;
  out["auto_authorize"] = held.auto_authorize ? json(*held.auto_authorize) : json();
  out["ctrl_flags"] = c.ctrl_flags;
  out["continue_count"] = c.continue_count;
  out["from"] = c.from;
  out["full_install"] = c.full_install;
  out["disable_self_update"] = c.disable_self_update;
  out["show_install_tips"] = c.show_install_tips;
  out["use_outer_resource"] = c.use_outer_resource;
  out["parent_installer_window_handle"] = c.parent_installer_window_handle;
  out["window_top"] = c.window_top ? json(*c.window_top) : json();
  out["window_left"] = c.window_left ? json(*c.window_left) : json();
  out["error_code"] = c.error_code.load();
  out["download_directory"] = base::WideToUtf8(c.GetDownloadDirectory());
  out["install_directory"] = base::WideToUtf8(c.GetInstallDirectory());
  out["data_directory"] = base::WideToUtf8(c.GetDataDirectory());
  out["default_disk_root"] = base::WideToUtf8(c.GetDefaultDiskRoot());
  out["disk_space_required"] = c.disk_space_required.load();
  json disks = json::array();
  // Only each disk's root is printed, and for carousel images only the URL, not the ready flag or
  // the local path.
  for (const auto& disk : c.GetDiskInfoList()) disks.push_back(base::WideToUtf8(disk.root));
  out["disk_info_list"] = disks;
  json carousel = json::array();
  for (const auto& image : c.GetCarouselImages()) carousel.push_back(image.url);
  out["carousel_images"] = carousel;
  out["sdk_product"] = c.sdk_product;
  out["install_ui"] = c.install_ui;
  out["engine_type"] = c.engine_type;
  out["install_action"] = c.install_action;
  out["install_json"] = c.install_json;
  out["merged_install_json"] = c.merged_install_json;
  out["pseudo_protocol_dir"] = c.pseudo_protocol_dir;
  out["disk_strategy"] = c.disk_strategy;
  out["window_config"] = c.window_config;
  out["app_handed_over"] = c.app_handed_over;
  // Read from the MultiInst singleton, so it reflects the Init call main makes before the
  // configuration starts.
  out["registry_root"] = base::WideToUtf8(app::MultiInst::Instance().registry_root());
  return out;
}

}  // namespace

int main() {
  // The logger is opened and MultiInst initialised before config.Init because Init logs, and it
  // writes the registry below MultiInst's path only when that path is non-empty.
  platform::IgnoreBrokenPipes();
  base::Logger::Instance().Open("kestrun_install");
  app::MultiInst::Instance().Init(L"Kestrun");
  app::GlobalConfig& config = app::GetGlobalConfig();
  config.Init();
  // Indent -1 gives one compact line; the replace handler turns invalid UTF-8 in any string into a
  // replacement character instead of throwing while dumping.
  const std::string text = Describe(config).dump(-1, ' ', false, json::error_handler_t::replace);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  base::Logger::Instance().Close();
  // The process exit status is the configuration's error code, so a caller can check it without
  // parsing the JSON.
  return config.error_code.load();
}
