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
#include "platform/resources.h"
#include "platform/text.h"
#include "sandbox_env.h"
#include "ui/toolkit/fonts.h"
#include "ui/toolkit/image.h"
#include "ui/toolkit/resource_zip.h"
#include "ui/toolkit/testing/test_windows.h"

namespace ui::toolkit {
namespace {

// Turns bytes into a string so contents compare as text.
std::string Bytes(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(ResourceZipTest, ItemsByNameWithoutRegardToCase) {
  // An empty buffer is refused and leaves no archive installed.
  EXPECT_FALSE(SetResourceZip({}));
  EXPECT_EQ(GetResourceZip(), nullptr);
  const auto zip = testing::MakeZip({{"img/App_Logo.png", "logo"}, {"a.xml", "<x/>"}});
  ASSERT_TRUE(SetResourceZip(zip));
  const ResourceZip* archive = GetResourceZip();
  ASSERT_NE(archive, nullptr);
  // The lookups differ from the stored name only in case.
  EXPECT_TRUE(archive->HasItem("IMG/app_logo.PNG"));
  EXPECT_FALSE(archive->HasItem("img/app_logo.png.bak"));
  EXPECT_EQ(Bytes(*archive->ReadItem("img/app_logo.png")), "logo");
  // A cap of 3 bytes is below the 4-byte item, so nothing is read rather than part of it.
  EXPECT_FALSE(archive->ReadItem("img/app_logo.png", 3).has_value());  // above the cap
  EXPECT_FALSE(archive->ReadItem("missing").has_value());
  ASSERT_TRUE(platform::CreateDirectories(L"C:\\res\\img"));
  EXPECT_TRUE(archive->WriteItemToFile("IMG/APP_LOGO.PNG", L"C:\\res\\img\\app_logo.png"));
  EXPECT_EQ(platform::ReadFileBytes(L"C:\\res\\img\\app_logo.png"), "logo");
  EXPECT_FALSE(archive->WriteItemToFile("missing", L"C:\\res\\img\\missing.png"));
  // A failed write leaves no file behind.
  EXPECT_FALSE(platform::PathExists(L"C:\\res\\img\\missing.png"));
  // Bytes that are no zip leave no archive.
  EXPECT_FALSE(SetResourceZip(std::vector<std::uint8_t>{'P', 'K', 3, 4, 0, 0}));
  EXPECT_EQ(GetResourceZip(), nullptr);
}

TEST(ImageTest, HostileImagesGiveNoImage) {
  const auto zip = platform::FindResource(L"ZIPRES", 102);
  ASSERT_TRUE(zip && SetResourceZip(*zip));
  const auto good = GetResourceZip()->ReadItem("img/app_logo.png");
  ASSERT_TRUE(good.has_value());
  ASSERT_NE(DecodeImage(*good), nullptr);

  // Half the file cuts the data off partway.
  std::string truncated = Bytes(*good).substr(0, good->size() / 2);
  std::string huge = Bytes(*good).substr(0, 33);
  // Overwrites the two 4-byte big-endian fields at offsets 16 and 20, high byte then low byte.
  for (int i = 0; i < 2; ++i) {  // 20000 × 20000 in the header
    huge[16 + 4 * i] = 0;
    huge[17 + 4 * i] = 0;
    huge[18 + 4 * i] = static_cast<char>(20000 >> 8);
    huge[19 + 4 * i] = static_cast<char>(20000 & 0xFF);
  }
  // A 54-byte buffer starting with "BM" whose bytes 18 to 25 are all 0xFF.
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
  // Each case must give null both from memory through DecodeImage and from a file outside the
  // archive through LoadImage.
  for (const Case& c : {Case{"truncated png", truncated}, Case{"20000 x 20000 header", huge}, Case{"html", html},
                        Case{"negative bitmap size", bmp_negative}, Case{"empty", ""}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DecodeImage(std::span(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size())), nullptr);
    ASSERT_TRUE(platform::WriteFileBytes(L"C:\\outer.png", c.bytes));
    EXPECT_EQ(LoadImage(L"C:\\outer.png"), nullptr);
  }
  // An outer file is read only below the size limit.
  std::string padded = Bytes(*good) + std::string(kMaxImageFileBytes, '\0');
  ASSERT_TRUE(platform::WriteFileBytes(L"C:\\outer.png", padded));
  EXPECT_EQ(LoadImage(L"C:\\outer.png"), nullptr);
  ASSERT_TRUE(platform::WriteFileBytes(L"C:\\outer.png", Bytes(*good)));
  EXPECT_NE(LoadImage(L"C:\\outer.png"), nullptr);
  // Archive names load whatever their case; a name neither in the archive nor on disk gives null.
  EXPECT_NE(LoadImage(L"IMG/APP_LOGO.PNG"), nullptr);
  EXPECT_EQ(LoadImage(L"img/none.png"), nullptr);
}

std::vector<std::uint8_t> ReadHostFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads a host file whole, giving an empty vector when it cannot be opened.
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The inputs the fuzzer found, kept among its seeds ("found_*"): each once made a decoder allocate
// gigabytes (a GIF frame beyond its screen, an icon bitmap beyond its entry) or reach a decoder
// its header did not name (SVG text behind a JPEG start).
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> FoundInputs() {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> found;
  for (const auto& entry : std::filesystem::directory_iterator(KESTRUN_UI_FUZZ_SEEDS)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("found_")) found.emplace_back(name, ReadHostFile(entry.path()));
  }
  return found;
}

TEST(ImageTest, FuzzFoundInputsAreRefusedWithoutALargeAllocation) {
  const auto found = FoundInputs();
  // Needs at least three inputs, so the test cannot pass on an empty seed directory.
  ASSERT_GE(found.size(), 3u);
  for (const auto& [name, bytes] : found) {
    SCOPED_TRACE(name);
    // In a child of its own, whose peak resident size starts at what it inherits.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      rusage before{}, after{};
      getrusage(RUSAGE_SELF, &before);
      const bool refused = DecodeImage(bytes) == nullptr;
      getrusage(RUSAGE_SELF, &after);
      // ru_maxrss is in kilobytes on Linux, so 32 * 1024 is 32 MiB; _exit leaves the child without
      // running the test framework's teardown.
      _exit(!refused ? 1 : after.ru_maxrss - before.ru_maxrss > 32 * 1024 ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A crash or signal in the child fails here, not as a wrong exit code.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: decoded, 2: peak grew by more than 32 MiB";
  }
}

TEST(ImageTest, TenThousandLoadsLeaveNoHeapBehind) {
  const auto zip = platform::FindResource(L"ZIPRES", 102);
  ASSERT_TRUE(zip && SetResourceZip(*zip));
  const auto good = GetResourceZip()->ReadItem("img/app_logo.png");
  ASSERT_TRUE(good.has_value());
  auto inputs = FoundInputs();
  inputs.emplace_back("good", *good);
  const auto load_all = [&](int rounds) {
    int decoded = 0;
    for (int i = 0; i < rounds; ++i) {
      for (const auto& input : inputs) decoded += DecodeImage(input.second) != nullptr;
    }
    return decoded;
  };
  // The warm-up keeps one-time allocations out of the baseline taken next.
  load_all(50);  // the decoders' one-time set-up
  const std::size_t in_use = mallinfo2().uordblks;
  // Only the good input decodes, once per round, so every found input must fail on every pass.
  EXPECT_EQ(load_all(10000), 10000);  // the good one only
  // uordblks is the allocator's bytes in use; staying within 256 KiB of the baseline means
  // decodes, failed or not, give back what they take.
  EXPECT_LT(mallinfo2().uordblks, in_use + 256 * 1024);
}

TEST(TextTest, LinesBreakAtBlanksAndBetweenCjkCharacters) {
  // Widths in the cases below are in these units.
  const auto advance = [](wchar_t c) { return c > 0x2000 ? 2 : 1; };  // CJK twice as wide
  struct Case {
    const wchar_t* text;
    int width;
    std::vector<std::wstring> lines;
  };
  // e.g. "请重新安装" at width 6: three CJK characters fill 6, so the fourth starts a new line; an
  // empty text still gives one empty line.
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
  // Regular and bold of one face and size are separate handles, and the bold one carries the bold
  // style.
  EXPECT_NE(regular, bold);
  EXPECT_EQ(TTF_GetFontStyle(bold), TTF_STYLE_BOLD);
  EXPECT_EQ(OpenFont(FontSpec{L"微软雅黑", 16, false}), regular);  // opened once
}

}  // namespace
}  // namespace ui::toolkit
