#include "ui/toolkit/image.h"

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "ui/toolkit/resource_zip.h"

namespace ui::toolkit {

Surface LoadImage(std::wstring_view name) {
  if (name.empty()) return nullptr;
  if (platform::IsAbsolutePath(name)) {
    const auto file_size = platform::FileSize(name);
    if (!file_size || *file_size > kMaxImageFileBytes) return nullptr;
    const auto bytes = platform::ReadFileBytes(name);
    if (!bytes) return nullptr;
    return DecodeImage(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  }
  const ResourceZip* zip = GetResourceZip();
  if (!zip) return nullptr;
  const auto bytes = zip->ReadItem(platform::NarrowUtf8(name));
  if (!bytes) return nullptr;
  return DecodeImage(*bytes);
}

}  // namespace ui::toolkit
