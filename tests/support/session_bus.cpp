#include "session_bus.h"

#include <stdlib.h>

namespace testsupport {

SessionBus::SessionBus() : daemon_({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"}) {}

void SessionBus::Use() const { setenv("DBUS_SESSION_BUS_ADDRESS", Address().c_str(), 1); }

bool SessionBus::StartNotificationServer(const std::filesystem::path& program, const std::filesystem::path& record) {
  notifications_.emplace(std::vector<std::string>{program.string(), record.string()});
  return notifications_->Started();
}

}  // namespace testsupport
