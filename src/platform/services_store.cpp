/*
 * Implements the service manager and device calls of services.h on one JSON document kept by a
 * JsonStore named "services.json". Reads take a snapshot through Store().Read(). Changes go
 * through Store().Update with a callback that edits the document and returns true when it changed
 * it. Each operation first asks JsonStore::Fails whether the "failing" list names it. Start makes
 * a service running only when its image exists and a valid description lies beside it, and copies
 * that description in as the service's device. OpenDevice and DeviceIoControl then look the device
 * up among running services by case-folded name.
 */
#include "platform/services.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/json_bounded.h"
#include "platform/json_integer.h"
#include "platform/json_store.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/text.h"
#include "platform/win32_error.h"

namespace platform {
namespace {

using nlohmann::json;

const JsonStore& Store() {
  // A function-local static, so the process has one store, built on first use.
  static const JsonStore store("services.json");
  return store;
}

bool Installed(const json& doc, const std::string& name) {
  const auto it = doc.find("services");
  // A missing or non-object "services" entry counts as nothing installed.
  return it != doc.end() && it->is_object() && it->contains(name);
}

// What the driver image's description says about its device; none when the image is no driver
// this machine can load.
std::optional<json> DriverDescription(const std::filesystem::path& image) {
  // For an image "/x/drv.sys" the description is read from "/x/drv.sys.fixture.json".
  std::ifstream in(image.string() + ".fixture.json", std::ios::binary);
  if (!in) return std::nullopt;
  // Text the bounded parser refuses becomes null, which the next check rejects.
  const json d = ParseJsonBounded(std::string(std::istreambuf_iterator<char>(in), {})).value_or(nullptr);
  if (!d.is_object() || !d.contains("device") || !d["device"].is_string()) return std::nullopt;
  for (const char* key : {"control_code", "request", "answer"}) {
    // A number that is negative, fractional or not a number at all makes the image unloadable.
    if (!d.contains(key) || !d[key].is_number_unsigned()) return std::nullopt;
  }
  return d;
}

std::string FoldAscii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    // Only ASCII A–Z are lowered and every other byte is kept, so "\\.\MyDev" matches "\\.\mydev".
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return text;
}

// The description of the device of that name a running driver offers.
const json* RunningDevice(const json& doc, const std::string& device) {
  const auto services = doc.find("services");
  if (services == doc.end() || !services->is_object()) return nullptr;
  for (const auto& [name, service] : services->items()) {
    // Stopped services are skipped, so a device exists only while its service runs. The first
    // running match wins.
    if (!service.is_object() || service.value("state", "") != "running") continue;
    const auto it = service.find("device");
    // The returned pointer points into `doc` and is valid only while that document lives
    // unchanged.
    if (it != service.end() && it->is_object() && FoldAscii(it->value("device", "")) == FoldAscii(device)) return &*it;
  }
  return nullptr;
}

}  // namespace

std::uint32_t Service::Start() const {
  // A failing "start" or a missing service returns false without setting `result`, so both report
  // access denied.
  std::uint32_t result = kErrorAccessDenied;
  Store().Update([&](json& doc) {
    if (JsonStore::Fails(doc, "start") || !Installed(doc, name_)) return false;
    json& service = doc["services"][name_];
    if (service.value("state", "") == "running") {
      result = kErrorServiceAlreadyRunning;
      return false;
    }
    // The image is stored as UTF-8 and mapped into the host's file system before it is checked.
    const std::filesystem::path image = HostPath(WidenUtf8(service.value("image", "")));
    std::error_code ec;
    // The error_code overload turns a stat failure into "not found" instead of an exception.
    if (image.empty() || !std::filesystem::is_regular_file(image, ec)) {
      result = kErrorFileNotFound;
      return false;
    }
    const auto description = DriverDescription(image);
    if (!description) {
      result = kErrorBadExeFormat;
      return false;
    }
    service["state"] = "running";
    // The description is copied whole at start, so changing the fixture file affects a running
    // service only after it is started again.
    service["device"] = *description;
    result = kErrorSuccess;
    return true;
  });
  return result;
}

