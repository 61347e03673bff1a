#include "ui/toolkit/image.h"

#include <SDL2/SDL_image.h>
#include <gif_lib.h>
#include <png.h>

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE
#include <cstring>
#include <optional>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

namespace ui::toolkit {
namespace {

using Bytes = std::span<const std::uint8_t>;

std::uint32_t Le16(const std::uint8_t* p) { return p[0] | (std::uint32_t{p[1]} << 8); }
std::uint32_t Le32u(const std::uint8_t* p) {
  return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
std::int32_t Le32(const std::uint8_t* p) { return static_cast<std::int32_t>(Le32u(p)); }

// Whether an image of these sides may be decoded: within the pixel cap, and a row of 4-byte pixels
// within what a surface's pitch (an int) holds.
bool Fits(std::int64_t width, std::int64_t height, const ImageLimits& limits) {
  if (width <= 0 || height <= 0 || width > INT_MAX / 4 || height > INT_MAX) return false;
  return static_cast<std::uint64_t>(width) <= limits.max_pixels / static_cast<std::uint64_t>(height);
}

// The surface the decoders write into, pixel by pixel as the bytes B, G, R, A: the painter's ARGB8888
// on a little-endian machine. Cleared, so what no frame covers is transparent.
Surface NewCanvas(int width, int height) {
  return Surface(SDL_CreateRGBSurfaceWithFormat(0, width, height, 32, SDL_PIXELFORMAT_BGRA32));
}

std::uint8_t* Row(SDL_Surface* canvas, int y) { return static_cast<std::uint8_t*>(canvas->pixels) + y * canvas->pitch; }

void PutPixel(std::uint8_t* at, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  at[0] = b;
  at[1] = g;
  at[2] = r;
  at[3] = a;
}

// ---- PNG (libpng) ----

struct BufferInput {
  Bytes bytes;
  std::size_t at = 0;
};

// The image's bytes are all there is: a read past them is an error, never a shorter read.
void ReadPng(png_structp png, png_bytep out, std::size_t count) {
  auto* input = static_cast<BufferInput*>(png_get_io_ptr(png));
  if (count > input->bytes.size() - input->at) png_error(png, "read past the end of the image");
  std::memcpy(out, input->bytes.data() + input->at, count);
  input->at += count;
}

void PngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PngWarning(png_structp, png_const_charp) {}

// libpng reports errors by longjmp: everything a jump may skip is owned by this object, outside
// the function that calls setjmp.
class PngDecoder {
 public:
  PngDecoder(Bytes bytes, const ImageLimits& limits) : input_{bytes}, limits_(limits) {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
    if (png_) info_ = png_create_info_struct(png_);
  }
  ~PngDecoder() { png_destroy_read_struct(&png_, &info_, nullptr); }
  PngDecoder(const PngDecoder&) = delete;
  PngDecoder& operator=(const PngDecoder&) = delete;

  Surface Decode() {
    if (!png_ || !info_ || !Run()) return nullptr;
    return std::move(canvas_);
  }

 private:
  bool Run() {
    if (setjmp(png_jmpbuf(png_))) return false;
    // Limits before anything is allocated: the sides libpng accepts from the header, and the largest
    // chunk it would buffer. Only the chunks a picture needs (header, palette, transparency, data)
    // are handled at all; text, profiles and unknown kinds are skipped unread, so no handler of
    // theirs allocates what a chunk's length claims (libpng only warns about a length too large).
    const auto side = static_cast<png_uint_32>(std::min<std::uint64_t>(limits_.max_pixels, PNG_UINT_31_MAX));
    png_set_user_limits(png_, side, side);
    png_set_chunk_malloc_max(png_, static_cast<png_alloc_size_t>(std::min<std::uint64_t>(limits_.max_bytes, PNG_SIZE_MAX)));
    png_set_keep_unknown_chunks(png_, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_set_read_fn(png_, &input_, ReadPng);
    png_read_info(png_, info_);
    const png_uint_32 width = png_get_image_width(png_, info_), height = png_get_image_height(png_, info_);
    if (!Fits(width, height, limits_)) return false;
    // Any depth and colour type as 8-bit B, G, R, A.
    png_set_expand(png_);
    png_set_strip_16(png_);
    png_set_gray_to_rgb(png_);
    png_set_bgr(png_);
    png_set_filler(png_, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png_);
    png_read_update_info(png_, info_);
    if (png_get_rowbytes(png_, info_) != std::size_t{width} * 4) return false;
    canvas_ = NewCanvas(static_cast<int>(width), static_cast<int>(height));
    if (!canvas_) return false;
    rows_.resize(height);
    for (png_uint_32 y = 0; y < height; ++y) rows_[y] = Row(canvas_.get(), static_cast<int>(y));
    // The chunks after the image data are not read: the picture is whole.
    png_read_image(png_, rows_.data());
    return true;
  }

  BufferInput input_;
  const ImageLimits& limits_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  Surface canvas_;
  std::vector<png_bytep> rows_;
};

// ---- JPEG (libjpeg-turbo) ----

// Progressive scans each pass over the whole image: more than this many are refused rather than
// decoded for seconds.
constexpr int kMaxJpegScans = 100;
// The decoder's own memory per pixel of the cap: a progressive image keeps every component's
// coefficients (2 bytes each, up to 4 components); a request beyond it fails.
constexpr std::uint64_t kJpegBytesPerPixel = 8;

struct JpegErrors : jpeg_error_mgr {
  std::jmp_buf jump;
};

[[noreturn]] void JpegFail(j_common_ptr info) { std::longjmp(static_cast<JpegErrors*>(info->err)->jump, 1); }
// A warning ends the decode too: libjpeg warns where image data is missing or corrupt (a scan cut
// short by a marker, a bad code) and then decodes the whole image from zeros, so a few hundred
// bytes would cost the work of the largest picture.
void JpegStopOnWarning(j_common_ptr info, int level) {
  if (level < 0) JpegFail(info);
}

void JpegNothing(j_decompress_ptr) {}
// The source holds the whole file from the start: asking for more is a read past its end.
boolean JpegNoMoreData(j_decompress_ptr info) {
  ERREXIT(info, JERR_INPUT_EOF);
  return FALSE;
}
void JpegSkip(j_decompress_ptr info, long count) {
  jpeg_source_mgr* source = info->src;
  if (count <= 0) return;
  if (static_cast<unsigned long>(count) > source->bytes_in_buffer) ERREXIT(info, JERR_INPUT_EOF);
  source->next_input_byte += count;
  source->bytes_in_buffer -= static_cast<std::size_t>(count);
}
void JpegCountScans(j_common_ptr info) {
  if (reinterpret_cast<j_decompress_ptr>(info)->input_scan_number > kMaxJpegScans) ERREXIT(info, JERR_BAD_SCAN_SCRIPT);
}

// As PngDecoder, for libjpeg's longjmp.
class JpegDecoder {
 public:
  JpegDecoder(Bytes bytes, const ImageLimits& limits) : bytes_(bytes), limits_(limits) {
    info_.err = jpeg_std_error(&errors_);
    errors_.error_exit = JpegFail;
    errors_.emit_message = JpegStopOnWarning;
  }
  ~JpegDecoder() { jpeg_destroy_decompress(&info_); }
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;

  Surface Decode() { return Run() ? std::move(canvas_) : nullptr; }

 private:
  bool Run() {
    if (setjmp(errors_.jump)) return false;
    jpeg_create_decompress(&info_);
    info_.mem->max_memory_to_use =
        static_cast<long>(std::min<std::uint64_t>(limits_.max_pixels, LONG_MAX / kJpegBytesPerPixel) * kJpegBytesPerPixel);
    source_.next_input_byte = bytes_.data();
    source_.bytes_in_buffer = bytes_.size();
    source_.init_source = JpegNothing;
    source_.fill_input_buffer = JpegNoMoreData;
    source_.skip_input_data = JpegSkip;
    source_.resync_to_restart = jpeg_resync_to_restart;
    source_.term_source = JpegNothing;
    info_.src = &source_;
    progress_.progress_monitor = JpegCountScans;
    info_.progress = &progress_;
    jpeg_read_header(&info_, TRUE);
    if (!Fits(info_.image_width, info_.image_height, limits_)) return false;
    const bool cmyk = info_.jpeg_color_space == JCS_CMYK || info_.jpeg_color_space == JCS_YCCK;
    info_.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGRA;
    jpeg_start_decompress(&info_);
    const int width = static_cast<int>(info_.output_width), height = static_cast<int>(info_.output_height);
    canvas_ = NewCanvas(width, height);
    if (!canvas_) return false;
    if (cmyk) cmyk_row_.resize(std::size_t{info_.output_width} * 4);
    while (info_.output_scanline < info_.output_height) {
      std::uint8_t* row = Row(canvas_.get(), static_cast<int>(info_.output_scanline));
      JSAMPROW target = cmyk ? cmyk_row_.data() : row;
      if (jpeg_read_scanlines(&info_, &target, 1) != 1) return false;
      if (cmyk) CmykToPixels(row, width);
    }
    // What follows the last row (up to the end-of-image marker) is not read: the picture is whole.
    return true;
  }

  // Adobe's files store the inks inverted; each ink takes its share of the white that black leaves.
  void CmykToPixels(std::uint8_t* row, int width) const {
    const bool inverted = info_.saw_Adobe_marker;
    for (int x = 0; x < width; ++x) {
      const std::uint8_t* ink = cmyk_row_.data() + 4 * x;
      const auto white = [&](int n) { return inverted ? ink[n] : 255 - ink[n]; };
      const int k = white(3);
      PutPixel(row + 4 * x, static_cast<std::uint8_t>(white(0) * k / 255), static_cast<std::uint8_t>(white(1) * k / 255),
               static_cast<std::uint8_t>(white(2) * k / 255), 0xFF);
    }
  }

  Bytes bytes_;
  const ImageLimits& limits_;
  JpegErrors errors_{};
  jpeg_decompress_struct info_{};
  jpeg_source_mgr source_{};
  jpeg_progress_mgr progress_{};
  Surface canvas_;
  std::vector<JSAMPLE> cmyk_row_;
};

// ---- GIF (giflib) ----

int ReadGif(GifFileType* gif, GifByteType* out, int count) {
  auto* input = static_cast<BufferInput*>(gif->UserData);
  const std::size_t n = std::min(static_cast<std::size_t>(std::max(count, 0)), input->bytes.size() - input->at);
  std::memcpy(out, input->bytes.data() + input->at, n);
  input->at += n;
  return static_cast<int>(n);  // fewer than asked for fails giflib's read
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};
using GifHandle = std::unique_ptr<GifFileType, GifCloser>;

// The frame whose descriptor giflib has just read, drawn on the logical screen. Its raster is read
// only once the descriptor lies on the screen, whose size (within the cap) is the picture's.
Surface DecodeGifFrame(GifFileType& gif, int transparent) {
  const GifImageDesc& frame = gif.Image;
  if (frame.Width <= 0 || frame.Height <= 0 || frame.Left < 0 || frame.Top < 0 || frame.Width > gif.SWidth - frame.Left ||
      frame.Height > gif.SHeight - frame.Top) {
    return nullptr;
  }
  const ColorMapObject* colours = frame.ColorMap ? frame.ColorMap : gif.SColorMap;
  if (!colours) return nullptr;
  Surface canvas = NewCanvas(gif.SWidth, gif.SHeight);
  if (!canvas) return nullptr;
  std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
  const auto draw = [&](int y) {
    if (DGifGetLine(&gif, line.data(), frame.Width) == GIF_ERROR) return false;
    std::uint8_t* out = Row(canvas.get(), frame.Top + y) + 4 * frame.Left;
    for (int x = 0; x < frame.Width; ++x) {
      const int index = line[static_cast<std::size_t>(x)];
      if (index == transparent || index >= colours->ColorCount) continue;  // left transparent
      const GifColorType& c = colours->Colors[index];
      PutPixel(out + 4 * x, c.Red, c.Green, c.Blue, 0xFF);
    }
    return true;
  };
  // An interlaced frame sends every 8th row from 0, every 8th from 4, every 4th from 2, then the rest.
  static constexpr int kPassStart[] = {0, 4, 2, 1}, kPassStep[] = {8, 8, 4, 2};
  for (int pass = 0; pass < (frame.Interlace ? 4 : 1); ++pass) {
    const int start = frame.Interlace ? kPassStart[pass] : 0, step = frame.Interlace ? kPassStep[pass] : 1;
    for (int y = start; y < frame.Height; y += step) {
      if (!draw(y)) return nullptr;
    }
  }
  return canvas;
}

// The first frame; the frames after it are never read.
Surface DecodeGif(Bytes bytes, const ImageLimits& limits) {
  BufferInput input{bytes};
  int error = 0;
  const GifHandle gif(DGifOpen(&input, ReadGif, &error));
  if (!gif || !Fits(gif->SWidth, gif->SHeight, limits)) return nullptr;
  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType record = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) return nullptr;
    if (record == IMAGE_DESC_RECORD_TYPE) {
      if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return nullptr;
      return DecodeGifFrame(*gif, transparent);
    }
    if (record != EXTENSION_RECORD_TYPE) return nullptr;  // the end, or no GIF block: no frame
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) return nullptr;
    GraphicsControlBlock control{};
    if (code == GRAPHICS_EXT_FUNC_CODE && block && DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) {
      transparent = control.TransparentColor;
    }
    while (block) {
      if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) return nullptr;
    }
  }
}

