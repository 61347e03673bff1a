// Images for the skins: decoded from the skin archive by item name, or from a file by absolute
// Windows path. Only PNG, JPEG, BMP, GIF and ICO are taken. PNG, JPEG and GIF go to their own
// libraries, which read the header first and take the limits before they allocate: the side and
// pixel caps are checked against what the library read, the decoder reads only within the given
// bytes, and a short read is an error. Bitmaps and icon bitmaps are decoded here, their header
// checked against the bytes first. Every decoder writes row by row into a canvas made once the first
// row has decoded, and run-length bitmaps may not code more pixels than their bytes can. A hostile
// file thus costs what its bytes are worth and reaches no decoder it was not meant for.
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
// An icon is 256 × 256 and a carousel picture a few hundred pixels a side: the caps leave room for
// what a window can show and no more. Progressive JPEGs and interlaced or 16-bit PNGs, which cost
// several times a plain picture's work per pixel, get a quarter of the pixel cap.
inline constexpr std::uint64_t kMaxImagePixels = 2048 * 2048;
inline constexpr std::uint64_t kMaxImageSide = 4096;

// What one image may cost: width × height, either side, and the bytes a decoder may be given (a
// longer file is not read at all). From the settings "ui.image_max_pixels", "ui.image_max_side" and
// "ui.image_max_bytes".
struct ImageLimits {
  std::uint64_t max_pixels = kMaxImagePixels;
  std::uint64_t max_side = kMaxImageSide;
  std::uint64_t max_bytes = kMaxImageFileBytes;
};
ImageLimits ImageLimitsFromSettings();

// The decoded image as 32-bit ARGB; null when the bytes are no image of the taken kinds, exceed a
// limit, or do not decode whole. Each format has its one decoder, chosen by the header and never
// by guessing. A GIF gives its first frame on its screen; an icon file gives its largest image.
Surface DecodeImage(std::span<const std::uint8_t> bytes, const ImageLimits& limits);

// One image of a group icon resource: a PNG, or a bitmap without file header.
Surface DecodeIconImage(std::span<const std::uint8_t> image, const ImageLimits& limits);
Surface DecodeIconImage(std::span<const std::uint8_t> image);  // with the settings' limits

// An absolute Windows path is read from the file (when it is within the byte limit and no other
// account can change it: for a process with root's rights, root's in folders root alone can change),
// or, while the file is there, taken from what PreloadImage kept for it; anything else is an item of
// the skin archive. Null when there is no such image.
Surface LoadImage(std::wstring_view name);

// Decodes the picture file at an absolute path and keeps the surface, so that LoadImage of the path
// (the painter, on the window's thread) copies it instead of decoding the file again. For pictures
// from outside, decoded once on the thread that downloads them. False, and nothing kept for the
// path, when the file does not decode.
bool PreloadImage(std::wstring_view path);

}  // namespace ui::toolkit
