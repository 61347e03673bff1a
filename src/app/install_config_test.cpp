/*
 * Tests the install configuration's JSON conversion and the appended block's reader and writer.
 * The conversion tests run from_json over an empty object and a table of one-key inputs, then
 * check defaults, which JSON types each field accepts, and how numbers are narrowed; to_json is
 * checked for unsigned output and omitted fields. The block tests build fixture installers from
 * program bytes, a block and a hand-made trailer, and expect the file reader and the in-memory
 * parser to agree on every case. A last test seals a text with BuildAppendedBlock and reads it
 * back.
 */
#include "app/install_config.h"

#include <gtest/gtest.h>

#include "base/md5.h"
#include "platform/files.h"

namespace app {
namespace {

using nlohmann::json;

TEST(InstallConfigJson, EmptyObjectWritesEveryKeyButReportInfoAndAutoAuthorize) {
  InstallConfig config;
  from_json(json::object(), config);
  json out;
  to_json(out, config);
  // Of the 21 fields, report_info has no default and auto_authorize is never written, which leaves
  // 19 keys.
  EXPECT_EQ(out.size(), 19u);
  EXPECT_FALSE(out.contains("report_info"));
  EXPECT_FALSE(out.contains("auto_authorize"));
  EXPECT_EQ(out["channel_id"], 2000);
  EXPECT_EQ(out["client_type"], -1);
  EXPECT_EQ(out["version"], "1.0.0.0");
  EXPECT_EQ(out["pullup_type"], 1);
}

TEST(InstallConfigJson, ConversionRules) {
  struct Case {
    const char* name;
    json input;
    bool type_error;
    std::function<void(const InstallConfig&)> check;
  };
  // In "wide number keeps low bits", 4294967298 is 2^32 + 2, so the 32-bit field keeps 2.
  const std::vector<Case> cases = {
      {"ctrl_code true is 1", {{"ctrl_code", true}}, false, [](const InstallConfig& c) { EXPECT_EQ(c.ctrl_code, 1u); }},
      {"auto_start_market false is 0", {{"auto_start_market", false}}, false,
       [](const InstallConfig& c) { EXPECT_EQ(c.auto_start_market, 0); }},
      {"install_mode true is an error", {{"install_mode", true}}, true, nullptr},
      {"channel_id boolean is an error", {{"channel_id", true}}, true, nullptr},
      {"channel_id 4.7 is 4", {{"channel_id", 4.7}}, false, [](const InstallConfig& c) { EXPECT_EQ(c.channel_id, 4u); }},
      {"client_type string is an error", {{"client_type", "3"}}, true, nullptr},
      {"wide number keeps low bits", {{"install_mode", 4294967298LL}}, false,
       [](const InstallConfig& c) { EXPECT_EQ(c.install_mode, 2); }},
      {"huge float reads as 0", {{"app_type", 1e300}}, false, [](const InstallConfig& c) { EXPECT_EQ(c.app_type, 0); }},
      {"null text is an error", {{"app_id", nullptr}}, true, nullptr},
      {"number for text is an error", {{"version", 5}}, true, nullptr},
      {"carousel must be an array", {{"carousel_image_url", "a"}}, true, nullptr},
      {"carousel elements must be strings", {{"carousel_image_url", {"a", 1}}}, true, nullptr},
      {"report_info taken unchanged", {{"report_info", {{"b", 1}}}}, false,
       [](const InstallConfig& c) { EXPECT_EQ(c.report_info, (json{{"b", 1}})); }},
      {"unknown keys ignored", {{"extra_info", {{"apk_channel", "x"}}}}, false,
       [](const InstallConfig& c) { EXPECT_FALSE(c.report_info); }},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    InstallConfig config;
    // A throwing case has a null check, so the check is called only for cases expected to convert.
    if (test.type_error) {
      EXPECT_THROW(from_json(test.input, config), json::type_error);
    } else {
      ASSERT_NO_THROW(from_json(test.input, config));
      test.check(config);
    }
  }
}

TEST(InstallConfigJson, FieldsBeforeTheFailingKeyKeepTheirValues) {
  InstallConfig config;
  // The object's keys are held sorted, so channel_id converts before install_mode throws, and its
  // 9 stays.
  EXPECT_THROW(from_json(json{{"channel_id", 9}, {"install_mode", "x"}}, config), json::type_error);
  EXPECT_EQ(config.channel_id, 9u);
}

TEST(InstallConfigJson, SignedSwitchesAreWrittenUnsignedAndAbsentFieldsOmitted) {
  InstallConfig config;
  config.auto_start_market = -1;
  config.ctrl_code = 0xFFFFFFFFu;
  config.app_id.reset();
  config.report_info = "r";
  json out;
  to_json(out, config);
  // The -1 in a 32-bit signed field comes out as its unsigned pattern, 4294967295.
  EXPECT_EQ(out["auto_start_market"].get<std::uint64_t>(), 4294967295u);
  EXPECT_TRUE(out["auto_start_market"].is_number_unsigned());
  EXPECT_EQ(out["ctrl_code"].get<std::uint64_t>(), 4294967295u);
  EXPECT_FALSE(out.contains("app_id"));
  EXPECT_EQ(out["report_info"], "r");
  // Sorted keys would put "app_id" before "app_pullup_type", so this also confirms that the absent
  // field is left out.
  EXPECT_EQ(out.dump().find("{\"app_pullup_type\""), 0u);  // keys in sorted order
}

// A fixture installer: some program bytes, then whatever block and trailer a case needs.
std::string Trailer(std::uint16_t magic, std::uint32_t length, std::string digest, char last = '\1') {
  std::string t;
  // The magic goes low byte first, then the four bytes of the length, also low byte first.
  t.push_back(static_cast<char>(magic & 0xFF));
  t.push_back(static_cast<char>(magic >> 8));
  for (int s = 0; s < 32; s += 8) t.push_back(static_cast<char>((length >> s) & 0xFF));
  // A 32-digit digest gains its NUL here and reaches 33 bytes; a longer one is cut to 33 with no
  // NUL, so 2 + 4 + 33 + 1 is always 40 bytes.
  digest.resize(33, '\0');
  t += digest;
  t.push_back(last);
  return t;
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(AppendedBlock, ReaderOverATableOfSealedFiles) {
  const std::string program = "MZ\x90\x00 program bytes and a certificate";
  // The 23-character prefix, 1038 pad characters and the closing two make 1063 bytes of text; the
  // NUL makes 1064.
  std::string json_block = R"({"channel_id":3,"pad":")" + std::string(1064 - 26, 'x') + "\"}";
  json_block.push_back('\0');
  ASSERT_EQ(json_block.size(), 1064u);
  const std::string md5 = base::Md5HexOfString(json_block);
  std::string changed = json_block;
  // Overwrites a byte inside the key "channel_id" and keeps the length and the recorded digest, so
  // only the digest check can catch it.
  changed[10] = '4';
  const std::string no_nul = R"({"a":1})";

  struct Case {
    const char* name;
    std::string bytes;
    AppendedBlockError error;
    std::string text;
  };
  // A good block's text stops at its first NUL, so the 1064-byte block yields 1063 characters. The
  // two "L" cases over the bound fail on the length even when the file is long enough, so the
  // bound is checked before the file's size.
  const std::vector<Case> cases = {
      {"upper-case MD5", program + json_block + Trailer(0x0EF4, 1064, md5), AppendedBlockError::kNone,
       json_block.substr(0, 1063)},
      {"lower-case MD5", program + json_block + Trailer(0x0EF4, 1064, Lower(md5)), AppendedBlockError::kNone,
       json_block.substr(0, 1063)},
      {"L = 0", program + json_block + Trailer(0x0EF4, 0, md5), AppendedBlockError::kMagic, ""},
      {"wrong magic", program + json_block + Trailer(0x0EF5, 1064, md5), AppendedBlockError::kMagic, ""},
      {"one byte changed", program + changed + Trailer(0x0EF4, 1064, md5), AppendedBlockError::kMd5Mismatch, ""},
      {"no NUL in the block", program + no_nul + Trailer(0x0EF4, 7, base::Md5HexOfString(no_nul)),
       AppendedBlockError::kNone, no_nul},
      {"digest without NUL runs to the trailer's end",
       program + no_nul + Trailer(0x0EF4, 7, base::Md5HexOfString(no_nul) + "X", 'Y'), AppendedBlockError::kMd5Mismatch,
       ""},
      {"shorter than the trailer", std::string(39, 'a'), AppendedBlockError::kReadTrailer, ""},
      {"L over the bound", program + Trailer(0x0EF4, 0xFFFFFFF0u, md5), AppendedBlockError::kTooLong, ""},
      {"L one over the bound, file long enough", std::string(kMaxAppendedBlockBytes + 1, 'a') +
           Trailer(0x0EF4, kMaxAppendedBlockBytes + 1, md5), AppendedBlockError::kTooLong, ""},
      {"L within the bound, larger than the file", program + Trailer(0x0EF4, 4096, md5), AppendedBlockError::kReadBlock,
       ""},
      {"L one past the bytes before the trailer", no_nul + Trailer(0x0EF4, 8, md5), AppendedBlockError::kReadBlock, ""},
  };
  ASSERT_TRUE(platform::CreateDirectories(L"C:\\fixtures"));
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    ASSERT_TRUE(platform::WriteFileBytes(L"C:\\fixtures\\installer.exe", test.bytes));
    const auto result = ReadAppendedBlock(L"C:\\fixtures\\installer.exe");
    EXPECT_EQ(result.error, test.error);
    EXPECT_EQ(result.json_text, test.text);
    // The bytes in memory read the same.
    const auto in_memory = ParseAppendedBlock(test.bytes);
    EXPECT_EQ(in_memory.error, test.error);
    EXPECT_EQ(in_memory.json_text, test.text);
  }
  // A missing file fails at the size step, before any trailer is read.
  EXPECT_EQ(ReadAppendedBlock(L"C:\\fixtures\\missing.exe").error, AppendedBlockError::kFileSize);
}

TEST(AppendedBlock, BuiltBlockReadsBack) {
  const std::string text = R"({"channel_id":12,"app_id":"com.example"})";
  ASSERT_TRUE(platform::CreateDirectories(L"C:\\fixtures"));
  // The text is sealed after arbitrary program bytes, as a copy of the installer would be.
  ASSERT_TRUE(platform::WriteFileBytes(L"C:\\fixtures\\sealed.exe", "program" + BuildAppendedBlock(text)));
  const auto result = ReadAppendedBlock(L"C:\\fixtures\\sealed.exe");
  EXPECT_EQ(result.error, AppendedBlockError::kNone);
  EXPECT_EQ(result.json_text, text);
  const std::string block = BuildAppendedBlock(text);
  // The text, its NUL and the 40-byte trailer, with nothing more.
  EXPECT_EQ(block.size(), text.size() + 1 + kAppendedTrailerSize);
  EXPECT_EQ(block.back(), '\1');
}

}  // namespace
}  // namespace app
