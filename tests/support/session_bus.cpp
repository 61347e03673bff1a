/*
 * Starts its own dbus-daemon through SpawnedServer and can point this process at it. It can also
 * run a notification server whose record file Notifications reads back line by line.
 */
#include "session_bus.h"

#include <stdlib.h>

#include <fstream>

#include "sandbox_env.h"

namespace testsupport {

// --print-address=3 writes the address on the descriptor SpawnedServer reads.
SessionBus::SessionBus() : daemon_({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"}) {}

void SessionBus::Use() const { setenv("DBUS_SESSION_BUS_ADDRESS", Address().c_str(), 1); }

bool SessionBus::StartNotificationServer(const std::filesystem::path& program) {
  if (!Started()) return false;
  record_ = MakeTempDir("notifications") / "notifications.jsonl";
  notifications_.emplace(std::vector<std::string>{program.string(), record_.string()});
  return notifications_->Started();
}

std::vector<nlohmann::json> SessionBus::Notifications() const {
  std::vector<nlohmann::json> lines;
  std::ifstream in(record_);
  // Parsing without exceptions keeps an invalid line as a discarded value, so entries still match
  // lines.
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line, nullptr, false));
  return lines;
}

}  // namespace testsupport
