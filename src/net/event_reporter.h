// Where the HTTP layer sends its monitoring events. The program-wide analytics reporter plugs in
// here; until one is installed, events are dropped.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace net {

using EventParams = std::map<std::string, std::string>;  // UTF-8 keys and values

class IEventReporter {
 public:
  virtual ~IEventReporter() = default;
  // Queues one event; never fails towards the caller; callable from any thread.
  virtual void Report(const std::string& event, EventParams params) = 0;
};

// The reporter in use (never null) and the way to install another (null restores the dropping one).
std::shared_ptr<IEventReporter> EventReporter();
void SetEventReporter(std::shared_ptr<IEventReporter> reporter);

}  // namespace net
