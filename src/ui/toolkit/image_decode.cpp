#include "ui/toolkit/image.h"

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

// Whether an image of these sides may be decoded: within the side and pixel caps, and a row of
// 4-byte pixels within what a surface's pitch (an int) holds.
bool Fits(std::int64_t width, std::int64_t height, const ImageLimits& limits) {
  if (width <= 0 || height <= 0 || width > INT_MAX / 4 || height > INT_MAX) return false;
  if (static_cast<std::uint64_t>(width) > limits.max_side || static_cast<std::uint64_t>(height) > limits.max_side) {
    return false;
  }
  return static_cast<std::uint64_t>(width) <= limits.max_pixels / static_cast<std::uint64_t>(height);
}

// Pictures of the kinds that cost several times a plain one's work per pixel (progressive JPEGs,
// interlaced or 16-bit PNGs) are taken up to this share of the pixel cap: still some times what
// the window shows (664 x 588 at most), and within a quarter second to decode.
constexpr std::uint64_t kCostlyKindsShareOfCap = 4;

bool FitsCostly(std::int64_t width, std::int64_t height, const ImageLimits& limits) {
  ImageLimits costly = limits;
  costly.max_pixels = limits.max_pixels / kCostlyKindsShareOfCap;
  return Fits(width, height, costly);
}

// The surface the decoders write into, pixel by pixel as the bytes B, G, R, A: the painter's ARGB8888
// on a little-endian machine. Cleared, so what no frame covers is transparent.
Surface NewCanvas(int width, int height) {
  return Surface(SDL_CreateRGBSurfaceWithFormat(0, width, height, 32, SDL_PIXELFORMAT_BGRA32));
}

std::uint8_t* Row(SDL_Surface* canvas, int y) { return static_cast<std::uint8_t*>(canvas->pixels) + y * canvas->pitch; }

// The canvas of a picture whose header has been read: made only once its first row has decoded, so
// a header that promises a large picture costs nothing until its data shows. A decoder writes row y
// at Row(y) and calls RowDone(y) before it starts another row.
class LazyCanvas {
 public:
  LazyCanvas(int width, int height) : width_(width), height_(height), first_(std::size_t(width) * 4, 0) {}

  std::uint8_t* Row(int y) { return canvas_ ? toolkit::Row(canvas_.get(), y) : first_.data(); }

  bool RowDone(int y) {
    if (canvas_) return true;
    canvas_ = NewCanvas(width_, height_);
    if (!canvas_) return false;
    std::memcpy(toolkit::Row(canvas_.get(), y), first_.data(), first_.size());
    first_ = {};
    return true;
  }

  // The picture; null when no row was decoded.
  Surface Take() { return std::move(canvas_); }

 private:
  int width_;
  int height_;
  std::vector<std::uint8_t> first_;
  Surface canvas_;
};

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
    return canvas_->Take();
  }

 private:
  bool Run() {
    if (setjmp(png_jmpbuf(png_))) return false;
    // Limits before anything is allocated: the sides libpng accepts from the header, and the largest
    // chunk it would buffer. Only the chunks a picture needs (header, palette, transparency, data)
    // are handled at all; text, profiles and unknown kinds are skipped unread, so no handler of
    // theirs allocates what a chunk's length claims (libpng only warns about a length too large).
    const auto side = static_cast<png_uint_32>(
        std::min<std::uint64_t>({limits_.max_side, limits_.max_pixels, PNG_UINT_31_MAX}));
    png_set_user_limits(png_, side, side);
    png_set_chunk_malloc_max(png_, static_cast<png_alloc_size_t>(std::min<std::uint64_t>(limits_.max_bytes, PNG_SIZE_MAX)));
    png_set_keep_unknown_chunks(png_, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_set_read_fn(png_, &input_, ReadPng);
    png_read_info(png_, info_);
    const png_uint_32 width = png_get_image_width(png_, info_), height = png_get_image_height(png_, info_);
    const bool costly = png_get_bit_depth(png_, info_) == 16 || png_get_interlace_type(png_, info_) != PNG_INTERLACE_NONE;
    if (!(costly ? FitsCostly(width, height, limits_) : Fits(width, height, limits_))) return false;
    // Any depth and colour type as 8-bit B, G, R, A.
    png_set_expand(png_);
    png_set_strip_16(png_);
    png_set_gray_to_rgb(png_);
    png_set_bgr(png_);
    png_set_filler(png_, 0xFF, PNG_FILLER_AFTER);
    const int passes = png_set_interlace_handling(png_);
    png_read_update_info(png_, info_);
    if (png_get_rowbytes(png_, info_) != std::size_t{width} * 4) return false;
    // Row by row into the canvas: each pass of an interlaced picture adds its pixels to the rows.
    canvas_.emplace(static_cast<int>(width), static_cast<int>(height));
    for (int pass = 0; pass < passes; ++pass) {
      for (png_uint_32 y = 0; y < height; ++y) {
        png_read_row(png_, canvas_->Row(static_cast<int>(y)), nullptr);
        if (!canvas_->RowDone(static_cast<int>(y))) return false;
      }
    }
    // The chunks after the image data are not read: the picture is whole.
    return true;
  }

  BufferInput input_;
  const ImageLimits& limits_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  std::optional<LazyCanvas> canvas_;
};

