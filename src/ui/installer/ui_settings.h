// Settings of the installer's window (section "installer_ui").
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace installer {

struct InstallerUiSettings {
  std::string feedback_page = "https://kestrun.corvane.com/feedback";  // the feedback web page
};
void OverlaySettings(const nlohmann::json& j, InstallerUiSettings& s);
InstallerUiSettings UiSettings();

}  // namespace installer
