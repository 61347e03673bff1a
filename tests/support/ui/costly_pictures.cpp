/*
 * Builds test pictures in memory by driving libjpeg and libpng with rows of noise from a generator
 * seeded with 7. NoiseJpeg takes its scan layout from libjpeg's defaults or from a hand-built
 * script, RepeatScans splices a finished JPEG's scan data several times over, and NoisePng writes
 * through a callback into a vector.
 */
#include "tests/support/ui/costly_pictures.h"

#include <png.h>

#include <cstdio>  // jpeglib.h needs FILE
#include <cstdlib>
#include <random>
#include <stdexcept>

#include <jpeglib.h>

namespace ui::toolkit::testing {
namespace {

// Each byte is the low 8 bits of one generator output, so successive rows keep drawing from the
// same sequence.
std::vector<std::uint8_t> NoiseRow(std::mt19937& random, std::size_t bytes) {
  std::vector<std::uint8_t> row(bytes);
  for (auto& b : row) b = static_cast<std::uint8_t>(random());
  return row;
}

}  // namespace

std::vector<std::uint8_t> NoiseJpeg(int width, int height, int components, JpegScans scans) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = components;
  info.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // Defaults come first because jpeg_set_defaults resets quality, sampling and scan settings; it
  // also sets num_components from the colour space.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 80, TRUE);
  for (int c = 0; c < info.num_components; ++c) {
    info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;
  }
  std::vector<jpeg_scan_info> script;
  if (scans == JpegScans::kProgressive || scans == JpegScans::kArithmeticProgressive) jpeg_simple_progression(&info);
  info.arith_code = scans == JpegScans::kArithmetic || scans == JpegScans::kArithmeticProgressive;
  if (scans == JpegScans::kRefinement) {
    // Successive approximation as far as the encoder goes: 10 bits coarse, then one bit a scan.
    constexpr int kCoarsest = 10;
    // Each entry is components in scan, their indexes, first and last coefficient, and the high
    // and low bit of successive approximation; a grey picture uses only index 0.
    script.push_back({components, {0, 1, 2, 3}, 0, 0, 0, 0});
    for (int c = 0; c < components; ++c) {
      script.push_back({1, {c}, 1, 63, 0, kCoarsest});
      // For colour this makes 1 DC scan plus, per component, one coarse AC scan and 10 refinement
      // scans (bits 9 to 0): 34 scans.
      for (int bit = kCoarsest - 1; bit >= 0; --bit) script.push_back({1, {c}, 1, 63, bit + 1, bit});
    }
  }
  if (scans == JpegScans::kOneScanPerComponent) {
    for (int c = 0; c < components; ++c) script.push_back({1, {c}, 0, 63, 0, 0});
  }
  if (scans == JpegScans::kOneScanPerCoefficient) {
    // For colour, 1 + 3 × 63 = 190 scans; for grey, 64.
    script.push_back({components, {0, 1, 2, 3}, 0, 0, 0, 0});
    for (int c = 0; c < components; ++c) {
      for (int k = 1; k < 64; ++k) script.push_back({1, {c}, k, k, 0, 0});
    }
  }
  // A non-empty script replaces the progression libjpeg set; it lives until the function returns,
  // past the end of compression.
  if (!script.empty()) {
    info.scan_info = script.data();
    info.num_scans = static_cast<int>(script.size());
  }
  jpeg_start_compress(&info, TRUE);
  std::mt19937 random(7);
  while (info.next_scanline < info.image_height) {
    std::vector<std::uint8_t> row = NoiseRow(random, std::size_t(width) * std::size_t(components));
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  // jpeg_mem_dest allocated `out` with malloc, hence std::free after the copy.
  std::vector<std::uint8_t> bytes(out, out + size);
  std::free(out);
  return bytes;
}

// Keeps the header before the first FF DA marker, appends the bytes from there up to the last two
// `times` times, and closes with FF D9. For a 10000-byte file whose first scan starts at 600 and
// times 3: 600 + 3 × 9398 + 2 = 28796 bytes.
std::vector<std::uint8_t> RepeatScans(const std::vector<std::uint8_t>& jpeg, int times) {
  // From the first start-of-scan marker to the end-of-image marker that ends the file.
  std::size_t scans = 2;
  while (scans + 1 < jpeg.size() && !(jpeg[scans] == 0xFF && jpeg[scans + 1] == 0xDA)) ++scans;
  if (scans + 1 >= jpeg.size()) throw std::runtime_error("no scan");
  std::vector<std::uint8_t> out(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(scans));
  for (int k = 0; k < times; ++k) out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(scans), jpeg.end() - 2);
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

std::vector<std::uint8_t> NoisePng(int width, int height, int bits, int components, bool interlaced, PngFill fill) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<std::uint8_t> bytes;
  // libpng longjmps here on any error; the structures are freed and the failure becomes an
  // exception.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("PNG not written");
  }
  png_set_write_fn(
      png, &bytes,
      [](png_structp p, png_bytep data, std::size_t n) {
        auto* to = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
        to->insert(to->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), bits,
               components == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGBA,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_PAETH);
  png_set_compression_level(png, 9);
  png_write_info(png, info);
  // 7 passes for Adam7, otherwise 1; each pass is fed every full row and libpng keeps only that
  // pass's pixels, so noise rows differ between passes.
  const int passes = png_set_interlace_handling(png);
  std::mt19937 random(7);
  // For example width 100, RGBA, 16 bits: 100 × 4 × 2 = 800 bytes.
  const std::size_t row_bytes = std::size_t(width) * std::size_t(components) * std::size_t(bits / 8);
  std::vector<std::uint8_t> flat(row_bytes, 0x5A);
  for (int pass = 0; pass < passes; ++pass) {
    for (int y = 0; y < height; ++y) {
      std::vector<std::uint8_t> row = fill == PngFill::kNoise ? NoiseRow(random, row_bytes) : flat;
      png_write_row(png, row.data());
    }
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return bytes;
}

}  // namespace ui::toolkit::testing
