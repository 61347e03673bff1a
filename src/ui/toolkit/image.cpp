#include "ui/toolkit/image.h"

#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/code_files.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/resource_zip.h"
#include "platform/settings.h"
#include "platform/text.h"

namespace ui::toolkit {

void OverlaySettings(const nlohmann::json& j, ImageLimits& limits) {
  platform::Overlay(j, "image_max_pixels", limits.max_pixels, {.min = 1});
  platform::Overlay(j, "image_max_side", limits.max_side, {.min = 1});
  platform::Overlay(j, "image_max_bytes", limits.max_bytes, {.min = 1});
}

namespace {
[[maybe_unused]] const bool kSectionChecked = platform::RegisterSettingsSection<ImageLimits>("ui");
}  // namespace

ImageLimits ImageLimitsFromSettings() { return platform::LoadSettings<ImageLimits>("ui"); }


Surface DecodeIconImage(std::span<const std::uint8_t> image) { return DecodeIconImage(image, ImageLimitsFromSettings()); }

namespace {

// The pictures PreloadImage decoded, by path.
struct Preloaded {
  std::mutex mutex;
  std::map<std::wstring, Surface, std::less<>> surfaces;
};
Preloaded& PreloadedImages() {
  static Preloaded preloaded;
  return preloaded;
}

// A picture file is read only where no other account can change it, as code is: a process with
// root's rights decodes only files root wrote in folders root alone can change, so nothing the user
// swaps in between root's download and the decode reaches root's decoder. Read through the one
// descriptor that was checked.
Surface DecodeImageFile(std::wstring_view path, const ImageLimits& limits) {
  std::string why;
  const platform::UniqueFd file = platform::OpenCodeFile(path, why);
  if (!file) return nullptr;
  const auto bytes = platform::ReadToEnd(file.get(), limits.max_bytes);
  if (!bytes) return nullptr;
  return DecodeImage(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), limits);
}

}  // namespace

bool PreloadImage(std::wstring_view path) {
  Surface surface = platform::IsAbsolutePath(path) ? DecodeImageFile(path, ImageLimitsFromSettings()) : nullptr;
  Preloaded& preloaded = PreloadedImages();
  const std::lock_guard lock(preloaded.mutex);
  if (!surface) {
    if (const auto it = preloaded.surfaces.find(path); it != preloaded.surfaces.end()) preloaded.surfaces.erase(it);
    return false;
  }
  preloaded.surfaces.insert_or_assign(std::wstring(path), std::move(surface));
  return true;
}

Surface LoadImage(std::wstring_view name) {
  if (name.empty()) return nullptr;
  const ImageLimits limits = ImageLimitsFromSettings();
  if (platform::IsAbsolutePath(name)) {
    // Kept only while its file is there: a download that failed later removed it.
    if (platform::PathExists(name)) {
      Preloaded& preloaded = PreloadedImages();
      const std::lock_guard lock(preloaded.mutex);
      if (const auto it = preloaded.surfaces.find(name); it != preloaded.surfaces.end()) {
        return Surface(SDL_DuplicateSurface(it->second.get()));
      }
    }
    return DecodeImageFile(name, limits);
  }
  const platform::ResourceZip* zip = platform::GetResourceZip();
  if (!zip) return nullptr;
  const auto bytes = zip->ReadItem(platform::NarrowUtf8(name));
  if (!bytes) return nullptr;
  return DecodeImage(*bytes, limits);
}

}  // namespace ui::toolkit
