// Synchronous queries: the querier listens on a channel of its own, sends a query packet naming it
// and takes the first message on it as the answer; the answering side runs the responder
// registered for the query id and writes the answer's JSON text onto that channel.
#pragma once

#include <cstdint>
#include <future>
#include <optional>

#include <nlohmann/json.hpp>

#include "ipc/ipc_context.h"

namespace ipc {

struct QueryEnvelope {
  std::int32_t query_id = 0;
  nlohmann::json data;
};
void to_json(nlohmann::json& j, const QueryEnvelope& envelope);
// "query_id" (a whole number that fits) and "data" must both exist.
void from_json(const nlohmann::json& j, QueryEnvelope& envelope);

struct QueryResult {
  static constexpr std::int32_t kAnswered = 0;
  static constexpr std::int32_t kNotSent = 2;
  static constexpr std::int32_t kTimedOut = 3;
  static constexpr std::int32_t kStopping = 4;

  std::int32_t code = kTimedOut;
  nlohmann::json answer;  // null unless answered
};

// Payload of the stop-download query: {"channel_id": n}, or null without a channel id.
struct QueryStopDownload {
  std::optional<std::uint64_t> channel_id;
};
void to_json(nlohmann::json& j, const QueryStopDownload& query);

class IpcQuerier {
 public:
  struct QueryArgs {
    std::int32_t to = 0;
    std::int32_t query_id = 0;
    nlohmann::json payload;
    std::uint64_t timeout_ms = 0;
    std::optional<bool> uac;
  };

  // Runs the query on a task of its own; the future holds the answer, or nothing for any failure.
  static std::future<std::optional<nlohmann::json>> Query(std::int32_t to, std::int32_t query_id,
                                                          nlohmann::json payload, std::uint64_t timeout_ms,
                                                          std::optional<bool> uac = std::nullopt);
  static std::future<std::optional<nlohmann::json>> Query(std::int32_t to, std::int32_t query_id,
                                                          const QueryStopDownload& payload,
                                                          std::uint64_t timeout_ms,
                                                          std::optional<bool> uac = std::nullopt);
  // Asks and waits: code 0 with the answer, 2 not sent, 3 no answer in time (the wait ends between
  // the time-out and one receive slice after it), 4 shut-down began. An answer that is not JSON
  // throws.
  static QueryResult QuerySync(std::int32_t to, std::int32_t query_id, const nlohmann::json& payload,
                               std::uint64_t timeout_ms, std::optional<bool> uac = std::nullopt);

  static std::optional<nlohmann::json> QueryTask(const QueryArgs& args);
  static std::optional<nlohmann::json> QueryTaskWithStruct(QueryArgs args, const QueryStopDownload& payload);
};

inline constexpr std::uint64_t kQuerySliceMs = 1000;

}  // namespace ipc
