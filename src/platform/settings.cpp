#include "platform/settings.h"

#include <cstdlib>
#include <fstream>
#include <mutex>

namespace platform {
namespace {

struct SettingsCache {
  std::mutex mutex;
  std::shared_ptr<const nlohmann::json> document;
};

SettingsCache& Cache() {
  static SettingsCache& cache = *new SettingsCache;  // never destroyed: threads still working at exit read it
  return cache;
}

nlohmann::json ReadSettingsFile() {
  const char* path = std::getenv("KESTRUN_SETTINGS");
  if (!path || !*path) return nlohmann::json::object();
  std::ifstream in(path, std::ios::binary);
  if (!in) return nlohmann::json::object();
  nlohmann::json doc = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  return doc.is_object() ? doc : nlohmann::json::object();
}

}  // namespace

std::shared_ptr<const nlohmann::json> SettingsDocument() {
  auto& cache = Cache();
  std::lock_guard lock(cache.mutex);
  if (!cache.document) cache.document = std::make_shared<const nlohmann::json>(ReadSettingsFile());
  return cache.document;
}

void ReloadSettings() {
  auto& cache = Cache();
  std::lock_guard lock(cache.mutex);
  cache.document = std::make_shared<const nlohmann::json>(ReadSettingsFile());
}

void OverlaySettings(const nlohmann::json& j, PlatformSettingsRecord& s) {
  Overlay(j, "ansi_code_page", s.ansi_code_page);
  Overlay(j, "proc_root", s.proc_root);
  Overlay(j, "sys_root", s.sys_root);
  Overlay(j, "pci_ids", s.pci_ids);
  Overlay(j, "url_opener", s.url_opener);
  Overlay(j, "journalctl", s.journalctl);
}

PlatformSettingsRecord PlatformSettings() { return LoadSettings<PlatformSettingsRecord>("platform"); }

}  // namespace platform
