// Sources the start-up configuration reads that other parts of the installer provide: the server's
// application information and the saved continue-install task. Until those parts are wired in, the
// defaults answer "none" and "no task".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace app {

class AppInfoSource {
 public:
  virtual ~AppInfoSource() = default;
  // The JSON text of the server's application information for a package; none on any failure.
  virtual std::optional<std::string> RequestAppInfo(const std::string& app_id);
};

// The saved continue-install task.
struct ContinueInstallTask {
  std::int32_t count = 0;
  std::string installer_param;  // the install configuration as compact JSON text
  std::string display_name;
  std::uint32_t timestamp = 0;
};

class ContinueInstallTaskStore {
 public:
  virtual ~ContinueInstallTaskStore() = default;
  virtual std::optional<ContinueInstallTask> TryGetTask();
  virtual void RemoveTask(const std::string& installer_param, std::int32_t count, std::int32_t extra_code);
  // The "auto_continue_install" event.
  virtual void Report(int action, int result, const std::string& installer_param, std::int32_t count,
                      std::int32_t extra_code);
};

}  // namespace app
