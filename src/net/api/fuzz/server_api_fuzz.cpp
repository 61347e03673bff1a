// libFuzzer target for the server API's readers of replies and of their cached copies, the first
// byte picking one: 'd' an application's detail (the reply's entry, or the copy kept in Configs.db,
// read alike), 'c' the component list in a reply's "data", 'o' its copy kept in OTable.db, 'u' the
// installer's update reply's "data", 'h' a reply's header block as the second HTTP stack scans it,
// 'k' the recall reply that names the feedback group. Each reply goes through the bounded JSON parser first, as the clients do; what a reader accepts
// writes back as JSON, as the caches store it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_parse.h"
#include "net/api/app_detail.h"
#include "net/api/client_update.h"
#include "net/api/config_tables.h"
#include "net/api/installer_update.h"
#include "net/api/json_read.h"
#include "net/api/recall.h"
#include "net/http_stack.h"
#include "net/winhttp_client.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

template <class T>
std::optional<T> Read(std::string_view bytes) {
  const auto doc = base::ParseJsonBounded(bytes);
  if (!doc) return std::nullopt;
  try {
    return doc->get<T>();
  } catch (const std::exception&) {
    return std::nullopt;  // the clients log and drop such a reply
  }
}

void AppDetail(std::string_view bytes) {
  // Cached as the compact dump, which never fails for what the reader took.
  if (const auto detail = Read<net::AppDetail>(bytes)) Check(!net::DumpCompact(nlohmann::json(*detail)).empty());
}

void ComponentList(const std::optional<net::data::ClientUpdateInfo>& info) {
  if (!info) return;
  net::HasSafeComponentNames(*info);
  Check(!net::DumpCompact(nlohmann::json(*info)).empty());
}

void HeaderBlock(std::string_view bytes) {
  // Every value the scan gives is a piece of the block: nothing is made up or read past its end.
  const net::ReplyHeaderFields fields = net::ScanReplyHeaders(bytes);
  Check(fields.charset.size() <= bytes.size());
  std::size_t cookie_bytes = 0;
  for (const std::string& cookie : fields.cookies) cookie_bytes += cookie.size();
  Check(cookie_bytes <= bytes.size());
}

void FeedbackGroup(std::string_view bytes) {
  // The deployment's defaults, read once: the settings are not what is under test.
  static const net::KWGroupCfg defaults;
  net::KWGroupCfg group = defaults;
  if (const auto field = net::ReadRecallReply(bytes)) net::ReadKWGroupCfg(*field, group);
  // The window opens the link: it is the default or a web address from the reply.
  Check(group.kw_group_link == defaults.kw_group_link || net::IsWebAddress(group.kw_group_link));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0]) {
    case 'd': AppDetail(bytes); break;
    case 'c': ComponentList(Read<net::data::ClientUpdateInfo>(bytes)); break;
    case 'o': ComponentList(net::oem::OemTable::ParseClientUpdateInfo(std::string(bytes))); break;
    case 'u': Read<net::InstallerUpdateInfo>(bytes); break;
    case 'h': HeaderBlock(bytes); break;
    case 'k': FeedbackGroup(bytes); break;
    default: break;
  }
  return 0;
}
