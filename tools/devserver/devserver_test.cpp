/*
 * Checks DevServer in process against a temporary root holding a 100000-byte file: scripted
 * queues, port refusal, single ranges with ETag and If-Range, each file fault, and the hostile
 * reply modes. The DevServerProgram tests run the program as a child and read its ports from a
 * JSON object. They fetch a file over TLS and plain HTTP, deliver a report upload and verify its
 * accepted answer, survive clients dropping TLS replies midway, and reach a black hole that never
 * answers. Timing checks use lower bounds only, derived from each fault's configured rate or
 * delay.
 */
#include "tools/devserver/devserver.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "report/tcp_uploader.h"
#include "report/upload_packet.h"
#include "sandbox_env.h"
#include "tests/support/devserver/devserver_program.h"
#include "tools/devserver/report/report_keys.h"

namespace devserver {
namespace {

using testing::DevServerProgram;

class DevServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = testsupport::MakeTempDir("www");
    content.resize(100000);
    // Byte i is (i*31+7) truncated to char, so neighbouring bytes differ and a shifted range would
    // not compare equal.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + 7);
    std::ofstream(root / "c.bin", std::ios::binary) << content;
    // Port 0 lets the server pick any free loopback port.
    server = std::make_unique<DevServer>(Options{.root = root});
    ASSERT_TRUE(server->ok());
  }
  httplib::Client Client() { return httplib::Client("127.0.0.1", server->port()); }

  std::filesystem::path root;
  std::string content;
  std::unique_ptr<DevServer> server;
};

TEST_F(DevServerTest, ScriptedRepliesAreAQueueWhoseLastStays) {
  server->Script("/api", {Status(500, "busy"), Status(200, ""), Redirect(302, "/elsewhere")});
  auto client = Client();
  const int expected[] = {500, 200, 302, 302};
  // Four requests against three replies: the last, 302, repeats for the fourth.
  for (int status : expected) EXPECT_EQ(client.Post("/api", "b", "text/plain")->status, status);
  const auto log = server->Requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].body, "b");
}

// A port another server listens on is refused, not shared: the second server is not ok.
TEST_F(DevServerTest, APortAlreadyTakenIsRefused) {
  // Binding the first server's port fails because SO_REUSEPORT is not set; the first server keeps
  // serving.
  const DevServer second(Options{.root = root, .port = server->port()});
  EXPECT_FALSE(second.ok());
  ASSERT_TRUE(Client().Get("/c.bin"));
}

TEST_F(DevServerTest, FilesServeSingleRangesWithETag) {
  auto client = Client();
  const auto whole = client.Get("/c.bin");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, content);
  const std::string etag = whole->get_header_value("ETag");
  EXPECT_FALSE(etag.empty());

  struct Case {
    std::string range;
    int status;
    size_t first, length;
  };
  // Per ParseRange: "-5" is the last five bytes, "99990-200000" is clamped to ten, and "100000-"
  // starts past the end and gets 416.
  const Case cases[] = {
      {"bytes=10-19", 206, 10, 10},
      {"bytes=99990-", 206, 99990, 10},
      {"bytes=-5", 206, 99995, 5},
      {"bytes=99990-200000", 206, 99990, 10},
      {"bytes=100000-", 416, 0, 0},
  };
  for (const auto& c : cases) {
    const auto r = client.Get("/c.bin", {{"Range", c.range}});
    ASSERT_TRUE(r) << c.range;
    EXPECT_EQ(r->status, c.status) << c.range;
    if (c.status == 206) {
      EXPECT_EQ(r->body, content.substr(c.first, c.length)) << c.range;
    }
  }
  // A stale validator gets the whole file.
  const auto stale = client.Get("/c.bin", {{"Range", "bytes=0-9"}, {"If-Range", "\"old\""}});
  EXPECT_EQ(stale->status, 200);
  EXPECT_EQ(client.Get("/c.bin", {{"Range", "bytes=0-9"}, {"If-Range", etag}})->status, 206);
  // The ".." element fails the path check, so the request falls through to 404.
  EXPECT_EQ(client.Get("/../secret")->status, 404);
}

