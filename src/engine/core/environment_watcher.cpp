/*
 * Watches the store's environment check from a thread with a stop token. StoreRuns and
 * QueryStoreState find the store process and ask it over IPC for its state; IsWebviewReady and
 * IsEnvironmentCheckWorking judge the answer, and CheckEnvironmentWatcher loops over them with
 * pauses that a stop request cuts short. The working check also needs LastCheckEnvironmentTime to
 * be recent, so a store that still answers while its check has gone quiet counts as failed.
 */
#include "engine/core/environment_watcher.h"

#include <condition_variable>
#include <mutex>

#include "base/logger.h"
#include "engine/core/engine_timings.h"
#include "engine/core/installer_records.h"
#include "ipc/ipc_query.h"
#include "ipc/store_launch/market_launch.h"
#include "machine/process_util.h"
#include "net/api/json_read.h"

namespace engine {
namespace {

// After 15 tries without a ready web view the watcher goes on to the working checks anyway.
constexpr int kWebviewTries = 15;
// The comparison is ">", so the time-out comes on the 16th failure in a row.
constexpr int kMaxFailedChecks = 15;

bool StoreRuns() {
  if (machine::FindProcessIdByName(ipc::store_launch::kStoreExecutable) != 0) return true;
  base::Log("process not exist");
  return false;
}

std::optional<nlohmann::json> QueryStoreState() {
  const auto timeout = static_cast<std::uint64_t>(Timings().store_query_timeout.count());
  auto answer = ipc::IpcQuerier::Query(ipc::kAppStore, ipc::kQueryStoreState, nullptr, timeout, true).get();
  if (!answer) base::Log("query store state failed. not get value");
  return answer;
}

// The watcher's pause; a stop request ends it at once, so that its owner's join does not wait.
void Pause(const std::stop_token& stop) {
  // Nothing ever notifies and the predicate is always false, so the wait ends only at the pause's
  // end or at a stop request.
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, stop, Timings().watcher_pause, [] { return false; });
}

}  // namespace

StoreState ReadStoreState(const nlohmann::json& answer) {
  StoreState state;
  state.state = ReadBool(net::RequiredField(answer, "state"), "state");
  // An answer without "webview_loaded" keeps the default false, which IsWebviewReady treats as not
  // ready.
  if (answer.contains("webview_loaded")) state.webview_loaded = ReadBool(answer["webview_loaded"], "webview_loaded");
  return state;
}

bool IsWebviewReady() {
  if (!StoreRuns()) return false;
  const auto answer = QueryStoreState();
  if (!answer) return false;
  StoreState state;
  try {
    state = ReadStoreState(*answer);
  } catch (const std::exception&) {
    base::Log("query store json failed");
    return false;
  }
  if (state.state && state.webview_loaded.value_or(false)) return true;
  base::Log("query store state failed. value invalid");
  return false;
}

bool IsEnvironmentCheckWorking() {
  if (!StoreRuns()) return false;
  const auto answer = QueryStoreState();
  if (!answer) return false;
  // The type checks are done inline, so an answer that is not an object or has no boolean "state"
  // is a failed check, not an exception.
  const auto it = answer->is_object() ? answer->find("state") : answer->end();
  if (answer->is_object() && it != answer->end() && it->is_boolean() && it->get<bool>()) {
    // With the 3 s window, a last check at 10 s and now at 14 s gives 4e9 ns > 3e9 ns: failed.
    if (MonotonicNowNs() - LastCheckEnvironmentTime().load() > Timings().check_alive_window.count()) {
      base::Log("query store state failed. timestamp not match");
      return false;
    }
    return true;
  }
  base::Log("query store state failed. value invalid");
  return false;
}

void CheckEnvironmentWatcher(std::stop_token stop, bool store_was_running, std::weak_ptr<IInstallNotify> sink) {
  if (!store_was_running) {
    // Breaks on a ready web view or a stop; otherwise pauses between tries.
    for (int pass = 0; pass < kWebviewTries; ++pass) {
      if (stop.stop_requested()) break;
      if (IsWebviewReady()) {
        base::Log("app store process exist");
        break;
      }
      base::Log("check webview failed");
      Pause(stop);
    }
  }
  int failed = 0;
  while (!stop.stop_requested()) {
    if (IsEnvironmentCheckWorking()) {
      base::Log("check env working success");
      // One working check resets the run of failures.
      failed = 0;
    } else {
      base::Log("check env working failed");
      ++failed;
    }
    if (failed > kMaxFailedChecks) {
      base::Log("check env working failed to many times. notify time out");
      // The sink may already be gone; either way the watcher returns, so it reports the time-out
      // at most once.
      if (const auto strong = sink.lock()) strong->NotifyInstallCtrl({.code = kEnvCheckTimedOut});
      return;
    }
    Pause(stop);
  }
}

}  // namespace engine
