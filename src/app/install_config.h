// The install configuration every copy of the installer carries for its distribution channel, and
// the appended block at the end of the installer file that holds it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace app {

// Every field may be absent; the built-in defaults make all of them present except report_info.
struct InstallConfig {
  std::optional<std::uint64_t> channel_id = 2000;
  std::optional<std::uint64_t> build_id = 0;
  std::optional<std::string> source_trace = std::string();
  std::optional<std::string> version = std::string("1.0.0.0");
  std::optional<std::int32_t> client_type = -1;
  std::optional<std::string> kestrun_main_version = std::string("1.0.0.0");
  std::optional<std::uint32_t> ctrl_code = 0;
  std::optional<std::int32_t> app_type = 0;
  std::optional<std::string> app_id = std::string();
  std::optional<std::string> display_name = std::string();
  std::optional<std::int32_t> auto_start_market = 1;
  std::optional<std::int32_t> create_desktop_link = 1;
  std::optional<std::int32_t> create_start_menu_link = 1;
  std::optional<std::int32_t> auto_authorize = 0;  // only from the command line; never in JSON
  std::optional<std::string> client_pseudo_protocol = std::string();
  std::optional<std::vector<std::string>> carousel_image_url = std::vector<std::string>();
  std::optional<std::int32_t> install_mode = 0;
  std::optional<std::int32_t> pullup_type = 1;
  std::optional<std::int32_t> app_pullup_type = 0;
  std::optional<std::int32_t> install_priority = 0;
  std::optional<nlohmann::json> report_info;
};

// Fills the fields whose keys are present (a value that is not an object holds none). A value of the wrong JSON type throws
// nlohmann::json::type_error at that key; fields converted before it keep their new values.
void from_json(const nlohmann::json& j, InstallConfig& config);
// One key per present field; auto_authorize is never written.
void to_json(nlohmann::json& j, const InstallConfig& config);

// The key of the configuration's object that the store launch reads from the text itself, not
// into InstallConfig.
inline constexpr std::string_view kExtraInfoKey = "extra_info";
// The one key of the extra info the store launch reads: as text alone.
inline constexpr std::string_view kApkChannelKey = "apk_channel";

// Why a copy of the installer sealed with `json_text` would not run on it as written: the text is
// longer than the block the installer reads, not a JSON object within the reader's bounds, or gives
// a key twice (the reader keeps the last); a value has the wrong type (the installer then drops the
// whole text for the built-in configuration); the channel id is negative (read as its 64-bit
// pattern, a channel no server has); a number does not reach its field as written (a fraction
// dropped, a value out of its range kept by its low bits); or a key is none the installer reads (a
// misspelt one would leave its field at the default); or the store launch drops a value (a report
// info that is no object, an extra info's channel that is no text). None when the installer takes it
// as written.
// Checked by the installer's own reading (from_json's). The sealing tool refuses such a text.
std::optional<std::string> SealedConfigFault(std::string_view json_text);

// The appended block: [JSON text (+ NUL)][trailer of 40 bytes]. The trailer holds the magic
// 0x0EF4, the block length L (little-endian), the block's MD5 as 32 hex digits and a NUL, and one
// final byte.
inline constexpr std::uint16_t kAppendedBlockMagic = 0x0EF4;
inline constexpr std::size_t kAppendedTrailerSize = 40;
// The longest block a trailer may declare. A configuration is a few KiB; the length is checked
// against this before anything is read or allocated for it.
inline constexpr std::uint32_t kMaxAppendedBlockBytes = 1024 * 1024;

enum class AppendedBlockError {
  kNone,
  kFileSize,     // "GetFileSizeEx failed."
  kReadTrailer,  // "ReadFile read magic block failed."
  kMagic,        // "compare magic failed."
  kTooLong,      // the declared length is over kMaxAppendedBlockBytes
  kReadBlock,    // "ReadFile failed."
  kMd5Mismatch,  // "install json md5 mismatch"
};

struct AppendedBlockResult {
  AppendedBlockError error = AppendedBlockError::kNone;
  std::string json_text;  // the block up to its first NUL, when error is kNone
};

// Reads the appended block of a file (Windows path). The length in the trailer is checked against
// kMaxAppendedBlockBytes and the bytes before the trailer before anything is allocated for it.
AppendedBlockResult ReadAppendedBlock(std::wstring_view file_path);
// The same of a file's bytes in memory.
AppendedBlockResult ParseAppendedBlock(std::string_view file_bytes);
// The log message of a failure: the check that failed, in words ("" for kNone).
std::string_view AppendedBlockErrorMessage(AppendedBlockError error);

// The bytes to append to a copy of the installer so that it carries `json_text`: the text and a
// NUL, then the trailer with the upper-case MD5 and the final byte 1.
std::string BuildAppendedBlock(std::string_view json_text);

}  // namespace app
