#include "platform/services.h"

#include "platform/json_store.h"

namespace platform {
namespace {

const JsonStore& Store() {
  static const JsonStore store("services.json");
  return store;
}

bool Installed(const nlohmann::json& doc, const std::string& name) {
  const auto it = doc.find("services");
  return it != doc.end() && it->is_object() && it->contains(name);
}

}  // namespace

bool Service::Stop() const {
  return Store().Update([&](nlohmann::json& doc) {
    if (JsonStore::Fails(doc, "stop") || !Installed(doc, name_)) return false;
    doc["services"][name_]["state"] = "stopped";
    return true;
  });
}

bool Service::Delete() const {
  return Store().Update([&](nlohmann::json& doc) {
    if (JsonStore::Fails(doc, "delete") || !Installed(doc, name_)) return false;
    doc["services"].erase(name_);
    return true;
  });
}

std::optional<ServiceManager> ServiceManager::Open() {
  if (JsonStore::Fails(Store().Read(), "open_manager")) return std::nullopt;
  return ServiceManager();
}

std::optional<Service> ServiceManager::OpenService(std::string_view name) const {
  const auto doc = Store().Read();
  const std::string key(name);
  if (JsonStore::Fails(doc, "open_service") || !Installed(doc, key)) return std::nullopt;
  return Service(key);
}

}  // namespace platform
