// An event reporter that keeps every event in arrival order, for the tests that check what the
// program reports.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "net/event_reporter.h"

namespace net::testing {

class RecordingEventReporter : public IEventReporter {
 public:
  struct Event {
    std::string name;
    EventParams params;
  };
  void Report(const std::string& event, EventParams params) override;
  std::vector<Event> Events() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace net::testing
