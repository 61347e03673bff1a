// Settings of the installer's window (section "installer_ui").
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ui::installer {

struct InstallerUiSettings {
  std::string agreement_page = "https://kestrun.corvane.com/agreement";
  std::string privacy_page = "https://kestrun.corvane.com/privacy";
  // The packages whose install button also waits for enough free disk space: a game and its companion.
  std::vector<std::string> space_gated_app_ids = {"com.corvane.emberfall", "com.corvane.emberfall.companion"};
};
void OverlaySettings(const nlohmann::json& j, InstallerUiSettings& s);
InstallerUiSettings UiSettings();

}  // namespace ui::installer
