// The downloader policy: whether a newer installer should replace the running one, and fetching
// that installer into a folder of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace net {

struct InstallerUpdateInfo {
  std::int32_t need_update = 0;
  std::int32_t policy_id = 0;
  std::int32_t supply_id = 0;
  std::string download_url;
  std::string md5;
};
// Throws JsonReadError (or a json exception) when a key is missing or of the wrong kind.
void from_json(const nlohmann::json& j, InstallerUpdateInfo& info);

// Absent when both stacks failed or the reply is not a successful policy.
std::optional<InstallerUpdateInfo> GetInstallerUpdateInfo();

// The most a newer installer may be: the policy names no size, so its download is bound by this.
inline constexpr std::uint64_t kMaxInstallerBytes = 512ull << 20;

// The newest installer at <temp>\install_update\<md5>\KestrunInstaller.exe, <temp> being the product's
// folder in the temporary folder this process may run programs from (app::GetTrustedTempSubfolder,
// the administrator's when elevated): a copy already there whose digest matches is reused, else it
// is downloaded (within kMaxInstallerBytes and the time that allows) and checked. Absent when the
// MD5 is not 32 hexadecimal digits, both downloads failed or the downloaded file does not match (it
// is deleted).
std::optional<std::wstring> GetLatestInstaller(const std::string& url, const std::string& md5);

// <temp>\installer_res\<first>\<second> (<temp> the product's folder in the trusted temporary folder:
// the administrator's for an elevated run), or empty unless first is empty or one safe path element
// and every element of second ('/' or '\' separated) is one.
std::wstring GetInstallerResPath(const std::string& first, const std::string& second);

}  // namespace net
