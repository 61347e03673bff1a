// The box that tells the user another installer runs, and the raising of that installer's window.
#pragma once

#include <string>
#include <string_view>

#include "ui/installer/cards.h"

namespace ui::installer {

struct ExistingInstallNotice {
  CardText card;
  std::wstring window_class;  // of the running installer's window
};

// "existing_install_card" for the SDK product; the running installer's window is "kestrun_install_sdk"
// under the "Wendrix" product, else "kestrun_install".
ExistingInstallNotice BuildExistingInstallNotice(std::string_view sdk_product);

// Shows the notice as a message box without a parent (source "none_card", the built-in feedback
// group), then brings a window of the notice's class, when one runs, to the front in its normal size.
void ShowExistingInstall(const ExistingInstallNotice& notice);

}  // namespace ui::installer
