// The service manager of the sandboxed machine: installed services by name, which can be told to stop
// and deleted. Kept in "services.json" in the sandbox root as {"services": {"<name>": {"state":
// "running"|"stopped"}}}; its "failing" array makes operations fail for tests: "open_manager",
// "open_service", "stop", "delete".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

class Service {
 public:
  explicit Service(std::string name) : name_(std::move(name)) {}
  // SERVICE_CONTROL_STOP; false when the service is gone or the control fails.
  bool Stop() const;
  // DeleteService; false when it is gone already or the call fails.
  bool Delete() const;

 private:
  std::string name_;
};

class ServiceManager {
 public:
  // None when the manager cannot be opened.
  static std::optional<ServiceManager> Open();
  // None when no service of that name is installed or it cannot be opened.
  std::optional<Service> OpenService(std::string_view name) const;

 private:
  ServiceManager() = default;
};

}  // namespace platform
