// A peer that speaks the product's IPC as one of its processes (the store 10001, the store's
// download side 20001, the assistant 10015, a download-only installer 10011, ...): it joins as one
// client type through the IPC context and writes one JSON line per event on its standard output.
// Copied as "KestrunStore.exe" it is the running store.
//
//   fake_store --type N [--script FILE]   (FILE: a Windows path, as every path of ours)
//
// Script (a JSON file):
//   {"on": [{"msg_id": X, "after_ms": n, "send": {"to": T, "msg_id": Y, "data": J, "uac": b}}],
//    "answer": [{"query_id": Q, "with": J}, {"query_id": Q, "throw": true}],
//    "log": [extra message ids to log]}
// A query id without an entry is not answered at all.
//
// Commands, one JSON object a line on standard input:
//   {"send": {"to": T, "msg_id": Y, "data": J, "uac": b, "handle_self_ipc": b}}   reports "sent"
//   {"query": {"to": T, "query_id": Q, "data": J, "timeout_ms": n, "uac": b}}     reports "query_result"
// The end of the input shuts the context down (saving nothing) and ends the program.
//
// Events: "ready" (type, pid, elevated), "packet" (the packet as received, at_us: when it reached
// its handler, microseconds since 1970), "query" (id, data),
// "sent" (ok), "query_result" (code, answer).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "ipc/ipc_context.h"
#include "ipc/ipc_query.h"
#include "base/text.h"
#include "machine/system_probe.h"
#include "platform/broken_pipes.h"
#include "platform/paths.h"

namespace {

using nlohmann::json;

void Report(const json& event) {
  static std::mutex mutex;
  const std::string line = event.dump(-1, ' ', false, json::error_handler_t::replace);
  std::lock_guard lock(mutex);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

std::optional<bool> OptionalBool(const json& j, const char* key) {
  if (j.contains(key) && j[key].is_boolean()) return j[key].get<bool>();
  return std::nullopt;
}

bool SendFromScript(const json& order) {
  auto packet = ipc::IpcPacket::IpcPacketFromSelf(order.at("to").get<std::int32_t>(),
                                                  order.at("msg_id").get<std::int32_t>(),
                                                  order.value("data", json(nullptr)),
                                                  order.value("handle_self_ipc", false));
  return ipc::Send(packet, OptionalBool(order, "uac"));
}

void RegisterHandlers(const json& script) {
  std::set<std::int32_t> ids = {ipc::kMsgPseudoProtocol, ipc::kMsgShowStore,      ipc::kMsgAppInstallState,
                                ipc::kMsgInstallCtrl,    ipc::kMsgInstallerParams, ipc::kMsgCheckEnvironmentResult,
                                ipc::kMsgDownloadTaskState, ipc::kMsgInstallerState};
  for (const json& id : script.value("log", json::array())) ids.insert(id.get<std::int32_t>());
  std::multimap<std::int32_t, json> reactions;
  for (const json& on : script.value("on", json::array())) {
    ids.insert(on.at("msg_id").get<std::int32_t>());
    reactions.emplace(on.at("msg_id").get<std::int32_t>(), on);
  }
  auto& context = ipc::IpcContext::Instance();
  for (const std::int32_t id : ids) {
    std::vector<json> mine;
    for (auto [it, end] = reactions.equal_range(id); it != end; ++it) mine.push_back(it->second);
    ipc::IpcMsgHandler::Register(*context.handlers(), id, [mine](std::shared_ptr<ipc::IpcPacket> packet) {
      Report({{"event", "packet"}, {"packet", *packet}, {"at_us", ipc::NowMicros()}});
      for (const json& on : mine) {
        std::this_thread::sleep_for(std::chrono::milliseconds(on.value("after_ms", 0)));
        Report({{"event", "sent"}, {"ok", SendFromScript(on.at("send"))}});
      }
      return true;
    });
  }
  for (const json& answer : script.value("answer", json::array())) {
    const auto query_id = answer.at("query_id").get<std::int32_t>();
    const bool fail = answer.value("throw", false);
    const json with = answer.value("with", json(nullptr));
    ipc::IpcMsgHandler::Register(*context.responders(), query_id, [query_id, fail, with](const json& data) {
      Report({{"event", "query"}, {"query_id", query_id}, {"data", data}});
      if (fail) throw std::runtime_error("scripted failure");
      return with;
    });
  }
}

void RunCommand(const json& command) {
  if (command.contains("send")) {
    Report({{"event", "sent"}, {"ok", SendFromScript(command["send"])}});
  } else if (command.contains("query")) {
    const json& q = command["query"];
    ipc::QueryResult result;
    try {
      result = ipc::IpcQuerier::QuerySync(q.at("to").get<std::int32_t>(), q.at("query_id").get<std::int32_t>(),
                                          q.value("data", json(nullptr)), q.value("timeout_ms", 1000),
                                          OptionalBool(q, "uac"));
    } catch (const std::exception&) {
      result.code = -1;  // an answer that is not JSON
    }
    Report({{"event", "query_result"}, {"code", result.code}, {"answer", result.answer}});
  }
}

}  // namespace

int main(int argc, char** argv) {
  platform::IgnoreBrokenPipes();
  std::int32_t type = 0;
  json script = json::object();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--type") type = std::atoi(argv[i + 1]);
    if (key == "--script") script = json::parse(std::ifstream(platform::HostPath(base::Utf8ToWide(argv[i + 1]))), nullptr, false);
  }
  if (type == 0 || !script.is_object()) {
    std::fprintf(stderr, "usage: fake_store --type N [--script FILE]\n");
    return 2;
  }
  RegisterHandlers(script);
  auto& context = ipc::IpcContext::Instance();
  context.Init(type);
  Report({{"event", "ready"}, {"type", type}, {"pid", getpid()}, {"elevated", machine::IsProcessElevated()}});
  std::string line;
  while (std::getline(std::cin, line)) {
    const json command = json::parse(line, nullptr, false);
    if (command.is_object()) RunCommand(command);
  }
  context.Shutdown(false);
  return 0;
}