// ---- Bitmaps and icon bitmaps (SDL) ----

struct ImageSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// A bitmap's info header at `at` (after the 14-byte file header, or an icon image's start): the
// core header has 16-bit sides, the others signed 32-bit ones (a negative height is top-down).
std::optional<ImageSize> BitmapInfoSize(Bytes b, std::size_t at) {
  if (b.size() < at + 16) return std::nullopt;
  const std::uint32_t header = Le32u(b.data() + at);
  if (header == 12) return ImageSize{Le16(b.data() + at + 4), Le16(b.data() + at + 6)};
  if (header < 40) return std::nullopt;
  const std::int64_t w = Le32(b.data() + at + 4), h = Le32(b.data() + at + 8);
  return ImageSize{w, h < 0 ? -h : h};
}

enum class Format { kPng, kJpeg, kBmp, kGif, kIco };

// What a header names: the format, its one decoder, and the bytes handed to it (an icon's chosen
// image, as a file of its own). Bitmaps carry the size SDL's loader will read from the same header,
// as SDL takes no limit of its own.
struct Sniffed {
  Format format;
  Bytes bytes;
  ImageSize size;
  std::vector<std::uint8_t> owned;  // bytes, when they had to be built
};

bool IsPng(Bytes b) {
  static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return b.size() >= 8 && std::memcmp(b.data(), kPng, 8) == 0;
}

