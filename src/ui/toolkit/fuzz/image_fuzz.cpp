// Arbitrary bytes as an image file from outside the skin archive: the format's sniffing and its
// decoder (our own for bitmaps and icon bitmaps), which reads only within the bytes and takes the
// caps from its own header read. A decoded image is ARGB within the caps. The pixel cap is an
// icon's, so that the costliest input within it decodes in milliseconds even instrumented, and a
// time-out is a fault, not a large picture. Inputs that once broke that (or made a decoder allocate
// gigabytes or spin) are kept among the seeds as "found_*", the hostile files that cost the most
// within the product's caps as "hostile_*", and small pictures of the kinds that cost several times
// a plain one's work per pixel (progressive, refined, arithmetic-coded and rescanned JPEGs, 16-bit
// PNGs) as "costly_*".
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ui/toolkit/image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ui::toolkit::ImageLimits limits{.max_pixels = 256 * 256, .max_side = 4096, .max_bytes = 1 << 20};
  const ui::toolkit::Surface image = ui::toolkit::DecodeImage(std::span(data, size), limits);
  if (image && (image->w <= 0 || image->h <= 0 || static_cast<std::uint64_t>(image->w) > limits.max_side ||
                static_cast<std::uint64_t>(image->h) > limits.max_side ||
                static_cast<std::uint64_t>(image->w) * static_cast<std::uint64_t>(image->h) > limits.max_pixels ||
                image->format->format != SDL_PIXELFORMAT_ARGB8888)) {
    std::abort();
  }
  return 0;
}
