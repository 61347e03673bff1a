// libFuzzer target for the skin's parsers of outside bytes, the first byte picking one: 'x' a skin
// layout's XML, 'z' a skin archive (a zip whose items the windows read by name; its "skin.xml"
// goes on to the layout parser).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/resource_zip.h"
#include "ui/toolkit/skin.h"

namespace {

void Layout(std::string_view xml) {
  std::string error;
  ui::toolkit::ParseSkin(xml, error);
}

void Archive(std::span<const std::uint8_t> bytes) {
  const auto zip = platform::ResourceZip::Open(bytes);
  if (!zip) return;
  zip->HasItem("img/app_logo.png");
  // A small cap: an item's inflating is zlib's (not instrumented here), and a time-out a fault.
  if (const auto xml = zip->ReadItem("skin.xml", 1 << 20)) {
    Layout(std::string_view(reinterpret_cast<const char*>(xml->data()), xml->size()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  switch (data[0]) {
    case 'x': Layout(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())); break;
    case 'z': Archive(bytes); break;
    default: break;
  }
  return 0;
}
