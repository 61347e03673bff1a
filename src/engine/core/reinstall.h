// The work object for a store that is installed but not fully: it downloads and installs nothing,
// puts back the store's user-interface library, makes the shortcuts, the ".apk" association, the
// context menus, the uninstall entry and the URL scheme, and tells the running store how to show
// itself. Its events to the user interface are those of a full install.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/core/install.h"

namespace engine {

// What the finishing steps do, from the install configuration.
struct FinishOptions {
  bool create_desktop_link = false;
  bool create_start_menu_link = false;
  std::optional<bool> show_main_window;
  std::optional<bool> show_tray;
};

class Reinstall : public InstallImpl {
 public:
  explicit Reinstall(std::weak_ptr<IInstallNotify> sink);
  ~Reinstall() override;

  InstErrorCode Main() override;
  // The steps always run to their end.
  void Cancel() override {}
  void Pause() override {}
  void Resume() override {}

  // False only when the store's user-interface library could not be put back; every later step's
  // failure is ignored.
  bool FinishInstall(const std::wstring& version, const FinishOptions& options);
};

// Registers the shell context menus the running Windows version takes; the exit codes of the
// registration programs are not looked at.
bool RegisterContextMenus();
// The store's window options (message 10011): each key only when its value is given.
nlohmann::json BuildStoreWindowOptions(std::optional<bool> show_tray, std::optional<bool> show_main_window);

std::wstring GetStoreUiBackupPath();
std::wstring GetWin11ContextMenuAppPath();
std::wstring GetContextMenuExtPath();
std::wstring GetAiAssistantContextMenuPath();

}  // namespace engine

namespace store_ui::support {

// Copies the backup's bytes over the store's user-interface library (three tries); without a usable
// backup an empty library file is made. The backup lies in the user's data folder: it is taken only
// as a regular file with one name, of the sandbox user or root, that no other account may write,
// within a size bound; a refused one is logged. The library is written as a new file of this
// process's, never loaded. False when not even the empty file could be made.
bool RestoreStoreUiDll();

}  // namespace store_ui::support