// ---- JPEG (libjpeg-turbo) ----

// Each scan passes over the blocks of the components it holds, and in each block over the
// coefficients of its band. More than this many scans are refused rather than decoded for seconds,
// and so is a file whose scans together pass over more coefficients than this many per pixel of the
// cap: a baseline picture of four components at the cap, give or take its part blocks (a colour
// picture's standard progressive scans pass over 7 per pixel, and a progressive picture is taken
// up to a quarter of the cap).
constexpr int kMaxJpegScans = 100;
constexpr std::uint64_t kMaxJpegCoefficientsPerCapPixel = 4;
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
struct JpegScans : jpeg_progress_mgr {
  int seen = 0;  // the scans counted
  std::uint64_t coefficients = 0;
  std::uint64_t max_coefficients = 0;
};

// Called again and again while the input is read: each new scan counts once, before its first row
// of blocks is decoded. The blocks are those the scan decodes, the part ones at its edges included.
void JpegCountScans(j_common_ptr common) {
  const auto info = reinterpret_cast<j_decompress_ptr>(common);
  auto* scans = static_cast<JpegScans*>(info->progress);
  if (info->input_scan_number == scans->seen) return;
  scans->seen = info->input_scan_number;
  if (scans->seen > kMaxJpegScans) ERREXIT(info, JERR_BAD_SCAN_SCRIPT);
  const std::uint64_t blocks =
      std::uint64_t{info->MCUs_per_row} * info->MCU_rows_in_scan * static_cast<std::uint64_t>(info->blocks_in_MCU);
  const int band = info->progressive_mode ? info->Se - info->Ss + 1 : DCTSIZE2;
  scans->coefficients += blocks * static_cast<std::uint64_t>(std::max(band, 1));
  if (scans->coefficients > scans->max_coefficients) ERREXIT(info, JERR_BAD_SCAN_SCRIPT);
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

  Surface Decode() { return Run() ? canvas_->Take() : nullptr; }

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
    // The cap's pixels and the part blocks of a picture of the longest side: a block of up to
    // 32 x 32 pixels (the largest sampling) along both edges.
    const std::uint64_t cap = std::min<std::uint64_t>(limits_.max_pixels, UINT32_MAX) +
                              64 * std::min<std::uint64_t>(limits_.max_side, UINT32_MAX);
    progress_.max_coefficients = cap * kMaxJpegCoefficientsPerCapPixel;
    info_.progress = &progress_;
    jpeg_read_header(&info_, TRUE);
    // Arithmetic coding costs several times Huffman's work per bit, and no picture on the web uses it.
    if (info_.arith_code) return false;
    if (!(info_.progressive_mode ? FitsCostly(info_.image_width, info_.image_height, limits_)
                                 : Fits(info_.image_width, info_.image_height, limits_))) {
      return false;
    }
    const bool cmyk = info_.jpeg_color_space == JCS_CMYK || info_.jpeg_color_space == JCS_YCCK;
    info_.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGRA;
    jpeg_start_decompress(&info_);
    const int width = static_cast<int>(info_.output_width), height = static_cast<int>(info_.output_height);
    canvas_.emplace(width, height);
    if (cmyk) cmyk_row_.resize(std::size_t{info_.output_width} * 4);
    while (info_.output_scanline < info_.output_height) {
      const int y = static_cast<int>(info_.output_scanline);
      std::uint8_t* row = canvas_->Row(y);
      JSAMPROW target = cmyk ? cmyk_row_.data() : row;
      if (jpeg_read_scanlines(&info_, &target, 1) != 1) return false;
      if (cmyk) CmykToPixels(row, width);
      if (!canvas_->RowDone(y)) return false;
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
  JpegScans progress_{};
  std::optional<LazyCanvas> canvas_;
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
  LazyCanvas canvas(gif.SWidth, gif.SHeight);
  std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
  const auto draw = [&](int y) {
    if (DGifGetLine(&gif, line.data(), frame.Width) == GIF_ERROR) return false;
    std::uint8_t* out = canvas.Row(frame.Top + y) + 4 * frame.Left;
    for (int x = 0; x < frame.Width; ++x) {
      const int index = line[static_cast<std::size_t>(x)];
      if (index == transparent || index >= colours->ColorCount) continue;  // left transparent
      const GifColorType& c = colours->Colors[index];
      PutPixel(out + 4 * x, c.Red, c.Green, c.Blue, 0xFF);
    }
    return canvas.RowDone(frame.Top + y);
  };
  // An interlaced frame sends every 8th row from 0, every 8th from 4, every 4th from 2, then the rest.
  static constexpr int kPassStart[] = {0, 4, 2, 1}, kPassStep[] = {8, 8, 4, 2};
  for (int pass = 0; pass < (frame.Interlace ? 4 : 1); ++pass) {
    const int start = frame.Interlace ? kPassStart[pass] : 0, step = frame.Interlace ? kPassStep[pass] : 1;
    for (int y = start; y < frame.Height; y += step) {
      if (!draw(y)) return nullptr;
    }
  }
  return canvas.Take();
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

// ---- Bitmaps and icon bitmaps (our own decoder) ----

// An RLE bitmap's codes may skip the rest of a row or whole rows in a few bytes: one whose pixels
// exceed this many per byte of its codes is refused (a run codes at most 255 pixels in 2 bytes).
constexpr std::uint64_t kRlePixelsPerByte = 256;

enum Compression : std::uint32_t { kRgb = 0, kRle8 = 1, kRle4 = 2, kBitfields = 3 };

// A channel of a packed pixel: where its bits are and how many.
struct Channel {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint32_t max = 0;  // the channel's largest value

  static std::optional<Channel> Of(std::uint32_t mask) {
    Channel c{mask, 0, 0};
    if (mask == 0) return c;
    while (!(mask & 1)) {
      mask >>= 1;
      ++c.shift;
    }
    if (mask & (mask + 1)) return std::nullopt;  // not one run of bits
    c.max = mask;
    return c;
  }
  std::uint8_t Get(std::uint32_t pixel, std::uint8_t absent) const {
    if (!mask) return absent;
    return static_cast<std::uint8_t>((std::uint64_t{(pixel & mask) >> shift} * 255 + max / 2) / max);
  }
};

// What a bitmap's info header says, checked against the bytes it lies in: every byte the picture's
// rows, palette and mask need is within them (an RLE bitmap's codes are read as they come).
struct Bitmap {
  int width = 0;
  int height = 0;
  bool top_down = false;
  int bits = 0;
  std::uint32_t compression = kRgb;
  Channel channels[4];  // red, green, blue, alpha
  std::vector<std::uint8_t> palette;  // B, G, R, A per colour
  Bytes pixels;                       // from the first row to the end of the bytes
  std::size_t stride = 0;
};

// The info header at `at`. `pixels_at` is where the rows start (a file's header says; an icon's
// rows follow its palette); `icon` counts the mask's rows in the height, as icons do.
std::optional<Bitmap> ReadBitmap(Bytes b, std::size_t at, std::optional<std::uint32_t> pixels_at, bool icon,
                                 const ImageLimits& limits) {
  if (b.size() < at + 16) return std::nullopt;
  const std::uint32_t header = Le32u(b.data() + at);
  if (header != 12 && (header < 40 || header > b.size() - at)) return std::nullopt;
  Bitmap bmp;
  std::int64_t width = 0, height = 0;
  if (header == 12) {
    width = Le16(b.data() + at + 4);
    height = Le16(b.data() + at + 6);
    bmp.bits = static_cast<int>(Le16(b.data() + at + 10));
  } else {
    width = Le32(b.data() + at + 4);
    height = Le32(b.data() + at + 8);
    bmp.bits = static_cast<int>(Le16(b.data() + at + 14));
    bmp.compression = Le32u(b.data() + at + 16);
  }
  bmp.top_down = height < 0;
  if (bmp.top_down) height = -height;
  if (icon) height /= 2;
  if (!Fits(width, height, limits)) return std::nullopt;
  bmp.width = static_cast<int>(width);
  bmp.height = static_cast<int>(height);
  switch (bmp.compression) {
    case kRgb:
      if (bmp.bits != 1 && bmp.bits != 4 && bmp.bits != 8 && bmp.bits != 16 && bmp.bits != 24 && bmp.bits != 32) {
        return std::nullopt;
      }
      break;
    case kRle8:
    case kRle4:
      if (icon || bmp.top_down || bmp.bits != (bmp.compression == kRle8 ? 8 : 4)) return std::nullopt;
      break;
    case kBitfields:
      if (bmp.bits != 16 && bmp.bits != 32) return std::nullopt;
      break;
    default: return std::nullopt;
  }
  std::size_t next = at + header;  // the bit fields or the palette
  std::uint32_t masks[4] = {};
  if (bmp.compression == kBitfields) {
    // Within a header of 52 bytes or more, else the three masks after a 40-byte one.
    if (header > 40 && header < 52) return std::nullopt;
    if (header == 40) {
      if (b.size() - next < 12) return std::nullopt;
      next += 12;
    }
    for (int k = 0; k < (header >= 56 ? 4 : 3); ++k) masks[k] = Le32u(b.data() + at + 40 + 4 * k);
  } else if (bmp.bits == 16) {
    masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
  } else if (bmp.bits == 32) {
    masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF, masks[3] = 0xFF000000;
  }
  for (int k = 0; k < 4; ++k) {
    const auto channel = Channel::Of(masks[k]);
    if (!channel) return std::nullopt;
    bmp.channels[k] = *channel;
  }
  if (bmp.bits <= 8) {
    const std::uint32_t used = header == 12 ? 0 : Le32u(b.data() + at + 32);
    const std::uint32_t colours = used ? used : 1u << bmp.bits;
    const std::size_t entry = header == 12 ? 3 : 4;
    if (colours > (1u << bmp.bits) || (b.size() - next) / entry < colours) return std::nullopt;
    for (std::uint32_t k = 0; k < colours; ++k) {
      const std::uint8_t* c = b.data() + next + entry * k;
      bmp.palette.insert(bmp.palette.end(), {c[0], c[1], c[2], 0xFF});
    }
    next += entry * colours;
  }
  const std::size_t start = pixels_at.value_or(next);
  if (start > b.size()) return std::nullopt;
  bmp.pixels = b.subspan(start);
  bmp.stride = (std::size_t(bmp.width) * static_cast<std::size_t>(bmp.bits) + 31) / 32 * 4;
  if (bmp.compression == kRle8 || bmp.compression == kRle4) {
    if (std::uint64_t(bmp.width) * std::uint64_t(bmp.height) > kRlePixelsPerByte * bmp.pixels.size()) return std::nullopt;
  } else if (bmp.pixels.size() / bmp.stride < std::size_t(bmp.height)) {
    return std::nullopt;
  }
  return bmp;
}

// The canvas row of the bitmap's row n (bitmaps keep their rows bottom-up unless the height is
// negative).
int CanvasRow(const Bitmap& bmp, int n) { return bmp.top_down ? n : bmp.height - 1 - n; }

bool PutIndexed(const Bitmap& bmp, std::uint8_t* out, unsigned index) {
  if (std::size_t{index} * 4 >= bmp.palette.size()) return false;  // a colour the palette lacks
  std::memcpy(out, bmp.palette.data() + 4 * index, 4);
  return true;
}

// An uncompressed bitmap; `mask` is an icon's AND mask (a set bit is transparent), empty for a file.
Surface DecodeRgbBitmap(const Bitmap& bmp, Bytes mask) {
  LazyCanvas canvas(bmp.width, bmp.height);
  const std::size_t mask_stride = (std::size_t(bmp.width) + 31) / 32 * 4;
  bool any_alpha = false;
  for (int n = 0; n < bmp.height; ++n) {
    const std::uint8_t* in = bmp.pixels.data() + bmp.stride * std::size_t(n);
    const int y = CanvasRow(bmp, n);
    std::uint8_t* out = canvas.Row(y);
    for (int x = 0; x < bmp.width; ++x) {
      std::uint8_t* px = out + 4 * x;
      if (bmp.bits <= 8) {
        const int per_byte = 8 / bmp.bits;
        const unsigned index =
            (in[x / per_byte] >> (8 - bmp.bits * (x % per_byte + 1))) & ((1u << bmp.bits) - 1);
        if (!PutIndexed(bmp, px, index)) return nullptr;
      } else if (bmp.bits == 24) {
        PutPixel(px, in[3 * x + 2], in[3 * x + 1], in[3 * x], 0xFF);
      } else {
        const std::uint32_t v = bmp.bits == 16 ? Le16(in + 2 * x) : Le32u(in + 4 * x);
        const std::uint8_t alpha = bmp.channels[3].Get(v, 0xFF);
        any_alpha |= alpha != 0;
        PutPixel(px, bmp.channels[0].Get(v, 0), bmp.channels[1].Get(v, 0), bmp.channels[2].Get(v, 0), alpha);
      }
      if (!mask.empty() && (mask[mask_stride * std::size_t(n) + std::size_t(x / 8)] & (0x80 >> (x % 8)))) px[3] = 0;
    }
    if (!canvas.RowDone(y)) return nullptr;
  }
  Surface picture = canvas.Take();
  // An alpha channel that is zero everywhere is none (the writer left it unused): opaque, but for
  // an icon's masked pixels.
  if (picture && bmp.channels[3].mask && !any_alpha) {
    for (int n = 0; n < bmp.height; ++n) {
      std::uint8_t* out = Row(picture.get(), CanvasRow(bmp, n));
      for (int x = 0; x < bmp.width; ++x) {
        const bool masked = !mask.empty() && (mask[mask_stride * std::size_t(n) + std::size_t(x / 8)] & (0x80 >> (x % 8)));
        out[4 * x + 3] = masked ? 0 : 0xFF;
      }
    }
  }
  return picture;
}

// An RLE8 or RLE4 bitmap: runs of one index (two alternating ones for RLE4), literal indices, and
// escapes for the end of a row, of the picture, or a jump ahead. What no code covers stays
// transparent; a code past the picture's rows or a row's end is an error.
Surface DecodeRleBitmap(const Bitmap& bmp) {
  LazyCanvas canvas(bmp.width, bmp.height);
  const Bytes in = bmp.pixels;
  const bool rle4 = bmp.compression == kRle4;
  std::size_t at = 0;
  int x = 0, n = 0;  // n counts bitmap rows from the bottom
  const auto put = [&](unsigned index) {
    if (n >= bmp.height || x >= bmp.width) return false;
    return PutIndexed(bmp, canvas.Row(CanvasRow(bmp, n)) + 4 * x++, index);
  };
  const auto end_row = [&] { return n >= bmp.height || canvas.RowDone(CanvasRow(bmp, n)); };
  while (in.size() - at >= 2) {
    const unsigned count = in[at], code = in[at + 1];
    at += 2;
    if (count > 0) {
      for (unsigned k = 0; k < count; ++k) {
        if (!put(rle4 ? (k % 2 ? code & 0x0F : code >> 4) : code)) return nullptr;
      }
    } else if (code == 0) {  // end of row
      if (!end_row()) return nullptr;
      ++n;
      x = 0;
    } else if (code == 1) {  // end of picture
      if (!end_row()) return nullptr;
      return canvas.Take();
    } else if (code == 2) {  // jump ahead
      if (in.size() - at < 2) return nullptr;
      const int dx = in[at], dy = in[at + 1];
      at += 2;
      if (dy > 0) {
        if (!end_row()) return nullptr;
        n += dy;
      }
      x += dx;
      if (n > bmp.height || x > bmp.width) return nullptr;
    } else {  // literal indices, padded to an even count of bytes
      const std::size_t bytes = rle4 ? (code + 1) / 2 : code;
      if (in.size() - at < bytes) return nullptr;
      for (unsigned k = 0; k < code; ++k) {
        const std::uint8_t byte = in[at + (rle4 ? k / 2 : k)];
        if (!put(rle4 ? (k % 2 ? byte & 0x0F : byte >> 4) : byte)) return nullptr;
      }
      at += bytes;
      if (bytes % 2 && at < in.size()) ++at;
    }
  }
  return nullptr;  // no end of picture
}

Surface DecodeBitmap(const std::optional<Bitmap>& bmp, bool icon) {
  if (!bmp) return nullptr;
  if (bmp->compression == kRle8 || bmp->compression == kRle4) return DecodeRleBitmap(*bmp);
  Bytes mask;
  if (icon) {
    // The AND mask follows the rows; a 32-bit icon's own alpha may stand without it.
    const std::size_t rows = bmp->stride * std::size_t(bmp->height);
    const std::size_t mask_bytes = (std::size_t(bmp->width) + 31) / 32 * 4 * std::size_t(bmp->height);
    if (bmp->pixels.size() - rows >= mask_bytes) {
      mask = bmp->pixels.subspan(rows, mask_bytes);
    } else if (bmp->bits != 32) {
      return nullptr;
    }
  }
  return DecodeRgbBitmap(*bmp, mask);
}

enum class Format { kPng, kJpeg, kBmp, kGif, kIcoBitmap };

// What a header names: the format, its one decoder, and the bytes handed to it (an icon's chosen
// image).
struct Sniffed {
  Format format;
  Bytes bytes;
};

bool IsPng(Bytes b) {
  static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return b.size() >= 8 && std::memcmp(b.data(), kPng, 8) == 0;
}

bool IsIco(Bytes b) { return b.size() >= 22 && Le16(b.data()) == 0 && Le16(b.data() + 2) == 1 && Le16(b.data() + 4) > 0; }

// One image of an icon: a PNG, or a bitmap (an info header with the mask's rows counted in its
// height).
Sniffed SniffIconImage(Bytes image) { return Sniffed{IsPng(image) ? Format::kPng : Format::kIcoBitmap, image}; }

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
  if (IsPng(b)) return Sniffed{Format::kPng, b};
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return Sniffed{Format::kJpeg, b};
  if (b.size() >= 6 && (std::memcmp(b.data(), "GIF87a", 6) == 0 || std::memcmp(b.data(), "GIF89a", 6) == 0)) {
    return Sniffed{Format::kGif, b};
  }
  if (b.size() >= 2 && b[0] == 'B' && b[1] == 'M') return Sniffed{Format::kBmp, b};
  if (IsIco(b)) return SniffIco(b);
  return std::nullopt;
}

Surface Decode(const std::optional<Sniffed>& sniffed, const ImageLimits& limits) {
  if (!sniffed) return nullptr;
  Surface decoded;
  const Bytes b = sniffed->bytes;
  switch (sniffed->format) {
    case Format::kPng: decoded = PngDecoder(b, limits).Decode(); break;
    case Format::kJpeg: decoded = JpegDecoder(b, limits).Decode(); break;
    case Format::kGif: decoded = DecodeGif(b, limits); break;
    case Format::kBmp:
      if (b.size() < 14) return nullptr;
      decoded = DecodeBitmap(ReadBitmap(b, 14, Le32u(b.data() + 10), false, limits), false);
      break;
    case Format::kIcoBitmap: decoded = DecodeBitmap(ReadBitmap(b, 0, std::nullopt, true, limits), true); break;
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
