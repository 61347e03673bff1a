// Pictures of the shapes that cost a decoder the most per byte, made by libjpeg and libpng
// themselves: progressive and refinement JPEGs of noise (every coefficient set, so every scan
// carries data for every block) and interlaced 16-bit PNGs. Noise comes from a fixed seed, so a
// picture is the same in every run.
#pragma once

#include <cstdint>
#include <vector>

namespace ui::toolkit::testing {

enum class JpegScans {
  kBaseline,     // one sequential scan
  kProgressive,  // libjpeg's standard progression (10 scans for colour, 6 for grey)
  kRefinement,   // DC, then AC 1-63 at the coarsest bit and a refinement scan for every lower bit
  kOneScanPerComponent,    // sequential, each component in a scan of its own
  kOneScanPerCoefficient,  // DC, then every AC coefficient of every component in a scan of its own
  kArithmetic,   // one sequential scan, arithmetic-coded
  kArithmeticProgressive,  // the standard progression, arithmetic-coded
};

// A JPEG of noise, 4:4:4 for colour (components 3) or grey (components 1), at quality 80.
std::vector<std::uint8_t> NoiseJpeg(int width, int height, int components, JpegScans scans);

// The same JPEG with its scans sent `times` times over: libjpeg decodes each again when the picture
// has several scans (kOneScanPerComponent), and reads a single scan only once.
std::vector<std::uint8_t> RepeatScans(const std::vector<std::uint8_t>& jpeg, int times);

enum class PngFill {
  kFlat,   // every sample the same: compresses about a thousand to one
  kNoise,  // every sample random
};

// A PNG of 8 or 16 bits a sample, RGBA (components 4) or grey (1), every row filtered with Paeth
// (the costliest filter to undo).
std::vector<std::uint8_t> NoisePng(int width, int height, int bits, int components, bool interlaced, PngFill fill);

}  // namespace ui::toolkit::testing
