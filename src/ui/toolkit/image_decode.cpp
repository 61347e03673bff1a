#include "ui/toolkit/image.h"

#include <SDL2/SDL_image.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

namespace ui::toolkit {
namespace {

using Bytes = std::span<const std::uint8_t>;

std::uint32_t Be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint32_t Le16(const std::uint8_t* p) { return p[0] | (std::uint32_t{p[1]} << 8); }
std::uint32_t Le32u(const std::uint8_t* p) {
  return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
std::int32_t Le32(const std::uint8_t* p) { return static_cast<std::int32_t>(Le32u(p)); }

enum class Format { kPng, kJpeg, kBmp, kGif, kIco };

// What a header names: the format, its one loader, the size the decoded image must have, and the
// bytes handed to the loader (an icon's chosen image, as a file of its own).
struct Sniffed {
  Format format;
  ImageSize size;
  Bytes bytes;
  std::vector<std::uint8_t> owned;  // bytes, when they had to be built
};

bool InBounds(std::int64_t width, std::int64_t height) {
  return width > 0 && height > 0 && width <= kMaxImageSide && height <= kMaxImageSide;
}

// An image side as an int, saturated: a value past the bounds stays past them.
int Side(std::int64_t v) { return static_cast<int>(std::clamp<std::int64_t>(v, INT_MIN, INT_MAX)); }

bool IsPng(Bytes b) {
  static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return b.size() >= 24 && std::memcmp(b.data(), kPng, 8) == 0 && std::memcmp(b.data() + 12, "IHDR", 4) == 0;
}

ImageSize PngSize(Bytes b) { return {Side(Be32(b.data() + 16)), Side(Be32(b.data() + 20))}; }

// The size of the first frame header; later frames are not decoded.
std::optional<ImageSize> JpegSize(Bytes b) {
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

// A bitmap's info header at `at` (after the 14-byte file header, or an icon image's start): the
// core header has 16-bit sides, the others signed 32-bit ones (a negative height is top-down).
std::optional<ImageSize> BitmapInfoSize(Bytes b, std::size_t at) {
  if (b.size() < at + 16) return std::nullopt;
  const std::uint32_t header = Le32u(b.data() + at);
  if (header == 12) return ImageSize{static_cast<int>(Le16(b.data() + at + 4)), static_cast<int>(Le16(b.data() + at + 6))};
  if (header < 40 || b.size() < at + 12) return std::nullopt;
  const std::int64_t w = Le32(b.data() + at + 4), h = Le32(b.data() + at + 8);
  return ImageSize{Side(w), Side(h < 0 ? -h : h)};
}

// Walks every block of a GIF up to its trailer; each frame must lie within the logical screen,
// whose size is the image's. None when a frame does not, or when there is no frame.
std::optional<ImageSize> GifSize(Bytes b) {
  if (b.size() < 13) return std::nullopt;
  const ImageSize screen{static_cast<int>(Le16(b.data() + 6)), static_cast<int>(Le16(b.data() + 8))};
  std::size_t i = 13;
  if (b[10] & 0x80) i += 3u << ((b[10] & 7) + 1);
  const auto skip_sub_blocks = [&] {
    while (i < b.size() && b[i] != 0) i += 1u + b[i];
    ++i;
    return i <= b.size();
  };
  int frames = 0;
  while (i < b.size()) {
    const std::uint8_t block = b[i];
    if (block == ';') break;
    if (block == '!') {
      i += 2;
      if (!skip_sub_blocks()) break;
    } else if (block == ',') {
      if (i + 10 > b.size()) break;
      const std::uint32_t left = Le16(b.data() + i + 1), top = Le16(b.data() + i + 3);
      const std::uint32_t width = Le16(b.data() + i + 5), height = Le16(b.data() + i + 7);
      if (width == 0 || height == 0 || left + width > static_cast<std::uint32_t>(screen.width) ||
          top + height > static_cast<std::uint32_t>(screen.height)) {
        return std::nullopt;
      }
      ++frames;
      const std::uint8_t flags = b[i + 9];
      i += 10;
      if (flags & 0x80) i += 3u << ((flags & 7) + 1);
      ++i;  // the code size
      if (!skip_sub_blocks()) break;
    } else {
      return std::nullopt;
    }
  }
  if (frames == 0) return std::nullopt;
  return screen;
}

bool IsIco(Bytes b) { return b.size() >= 22 && Le16(b.data()) == 0 && Le16(b.data() + 2) == 1 && Le16(b.data() + 4) > 0; }

// One image of an icon, as a file the loader takes alone: a PNG as it is, a bitmap (an info header
// with the mask's rows counted in its height) under a directory of one entry.
std::optional<Sniffed> SniffIconImage(Bytes image) {
  if (IsPng(image)) return Sniffed{Format::kPng, PngSize(image), image, {}};
  const auto info = BitmapInfoSize(image, 0);
  if (!info || image.size() < 40) return std::nullopt;
  Sniffed out{Format::kIco, ImageSize{info->width, info->height / 2}, {}, std::vector<std::uint8_t>(22, 0)};
  out.owned[2] = 1;
  out.owned[4] = 1;
  out.owned[6] = image[4];  // the directory's sides from the bitmap's (0 for 256)
  out.owned[7] = image[4];
  for (int k = 0; k < 4; ++k) out.owned[14 + k] = static_cast<std::uint8_t>(image.size() >> (8 * k));
  out.owned[18] = 22;
  out.owned.insert(out.owned.end(), image.begin(), image.end());
  out.bytes = out.owned;
  return out;
}

// An icon file's largest image (the first of that size).
std::optional<Sniffed> SniffIco(Bytes b) {
  const unsigned count = Le16(b.data() + 4);
  Bytes best;
  unsigned best_side = 0;
  for (unsigned n = 0; n < count && 6 + 16 * (n + 1) <= b.size(); ++n) {
    const std::uint8_t* e = b.data() + 6 + 16 * n;
    const unsigned side = e[0] == 0 ? 256 : e[0];
    const std::uint32_t size = Le32u(e + 8), offset = Le32u(e + 12);
    if (offset > b.size() || size > b.size() - offset) continue;
    if (side > best_side) {
      best_side = side;
      best = b.subspan(offset, size);
    }
  }
  if (best.empty()) return std::nullopt;
  return SniffIconImage(best);
}

std::optional<Sniffed> Sniff(Bytes b) {
  if (IsPng(b)) return Sniffed{Format::kPng, PngSize(b), b, {}};
  if (b.size() >= 4 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) {
    if (const auto size = JpegSize(b)) return Sniffed{Format::kJpeg, *size, b, {}};
    return std::nullopt;
  }
  if (b.size() >= 26 && b[0] == 'B' && b[1] == 'M') {
    if (const auto size = BitmapInfoSize(b, 14)) return Sniffed{Format::kBmp, *size, b, {}};
    return std::nullopt;
  }
  if (b.size() >= 10 && (std::memcmp(b.data(), "GIF87a", 6) == 0 || std::memcmp(b.data(), "GIF89a", 6) == 0)) {
    if (const auto size = GifSize(b)) return Sniffed{Format::kGif, *size, b, {}};
    return std::nullopt;
  }
  if (IsIco(b)) return SniffIco(b);
  return std::nullopt;
}

SDL_Surface* Load(Format format, SDL_RWops* rw) {
  switch (format) {
    case Format::kPng: return IMG_LoadPNG_RW(rw);
    case Format::kJpeg: return IMG_LoadJPG_RW(rw);
    case Format::kBmp: return IMG_LoadBMP_RW(rw);
    case Format::kGif: return IMG_LoadGIF_RW(rw);
    case Format::kIco: return IMG_LoadICO_RW(rw);
  }
  return nullptr;
}

}  // namespace

std::optional<ImageSize> SniffImageSize(std::span<const std::uint8_t> bytes) {
  auto sniffed = Sniff(bytes);
  if (!sniffed) return std::nullopt;
  return sniffed->size;
}

namespace {
Surface Decode(const std::optional<Sniffed>& sniffed) {
  if (!sniffed || !InBounds(sniffed->size.width, sniffed->size.height) || sniffed->bytes.size() > INT_MAX) return nullptr;
  SDL_RWops* rw = SDL_RWFromConstMem(sniffed->bytes.data(), static_cast<int>(sniffed->bytes.size()));
  if (!rw) return nullptr;
  Surface decoded(Load(sniffed->format, rw));
  SDL_RWclose(rw);
  // A decoder that read another size than the header named has read something else.
  if (!decoded || decoded->w != sniffed->size.width || decoded->h != sniffed->size.height) return nullptr;
  return Surface(SDL_ConvertSurfaceFormat(decoded.get(), SDL_PIXELFORMAT_ARGB8888, 0));
}
}  // namespace

Surface DecodeImage(std::span<const std::uint8_t> bytes) { return Decode(Sniff(bytes)); }

Surface DecodeIconImage(std::span<const std::uint8_t> image) { return Decode(SniffIconImage(image)); }

}  // namespace ui::toolkit
