// Arbitrary bytes as an image file from outside the skin archive: the header parser and, when it
// lets them through, the decoder. A decoded image has the size its header named, within the bounds.
// Inputs that once broke that are kept among the seeds as "found_*".
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ui/toolkit/image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto declared = ui::toolkit::SniffImageSize(bytes);
  const ui::toolkit::Surface image = ui::toolkit::DecodeImage(bytes);
  if (image && (!declared || image->w != declared->width || image->h != declared->height ||
                image->w > ui::toolkit::kMaxImageSide || image->h > ui::toolkit::kMaxImageSide)) {
    std::abort();
  }
  return 0;
}
