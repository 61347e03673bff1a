/*
 * Report appends under the mutex and Events returns a copy taken under it, so tests read a stable
 * snapshot.
 */
#include "tests/support/net/recording_event_reporter.h"

namespace net::testing {

void RecordingEventReporter::Report(const std::string& event, EventParams params) {
  std::lock_guard lock(mutex_);
  events_.push_back({event, std::move(params)});
}

std::vector<RecordingEventReporter::Event> RecordingEventReporter::Events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

}  // namespace net::testing
