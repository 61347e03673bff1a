// Images for the skins: decoded from the skin archive by item name, or from a file by absolute
// Windows path. Only PNG, JPEG, BMP, GIF and ICO are taken, and only when the header's size is within
// bounds, so a hostile file neither exhausts memory nor reaches a decoder it was not meant for.
#pragma once

#include <SDL2/SDL.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace ui::toolkit {

struct SurfaceDeleter {
  void operator()(SDL_Surface* s) const { SDL_FreeSurface(s); }
};
using Surface = std::unique_ptr<SDL_Surface, SurfaceDeleter>;

inline constexpr std::uint64_t kMaxImageFileBytes = 8u << 20;  // a file from outside the archive
inline constexpr int kMaxImageSide = 4096;

struct ImageSize {
  int width = 0;
  int height = 0;
};

// The size a PNG, JPEG, BMP, GIF or ICO header declares (an icon file's: its largest image's); none
// for anything else, and for a GIF with a frame outside its screen.
std::optional<ImageSize> SniffImageSize(std::span<const std::uint8_t> bytes);

// The decoded image as 32-bit ARGB; null when the bytes are no image of the taken kinds, declare a
// side above kMaxImageSide, or do not decode. Each format has its one loader, chosen by the header
// and never by guessing; every frame's size is checked before the loader runs, and an image that
// decodes to another size than its header named is refused. An icon file gives its largest image.
Surface DecodeImage(std::span<const std::uint8_t> bytes);

// One image of a group icon resource: a PNG, or a bitmap without file header.
Surface DecodeIconImage(std::span<const std::uint8_t> image);

// An absolute Windows path is read from the file (up to kMaxImageFileBytes); anything else is an
// item of the skin archive. Null when there is no such image.
Surface LoadImage(std::wstring_view name);

}  // namespace ui::toolkit
