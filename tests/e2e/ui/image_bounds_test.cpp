// What a picture from outside may cost: every seed of the image fuzz target, the hostile ones among
// them ("hostile_*": headers that promise large pictures, data that codes many pixels in few bytes),
// decodes or is refused within 96 MiB of peak resident memory and a few plain pictures' decoding
// time. Resident sizes only mean something without a sanitizer: these run in the plain build.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "resident_memory.h"
#include "tests/support/ui/costly_pictures.h"
#include "ui/toolkit/image.h"

namespace ui::toolkit {
namespace {

constexpr long kMaxPeakKiB = 96 * 1024;
// The design figure is a quarter second of CPU on a quiet machine, about one plain JPEG of grey noise
// at the pixel cap, the costliest picture the decoders take (a one-bit grey PNG at the cap costs
// 1.0-1.05 of it; every other seed a tenth or less). CPU time still grows with a loaded machine's
// shared caches and clock, so a case is held to a multiple of that JPEG decoded beside it; the
// faults these guard against cost seconds, many times it.
constexpr long kMaxCpuRatio = 4;

std::vector<std::uint8_t> Seed(const std::string& name) {
  std::ifstream in(std::filesystem::path(KESTRUN_UI_FUZZ_SEEDS) / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Cost {
  bool decoded = false;
  long cpu_us = 0;
  long peak_kib = 0;
};

// Decodes in a child of its own: its peak resident size is the decoder's, plus the little it
// inherits, and CPU time, unlike a wall clock, does not grow with the machine's load.
Cost DecodeCost(const std::vector<std::uint8_t>& bytes) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) ADD_FAILURE() << "no pipe";
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    alarm(60);  // a decoder that spins for ever ends the child
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    Cost cost;
    cost.decoded = DecodeImage(bytes, ImageLimits{}) != nullptr;
    getrusage(RUSAGE_SELF, &after);
    const auto cpu_us = [](const rusage& r) {
      return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000L + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
    };
    cost.cpu_us = cpu_us(after) - cpu_us(before);
    cost.peak_kib = after.ru_maxrss;
    _exit(write(pipe_fds[1], &cost, sizeof cost) == sizeof cost ? 0 : 1);
  }
  close(pipe_fds[1]);
  Cost cost;
  const bool read_all = read(pipe_fds[0], &cost, sizeof cost) == sizeof cost;
  close(pipe_fds[0]);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && read_all) << "the decoding child failed: " << status;
  return cost;
}

// A picture's CPU time and the plain JPEG's, each the least of up to three tries taken in turn: a
// case held to the ratio is retried only while it exceeds it, so a burst of load costs a try.
struct Ratio {
  Cost cost;
  long baseline_cpu_us = 0;
};
Ratio CostBesideBaseline(const std::vector<std::uint8_t>& bytes) {
  static const auto baseline = testing::NoiseJpeg(2048, 2048, 1, testing::JpegScans::kBaseline);
  Ratio ratio;
  for (int i = 0; i < 3; ++i) {
    const long base = DecodeCost(baseline).cpu_us;
    const Cost cost = DecodeCost(bytes);
    if (i == 0 || base < ratio.baseline_cpu_us) ratio.baseline_cpu_us = base;
    if (i == 0 || cost.cpu_us < ratio.cost.cpu_us) ratio.cost = cost;
    if (ratio.cost.cpu_us <= kMaxCpuRatio * ratio.baseline_cpu_us) break;
  }
  return ratio;
}

void ExpectWithinTheBounds(const Ratio& ratio) {
  EXPECT_LE(ratio.cost.cpu_us, kMaxCpuRatio * ratio.baseline_cpu_us) << "the plain JPEG took " << ratio.baseline_cpu_us << " us";
  EXPECT_LE(ratio.cost.peak_kib, kMaxPeakKiB);
}

struct Hostile {
  const char* seed;  // a seed's name, or the name of the picture `make` makes
  const char* what;
  std::function<std::vector<std::uint8_t>()> make;
};

void PrintTo(const Hostile& hostile, std::ostream* out) { *out << hostile.seed; }

