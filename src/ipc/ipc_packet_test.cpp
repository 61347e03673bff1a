/*
 * Tests of the packet layer: the JSON and wire text of a built packet, parsing of minimal and
 * malformed texts, the cut-off of received bytes at a NUL, the client-type name table and the
 * response-channel name. Each test builds or parses packets directly and compares the JSON they
 * convert to.
 */
#include "ipc/ipc_packet.h"

#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

namespace ipc {
namespace {

using nlohmann::json;

TEST(IpcPacket, BuiltPacketCarriesItsIdentifyingValues) {
  // Built with handle_self_ipc true, so that field must come back as true rather than absent.
  const IpcPacket packet(kInstaller, kAppStore, kMsgPseudoProtocol, json{{"content", "x"}}, true);
  const json j = packet;
  EXPECT_EQ(j["from"], 10008);
  EXPECT_EQ(j["to"], 10001);
  EXPECT_EQ(j["msg_id"], 10003);
  EXPECT_EQ(j["data"], (json{{"content", "x"}}));
  // Whether the test process is elevated depends on how it was started, so only the kind of uac is
  // checked.
  EXPECT_TRUE(j["uac"].is_boolean());
  EXPECT_EQ(j["handle_self_ipc"], true);
  EXPECT_TRUE(j["send_time_us"].is_number_unsigned());
  // The packet's unique id is the bare upper-case GUID text, without the executable-name prefix
  // that MakeUniqueId adds.
  EXPECT_TRUE(std::regex_match(j["unique_id"].get<std::string>(),
                               std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
  EXPECT_EQ(j["from_process_id"], static_cast<std::uint64_t>(getpid()));
  EXPECT_EQ(j["to_process_id"], 0u);
  EXPECT_FALSE(j.contains("response_channel"));
  // Ten keys: every field except response_channel, which the constructor leaves unset.
  EXPECT_EQ(j.size(), 10u);
  // The text is compact with keys in byte order, and reads back as it was.
  const std::string text = SerializePacket(packet);
  EXPECT_EQ(text.find(' '), std::string::npos);
  // Sorted keys put "data" before "from", so a text that starts with {"data": shows the byte
  // order.
  EXPECT_EQ(text.rfind("{\"data\":", 0), 0u);
  // Parsing the wire text and converting it back gives the same JSON as converting the packet
  // directly.
  EXPECT_EQ(json(ParsePacket(text)), j);
}

TEST(IpcPacket, TwoPacketsDifferInUniqueIdNotInUac) {
  const IpcPacket a(kInstaller, kAppStore, 1, nullptr, false);
  const IpcPacket b(kInstaller, kAppStore, 1, nullptr, false);
  EXPECT_NE(a.unique_id, b.unique_id);
  // uac is asked once per process, so two packets of one process agree on it.
  EXPECT_EQ(a.uac, b.uac);
}

TEST(IpcPacket, MinimalPacketLeavesEveryOptionalFieldUnset) {
  const IpcPacket p = ParsePacket(R"({"from":10001,"to":10008,"msg_id":50002,"data":{"code":1}})");
  EXPECT_EQ(p.from, 10001);
  EXPECT_EQ(p.msg_id, 50002);
  EXPECT_FALSE(p.uac || p.handle_self_ipc || p.send_time_us || p.unique_id || p.from_process_id ||
               p.to_process_id || p.response_channel);
  // Unset fields write no key at all, never null.
  EXPECT_EQ(json(p).size(), 4u);
}

TEST(IpcPacket, MalformedPacketsThrow) {
  // Each text breaks one rule: a missing required key, a number that is a float, too large or not
  // whole, a value of another kind, text cut short, or a top level that is not an object.
  const char* cases[] = {
      R"({"from":10001,"to":10008,"msg_id":1})",                                  // no data
      R"({"from":10001,"to":10008,"data":null})",                                 // no msg_id
      R"({"from":10001,"to":10008,"msg_id":1e20,"data":null})",                   // does not fit
      R"({"from":10001,"to":10008,"msg_id":2147483648,"data":null})",             // one past int32
      R"({"from":10001,"to":10008,"msg_id":1.5,"data":null})",                    // not whole
      R"({"from":"10001","to":10008,"msg_id":1,"data":null})",                    // a string
      R"({"from":10001,"to":10008,"msg_id":1,"data":null,"to_process_id":-1})",   // negative pid
      R"({"from":10001,"to":10008,"msg_id":1,"data":null,"uac":1})",              // not a boolean
      R"({"from":10001,"to":10008,"msg_id":1,"data":null,"unique_id":7})",        // not a string
      R"({"from":10001,"to":10008,"msg_id":1,"data":)",                           // cut short
      R"([1,2,3])",                                                                // not an object
  };
  for (const char* text : cases) {
    // The streamed text names the failing case in the test output.
    EXPECT_THROW(ParsePacket(text), json::exception) << text;
  }
}

TEST(IpcPacket, TextEndsAtTheFirstNul) {
  // The bytes after the NUL are never parsed, and a negative msg_id is in range for its 32-bit
  // field.
  const std::string bytes = std::string(R"({"from":1,"to":2,"msg_id":-3,"data":[]})") + '\0' + "garbage";
  const IpcPacket p = ParsePacket(bytes);
  EXPECT_EQ(p.msg_id, -3);
  // 5.0 is a whole number, so it is taken although the parser stores it as a float.
  EXPECT_EQ(ParsePacket(R"({"from":1,"to":2,"msg_id":5.0,"data":[]})").msg_id, 5);
}

TEST(ClientTypeName, TableAndUnknown) {
  // 10007 and 10012 fall in gaps between the enum's values, and 0 is kUnknown itself; all of them
  // map to "UNKNOWN".
  const std::pair<std::int32_t, const char*> cases[] = {
      {10007, "UNKNOWN"}, {12345, "UNKNOWN"}, {10012, "UNKNOWN"}, {0, "UNKNOWN"}, {-1, "UNKNOWN"},
      {10011, "InstallerDownloader"}, {10008, "Installer"}, {20001, "DevevEza"}, {80001, "AppletSdkAdapter"},
      {10015, "kAiAssistant"},
  };
  for (const auto& [type, name] : cases) EXPECT_EQ(ClientTypeName(type), name) << type;
}

TEST(MakeUniqueId, ExecutableNameHyphenGuid) {
  const std::string id = MakeUniqueId();
  // The test binary's file name comes first; 36 characters is the length of a hyphenated GUID
  // text.
  EXPECT_TRUE(std::regex_match(id, std::regex("ipc_tests-[0-9A-F-]{36}"))) << id;
  // Each call makes a new GUID, so two ids differ.
  EXPECT_NE(id, MakeUniqueId());
}

}  // namespace
}  // namespace ipc
