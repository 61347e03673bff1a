/*
 * Keeps the program-wide event reporter behind a mutex and hands out shared pointers, so a
 * caller's copy stays alive even if another is installed meanwhile; with none installed, a static
 * reporter that discards events answers.
 */
#include "net/event_reporter.h"

#include <mutex>

namespace net {
namespace {

class DroppingReporter : public IEventReporter {
 public:
  void Report(const std::string&, EventParams) override {}
};

std::shared_ptr<IEventReporter> DefaultReporter() {
  // Built once, on first use, and shared by every later call.
  static const auto reporter = std::make_shared<DroppingReporter>();
  return reporter;
}

std::mutex g_mutex;
std::shared_ptr<IEventReporter> g_reporter;

}  // namespace

std::shared_ptr<IEventReporter> EventReporter() {
  std::lock_guard lock(g_mutex);
  return g_reporter ? g_reporter : DefaultReporter();
}

void SetEventReporter(std::shared_ptr<IEventReporter> reporter) {
  std::lock_guard lock(g_mutex);
  g_reporter = std::move(reporter);
}

}  // namespace net