bool IsIco(Bytes b) { return b.size() >= 22 && Le16(b.data()) == 0 && Le16(b.data() + 2) == 1 && Le16(b.data() + 4) > 0; }

// One image of an icon, as a file the loader takes alone: a PNG as it is, a bitmap (an info header
// with the mask's rows counted in its height) under a directory of one entry.
std::optional<Sniffed> SniffIconImage(Bytes image) {
  if (IsPng(image)) return Sniffed{Format::kPng, image, {}, {}};
  const auto info = BitmapInfoSize(image, 0);
  if (!info || image.size() < 40) return std::nullopt;
  Sniffed out{Format::kIco, {}, ImageSize{info->width, info->height / 2}, std::vector<std::uint8_t>(22, 0)};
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
  if (IsPng(b)) return Sniffed{Format::kPng, b, {}, {}};
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return Sniffed{Format::kJpeg, b, {}, {}};
  if (b.size() >= 6 && (std::memcmp(b.data(), "GIF87a", 6) == 0 || std::memcmp(b.data(), "GIF89a", 6) == 0)) {
    return Sniffed{Format::kGif, b, {}, {}};
  }
  if (b.size() >= 26 && b[0] == 'B' && b[1] == 'M') {
    if (const auto size = BitmapInfoSize(b, 14)) return Sniffed{Format::kBmp, b, *size, {}};
    return std::nullopt;
  }
  if (IsIco(b)) return SniffIco(b);
  return std::nullopt;
}

