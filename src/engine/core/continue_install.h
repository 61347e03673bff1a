// The continue-install task: an interrupted install's configuration saved under the machine's data
// root, and the per-user logon entry that starts the launcher to continue it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/config_sources.h"

namespace app {

// Compact JSON, keys in sorted order.
void to_json(nlohmann::json& j, const ContinueInstallTask& task);
// All four keys required; "count" and "timestamp" take a number (or a boolean) within their type.
void from_json(const nlohmann::json& j, ContinueInstallTask& task);

}  // namespace app

namespace engine {

using app::ContinueInstallTask;

// Writes "task.json" in "continue_install_task" under the data root; refused from count 3 on.
bool SaveContinueInstallTaskInfo(const ContinueInstallTask& task);
std::optional<ContinueInstallTask> TryGetContinueInstallTaskInfo();
// Deletes the logon entry and the task file.
void RemoveContinueInstallTask(const std::string& installer_param, std::int32_t count, std::int32_t extra_code);
// The current user's Run value "KestrunInstaller" that starts the launcher to continue the install.
bool SetInstallerAutoStart();
// The "auto_continue_install" event: action 1 remove, 2 save, 3 read, 5 no usable task.
void report(int action, int result, const std::string& installer_param, std::int32_t count, std::int32_t extra_code);

// The task as start-up reads and removes it.
class ContinueInstallTaskFiles : public app::ContinueInstallTaskStore {
 public:
  std::optional<ContinueInstallTask> TryGetTask() override;
  void RemoveTask(const std::string& installer_param, std::int32_t count, std::int32_t extra_code) override;
  void Report(int action, int result, const std::string& installer_param, std::int32_t count,
              std::int32_t extra_code) override;
};

}  // namespace engine
