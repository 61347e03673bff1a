#include "app/install_config.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <set>

#include "base/json_parse.h"
#include "base/md5.h"
#include "base/text.h"
#include "platform/paths.h"

namespace app {
namespace {

using nlohmann::json;

[[noreturn]] void ThrowTypeError(const json& value, std::string_view key, std::string_view expected) {
  throw json::type_error::create(
      302, std::string(expected) + " expected at \"" + std::string(key) + "\", got " + value.type_name(),
      &value);
}

// A JSON number as the bit pattern of a 64-bit integer: a fraction is dropped and a wider value
// keeps its low bits. A floating value outside the 64-bit range (or not finite) reads as 0 rather
// than relying on an undefined conversion.
std::uint64_t NumberBits(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  const double d = value.get<double>();
  if (!std::isfinite(d)) return 0;
  const double t = std::trunc(d);
  if (t >= 0 && t < 18446744073709551616.0) return static_cast<std::uint64_t>(t);
  if (t < 0 && t >= -9223372036854775808.0) return static_cast<std::uint64_t>(static_cast<std::int64_t>(t));
  return 0;
}

// One reading of a configuration object: the keys it looks at and, when asked for, what it takes
// otherwise than written. The installer reads with it (from_json), and so does the seal tool's check
// (SealedConfigFault), so that the two never differ.
class ConfigReading {
 public:
  ConfigReading(const json& object, std::vector<std::string>* misread) : object_(object), misread_(misread) {}

  bool is_object() const { return object_.is_object(); }
  // The value at `key`, which counts as read; null when the object has none.
  const json* Find(std::string_view key) {
    read_.emplace(key);
    const auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }
  bool WasRead(std::string_view key) const { return read_.contains(key); }
  void Misread(std::string what) {
    if (misread_) misread_->push_back(std::move(what));
  }