Surface DecodeWithSdl(const Sniffed& sniffed, const ImageLimits& limits) {
  if (!Fits(sniffed.size.width, sniffed.size.height, limits) || sniffed.bytes.size() > INT_MAX) return nullptr;
  SDL_RWops* rw = SDL_RWFromConstMem(sniffed.bytes.data(), static_cast<int>(sniffed.bytes.size()));
  if (!rw) return nullptr;
  Surface decoded(sniffed.format == Format::kBmp ? IMG_LoadBMP_RW(rw) : IMG_LoadICO_RW(rw));
  SDL_RWclose(rw);
  // A loader that read another size than the header named has read something else.
  if (!decoded || decoded->w != sniffed.size.width || decoded->h != sniffed.size.height) return nullptr;
  return decoded;
}

Surface Decode(const std::optional<Sniffed>& sniffed, const ImageLimits& limits) {
  if (!sniffed) return nullptr;
  Surface decoded;
  switch (sniffed->format) {
    case Format::kPng: decoded = PngDecoder(sniffed->bytes, limits).Decode(); break;
    case Format::kJpeg: decoded = JpegDecoder(sniffed->bytes, limits).Decode(); break;
    case Format::kGif: decoded = DecodeGif(sniffed->bytes, limits); break;
    case Format::kBmp:
    case Format::kIco: decoded = DecodeWithSdl(*sniffed, limits); break;
  }
  if (!decoded || decoded->format->format == SDL_PIXELFORMAT_ARGB8888) return decoded;
  return Surface(SDL_ConvertSurfaceFormat(decoded.get(), SDL_PIXELFORMAT_ARGB8888, 0));
}

}  // namespace

Surface DecodeImage(std::span<const std::uint8_t> bytes, const ImageLimits& limits) {
  if (bytes.size() > limits.max_bytes) return nullptr;
  return Decode(Sniff(bytes), limits);
}

Surface DecodeIconImage(std::span<const std::uint8_t> image, const ImageLimits& limits) {
  if (image.size() > limits.max_bytes) return nullptr;
  return Decode(SniffIconImage(image), limits);
}

}  // namespace ui::toolkit
