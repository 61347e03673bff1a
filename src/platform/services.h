// The service manager of the sandboxed machine: installed services by name, which can be created,
// started, told to stop and deleted, and the devices a running kernel driver offers. Kept in
// "services.json" in the sandbox root as
//   {"services": {"<name>": {"state": "running"|"stopped", "image": "<path>", "device": {...}}},
//    "device_requests": [{"device": "...", "control_code": n, "request": n}]}
// A driver image loads only when a description "<image>.fixture.json" lies beside it, naming the
// device it creates and how it answers: {"device": "\\.\Name", "control_code": n, "request": n,
// "answer": n}; the device exists while the service runs. Every request a device receives is
// appended to "device_requests". The "failing" array makes operations fail with access denied for
// tests: "open_manager", "open_service", "create_service", "start", "stop", "delete", "open_device".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform {

inline constexpr std::uint32_t kErrorInvalidFunction = 1;
inline constexpr std::uint32_t kErrorIoPending = 997;
inline constexpr std::uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kErrorServiceExists = 1073;

class Service {
 public:
  explicit Service(std::string name) : name_(std::move(name)) {}
  // StartService without arguments: 0; kErrorServiceAlreadyRunning; kErrorFileNotFound when the
  // image is missing; kErrorBadExeFormat when it is no driver this machine can load.
  std::uint32_t Start() const;
  // SERVICE_CONTROL_STOP; false when the service is gone or the control fails.
  bool Stop() const;
  // DeleteService; false when it is gone already or the call fails.
  bool Delete() const;

 private:
  std::string name_;
};

class ServiceManager {
 public:
  // OpenSCManager of the local machine with full access: none when it cannot be opened, `error`
  // (when given) then holds why: kErrorAccessDenied for a process that is not elevated.
  static std::optional<ServiceManager> Open(std::uint32_t* error = nullptr);
  // None when no service of that name is installed or it cannot be opened.
  std::optional<Service> OpenService(std::string_view name) const;
  // CreateService of a kernel driver, started on demand, its load errors ignored, loaded from the
  // image path: none when it cannot be created, `error` then holds why (kErrorServiceExists when
  // the name is taken).
  std::optional<Service> CreateService(std::string_view name, std::wstring_view image_path,
                                       std::uint32_t& error) const;

 private:
  ServiceManager() = default;
};

// An open device of a running driver.
class Device {
 public:
  explicit Device(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// CreateFileW of a device path ("\\.\Name") for reading and writing: none when no running driver
// offers it, `error` then holds why (kErrorFileNotFound).
std::optional<Device> OpenDevice(std::wstring_view device_path, std::uint32_t& error);

// DeviceIoControl with a 4-byte request and a 4-byte answer: true when the device took the control
// code and the request it expects, and wrote its answer; the output is left as it was otherwise.
bool DeviceIoControl(const Device& device, std::uint32_t control_code, std::span<const std::byte> input,
                     std::span<std::byte> output);

}  // namespace platform
