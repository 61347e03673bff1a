// The recall API, which serves small configuration items by business id and command, and the one
// item the installer asks it for: the feedback group on the maker's messenger.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace net {

// The request body with a new request id; absent when the parameters hold text that is not UTF-8.
std::optional<std::string> BuildRecallRequest(const std::string& cmd, const std::string& bid,
                                              const nlohmann::json& params);

// The request's header lines, in the order they are sent.
std::vector<std::string> RecallHeaderLines(std::string_view body, const std::string& bid);

// The reply's "fieldS" at queue[0].items[0]; a missing level reads as null. Absent when the request
// failed, the reply is not JSON or a level is of the wrong kind.
std::optional<nlohmann::json> FetchLmrRecall(const std::string& cmd, const std::string& bid,
                                             const nlohmann::json& params);
// The same walk over a reply's body.
std::optional<nlohmann::json> ReadRecallReply(std::string_view body);

struct KWGroupCfg {
  KWGroupCfg();  // the deployment's defaults
  std::string kw_number;
  std::string kw_group_link;
};

// The feedback group the server names for a scene ("unkown" when empty), field by field over the
// defaults; never fails.
KWGroupCfg FetchKWGroupCfg(const std::string& scene);
// Reads the group from a reply's "fieldS" into `cfg`, field by field: the first field that is
// missing, of the wrong kind or (the link) not a web address, and those after it, keep the values
// `cfg` had.
void ReadKWGroupCfg(const nlohmann::json& field, KWGroupCfg& cfg);

}  // namespace net