class HostileImageTest : public ::testing::TestWithParam<Hostile> {};

// Each is refused, most before anything is allocated for its pixels. Progressive JPEGs and
// interlaced or 16-bit PNGs cost several times a plain picture's work per pixel: at the cap's size
// they are refused from their header (a smaller one's scans are bounded too: resource_test.cpp).
TEST_P(HostileImageTest, IsRefusedWithinTheBounds) {
  if (!testsupport::kResidentSizeIsOurs) GTEST_SKIP() << "resident sizes are the sanitizer's";
  const auto bytes = GetParam().make ? GetParam().make() : Seed(GetParam().seed);
  ASSERT_FALSE(bytes.empty());
  const Ratio ratio = CostBesideBaseline(bytes);
  EXPECT_FALSE(ratio.cost.decoded);
  ExpectWithinTheBounds(ratio);
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, HostileImageTest,
    ::testing::Values(Hostile{"hostile_png_1x16777216", "32 KB PNG of one column, taller than any side"},
                    Hostile{"hostile_png_gray_4096x4096", "2 KB one-bit grey PNG above the pixel cap"},
                    Hostile{"hostile_jpeg_4096x4096_100_scans", "38 KB progressive JPEG above the pixel cap"},
                    Hostile{"hostile_gif_screen_64000x211", "37-byte GIF of a screen wider than any side"},
                    Hostile{"hostile_bmp_header_4096x4096", "62-byte bitmap header without rows"},
                    Hostile{"hostile_bmp_rle_2510x2510", "104-byte RLE bitmap of 6.3 M pixels"},
                    Hostile{"hostile_bmp_rle_2000x2000", "104-byte RLE bitmap within the pixel cap"},
                    // The costly kinds at the cap, made here (megabytes of noise).
                    Hostile{"progressive_jpeg_2048x2048_444_noise", "5 MB, the standard 10 scans",
                            [] { return testing::NoiseJpeg(2048, 2048, 3, testing::JpegScans::kProgressive); }},
                    Hostile{"refinement_jpeg_2048x2048_grey_noise", "2.4 MB, a refinement scan a bit",
                            [] { return testing::NoiseJpeg(2048, 2048, 1, testing::JpegScans::kRefinement); }},
                    Hostile{"arithmetic_jpeg_2048x2048_444_noise", "5 MB, one arithmetic-coded scan",
                            [] { return testing::NoiseJpeg(2048, 2048, 3, testing::JpegScans::kArithmetic); }},
                    Hostile{"interlaced_png_2048x2048_rgba16_flat", "41 KB",
                            [] { return testing::NoisePng(2048, 2048, 16, 4, true, testing::PngFill::kFlat); }},
                    Hostile{"png_2048x2048_rgba16_flat", "38 KB, not interlaced",
                            [] { return testing::NoisePng(2048, 2048, 16, 4, false, testing::PngFill::kFlat); }}),
    [](const ::testing::TestParamInfo<Hostile>& info) { return std::string(info.param.seed); });

// Every seed decodes or is refused within the bounds, among them the pictures within the pixel cap
// that cost the most: a 2048 x 2048 PNG from 590 bytes decodes, a 2048 x 2048 progressive JPEG of
// 100 scans is refused.
TEST(ImageBoundsTest, EverySeedDecodesOrIsRefusedWithinTheBounds) {
  if (!testsupport::kResidentSizeIsOurs) GTEST_SKIP() << "resident sizes are the sanitizer's";
  std::set<std::string> decoded;
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(KESTRUN_UI_FUZZ_SEEDS)) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    const Ratio ratio = CostBesideBaseline(Seed(name));
    ++seeds;
    if (ratio.cost.decoded) decoded.insert(name);
    ExpectWithinTheBounds(ratio);
  }
  EXPECT_GE(seeds, 30);
  EXPECT_FALSE(decoded.contains("hostile_jpeg_2048x2048_100_scans"));
  EXPECT_TRUE(decoded.contains("hostile_png_gray_2048x2048"));
}

}  // namespace
}  // namespace ui::toolkit