bool Service::Stop() const {
  return Store().Update([&](json& doc) {
    if (JsonStore::Fails(doc, "stop") || !Installed(doc, name_)) return false;
    // The stored device is left in place. RunningDevice ignores it once the state is no longer
    // "running".
    doc["services"][name_]["state"] = "stopped";
    return true;
  });
}

bool Service::Delete() const {
  return Store().Update([&](json& doc) {
    if (JsonStore::Fails(doc, "delete") || !Installed(doc, name_)) return false;
    // The entry is removed whatever its state, including a running service and its device.
    doc["services"].erase(name_);
    return true;
  });
}

std::optional<ServiceManager> ServiceManager::Open(std::uint32_t* error) {
  // Not being elevated and a failing "open_manager" both give the same access-denied error.
  if (!IsElevated() || JsonStore::Fails(Store().Read(), "open_manager")) {
    if (error) *error = kErrorAccessDenied;
    return std::nullopt;
  }
  return ServiceManager();
}

std::optional<Service> ServiceManager::OpenService(std::string_view name) const {
  const auto doc = Store().Read();
  const std::string key(name);
  // The returned Service holds only the name, so each later call checks the installation again.
  if (JsonStore::Fails(doc, "open_service") || !Installed(doc, key)) return std::nullopt;
  return Service(key);
}

std::optional<Service> ServiceManager::CreateService(std::string_view name, std::wstring_view image_path,
                                                     std::uint32_t& error) const {
  const std::string key(name);
  error = kErrorSuccess;
  const bool created = Store().Update([&](json& doc) {
    if (JsonStore::Fails(doc, "create_service")) {
      error = kErrorAccessDenied;
      return false;
    }
    if (Installed(doc, key)) {
      error = kErrorServiceExists;
      return false;
    }
    // A new service starts out stopped and has no device. Its image is not looked at until Start.
    doc["services"][key] = {{"state", "stopped"}, {"image", NarrowUtf8(image_path)}};
    return true;
  });
  if (created) return Service(key);
  if (error == kErrorSuccess) error = kErrorAccessDenied;  // the store could not be written
  return std::nullopt;
}

std::optional<Device> OpenDevice(std::wstring_view device_path, std::uint32_t& error) {
  const auto doc = Store().Read();
  const std::string name = NarrowUtf8(device_path);
  if (JsonStore::Fails(doc, "open_device")) {
    error = kErrorAccessDenied;
    return std::nullopt;
  }
  // This also covers a device whose service has since been stopped.
  if (!RunningDevice(doc, name)) {
    error = kErrorFileNotFound;
    return std::nullopt;
  }
  error = kErrorSuccess;
  return Device(name);
}

bool DeviceIoControl(const Device& device, std::uint32_t control_code, std::span<const std::byte> input,
                     std::span<std::byte> output) {
  // Wrong sizes return false before the store is touched, so such a call is not logged.
  if (input.size() != 4 || output.size() != 4) return false;
  std::uint32_t request = 0;
  // The request is read in the host's byte order.
  std::memcpy(&request, input.data(), 4);
  bool answered = false;
  Store().Update([&](json& doc) {
    const json* driver = RunningDevice(doc, device.name());
    if (!driver) return false;
    // A description without one of its numbers answers nothing.
    const auto number = [&](const char* key) {
      const auto it = driver->find(key);
      return it == driver->end() ? std::nullopt : JsonInteger<std::uint32_t>(*it);
    };
    const auto answer = number("answer");
    // An absent number compares unequal to anything. A description with control_code 5, request 7
    // and answer 9 writes 9 for a call with 5 and 7. With request 8 the output is left untouched,
    // but the call is still logged.
    if (answer && number("control_code") == control_code && number("request") == request) {
      std::memcpy(output.data(), &*answer, 4);
      answered = true;
    }
    // Every call that reaches a running device is appended, answered or not. push_back creates the
    // array on first use.
    doc["device_requests"].push_back({{"device", device.name()}, {"control_code", control_code}, {"request", request}});
    return true;
  });
  return answered;
}

}  // namespace platform
