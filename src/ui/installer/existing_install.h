// The box that tells the user another installer runs, and the raising of that installer's window.
#pragma once

#include <string>

namespace installer {

struct ExistingInstallNotice {
  std::string card_id, source_card, title, content, confirm, cancel;
  std::string window_class;
};

// Shows the notice as a message box without a parent (the built-in feedback group), then brings a
// window of the notice's class, when one runs, to the front in its normal size.
void ShowExistingInstall(const ExistingInstallNotice& notice);

}  // namespace installer
