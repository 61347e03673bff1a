/*
 * Fetches a package's display detail by a three-level lookup: a process-wide map guarded by a
 * mutex, then a POST to the application-detail endpoint, then a row cached in "Configs.db" by an
 * earlier run. from_json checks the server's object: required strings, icons that must be web
 * addresses, an integer game type and an optional developer. to_json writes the cached form back.
 * A usable server answer is stored in the table and in the map before it is returned.
 */
#include "net/api/app_detail.h"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/json_parse.h"
#include "net/api/app_info.h"
#include "net/api/config_tables.h"
#include "net/api/json_read.h"
#include "net/curl_client.h"
#include "net/http_stack.h"

namespace net {
namespace {

// Guards g_details only; the lock is released before the network request, so a slow request does
// not hold up other callers.
std::mutex g_details_mutex;
std::map<std::string, AppDetail> g_details;

// Any exception from from_json becomes absent: a missing key, a wrong kind or a non-web icon. One
// bad answer then falls through to the stored row.
std::optional<AppDetail> ReadDetail(const json& value) {
  try {
    return value.get<AppDetail>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// answer["data"]["apps"][pkg], each missing level read as null.
const json& Member(const json& value, const std::string& key) {
  // A shared static null lets the caller chain Member calls without checks. A non-object or a
  // missing key at any level yields null, which ReadDetail then refuses.
  static const json kNull;
  if (!value.is_object()) return kNull;
  const auto it = value.find(key);
  return it == value.end() ? kNull : *it;
}

}  // namespace

void from_json(const nlohmann::json& j, AppDetail& d) {
  d.pkg_name = ReadString(RequiredField(j, "pkg_name"), "pkg_name");
  d.app_name = ReadString(RequiredField(j, "app_name"), "app_name");
  d.icon = ReadString(RequiredField(j, "icon"), "icon");
  d.downloader_icon = ReadString(RequiredField(j, "downloader_icon"), "downloader_icon");
  // The window fetches both images: only web addresses are taken.
  if (!IsWebAddress(d.icon) || !IsWebAddress(d.downloader_icon))
    throw JsonReadError("'icon' and 'downloader_icon' must be http or https URLs");
  d.game_type = ReadInteger<std::int32_t>(RequiredField(j, "game_type"), "game_type");
  // Reset first so that a reused AppDetail drops an old developer when the key is absent.
  d.developer.reset();
  if (const auto it = j.find("developer"); it != j.end()) d.developer = ReadString(*it, "developer");
}

void to_json(nlohmann::json& j, const AppDetail& d) {
  j = json{{"pkg_name", d.pkg_name},
           {"app_name", d.app_name},
           {"icon", d.icon},
           {"downloader_icon", d.downloader_icon},
           {"game_type", d.game_type}};
  if (d.developer) j["developer"] = *d.developer;
}

std::optional<AppDetail> GetAppDetail(const std::string& pkg_name) {
  {
    std::lock_guard lock(g_details_mutex);
    if (const auto it = g_details.find(pkg_name); it != g_details.end()) return it->second;
  }
  std::string body;
  try {
    body = DumpCompact(json{{"pkg_name", pkg_name}, {"env_info", GetEnvInfo()}});
  } catch (const json::exception&) {
    return std::nullopt;
  }
  const HttpResult result = HttpPostCurl(AppDetailUrl(), body, 0, 0);
  if (PostFailed(result)) return std::nullopt;

  std::optional<AppDetail> detail;
  if (const auto answer = base::ParseJsonBounded(result.body)) {
    detail = ReadDetail(Member(Member(Member(*answer, "data"), "apps"), pkg_name));
  }
  // The key embeds the package name, so each package has its own cached row.
  const std::string key = fmt::format("kestrun.{}.fetcher.cache.app_detail", pkg_name);
  // Null when the file cannot be opened; the fetched detail is still returned and kept in the map.
  const auto table = TryOpenTable<config_table::ConfigTable>(ConfigDatabasePath(L"Configs.db"));
  if (detail) {
    if (table) {
      try {
        table->Set(ConfigRow{.key = key, .value = DumpCompact(json(*detail))});
      } catch (const json::exception&) {
        // Parsed text is valid UTF-8; nothing to store otherwise.
      }
    }
    std::lock_guard lock(g_details_mutex);
    g_details.insert_or_assign(pkg_name, *detail);
    return detail;
  }
  // Reached only when the server gave no usable detail. The stored row goes through the same
  // reader as the answer and is not put in the map, so the next call asks the server again.
  if (!table) return std::nullopt;
  const auto row = table->Get(key);
  if (!row) return std::nullopt;
  const auto stored = base::ParseJsonBounded(row->value);
  return stored ? ReadDetail(*stored) : std::nullopt;
}

}  // namespace net
