// Arbitrary bytes as an image file from outside the skin archive, with the built-in limits: the
// format's sniffing and its decoder, which reads only within the bytes and takes the pixel cap from
// its own header read. A decoded image is ARGB within the cap. Inputs that once broke that (or
// made a decoder allocate gigabytes or spin) are kept among the seeds as "found_*".
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ui/toolkit/image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ui::toolkit::ImageLimits limits;
  const ui::toolkit::Surface image = ui::toolkit::DecodeImage(std::span(data, size), limits);
  if (image && (image->w <= 0 || image->h <= 0 ||
                static_cast<std::uint64_t>(image->w) * static_cast<std::uint64_t>(image->h) > limits.max_pixels ||
                image->format->format != SDL_PIXELFORMAT_ARGB8888)) {
    std::abort();
  }
  return 0;
}
