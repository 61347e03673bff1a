// Settings of the installer's window (section "installer_ui").
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace installer {

struct InstallerUiSettings {
  std::string feedback_page = "https://kestrun.corvane.com/feedback";  // the feedback web page
  std::string agreement_page = "https://kestrun.corvane.com/agreement";
  std::string privacy_page = "https://kestrun.corvane.com/privacy";
};
void OverlaySettings(const nlohmann::json& j, InstallerUiSettings& s);
InstallerUiSettings UiSettings();

}  // namespace installer
