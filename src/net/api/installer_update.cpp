#include "net/api/installer_update.h"

#include <algorithm>
#include <cctype>

#include "app/global_config.h"
#include "app/multi_inst.h"
#include "base/json_parse.h"
#include "base/logger.h"
#include "base/md5.h"
#include "base/text.h"
#include "net/api/env_info.h"
#include "net/api/json_read.h"
#include "net/curl_client.h"
#include "net/net_settings.h"
#include "net/request_stop.h"
#include "net/winhttp_client.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace net {
namespace {

constexpr std::string_view kPolicyPath = "/pc_lmr/daruv_get_downloader_policy";

std::string ToLower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool IsMd5Text(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// The product's folder in the temporary folder this run trusts, with a trailing separator: the
// user's, or for an elevated run the administrator's, since the window paints the pictures kept
// there and reads no picture another account can change.
std::wstring TempRoot() { return app::GetTrustedTempSubfolder(app::TempFolderId::kRoot); }

}  // namespace

void from_json(const nlohmann::json& j, InstallerUpdateInfo& info) {
  info.need_update = ReadInteger<std::int32_t>(RequiredField(j, "need_update"), "need_update", true);
  info.policy_id = ReadInteger<std::int32_t>(RequiredField(j, "policy_id"), "policy_id", true);
  info.supply_id = ReadInteger<std::int32_t>(RequiredField(j, "supply_id"), "supply_id", true);
  info.download_url = ReadString(RequiredField(j, "download_url"), "download_url");
  info.md5 = ReadString(RequiredField(j, "md5"), "md5");
}

std::optional<InstallerUpdateInfo> GetInstallerUpdateInfo() {
  const std::string url = ApiBaseUrl() + std::string(kPolicyPath);
  const app::GlobalConfig& config = app::GetGlobalConfig();
  std::string body;
  try {
    body = DumpCompact(json{{"env_info", GetEnvInfo()},
                            {"report_data", config.merged_install_json},
                            {"version", config.GetInstallConfig().version.value_or("")},
                            {"enableNewPolicy", true}});
  } catch (const json::exception& e) {
    base::Log("post data json dump fail, message: {}", e.what());
    return std::nullopt;
  }
  base::Log("self update req: {}", body);
  HttpResult result = HttpPostCurl(url, body, 0, 0);
  if (PostFailed(result)) {
    // A stopped program tries no other stack.
    if (!RequestsStopped()) result = HttpPostWinHttp(url, body, "");
    if (PostFailed(result)) {
      base::Log("http request fail, error_code: {}, http_code: {}", result.error_code, result.http_code);
      return std::nullopt;
    }
  }
  base::Log("self update body: {}", base::CutForLog(result.body));
  try {
    const auto reply = base::ParseJsonBounded(result.body);
    if (!reply) throw JsonReadError("the reply is not a JSON document within bounds");
    if (ReadString(RequiredField(*reply, "msg"), "msg") != "SUCCESS") return std::nullopt;
    const json& data = RequiredField(*reply, "data");
    if (!data.is_object()) throw JsonReadError("'data' must be an object");
    return data.get<InstallerUpdateInfo>();
  } catch (const std::exception& e) {
    base::Log("json parse fail, message: {}", e.what());
    return std::nullopt;
  }
}

std::optional<std::wstring> GetLatestInstaller(const std::string& url, const std::string& md5) {
  // The digest names the folder: anything but 32 hex digits could step out of it.
  if (!IsMd5Text(md5)) {
    base::Log("expected md5 is not a digest: {}", md5);
    return std::nullopt;
  }
  // Run as root when this process is elevated: kept where only the administrator can change it.
  const std::wstring target = app::GetTrustedTempSubfolder(app::TempFolderId::kRoot) + L"install_update\\" +
                              base::Utf8ToWide(md5) + L"\\KestrunInstaller.exe";
  base::Log("expect target {}", base::WideToUtf8(target));
  // The file is run from here: only a folder closed to every other account will do.
  if (!platform::CreatePrivateDirectory(platform::PathParent(target))) {
    base::Log("installer folder is not private: {}", base::WideToUtf8(platform::PathParent(target)));
    return std::nullopt;
  }
  const std::string expected = ToLower(md5);
  if (platform::PathExists(target)) {
    base::Log("target install exist");
    const std::string actual = ToLower(base::Md5HexOfFile(target).value_or(""));
    if (actual == expected) {
      base::Log("target install md5 check success");
      return target;
    }
    base::Log("target install md5 check failed {} {}", actual, expected);
  }
  base::Log("download latest installer");
  const DownloadBound bound = DownloadBound::AtMost(static_cast<std::int64_t>(kMaxInstallerBytes));
  HttpResult result = HttpDownloadCurl(url, target, bound);
  if (TransferFailed(result)) {
    if (!RequestsStopped()) result = HttpDownloadWinHttp(url, target, nullptr, std::nullopt, bound);
    if (TransferFailed(result)) {
      base::Log("http download fail, error_code: {}, http_code: {}", result.error_code, result.http_code);
      return std::nullopt;
    }
  }
  // The file is run later: only a file with the promised digest is handed out.
  const std::string downloaded = ToLower(base::Md5HexOfFile(target).value_or(""));
  if (downloaded != expected) {
    base::Log("downloaded installer md5 check failed {} {}", downloaded, expected);
    platform::RemoveFile(target);
    return std::nullopt;
  }
  return target;
}

std::wstring GetInstallerResPath(const std::string& first, const std::string& second) {
  const std::wstring id = base::Utf8ToWide(first);
  if (!id.empty() && !platform::IsSafePathElement(id)) return {};
  std::wstring path = TempRoot() + L"installer_res";
  if (!id.empty()) path += L"\\" + id;
  std::wstring name = base::Utf8ToWide(second);
  std::replace(name.begin(), name.end(), L'/', L'\\');
  for (const std::wstring& element : base::SplitString(name, L"\\")) {
    if (!platform::IsSafePathElement(element)) return {};
    path += L"\\" + element;
  }
  return path;
}

}  // namespace net
