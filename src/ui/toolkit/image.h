// Images for the skins: decoded from the skin archive by item name, or from a file by absolute
// Windows path. Only PNG, JPEG, BMP, GIF and ICO are taken. PNG, JPEG and GIF go to their own
// libraries, which read the header first and take the limits before they allocate: the pixel cap
// is checked against what the library read, the decoder reads only within the given bytes, and a
// short read is an error. Bitmaps and icon bitmaps, whose header sits at a fixed place, are checked
// before SDL's loaders see them. A hostile file thus neither exhausts memory nor reaches a decoder it
// was not meant for.
#pragma once

#include <SDL2/SDL.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace ui::toolkit {

struct SurfaceDeleter {
  void operator()(SDL_Surface* s) const { SDL_FreeSurface(s); }
};
using Surface = std::unique_ptr<SDL_Surface, SurfaceDeleter>;

inline constexpr std::uint64_t kMaxImageFileBytes = 8u << 20;
inline constexpr std::uint64_t kMaxImagePixels = 16u << 20;

// What one image may cost: width × height, and the bytes a decoder may be given (a longer file is
// not read at all). From the settings "ui.image_max_pixels" and "ui.image_max_bytes".
struct ImageLimits {
  std::uint64_t max_pixels = kMaxImagePixels;
  std::uint64_t max_bytes = kMaxImageFileBytes;
};
ImageLimits ImageLimitsFromSettings();

// The decoded image as 32-bit ARGB; null when the bytes are no image of the taken kinds, exceed a
// limit, or do not decode whole. Each format has its one decoder, chosen by the header and never
// by guessing. A GIF gives its first frame on its screen; an icon file gives its largest image.
Surface DecodeImage(std::span<const std::uint8_t> bytes, const ImageLimits& limits);
Surface DecodeImage(std::span<const std::uint8_t> bytes);  // with the settings' limits

// One image of a group icon resource: a PNG, or a bitmap without file header.
Surface DecodeIconImage(std::span<const std::uint8_t> image, const ImageLimits& limits);
Surface DecodeIconImage(std::span<const std::uint8_t> image);  // with the settings' limits

// An absolute Windows path is read from the file (when it is within the byte limit); anything else
// is an item of the skin archive. Null when there is no such image.
Surface LoadImage(std::wstring_view name);

}  // namespace ui::toolkit