TEST_F(DevServerTest, FaultSwitches) {
  auto client = Client();
  FileFaults faults;
  faults.no_ranges = true;
  faults.refuse_head = true;
  faults.fail_first = 2;
  server->SetFileFaults(faults);
  // fail_first 2 fails only the first two file requests; the third, with no_ranges set, returns
  // the whole file despite its Range header.
  EXPECT_EQ(client.Get("/c.bin")->status, 500);
  EXPECT_EQ(client.Get("/c.bin")->status, 500);
  const auto ranged = client.Get("/c.bin", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(ranged->status, 200);
  EXPECT_EQ(ranged->body.size(), content.size());
  EXPECT_EQ(client.Head("/c.bin")->status, 405);

  faults = {};
  faults.corrupt = true;
  server->SetFileFaults(faults);
  const auto corrupt = client.Get("/c.bin");
  ASSERT_EQ(corrupt->body.size(), content.size());
  EXPECT_NE(corrupt->body, content);
  // Offset 0 is a multiple of 4096 and changes; offsets 1 to 4095 do not.
  EXPECT_EQ(corrupt->body.substr(1, 4095), content.substr(1, 4095));

  faults = {};
  faults.drop_after = 5000;
  server->SetFileFaults(faults);
  std::string received;
  const auto dropped = client.Get("/c.bin", [&](const char* d, size_t n) {
    received.append(d, n);
    return true;
  });
  EXPECT_FALSE(dropped);
  // The client sees a failed result and exactly the first 5000 bytes.
  EXPECT_EQ(received, content.substr(0, 5000));

  faults = {};
  faults.stall_after = 1000;
  server->SetFileFaults(faults);
  // A 300 ms read timeout ends the wait; the stall itself would hold the connection for 60 s.
  client.set_read_timeout(0, 300000);
  received.clear();
  EXPECT_FALSE(client.Get("/c.bin", [&](const char* d, size_t n) {
    received.append(d, n);
    return true;
  }));
  EXPECT_EQ(received.size(), 1000u);

  faults = {};
  // The last 10000-byte block starts at offset 90000, due 450 ms in, so the reply takes at least
  // 400 ms.
  faults.bytes_per_second = 200000;
  server->SetFileFaults(faults);
  const auto started = std::chrono::steady_clock::now();
  // A fresh client, so this reply does not share the connection used above.
  const auto limited = Client().Get("/c.bin");
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->body, content);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));

  // A shared rate holds for all connections together: four at once take as long as four in a row.
  faults = {};
  // Four copies make 400000 bytes. The final 40000-byte block cannot start before 360000 bytes
  // have used the link, which takes 450 ms at 800000 B/s.
  faults.shared_bytes_per_second = 800000;
  server->SetFileFaults(faults);
  const auto shared_start = std::chrono::steady_clock::now();
  std::vector<std::thread> readers;
  std::atomic<int> whole{0};
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      const auto reply = Client().Get("/c.bin");
      if (reply && reply->body == content) ++whole;
    });
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(whole, 4);
  EXPECT_GE(std::chrono::steady_clock::now() - shared_start, std::chrono::milliseconds(450));
}

TEST_F(DevServerTest, HostileSwitchesHoldTrickleAndFill) {
  // Silent: the request is taken and nothing comes back while the server runs.
  server->Script("/quiet", {Silent()});
  auto quiet = Client();
  // A 500 ms read timeout ends the wait, since a silent reply would hold for up to ten minutes.
  quiet.set_read_timeout(0, 500000);
  EXPECT_FALSE(quiet.Get("/quiet"));
  FileFaults faults;
  faults.silent = true;
  server->SetFileFaults(faults);
  // The same client and timeout, now against the silent file fault.
  EXPECT_FALSE(quiet.Get("/c.bin"));

  // Trickle: one byte per period, for scripted replies and files alike.
  Reply slow = Status(200, "abcd");
  slow.trickle_ms = 150;
  server->Script("/slow", {slow});
  faults = {};
  faults.trickle_ms = 150;
  server->SetFileFaults(faults);
  for (const char* path : {"/slow", "/c.bin"}) {
    std::string received;
    auto client = Client();
    const auto started = std::chrono::steady_clock::now();
    client.Get(path, [&](const char* d, size_t n) {
      received.append(d, n);
      // Stops after four bytes; the three 150 ms waits between them make at least 450 ms.
      return received.size() < 4;
    });
    EXPECT_EQ(received.size(), 4u) << path << ": one byte per block";
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400)) << path;
  }

  // Filler: a body of the given size, streamed.
  Reply huge = Status(500);
  // Three MiB of filler under status 500.
  huge.filler_bytes = 3u << 20;
  server->Script("/huge", {huge});
  const auto filled = Client().Get("/huge");
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->status, 500);
  EXPECT_EQ(filled->body, std::string(3u << 20, 'x'));
}

