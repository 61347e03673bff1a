/*
 * Carries out both ends of a synchronous query. The querier wraps its payload in a QueryEnvelope,
 * sends it as a kMsgQuery packet that names a fresh response channel, and polls that channel one
 * receive slice at a time until an answer, the time-out or shut-down. The async Query overloads
 * run this on a task of their own and fold every failure into an empty result. The responder
 * unpacks the envelope, looks up the entry registered for the query id, checks that the sender's
 * type is accepted, and answers from a spawned thread by writing the entry's JSON as text onto the
 * named channel.
 */
#include "ipc/ipc_query.h"

#include <chrono>
#include <exception>

#include "base/logger.h"
#include "machine/system_probe.h"
#include "platform/thread_start.h"

namespace ipc {
namespace {

using nlohmann::json;

// Wall-clock milliseconds, used only to measure a query's elapsed time against its time-out.
std::uint64_t NowMillis() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

void to_json(json& j, const QueryEnvelope& envelope) {
  j = json{{"query_id", envelope.query_id}, {"data", envelope.data}};
}

void from_json(const json& j, QueryEnvelope& envelope) {
  // CheckedInt32 rejects a query id such as 1.5 or 2147483648 with a json exception, which Respond
  // treats as a malformed envelope.
  envelope.query_id = CheckedInt32(j.at("query_id"), "query_id");
  envelope.data = j.at("data");
}

void to_json(json& j, const QueryStopDownload& query) {
  // Without a channel id the payload is JSON null, not an empty object.
  j = query.channel_id ? json{{"channel_id", *query.channel_id}} : json(nullptr);
}

QueryResult IpcQuerier::QuerySync(std::int32_t to, std::int32_t query_id, const json& payload,
                                  std::uint64_t timeout_ms, std::optional<bool> uac) {
  IpcContext& context = IpcContext::Instance();
  auto packet = std::make_shared<IpcPacket>(context.own_type(), to, kMsgQuery,
                                            json(QueryEnvelope{query_id, payload}), false);
  // A fresh name for each query, so only this query's answer arrives on the channel.
  packet->response_channel = MakeUniqueId();
  // Replaces the uac that the constructor set.
  packet->uac = machine::IsProcessElevated();
  // Checked before any channel is opened, so a query started during shut-down opens nothing and
  // sends nothing.
  if (context.stopping()) return {QueryResult::kStopping, nullptr};

  // The channel exists before the query is sent, so an answer written right after the send has
  // somewhere to go.
  ShmChannel response(*packet->response_channel, packet->uac.value_or(true));
  response.Connect(true);
  if (!Send(packet, uac)) return {QueryResult::kNotSent, nullptr};
  // Timing starts after the send. With a 2500 ms time-out, empty receives end near 1000 and 2000
  // ms, and the one ending near 3000 ms passes start + 2500 and yields kTimedOut.
  const std::uint64_t start = NowMillis();
  for (;;) {
    ShmBuffer answer = response.Recv(kQuerySliceMs);
    // Checked after every receive, so shut-down ends the wait within one slice, even when an
    // answer has just arrived.
    if (context.stopping()) return {QueryResult::kStopping, nullptr};
    if (answer.empty()) {
      if (NowMillis() > start + timeout_ms) return {QueryResult::kTimedOut, nullptr};
      continue;
    }
    // The first non-empty message is taken as the answer; ParseMessageText throws if it is not
    // JSON.
    return {QueryResult::kAnswered,
            ParseMessageText(std::string_view(reinterpret_cast<const char*>(answer.data()), answer.size()))};
  }
}

std::optional<json> IpcQuerier::QueryTask(const QueryArgs& args) {
  try {
    // Only kAnswered yields a value; not sent, timed out and stopping all become nullopt, as an
    // exception does.
    QueryResult result = QuerySync(args.to, args.query_id, args.payload, args.timeout_ms, args.uac);
    if (result.code == QueryResult::kAnswered) return std::move(result.answer);
  } catch (const std::exception&) {
    // An answer that is not JSON, or any other failure: no answer.
  }
  return std::nullopt;
}

std::optional<json> IpcQuerier::QueryTaskWithStruct(QueryArgs args, const QueryStopDownload& payload) {
  // The struct converts through its to_json, so a missing channel id sends null.
  args.payload = payload;
  return QueryTask(args);
}

std::future<std::optional<json>> IpcQuerier::Query(std::int32_t to, std::int32_t query_id, json payload,
                                                   std::uint64_t timeout_ms, std::optional<bool> uac) {
  // The arguments are moved into the task, so the caller's payload need not outlive the future.
  return std::async(std::launch::async, platform::WithSignalStack(&IpcQuerier::QueryTask),
                    QueryArgs{to, query_id, std::move(payload), timeout_ms, uac});
}

std::future<std::optional<json>> IpcQuerier::Query(std::int32_t to, std::int32_t query_id,
                                                   const QueryStopDownload& payload, std::uint64_t timeout_ms,
                                                   std::optional<bool> uac) {
  // The payload starts as null and is filled in by QueryTaskWithStruct on the task.
  return std::async(std::launch::async, platform::WithSignalStack(&IpcQuerier::QueryTaskWithStruct),
                    QueryArgs{to, query_id, nullptr, timeout_ms, uac}, payload);
}

void IpcQueryResponser::Respond(const std::shared_ptr<IpcPacket>& packet) {
  QueryEnvelope envelope;
  try {
    // Data without query_id or data, or with a query id that is not a whole int32, throws here.
    envelope = packet->data.get<QueryEnvelope>();
  } catch (const json::exception&) {
    return;  // a malformed envelope gets no answer
  }
  IpcContext& context = IpcContext::Instance();
  const auto threads = context.threads();
  const auto entry = context.responders()->Find(envelope.query_id);
  // An unknown query id, or a sender type the entry does not accept, gets no answer, and the
  // querier times out.
  if (entry && entry->Accepts(packet->from)) {
    // The lambda copies the shared pointers, which keeps the entry and the packet alive after
    // Respond returns; the answer is worked out off the receiving thread.
    threads->Spawn([entry, packet, envelope] { SendAnswer(entry, packet, envelope); });
  }
}

void IpcQueryResponser::SendAnswer(const std::shared_ptr<const Entry>& entry, const std::shared_ptr<IpcPacket>& packet,
                                   const QueryEnvelope& envelope) {
  // Nothing is sent when shut-down began after the thread was spawned.
  if (IpcContext::Instance().stopping()) return;
  // A responder that throws answers nothing; the querier sees no answer in time.
  const json answer = entry->callable(envelope.data);
  // Compact text; error_handler_t::replace puts U+FFFD in place of invalid UTF-8 in strings
  // instead of throwing, and non-ASCII characters stay unescaped.
  SendText(*packet->response_channel, packet->uac.value_or(true),
           answer.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace ipc
