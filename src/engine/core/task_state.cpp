#include "engine/core/task_state.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <atomic>
#include <stdexcept>

#include "app/multi_inst.h"
#include "base/logger.h"
#include "ipc/ipc_context.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/sqlite_connection.h"

namespace engine {
namespace {

constexpr const char* kCreateInstallStates =
    "CREATE TABLE IF NOT EXISTS install_states(id INTEGER PRIMARY KEY AUTOINCREMENT,package_name varchar(256) "
    "unique,install_state TEXT)";
constexpr const char* kSetInstallState = "REPLACE INTO install_states (package_name,install_state) VALUES (?,?)";

template <class T>
void PutOptional(nlohmann::json& j, const char* key, const std::optional<T>& value) {
  if (value) j[key] = *value;
}

bool StoredAsInstalled(const std::string& status) {
  return status == "NeedUpdate" || status == "BeginLaunch" || status == "CompleteLaunch" || status == "LaunchError";
}

bool StoredAsPaused(const std::string& status) {
  static const char* const kPaused[] = {"active",       "complete",       "error",        "BeginInstall",
                                        "Installing",   "InstallError",   "BeginUninstall", "UnInstalling",
                                        "UnInstallError"};
  for (const char* text : kPaused) {
    if (status == text) return true;
  }
  return false;
}

// An elevated run's rows go to the user's own copy too, which the store and the product's other
// programs read; root's own copy stays for root. The user's file is written as the user (never
// opened by root), within the helper's bounds; a failure costs only that row. A lock another
// program holds passes; a file that fails otherwise (broken, or its work past its bound) is left
// for the rest of the run.
void SetUsersInstallState(const TaskState& task) {
  static std::atomic<bool> given_up{false};
  if (!platform::IsElevated() || given_up) return;  // a de-elevated run's own copy is the user's
  const std::wstring folder = app::MultiInst::Instance().GetUserDataFolder(app::UserDataFolderId::kDb, false);
  if (folder.empty()) return;
  std::string why;
  const int code = platform::WriteUsersDatabase(platform::PathJoin(folder, L"install_states.db"), kCreateInstallStates,
                                                kSetInstallState, {task.pkgname, nlohmann::json(task).dump()}, why);
  if (code == SQLITE_OK) return;
  const bool passing = (code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED;
  if (!passing) given_up = true;
  base::Log("the user's install_states.db not written{}: {}", passing ? "" : " (left for this run)", why);
}

}  // namespace

void to_json(nlohmann::json& j, const TaskProgressInfo& info) {
  j = nlohmann::json{{"percent", info.percent},
                     {"completed_length", info.completed_length},
                     {"total_length", info.total_length},
                     {"download_speed", info.download_speed}};
}

void to_json(nlohmann::json& j, const AppletReportInfo& info) {
  j = nlohmann::json::object();
  PutOptional(j, "from_source", info.from_source);
  PutOptional(j, "tqgamead_id", info.tqgamead_id);
  PutOptional(j, "tqgamead_pos_id", info.tqgamead_pos_id);
  PutOptional(j, "tqgamead_scene_id", info.tqgamead_scene_id);
  PutOptional(j, "tqgamead_card_id", info.tqgamead_card_id);
  PutOptional(j, "is_tqgamead", info.is_tqgamead);
  PutOptional(j, "appname", info.appname);
}

void to_json(nlohmann::json& j, const TaskState& task) {
  j = nlohmann::json{{"pkgname", task.pkgname},
                     {"actualPkgname", task.actual_pkgname},
                     {"percent", task.percent},
                     {"status", task.status},
                     {"completedLength", task.completed_length},
                     {"totalLength", task.total_length},
                     {"downloadSpeed", task.download_speed},
                     {"engineProgress", task.engine_progress}};
  PutOptional(j, "engine_name", task.engine_name);
  PutOptional(j, "gameType", task.game_type);
  PutOptional(j, "installing_market", task.installing_market);
  PutOptional(j, "last_modify_utc_ms", task.last_modify_utc_ms);
  PutOptional(j, "source", task.source);
  PutOptional(j, "code", task.code);
  PutOptional(j, "notify_source", task.notify_source);
  PutOptional(j, "recommend_id", task.recommend_id);
  PutOptional(j, "progress_info", task.progress_info);
  PutOptional(j, "first_launch", task.first_launch);
  PutOptional(j, "applet_report_info", task.applet_report_info);
  PutOptional(j, "from_source", task.from_source);
}

void BuildAndSendTaskState(const std::string& status, bool download_only, const std::string& sdk_product,
                           const std::string& app_id, const std::string& dir, float percent,
                           const std::string& completed_length, const std::string& total_length, bool store) {
  TaskState task;
  task.pkgname = download_only ? fmt::format("com.deveveza.install.{}", sdk_product) : app_id;
  task.source = sdk_product;
  task.status = status;
  task.completed_length = completed_length;
  task.total_length = total_length;
  // fmt formats without the locale: always a point and six decimals.
  task.percent = percent == 0 ? std::string() : fmt::format("{:f}", static_cast<double>(percent));
  task.installing_market = true;
  task.notify_source = 2;
  task.recommend_id = dir;
  SendTaskState(task, store);
}

void SendTaskState(const TaskState& task, bool store) {
  if (const auto normalized = store ? NormalizeTaskState(task) : std::nullopt) {
    // A database that cannot be opened costs the stored row, never the messages.
    try {
      SetInstallState(OpenInstallStatesDatabase(), *normalized);
    } catch (const std::exception& e) {
      base::Log("open install_states.db fail, {}", e.what());
    }
    SetUsersInstallState(*normalized);
  }
  const auto packet = ipc::IpcPacket::IpcPacketFromSelf(ipc::kDevevEza, ipc::kMsgDownloadTaskState, nlohmann::json(task));
  ipc::Send(packet, true);
  ipc::Send(packet, false);
}

std::optional<TaskState> NormalizeTaskState(const TaskState& task) {
  if (task.status == "Installed" || task.status == "paused") return task;
  TaskState copy = task;
  if (StoredAsInstalled(task.status)) {
    copy.status = "Installed";
    return copy;
  }
  if (StoredAsPaused(task.status)) {
    copy.status = "paused";
    return copy;
  }
  return std::nullopt;
}

InstallStatesDatabase OpenInstallStatesDatabase() {
  // An elevated run's rows are root's own: the user's file would run the user's triggers in root
  // and could hold root on its locks. The user's copy is written as the user (SetUsersInstallState).
  const std::wstring folder = app::MultiInst::Instance().GetRunDbFolder();
  if (folder.empty()) throw std::runtime_error("the run has no database folder");
  InstallStatesDatabase db;
  db.Open(platform::PathJoin(folder, L"install_states.db"), kCreateInstallStates);
  return db;
}

bool SetInstallState(const InstallStatesDatabase& db, const TaskState& task) {
  if (!db.db()) return false;
  try {
    SQLite::Statement statement(*db.db(), kSetInstallState);
    statement.bind(1, task.pkgname);
    statement.bind(2, nlohmann::json(task).dump());
    statement.exec();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace engine