TEST(DevServerProgram, ServesFilesAndReceivesReports) {
  const auto dir = testsupport::MakeTempDir("prog");
  std::ofstream(dir / "hello.txt") << "hello";
  // The private half goes to the program as its report key, the public half into the client's
  // settings below.
  const auto keys = GenerateRsaKeyPair(1024);
  std::ofstream(dir / "report.key") << keys.private_pem;
  DevServerProgram program(dir, {"--root", dir.string(), "--report-key", (dir / "report.key").string()});
  const auto& ports = program.ports;
  ASSERT_TRUE(ports.is_object());

  httplib::Client secure("https://127.0.0.1:" + std::to_string(ports["https"].get<int>()));
  secure.set_ca_cert_path(BuiltTestCerts().ca());
  secure.enable_server_certificate_verification(true);
  const auto over_tls = secure.Get("/hello.txt");
  ASSERT_TRUE(over_tls);
  EXPECT_EQ(over_tls->body, "hello");
  httplib::Client plain("127.0.0.1", ports["http"].get<int>());
  EXPECT_EQ(plain.Get("/hello.txt")->body, "hello");

  // An event uploaded under the matching public key is taken and answered as accepted.
  testsupport::UseSettings({{"report", {{"rsa_public_key", keys.public_pem}}}});
  // Builds a packet and uploads it over TCP to the program's report port; the answer is judged
  // with the payload key.
  std::string packet, response;
  ASSERT_TRUE(report::BuildUploadPacket("CORVANEAPPKEY001", "installer_stage", {{"state", "0"}}, packet));
  ASSERT_TRUE(report::TcpUploader().Upload("127.0.0.1", ports["report"].get<uint16_t>(), packet, response));
  EXPECT_EQ(report::JudgeAnswer(response, report::GetPayloadKeys().payload_key), report::AnswerVerdict::Accepted);

  // Stop returns the child's wait status, which must show a normal exit with code 0.
  const int status = program.Stop();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Clients that go away in the middle of a TLS reply end that reply only: the program goes on
// serving and, stopped, ends with its own code.
TEST(DevServerProgram, ClientsThatGoAwayMidReplyEndThatReplyOnly) {
  const auto dir = testsupport::MakeTempDir("prog");
  // A 16 MiB file keeps each reply mid-stream when its client quits.
  std::ofstream(dir / "big.bin", std::ios::binary) << std::string(16 << 20, 'b');
  std::ofstream(dir / "hello.txt") << "hello";
  DevServerProgram program(dir, {"--root", dir.string()});
  ASSERT_TRUE(program.ports.is_object());
  const auto client = [&] {
    httplib::Client secure("https://127.0.0.1:" + std::to_string(program.ports["https"].get<int>()));
    secure.set_ca_cert_path(BuiltTestCerts().ca());
    secure.enable_server_certificate_verification(true);
    return secure;
  };
  for (int i = 0; i < 4; ++i) {
    auto secure = client();
    // The receiver refuses the first bytes, so the client abandons the TLS reply and the Get
    // fails.
    EXPECT_FALSE(secure.Get("/big.bin", [](const char*, size_t) { return false; }));
  }
  // A new client afterwards still gets a full reply.
  const auto hello = client().Get("/hello.txt");
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->body, "hello");
  const int status = program.Stop();
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The black hole takes the connection and never answers: a TLS client waits out its own limit.
TEST(DevServerProgram, TheBlackHoleTakesConnectionsAndNeverAnswers) {
  const auto dir = testsupport::MakeTempDir("prog");
  DevServerProgram program(dir, {});
  ASSERT_TRUE(program.ports.is_object());
  ASSERT_TRUE(program.ports.contains("black_hole"));
  httplib::Client secure("https://127.0.0.1:" + std::to_string(program.ports["black_hole"].get<int>()));
  // One-second limits: the black hole never handshakes, so the Get fails, and only after close to
  // a second.
  secure.set_connection_timeout(1, 0);
  secure.set_read_timeout(1, 0);
  const auto started = std::chrono::steady_clock::now();
  const auto answer = secure.Get("/");
  EXPECT_FALSE(answer);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
}

}  // namespace
}  // namespace devserver
