// The skin archive, images from outside it, and the text layout.
#include <gtest/gtest.h>

#include <SDL2/SDL_image.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/files.h"
#include "platform/resource_zip.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "sandbox_env.h"
#include "tests/support/ui/costly_pictures.h"
#include "ui/toolkit/fonts.h"
#include "ui/toolkit/image.h"
#include "ui_driver/test_windows.h"

namespace ui::toolkit {
namespace {

std::string Bytes(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(ResourceZipTest, ItemsByNameWithoutRegardToCase) {
  EXPECT_FALSE(platform::SetResourceZip({}));
  EXPECT_EQ(platform::GetResourceZip(), nullptr);
  const auto zip = testing::MakeZip({{"img/App_Logo.png", "logo"}, {"a.xml", "<x/>"}});
  ASSERT_TRUE(platform::SetResourceZip(zip));
  const platform::ResourceZip* archive = platform::GetResourceZip();
  ASSERT_NE(archive, nullptr);
  EXPECT_TRUE(archive->HasItem("IMG/app_logo.PNG"));
  EXPECT_FALSE(archive->HasItem("img/app_logo.png.bak"));
  EXPECT_EQ(Bytes(*archive->ReadItem("img/app_logo.png")), "logo");
  EXPECT_FALSE(archive->ReadItem("img/app_logo.png", 3).has_value());  // above the cap
  EXPECT_FALSE(archive->ReadItem("missing").has_value());
  ASSERT_TRUE(platform::CreateDirectories(L"C:\\res\\img"));
  EXPECT_TRUE(archive->WriteItemToFile("IMG/APP_LOGO.PNG", L"C:\\res\\img\\app_logo.png"));
  EXPECT_EQ(platform::ReadFileBytes(L"C:\\res\\img\\app_logo.png"), "logo");
  EXPECT_FALSE(archive->WriteItemToFile("missing", L"C:\\res\\img\\missing.png"));
  EXPECT_FALSE(platform::PathExists(L"C:\\res\\img\\missing.png"));
  // Bytes that are no zip leave no archive.
  EXPECT_FALSE(platform::SetResourceZip(std::vector<std::uint8_t>{'P', 'K', 3, 4, 0, 0}));
  EXPECT_EQ(platform::GetResourceZip(), nullptr);
}

TEST(ImageTest, HostileImagesGiveNoImage) {
  const auto zip = platform::FindResource(L"ZIPRES", 102);
  ASSERT_TRUE(zip && platform::SetResourceZip(*zip));
  const auto good = platform::GetResourceZip()->ReadItem("img/app_logo.png");
  ASSERT_TRUE(good.has_value());
  ASSERT_NE(DecodeImage(*good, ImageLimitsFromSettings()), nullptr);

  std::string truncated = Bytes(*good).substr(0, good->size() / 2);
  std::string huge = Bytes(*good).substr(0, 33);
  for (int i = 0; i < 2; ++i) {  // 20000 × 20000 in the header
    huge[16 + 4 * i] = 0;
    huge[17 + 4 * i] = 0;
    huge[18 + 4 * i] = static_cast<char>(20000 >> 8);
    huge[19 + 4 * i] = static_cast<char>(20000 & 0xFF);
  }
  std::string bmp_negative(54, '\0');
  bmp_negative[0] = 'B';
  bmp_negative[1] = 'M';
  for (int i = 18; i < 26; ++i) bmp_negative[i] = '\xFF';
  const std::string html = "<!DOCTYPE html><html><body>not found</body></html>";
  const std::string big(kMaxImageFileBytes + 1, 'x');
  struct Case {
    const char* what;
    std::string bytes;
  };
  for (const Case& c : {Case{"truncated png", truncated}, Case{"20000 x 20000 header", huge}, Case{"html", html},
                        Case{"negative bitmap size", bmp_negative}, Case{"empty", ""}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DecodeImage(std::span(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()), ImageLimitsFromSettings()), nullptr);
    ASSERT_TRUE(platform::WriteFileBytes(L"C:\\outer.png", c.bytes));
    EXPECT_EQ(LoadImage(L"C:\\outer.png"), nullptr);
  }
  // An outer file is read only below the size limit.
  std::string padded = Bytes(*good) + std::string(kMaxImageFileBytes, '\0');
  ASSERT_TRUE(platform::WriteFileBytes(L"C:\\outer.png", padded));
  EXPECT_EQ(LoadImage(L"C:\\outer.png"), nullptr);
  ASSERT_TRUE(platform::WriteFileBytes(L"C:\\outer.png", Bytes(*good)));
  EXPECT_NE(LoadImage(L"C:\\outer.png"), nullptr);
  EXPECT_NE(LoadImage(L"IMG/APP_LOGO.PNG"), nullptr);
  EXPECT_EQ(LoadImage(L"img/none.png"), nullptr);
}

std::vector<std::uint8_t> ReadHostFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The inputs the fuzzer found, kept among its seeds ("found_*"): each once made a decoder allocate
// gigabytes (a GIF frame beyond its screen or hidden behind a frame with a bad code size, an icon
// bitmap beyond its entry), spin (a PNG chunk longer than the file: a second of reading nothing, or
// for ever over a text chunk) or reach a decoder its header did not name (SVG text behind a JPEG
// start).
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> Seeds(std::string_view prefix) {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(KESTRUN_UI_FUZZ_SEEDS)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) seeds.emplace_back(name, ReadHostFile(entry.path()));
  }
  return seeds;
}
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> FoundInputs() { return Seeds("found_"); }

TEST(ImageTest, FuzzFoundInputsAreRefusedWithoutALargeAllocationOrLongWork) {
  const auto found = FoundInputs();
  ASSERT_GE(found.size(), 6u);
  for (const auto& [name, bytes] : found) {
    SCOPED_TRACE(name);
    // In a child of its own, whose peak resident size starts at what it inherits; CPU time, unlike
    // a wall clock, does not grow with the machine's load.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(60);  // a decoder that spins for ever ends the child
      rusage before{}, after{};
      getrusage(RUSAGE_SELF, &before);
      const bool refused = DecodeImage(bytes, ImageLimitsFromSettings()) == nullptr;
      getrusage(RUSAGE_SELF, &after);
      const auto cpu_us = [](const rusage& r) {
        return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000L + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
      };
      _exit(!refused                                        ? 1
            : after.ru_maxrss - before.ru_maxrss > 32 * 1024 ? 2
            : cpu_us(after) - cpu_us(before) > 200000        ? 3
                                                             : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: decoded, 2: peak grew by more than 32 MiB, 3: more than 200 ms of CPU";
  }
}

std::uint32_t PixelAt(const Surface& image, int x, int y) {
  return static_cast<const std::uint32_t*>(image->pixels)[y * image->pitch / 4 + x];
}

// Small images of every kind and variant the decoders take (the fuzzer's seeds), with the colours
// the seeds were made with: rows of bytes counting up (PNG), palette indices counting up with
// index 0 transparent (GIF; the interlaced frame sends its rows in pass order), bottom-up rows
// (bitmap and icon; palette black, red, green, blue for the RLE ones, whose uncoded pixels stay
// transparent).
TEST(ImageTest, EachKindDecodesToItsSizeAndColours) {
  struct Pixel {
    int x, y;
    std::uint32_t argb;
  };
  struct Case {
    const char* seed;
    int width, height;
    std::vector<Pixel> pixels;  // exact ones
  };
  const Case cases[] = {
      {"png_rgba", 16, 16, {{1, 0, 0x311C232A}, {0, 1, 0x220D141B}}},
      {"png_palette_trns", 16, 8, {{0, 0, 0x00FF0000}, {7, 0, 0xFFFFFFFF}, {11, 0, 0xFF0000FF}, {13, 0, 0xFF00FF00}}},
      {"png_gray16_interlaced", 9, 9, {}},
      {"png_gray_alpha", 8, 8, {{0, 0, 0x07000000}, {1, 0, 0x150E0E0E}}},
      {"jpeg_baseline", 16, 16, {}},
      {"jpeg_progressive", 24, 16, {}},
      {"jpeg_gray_restart", 16, 16, {}},
      {"jpeg_cmyk", 8, 8, {}},
      {"gif_transparent", 16, 16, {{0, 0, 0x00000000}, {1, 0, 0xFFFF0000}, {2, 0, 0xFF00FF00}, {3, 0, 0xFF0000FF}}},
      {"gif_interlaced_frame", 20, 20,
       {{0, 0, 0x00000000}, {5, 6, 0xFFFF0000}, {4, 7, 0xFFFF0000}, {4, 8, 0xFF0000FF}, {4, 14, 0xFFFF0000}, {16, 6, 0}}},
      {"bmp_24bit", 4, 3, {{1, 2, 0xFFC8003C}, {0, 0, 0xFFC8A000}}},
      {"ico_bitmap", 8, 8, {{1, 7, 0xFF80001E}, {0, 0, 0xFF80D200}}},
      // Codes: a run, literals, an end of row, a jump to the next row's third pixel, an end of picture.
      {"bmp_rle8", 6, 3,
       {{0, 2, 0xFFFF0000}, {3, 2, 0xFF00FF00}, {4, 2, 0xFF0000FF}, {5, 2, 0xFFFF0000}, {2, 0, 0xFF0000FF}, {0, 0, 0}, {0, 1, 0}}},
      {"bmp_rle4", 5, 2, {{0, 1, 0xFFFF0000}, {1, 1, 0xFF00FF00}, {4, 1, 0xFFFF0000}, {0, 0, 0xFF0000FF}, {2, 0, 0xFF00FF00}}},
      {"bmp_1bit_top_down", 3, 2, {{0, 0, 0xFFFFFFFF}, {1, 0, 0xFF000000}, {1, 1, 0xFFFFFFFF}}},
      {"bmp_16bit_565", 2, 1, {{0, 0, 0xFFFF0000}, {1, 0, 0xFF0000FF}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    const auto bytes = ReadHostFile(std::filesystem::path(KESTRUN_UI_FUZZ_SEEDS) / c.seed);
    const Surface image = DecodeImage(bytes, ImageLimitsFromSettings());
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->w, c.width);
    EXPECT_EQ(image->h, c.height);
    EXPECT_EQ(image->format->format, SDL_PIXELFORMAT_ARGB8888);
    for (const Pixel& p : c.pixels) EXPECT_EQ(PixelAt(image, p.x, p.y), p.argb) << p.x << "," << p.y;
    // Colour pictures without transparency are opaque.
    if (std::string_view(c.seed).starts_with("jpeg")) {
      EXPECT_EQ(PixelAt(image, 3, 5) >> 24, 0xFFu);
    }
  }
}

// The cap on pixels and bytes from the settings holds for every decoder: an image of exactly the
// allowed pixels or bytes decodes, one pixel or byte over does not. The costly kinds (progressive
// JPEGs, interlaced or 16-bit PNGs) are allowed a quarter of the pixel cap.
TEST(ImageTest, PixelAndByteCapsFromTheSettingsHoldForEveryKind) {
  const struct {
    const char* seed;
    std::uint64_t share;
  } cases[] = {{"png_rgba", 1},   {"png_gray16_interlaced", 4}, {"jpeg_baseline", 1}, {"jpeg_progressive", 4},
               {"gif_interlaced_frame", 1}, {"bmp_24bit", 1}, {"ico_bitmap", 1}};
  for (const auto [seed, share] : cases) {
    SCOPED_TRACE(seed);
    ::testsupport::UseSettings({});
    const auto bytes = ReadHostFile(std::filesystem::path(KESTRUN_UI_FUZZ_SEEDS) / seed);
    const Surface image = DecodeImage(bytes, ImageLimitsFromSettings());
    ASSERT_NE(image, nullptr);
    const std::uint64_t pixels = static_cast<std::uint64_t>(image->w) * static_cast<std::uint64_t>(image->h) * share;
    const auto decodes_with = [&](std::uint64_t max_pixels, std::uint64_t max_bytes) {
      ::testsupport::UseSettings({{"ui", {{"image_max_pixels", max_pixels}, {"image_max_bytes", max_bytes}}}});
      EXPECT_EQ(ImageLimitsFromSettings().max_pixels, max_pixels);
      return DecodeImage(bytes, ImageLimitsFromSettings()) != nullptr;
    };
    EXPECT_TRUE(decodes_with(pixels, bytes.size()));
    EXPECT_FALSE(decodes_with(pixels - 1, bytes.size()));
    EXPECT_FALSE(decodes_with(pixels, bytes.size() - 1));
  }
}

// Each progressive scan passes over the whole image: a JPEG of more scans than the decoder takes is
// refused, however small.
TEST(ImageTest, AJpegOfTooManyScansIsRefused) {
  ::testsupport::UseSettings({});
  EXPECT_NE(DecodeImage(testing::NoiseJpeg(16, 16, 1, testing::JpegScans::kOneScanPerCoefficient), ImageLimitsFromSettings()), nullptr);  // 64 scans
  EXPECT_EQ(DecodeImage(testing::NoiseJpeg(16, 16, 3, testing::JpegScans::kOneScanPerCoefficient), ImageLimitsFromSettings()), nullptr);  // 190 scans
}

// Arithmetic coding costs many times Huffman's per bit: such a JPEG is refused, however small.
TEST(ImageTest, AnArithmeticCodedJpegIsRefused) {
  ::testsupport::UseSettings({});
  EXPECT_NE(DecodeImage(testing::NoiseJpeg(16, 16, 3, testing::JpegScans::kBaseline), ImageLimitsFromSettings()), nullptr);
  EXPECT_EQ(DecodeImage(testing::NoiseJpeg(16, 16, 3, testing::JpegScans::kArithmetic), ImageLimitsFromSettings()), nullptr);
  EXPECT_EQ(DecodeImage(testing::NoiseJpeg(16, 16, 3, testing::JpegScans::kArithmeticProgressive), ImageLimitsFromSettings()), nullptr);
}

// The coefficients a JPEG's scans pass over together are bounded by the cap: within a cap of 128 x
// 128 pixels (a progressive picture may have 64 x 64), a picture's standard progression and a grey
// one refined a bit a scan decode; a colour one refined a bit a scan passes over three times the
// coefficients and is refused, and so is a sequential one that sends its scan 24 times.
TEST(ImageTest, JpegScansPastTheirCoefficientBoundAreRefused) {
  const ImageLimits limits{.max_pixels = 128 * 128, .max_side = 64};
  EXPECT_NE(DecodeImage(testing::NoiseJpeg(64, 64, 3, testing::JpegScans::kProgressive), limits), nullptr);
  EXPECT_NE(DecodeImage(testing::NoiseJpeg(64, 64, 1, testing::JpegScans::kRefinement), limits), nullptr);
  EXPECT_EQ(DecodeImage(testing::NoiseJpeg(64, 64, 3, testing::JpegScans::kRefinement), limits), nullptr);
  EXPECT_NE(DecodeImage(testing::NoiseJpeg(64, 64, 3, testing::JpegScans::kRefinement), ImageLimits{}), nullptr);
  // A sequential picture whose scans come again and again costs a decode each time.
  const auto colour = testing::NoiseJpeg(64, 64, 3, testing::JpegScans::kOneScanPerComponent);
  EXPECT_NE(DecodeImage(testing::RepeatScans(colour, 4), limits), nullptr);
  EXPECT_EQ(DecodeImage(testing::RepeatScans(colour, 24), limits), nullptr);
}

// A picture from outside is decoded once, where it is downloaded: loading its path afterwards (the
// painter) copies that surface and reads nothing from the file; one that does not decode is not kept.
TEST(ImageTest, APreloadedPictureIsPaintedWithoutDecodingItsFileAgain) {
  ::testsupport::UseSettings({});
  const auto seed = ReadHostFile(std::filesystem::path(KESTRUN_UI_FUZZ_SEEDS) / "png_rgba");
  const std::wstring path = L"C:\\pictures\\carousel_0.png";
  ASSERT_TRUE(platform::CreateDirectories(L"C:\\pictures"));
  ASSERT_TRUE(platform::WriteFileBytes(path, Bytes(seed)));
  ASSERT_TRUE(PreloadImage(path));
  ASSERT_TRUE(platform::WriteFileBytes(path, "no picture"));
  const Surface painted = LoadImage(path);
  ASSERT_NE(painted, nullptr);
  EXPECT_EQ(painted->w, 16);
  EXPECT_EQ(PixelAt(painted, 1, 0), 0x311C232Au);
  EXPECT_NE(LoadImage(path), nullptr);  // every painter gets its copy
  ASSERT_TRUE(platform::RemoveFile(path));  // a later download failed and removed it
  EXPECT_EQ(LoadImage(path), nullptr);
  ASSERT_TRUE(platform::WriteFileBytes(path, "no picture"));

  EXPECT_FALSE(PreloadImage(path));  // now no picture: forgotten
  EXPECT_EQ(LoadImage(path), nullptr);
  EXPECT_FALSE(PreloadImage(L"img/app_logo.png"));  // skin items are no files from outside
}

TEST(ImageTest, TenThousandLoadsLeaveNoHeapBehind) {
  const auto zip = platform::FindResource(L"ZIPRES", 102);
  ASSERT_TRUE(zip && platform::SetResourceZip(*zip));
  const auto good = platform::GetResourceZip()->ReadItem("img/app_logo.png");
  ASSERT_TRUE(good.has_value());
  auto inputs = FoundInputs();
  inputs.emplace_back("good", *good);
  for (auto& seed : Seeds("gif_")) inputs.push_back(std::move(seed));  // giflib's path
  for (auto& seed : Seeds("jpeg_")) inputs.push_back(std::move(seed));
  const auto load_all = [&](int rounds) {
    int decoded = 0;
    for (int i = 0; i < rounds; ++i) {
      for (const auto& input : inputs) decoded += DecodeImage(input.second, ImageLimitsFromSettings()) != nullptr;
    }
    return decoded;
  };
  const int decoded_per_round = load_all(50) / 50;  // also the decoders' one-time set-up
  EXPECT_EQ(decoded_per_round, 1 + 2 + 4);            // the good one and the GIF and JPEG seeds
  const std::size_t in_use = mallinfo2().uordblks;
  EXPECT_EQ(load_all(10000), 10000 * decoded_per_round);
  EXPECT_LT(mallinfo2().uordblks, in_use + 256 * 1024);
}

TEST(TextTest, LinesBreakAtBlanksAndBetweenCjkCharacters) {
  const auto advance = [](wchar_t c) { return c > 0x2000 ? 2 : 1; };  // CJK twice as wide
  struct Case {
    const wchar_t* text;
    int width;
    std::vector<std::wstring> lines;
  };
  const Case cases[] = {
      {L"hello world", 11, {L"hello world"}},
      {L"hello world", 8, {L"hello", L"world"}},
      {L"hello  big world", 9, {L"hello", L"big world"}},
      {L"请重新安装", 6, {L"请重新", L"安装"}},
      {L"期待您，再次", 6, {L"期待", L"您，再", L"次"}},  // no line starts with "，"
      {L"该目录 NTFS 格式", 8, {L"该目录", L"NTFS 格", L"式"}},
      {L"abcdefghij", 4, {L"abcd", L"efgh", L"ij"}},  // a word wider than the line is cut
      {L"a\nb", 10, {L"a", L"b"}},
      {L"", 10, {L""}},
  };
  for (const Case& c : cases) EXPECT_EQ(BreakLines(c.text, c.width, advance), c.lines) << platform::NarrowUtf8(c.text);
}

TEST(TextTest, FacesMapToFontFilesBySetting) {
  EXPECT_EQ(FontFileFor(L"微软雅黑"), "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc");
  EXPECT_EQ(FontFileFor(L"Unknown"), "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc");
  ::testsupport::UseSettings({{"ui", {{"fonts", {{"宋体", "/fonts/song.ttf"}}}}}});
  EXPECT_EQ(FontFileFor(L"宋体"), "/fonts/song.ttf");
  EXPECT_EQ(FontFileFor(L"微软雅黑"), "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc");
  TTF_Font* regular = OpenFont(FontSpec{L"微软雅黑", 16, false});
  TTF_Font* bold = OpenFont(FontSpec{L"微软雅黑", 16, true});
  ASSERT_NE(regular, nullptr);
  ASSERT_NE(bold, nullptr);
  EXPECT_NE(regular, bold);
  EXPECT_EQ(TTF_GetFontStyle(bold), TTF_STYLE_BOLD);
  EXPECT_EQ(OpenFont(FontSpec{L"微软雅黑", 16, false}), regular);  // opened once
}

}  // namespace
}  // namespace ui::toolkit
