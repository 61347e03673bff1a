// The waits of the install engine in one record, so that a test can run them on a short clock.
// Nothing but tests changes them; a change applies to waits that begin afterwards. The pause
// between download attempts starts from the setting "engine.download_retry_pause_ms".
#pragma once

#include <chrono>

namespace engine {

struct EngineTimings {
  // The stop query to a download-only installer.
  std::chrono::milliseconds stop_query_timeout{5000};
  // The store-state query of the environment-check watcher.
  std::chrono::milliseconds store_query_timeout{1000};
  // The watcher's pause after a failed web-view try and after each working check.
  std::chrono::milliseconds watcher_pause{2000};
  // How old the store's last check-running message may be for the check to count as working.
  std::chrono::nanoseconds check_alive_window{std::chrono::seconds(3)};
  // Progress reaches the sink and the store at most this often.
  std::chrono::milliseconds progress_throttle{500};
  // The pause after a failed download attempt and the hold of a download paused for stalling.
  std::chrono::milliseconds download_retry_pause{2000};
  std::chrono::milliseconds stall_pause{1000};
  // No further segmented attempt starts once a component's download has gained no byte for this
  // long: the fallback download gets its turn (each attempt gives up after a minute without data).
  std::chrono::milliseconds download_give_up{50000};
  // How long a stop waits for the install task to finish.
  std::chrono::milliseconds stop_wait{3000};
  // The pause between checks for files that should have landed (five pauses, then a last check).
  std::chrono::milliseconds file_landed_poll{1000};
  // The pause after each failed try to put back the store's user-interface library.
  std::chrono::milliseconds store_ui_restore_retry{1000};
  // The installer window's wait for the store process: the first pause, then the pause before each look.
  std::chrono::milliseconds store_process_poll{5000};
};

EngineTimings Timings();
void SetTimingsForTesting(const EngineTimings& timings);

}  // namespace engine
