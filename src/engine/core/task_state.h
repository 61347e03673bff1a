// The installer as one download task in the store's download list: the task record, its message
// to the store's SDK process and its row in "install_states.db".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "net/api/config_tables.h"

namespace engine {

struct TaskProgressInfo {
  float percent = 0;
  std::uint64_t completed_length = 0;
  std::uint64_t total_length = 0;
  std::uint64_t download_speed = 0;
};

struct AppletReportInfo {
  std::optional<std::string> from_source;
  std::optional<std::string> tqgamead_id;
  std::optional<std::string> tqgamead_pos_id;
  std::optional<std::string> tqgamead_scene_id;
  std::optional<std::string> tqgamead_card_id;
  std::optional<std::int32_t> is_tqgamead;
  std::optional<std::string> appname;
};

struct TaskState {
  std::string pkgname;
  std::string actual_pkgname;
  std::string percent;
  std::string status;
  std::string completed_length;
  std::string total_length;
  std::string download_speed;
  bool engine_progress = false;
  std::optional<std::string> engine_name;
  std::optional<std::int32_t> game_type = 0;
  std::optional<bool> installing_market = false;
  std::optional<std::uint64_t> last_modify_utc_ms;
  std::optional<std::string> source;
  std::optional<std::int32_t> code;
  std::optional<std::int32_t> notify_source;
  std::optional<std::string> recommend_id;
  std::optional<TaskProgressInfo> progress_info;
  std::optional<bool> first_launch;
  std::optional<AppletReportInfo> applet_report_info;
  std::optional<std::string> from_source;
};

// Optional members produce keys only when present.
void to_json(nlohmann::json& j, const TaskProgressInfo& info);
void to_json(nlohmann::json& j, const AppletReportInfo& info);
void to_json(nlohmann::json& j, const TaskState& task);

// Fills a task from the engine's values and sends it. percent 0 leaves the percent text empty.
void BuildAndSendTaskState(const std::string& status, bool download_only, const std::string& sdk_product,
                           const std::string& app_id, const std::string& dir, float percent,
                           const std::string& completed_length, const std::string& total_length,
                           bool store = true);
// Stores the normalized copy (when there is one and `store`; an elevated run in the user's own
// copy too), then sends the task as given to the store's SDK process in both namespaces.
void SendTaskState(const TaskState& task, bool store = true);
// The copy to store: status "Installed" or "paused"; none for texts that are not stored.
std::optional<TaskState> NormalizeTaskState(const TaskState& task);

class InstallStatesDatabase : public net::SqliteDatabase {
 public:
  SQLite::Database* db() const { return db_.get(); }
};
// "install_states.db" in the run's "db" folder (MultiInst::GetRunDbFolder: root's own for an elevated
// run); throws when it cannot be opened.
InstallStatesDatabase OpenInstallStatesDatabase();
bool SetInstallState(const InstallStatesDatabase& db, const TaskState& task);

}  // namespace engine
