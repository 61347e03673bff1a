#include "ui/toolkit/image.h"

#include <SDL2/SDL_image.h>

#include <climits>
#include <cstring>

namespace ui::toolkit {
namespace {

std::uint32_t Be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint32_t Le16(const std::uint8_t* p) { return p[0] | (std::uint32_t{p[1]} << 8); }
std::int32_t Le32(const std::uint8_t* p) {
  return static_cast<std::int32_t>(p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24));
}

std::optional<ImageSize> JpegSize(std::span<const std::uint8_t> b) {
  std::size_t i = 2;
  while (i + 9 < b.size()) {
    if (b[i] != 0xFF) return std::nullopt;
    const std::uint8_t marker = b[i + 1];
    if (marker == 0xFF) {
      ++i;
      continue;
    }
    const std::size_t length = (std::size_t{b[i + 2]} << 8) | b[i + 3];
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) return ImageSize{static_cast<int>((b[i + 7] << 8) | b[i + 8]), static_cast<int>((b[i + 5] << 8) | b[i + 6])};
    if (length < 2) return std::nullopt;
    i += 2 + length;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ImageSize> SniffImageSize(std::span<const std::uint8_t> b) {
  static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (b.size() >= 24 && std::memcmp(b.data(), kPng, 8) == 0 && std::memcmp(b.data() + 12, "IHDR", 4) == 0) {
    const std::uint32_t w = Be32(b.data() + 16), h = Be32(b.data() + 20);
    if (w > 0x7FFFFFFF || h > 0x7FFFFFFF) return ImageSize{0x7FFFFFFF, 0x7FFFFFFF};
    return ImageSize{static_cast<int>(w), static_cast<int>(h)};
  }
  if (b.size() >= 4 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return JpegSize(b);
  if (b.size() >= 26 && b[0] == 'B' && b[1] == 'M') {
    const std::int32_t w = Le32(b.data() + 18), h = Le32(b.data() + 22);
    return ImageSize{w < 0 ? 0x7FFFFFFF : w, h < 0 ? (h == INT32_MIN ? 0x7FFFFFFF : -h) : h};
  }
  if (b.size() >= 10 && (std::memcmp(b.data(), "GIF87a", 6) == 0 || std::memcmp(b.data(), "GIF89a", 6) == 0)) {
    return ImageSize{static_cast<int>(Le16(b.data() + 6)), static_cast<int>(Le16(b.data() + 8))};
  }
  if (b.size() >= 22 && Le16(b.data()) == 0 && Le16(b.data() + 2) == 1 && Le16(b.data() + 4) > 0) {
    // An icon directory: every image is at most 256 × 256; the decoder picks one of them.
    return ImageSize{b[6] == 0 ? 256 : b[6], b[7] == 0 ? 256 : b[7]};
  }
  return std::nullopt;
}

Surface DecodeImage(std::span<const std::uint8_t> bytes) {
  const auto size = SniffImageSize(bytes);
  if (!size || size->width <= 0 || size->height <= 0 || size->width > kMaxImageSide || size->height > kMaxImageSide) {
    return nullptr;
  }
  SDL_RWops* rw = SDL_RWFromConstMem(bytes.data(), static_cast<int>(bytes.size()));
  if (!rw) return nullptr;
  Surface decoded(IMG_Load_RW(rw, 1));
  if (!decoded || decoded->w > kMaxImageSide || decoded->h > kMaxImageSide) return nullptr;
  return Surface(SDL_ConvertSurfaceFormat(decoded.get(), SDL_PIXELFORMAT_ARGB8888, 0));
}

}  // namespace ui::toolkit
