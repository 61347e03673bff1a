// A private session bus for a test: its own dbus-daemon, optionally with the recording notification
// server (notification_server.cpp) on it. Ended, server first, when the object goes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "spawned_server.h"

namespace testsupport {

class SessionBus {
 public:
  SessionBus();

  bool Started() const { return daemon_.Started(); }
  const std::string& Address() const { return daemon_.Line(); }
  // Points this process (and the children it starts) at this bus.
  void Use() const;
  // Starts the recording notification server `program` on this bus (Use() first). True once it
  // owns the name.
  bool StartNotificationServer(const std::filesystem::path& program);
  // What it was given so far, in order: {"app", "summary", "body"} each.
  std::vector<nlohmann::json> Notifications() const;

 private:
  SpawnedServer daemon_;
  std::filesystem::path record_;
  std::optional<SpawnedServer> notifications_;
};

}  // namespace testsupport