 private:
  const json& object_;
  std::vector<std::string>* misread_;
  std::set<std::string, std::less<>> read_;
};

// Whether a number reaches a field of type T as written: a whole number inside T; for a 32-bit field
// its bit pattern read unsigned too, as the configuration's writer gives switches and masks.
template <class T>
bool NumberReadAsWritten(const json& value) {
  if (base::JsonInteger<T>(value)) return true;
  return sizeof(T) == sizeof(std::uint32_t) &&
         (base::JsonInteger<std::int32_t>(value) || base::JsonInteger<std::uint32_t>(value));
}

template <class T>
void ReadNumber(ConfigReading& j, std::string_view key, std::optional<T>& field, bool accept_boolean) {
  const json* value = j.Find(key);
  if (!value) return;
  if (value->is_boolean() && accept_boolean) {
    field = value->get<bool>() ? T{1} : T{0};
  } else if (value->is_number()) {
    field = static_cast<T>(NumberBits(*value));
    if (!NumberReadAsWritten<T>(*value)) {
      j.Misread(std::string(key) + " " + value->dump() + " is read as " + std::to_string(*field));
    }
  } else {
    ThrowTypeError(*value, key, accept_boolean ? "number or boolean" : "number");
  }
}

void ReadText(ConfigReading& j, std::string_view key, std::optional<std::string>& field) {
  const json* value = j.Find(key);
  if (!value) return;
  if (!value->is_string()) ThrowTypeError(*value, key, "string");
  field = value->get<std::string>();
}

void ReadTextList(ConfigReading& j, std::string_view key, std::optional<std::vector<std::string>>& field) {
  const json* value = j.Find(key);
  if (!value) return;
  if (!value->is_array()) ThrowTypeError(*value, key, "array");
  std::vector<std::string> list;
  for (const auto& element : *value) {
    if (!element.is_string()) ThrowTypeError(element, key, "array of strings");
    list.push_back(element.get<std::string>());
  }
  field = std::move(list);
}

// Any value, taken unchanged.
void ReadValue(ConfigReading& j, std::string_view key, std::optional<json>& field) {
  if (const json* value = j.Find(key)) field = *value;
}

template <class T>
void Write(json& j, const char* key, const std::optional<T>& field) {
  if (field) j[key] = *field;
}

// Signed fields kept as bit masks or switches are written as their 32-bit pattern read unsigned.
void WriteUnsigned(json& j, const char* key, const std::optional<std::int32_t>& field) {
  if (field) j[key] = static_cast<std::uint32_t>(*field);
}

std::uint16_t ReadLe16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t ReadLe32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

namespace {

void ReadFields(ConfigReading& j, InstallConfig& c) {
  if (!j.is_object()) return;  // null (no configuration at all) holds no keys
  ReadNumber(j, "channel_id", c.channel_id, false);
  ReadNumber(j, "build_id", c.build_id, false);
  ReadText(j, "source_trace", c.source_trace);
  ReadText(j, "version", c.version);
  ReadNumber(j, "client_type", c.client_type, false);
  ReadText(j, "kestrun_main_version", c.kestrun_main_version);
  ReadNumber(j, "app_type", c.app_type, false);
  ReadText(j, "app_id", c.app_id);
  ReadText(j, "display_name", c.display_name);
  ReadNumber(j, "auto_start_market", c.auto_start_market, true);
  ReadNumber(j, "create_desktop_link", c.create_desktop_link, true);
  ReadNumber(j, "create_start_menu_link", c.create_start_menu_link, true);
  ReadText(j, "client_pseudo_protocol", c.client_pseudo_protocol);
  ReadTextList(j, "carousel_image_url", c.carousel_image_url);
  ReadNumber(j, "install_mode", c.install_mode, false);
  ReadNumber(j, "pullup_type", c.pullup_type, false);
  ReadNumber(j, "app_pullup_type", c.app_pullup_type, false);
  ReadNumber(j, "install_priority", c.install_priority, false);
  ReadValue(j, "report_info", c.report_info);
  // The store launch merges an object alone into its report info, and passes the extra info on as it
  // stands but for its channel, which it takes only as text.
  if (c.report_info && !c.report_info->is_object()) {
    j.Misread(std::string("report_info is ") + c.report_info->type_name() + ", which the store launch drops");
  }
  if (const json* extra = j.Find(kExtraInfoKey); extra && extra->is_object()) {
    const auto channel = extra->find(kApkChannelKey);
    if (channel != extra->end() && !channel->is_string()) {
      j.Misread(std::string("extra_info.apk_channel is ") + channel->type_name() + ", which the store launch drops");
    }
  }
  ReadNumber(j, "ctrl_code", c.ctrl_code, true);
}

}  // namespace

void from_json(const json& j, InstallConfig& c) {
  ConfigReading reading(j, nullptr);
  ReadFields(reading, c);
}

std::optional<std::string> SealedConfigFault(std::string_view json_text) {
  // The block holds the text and its NUL.
  if (json_text.size() + 1 > kMaxAppendedBlockBytes) {
    return "longer than the " + std::to_string(kMaxAppendedBlockBytes) + " bytes the installer reads";
  }
  std::string why;
  const std::optional<json> parsed = base::ParseJsonBounded(json_text, {}, &why);
  if (!parsed) return "not JSON the installer reads (" + why + ")";
  if (!parsed->is_object()) return std::string("not a JSON object but ") + parsed->type_name();
  if (const auto key = base::FirstDuplicateKey(json_text)) {
    return *key + " is given twice; the installer reads only the last";
  }
  std::vector<std::string> misread;
  ConfigReading reading(*parsed, &misread);
  try {
    InstallConfig config;
    ReadFields(reading, config);
  } catch (const json::exception& e) {
    return e.what();
  }
  const auto channel = parsed->find("channel_id");
  if (channel != parsed->end() && channel->is_number() && !channel->is_number_unsigned() &&
      channel->get<double>() < 0) {
    return "channel_id " + channel->dump() + " is negative";
  }
  if (!misread.empty()) return misread.front();
  for (const auto& [key, value] : parsed->items()) {
    if (!reading.WasRead(key)) return key + " is no key the installer reads";
  }
  return std::nullopt;
}

void to_json(json& j, const InstallConfig& c) {
  j = json::object();
  Write(j, "channel_id", c.channel_id);
  Write(j, "build_id", c.build_id);
  Write(j, "source_trace", c.source_trace);
  Write(j, "version", c.version);
  Write(j, "client_type", c.client_type);
  Write(j, "kestrun_main_version", c.kestrun_main_version);
  Write(j, "ctrl_code", c.ctrl_code);
  Write(j, "app_type", c.app_type);
  Write(j, "app_id", c.app_id);
  Write(j, "display_name", c.display_name);
  WriteUnsigned(j, "auto_start_market", c.auto_start_market);
  WriteUnsigned(j, "create_desktop_link", c.create_desktop_link);
  WriteUnsigned(j, "create_start_menu_link", c.create_start_menu_link);
  Write(j, "client_pseudo_protocol", c.client_pseudo_protocol);
  Write(j, "carousel_image_url", c.carousel_image_url);
  Write(j, "install_mode", c.install_mode);
  Write(j, "pullup_type", c.pullup_type);
  Write(j, "app_pullup_type", c.app_pullup_type);
  Write(j, "install_priority", c.install_priority);
  Write(j, "report_info", c.report_info);
}

namespace {

// The checks of an appended block, for a file of `size` bytes whose last kAppendedTrailerSize bytes
// `read(offset, length, out)` reads, and then the block. The length in the trailer is checked against
// the bytes before the trailer before anything is allocated for it.
template <class Read>
AppendedBlockResult CheckAppendedBlock(std::int64_t size, Read&& read) {
  AppendedBlockResult result;
  if (size < 0) {
    result.error = AppendedBlockError::kFileSize;
    return result;
  }
  std::string trailer_bytes(kAppendedTrailerSize, '\0');
  if (size < static_cast<std::int64_t>(kAppendedTrailerSize) ||
      !read(size - static_cast<std::int64_t>(kAppendedTrailerSize), trailer_bytes)) {
    result.error = AppendedBlockError::kReadTrailer;
    return result;
  }
  const auto* trailer = reinterpret_cast<const unsigned char*>(trailer_bytes.data());
  const std::uint32_t length = ReadLe32(trailer + 2);
  if (ReadLe16(trailer) != kAppendedBlockMagic || length == 0) {
    result.error = AppendedBlockError::kMagic;
    return result;
  }
  if (length > kMaxAppendedBlockBytes) {
    result.error = AppendedBlockError::kTooLong;
    return result;
  }
  // A file without a block ends in arbitrary bytes: check L against the file before allocating.
  const std::int64_t before_trailer = size - static_cast<std::int64_t>(kAppendedTrailerSize);
  if (static_cast<std::int64_t>(length) > before_trailer) {
    result.error = AppendedBlockError::kReadBlock;
    return result;
  }
  std::string block(length, '\0');
  if (!read(before_trailer - static_cast<std::int64_t>(length), block)) {
    result.error = AppendedBlockError::kReadBlock;
    return result;
  }
  // The digest text ends at its first NUL and never runs past the trailer.
  std::string_view digest(trailer_bytes.data() + 6, kAppendedTrailerSize - 6);
  digest = digest.substr(0, digest.find('\0'));
  if (!EqualIgnoringAsciiCase(base::Md5HexOfString(block), digest)) {
    result.error = AppendedBlockError::kMd5Mismatch;
    return result;
  }
  if (const auto nul = block.find('\0'); nul != std::string::npos) block.resize(nul);
  result.json_text = std::move(block);
  return result;
}

}  // namespace

AppendedBlockResult ReadAppendedBlock(std::wstring_view file_path) {
  std::ifstream file(platform::HostPath(file_path), std::ios::binary);
  file.seekg(0, std::ios::end);
  const std::int64_t size = file ? static_cast<std::int64_t>(file.tellg()) : -1;
  return CheckAppendedBlock(size, [&](std::int64_t offset, std::string& out) {
    return static_cast<bool>(file.seekg(offset) && file.read(out.data(), static_cast<std::streamsize>(out.size())));
  });
}

AppendedBlockResult ParseAppendedBlock(std::string_view file_bytes) {
  return CheckAppendedBlock(static_cast<std::int64_t>(file_bytes.size()), [&](std::int64_t offset, std::string& out) {
    out.assign(file_bytes.substr(static_cast<std::size_t>(offset), out.size()));
    return true;
  });
}

std::string_view AppendedBlockErrorMessage(AppendedBlockError error) {
  switch (error) {
    case AppendedBlockError::kNone: return "";
    case AppendedBlockError::kFileSize: return "GetFileSizeEx failed.";
    case AppendedBlockError::kReadTrailer: return "ReadFile read magic block failed.";
    case AppendedBlockError::kMagic: return "compare magic failed.";
    case AppendedBlockError::kTooLong: return "the trailer's length is over the bound of 1 MiB";
    case AppendedBlockError::kReadBlock: return "ReadFile failed.";
    case AppendedBlockError::kMd5Mismatch: return "install json md5 mismatch";
  }
  return "";
}

std::string BuildAppendedBlock(std::string_view json_text) {
  std::string block(json_text);
  block.push_back('\0');
  const auto length = static_cast<std::uint32_t>(block.size());
  std::string out = block;
  out.push_back(static_cast<char>(kAppendedBlockMagic & 0xFF));
  out.push_back(static_cast<char>(kAppendedBlockMagic >> 8));
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((length >> shift) & 0xFF));
  out += base::Md5HexOfString(block);
  out.push_back('\0');
  out.push_back('\1');
  return out;
}

}  // namespace app
