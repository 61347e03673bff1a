#include "ui/toolkit/image.h"

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/resource_zip.h"
#include "platform/settings.h"
#include "platform/text.h"

namespace ui::toolkit {

void OverlaySettings(const nlohmann::json& j, ImageLimits& limits) {
  platform::Overlay(j, "image_max_pixels", limits.max_pixels, {.min = 1});
  platform::Overlay(j, "image_max_bytes", limits.max_bytes, {.min = 1});
}

namespace {
[[maybe_unused]] const bool kSectionChecked = platform::RegisterSettingsSection<ImageLimits>("ui");
}  // namespace

ImageLimits ImageLimitsFromSettings() { return platform::LoadSettings<ImageLimits>("ui"); }

Surface DecodeImage(std::span<const std::uint8_t> bytes) { return DecodeImage(bytes, ImageLimitsFromSettings()); }

Surface DecodeIconImage(std::span<const std::uint8_t> image) { return DecodeIconImage(image, ImageLimitsFromSettings()); }

Surface LoadImage(std::wstring_view name) {
  if (name.empty()) return nullptr;
  const ImageLimits limits = ImageLimitsFromSettings();
  if (platform::IsAbsolutePath(name)) {
    const auto file_size = platform::FileSize(name);
    if (!file_size || *file_size > limits.max_bytes) return nullptr;
    const auto bytes = platform::ReadFileBytes(name);
    if (!bytes) return nullptr;
    return DecodeImage(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), limits);
  }
  const platform::ResourceZip* zip = platform::GetResourceZip();
  if (!zip) return nullptr;
  const auto bytes = zip->ReadItem(platform::NarrowUtf8(name));
  if (!bytes) return nullptr;
  return DecodeImage(*bytes, limits);
}

}  // namespace ui::toolkit
