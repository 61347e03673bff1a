// Uploads cross a real loopback TCP connection from the SDK's uploader to the report receiver.
#include "report_keys.h"
#include "report_receiver.h"

#include "report/report_settings.h"
#include "report/tcp_uploader.h"
#include "report/upload_packet.h"
#include "sandbox_env.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace devserver {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Each test gets a new 1024-bit RSA pair, a receiver on a loopback port the system picks, and
// report settings that point the SDK at that port with the pair's public key, so packets built
// here unwrap on that receiver.
class ReportUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = GenerateRsaKeyPair(1024);
    ASSERT_FALSE(keys_.private_pem.empty());
    receiver_ = std::make_unique<ReportReceiver>(keys_.private_pem);
    port_ = receiver_->Start();
    ASSERT_NE(port_, 0);
    // The settings are installed before LoadReportSettings reads them, so settings_ carries this
    // test's port and key.
    testsupport::UseSettings({{"report", {{"host", "127.0.0.1"}, {"port", port_}, {"rsa_public_key", keys_.public_pem}}}});
    settings_ = report::LoadReportSettings();
    // Keys of this test's own server key; the process-wide pair may have been made for another.
    keys_used_ = report::MakePayloadKeys(settings_);
  }

  std::string Packet(const std::string& code, const report::EventParams& params) {
    std::string body;
    // EXPECT rather than ASSERT: gtest's fatal assertions work only in functions returning void.
    EXPECT_TRUE(report::BuildUploadPacket("CORVANEAPPKEY001", code, params, keys_used_, body));
    return body;
  }

  RsaKeyPair keys_;
  std::unique_ptr<ReportReceiver> receiver_;
  uint16_t port_ = 0;
  report::ReportSettings settings_;
  report::PayloadKeys keys_used_;
};

TEST_F(ReportUpload, EventArrivesIntact) {
  report::EventParams params = {{"event_time", "1700000000456"}, {"page_id", "install_start_card"},
                                {"detail", "a=b&c"}, {"text", "\xE4\xB8\xAD"}};
  // Adds p0 to p35, each 40 copies of 'a' + i % 26, so p26 repeats p0's 'a'; the event carries 40
  // parameters in all.
  for (int i = 0; i < 36; ++i) params["p" + std::to_string(i)] = std::string(40, static_cast<char>('a' + i % 26));
  report::TcpUploader uploader;
  std::string response;
  ASSERT_TRUE(uploader.Upload(settings_.host, settings_.port, Packet("jq_imp", params), response));
  ASSERT_TRUE(receiver_->WaitForEvents(1, milliseconds(2000)));

  const auto events = receiver_->Events();
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.app_key, "CORVANEAPPKEY001");
  EXPECT_EQ(e.payload_key, keys_used_.payload_key);
  EXPECT_EQ(e.event_code, "jq_imp");
  EXPECT_EQ(e.event_time, 1700000000456);
  // Only "detail" is rewritten before comparing, so every other value, the multibyte "text" too,
  // is expected byte for byte as sent.
  params["detail"] = "a%3Db%26c";  // values travel escaped
  EXPECT_EQ(e.params, params);
  // The fixture's receiver answers Result0 unless told otherwise, which the uploader decrypts with
  // the same payload key and judges Accepted.
  EXPECT_EQ(report::JudgeAnswer(response, keys_used_.payload_key), report::AnswerVerdict::Accepted);
  EXPECT_EQ(receiver_->BadUploads(), 0);
}

// A receiver killed while it appended leaves a line cut short; the next receiver's lines are read
// whole after it, and a log that ends whole gets no empty line.
TEST_F(ReportUpload, TheLogOfAKilledReceiverDoesNotSwallowTheNextLine) {
  const std::filesystem::path dir = testsupport::MakeTempDir("receiver-log");
  // Two starting logs, one whose last line was cut without a newline and one that ends whole; the
  // std::string copy allows ends_with below.
  for (const std::string before : {"{\"app_key\":\"A\"}\n{\"app_key\":\"CUT", "{\"app_key\":\"A\"}\n"}) {
    const auto log = dir / "received.jsonl";
    std::ofstream(log, std::ios::trunc) << before;
    // A receiver of its own, so each round starts on the prepared file and a fresh port.
    ReportReceiver receiver(keys_.private_pem);
    ASSERT_TRUE(receiver.LogEventsTo(log.string()));
    const uint16_t port = receiver.Start();
    ASSERT_NE(port, 0);
    std::string response;
    ASSERT_TRUE(report::TcpUploader().Upload("127.0.0.1", port, Packet("jq_imp", {{"i", "1"}}), response));
    receiver.Stop();

    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Cut log: the old line, the fragment on its own line, then the new event, 3 lines; whole log:
    // 2, with no empty line between.
    ASSERT_EQ(lines.size(), before.ends_with('\n') ? 2u : 3u);
    // Parsing without exceptions yields a non-object for a broken line, so the assertion prints
    // the line instead of throwing.
    const auto last = nlohmann::json::parse(lines.back(), nullptr, false);
    ASSERT_TRUE(last.is_object()) << lines.back();
    EXPECT_EQ(last["event_code"], "jq_imp");
  }
}

TEST_F(ReportUpload, EachScriptedAnswerGivesItsVerdict) {
  struct Case {
    ReportAnswer answer;
    bool uploaded;
    report::AnswerVerdict verdict;
  };
  const Case cases[] = {
      {ReportAnswer::CloseAtOnce, true, report::AnswerVerdict::Empty},
      {ReportAnswer::Result0, true, report::AnswerVerdict::Accepted},
      {ReportAnswer::ResultMinus1, true, report::AnswerVerdict::Rejected},
      {ReportAnswer::Garbage, true, report::AnswerVerdict::Unparseable},
      {ReportAnswer::Reset, false, report::AnswerVerdict::Empty},
      // Longer than any answer may be: it cannot be read, so it counts as taken.
      {ReportAnswer::Oversize, true, report::AnswerVerdict::Unparseable},
  };
  const std::string body = Packet("jq_clck", {{"element_id", "install_btn"}});
  report::TcpUploader uploader;
  size_t expected_events = 0;
  for (const auto& c : cases) {
    // The enum class is cast to print it: a failure under Reset shows 5, under Oversize 6.
    SCOPED_TRACE(static_cast<int>(c.answer));
    receiver_->SetAnswer(c.answer);
    std::string response;
    EXPECT_EQ(uploader.Upload(settings_.host, settings_.port, body, response), c.uploaded);
    // The count rises by one in every case, Reset too, where Upload fails: the event is expected
    // on record whatever the answer.
    EXPECT_TRUE(receiver_->WaitForEvents(++expected_events, milliseconds(2000)));
    if (c.uploaded) {
      const auto verdict = report::JudgeAnswer(response, keys_used_.payload_key);
      EXPECT_EQ(verdict, c.verdict);
      EXPECT_EQ(report::IsAccepted(verdict), c.verdict == report::AnswerVerdict::Accepted);
    }
  }
}

TEST_F(ReportUpload, SilentServerFailsAfterTheStoppingTimeOut) {
  receiver_->SetAnswer(ReportAnswer::Silence);
  bool running = false;
  // The running check is false from the start, and the bounds of 450 and 2500 ms expect failure
  // near the 500 ms value rather than the 3000 ms one.
  report::TcpUploader uploader([&] { return running; }, {3000, 500});
  std::string response;
  const auto start = steady_clock::now();
  EXPECT_FALSE(uploader.Upload(settings_.host, settings_.port, Packet("jq_imp", {}), response));
  const auto waited = steady_clock::now() - start;
  EXPECT_GE(waited, milliseconds(450));
  EXPECT_LT(waited, milliseconds(2500));
  EXPECT_TRUE(receiver_->WaitForEvents(1, milliseconds(2000)));
}

TEST_F(ReportUpload, OneDeadlineBoundsTheWholeAttempt) {
  receiver_->SetAnswer(ReportAnswer::Silence);
  struct Case {
    const char* name;
    report::UploadTimeouts timeouts;
    int stop_after_ms;  // -1: the transport keeps running
    int at_least_ms, below_ms;
  };
  // First case: with the transport running, the third value, 800 ms, bounds the whole attempt,
  // hence 700 to 1800 ms. Second: running turns false at 400 ms and the 300 ms value follows,
  // about 700 ms, inside 650 to 1500 and far below 10000.
  const Case cases[] = {
      {"attempt shorter than a receive", {3000, 500, 800}, -1, 700, 1800},
      {"stop during the wait", {3000, 300, 10000}, 400, 650, 1500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> running{true};
    report::TcpUploader uploader([&] { return running.load(); }, c.timeouts);
    std::thread stopper;
    if (c.stop_after_ms >= 0) {
      stopper = std::thread([&] {
        std::this_thread::sleep_for(milliseconds(c.stop_after_ms));
        running = false;
      });
    }
    std::string response;
    const auto start = steady_clock::now();
    EXPECT_FALSE(uploader.Upload(settings_.host, settings_.port, Packet("jq_imp", {}), response));
    const auto waited = steady_clock::now() - start;
    // Joined within the round: a joinable std::thread destroyed at the iteration's end would call
    // std::terminate, and the lambda refers to c and running.
    if (stopper.joinable()) stopper.join();
    EXPECT_GE(waited, milliseconds(c.at_least_ms));
    EXPECT_LT(waited, milliseconds(c.below_ms));
  }
}

TEST_F(ReportUpload, HardStopShutsTheUploadsInProgress) {
  receiver_->SetAnswer(ReportAnswer::Silence);
  auto cancel = std::make_shared<report::UploadCancel>();
  report::TcpUploader uploader(nullptr, {3000, 500, 10000}, cancel);
  std::thread stopper([&] {
    // The recorded event shows the upload was received and sits in the silent wait when ShutAll
    // comes; a failed ASSERT here only leaves the lambda, skipping the shut.
    ASSERT_TRUE(receiver_->WaitForEvents(1, milliseconds(2000)));
    cancel->ShutAll();
  });
  std::string response;
  const auto start = steady_clock::now();
  EXPECT_FALSE(uploader.Upload(settings_.host, settings_.port, Packet("jq_imp", {}), response));
  stopper.join();
  EXPECT_LT(steady_clock::now() - start, milliseconds(1500));
  // Once shut, nothing more is sent.
  EXPECT_FALSE(uploader.Upload(settings_.host, settings_.port, Packet("jq_imp", {}), response));
  // One connection in all: the second Upload never connected.
  EXPECT_EQ(receiver_->Connections(), 1);
}

TEST_F(ReportUpload, FinishedConnectionsDoNotPileUp) {
  // Each connection's thread is joined once it ends, not when the receiver stops: the process's
  // thread count stays flat over many uploads.
  const auto threads = [] {
    size_t n = 0;
    // One entry of /proc/self/task per thread of this process.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  report::TcpUploader uploader;
  const std::string body = Packet("jq_imp", {});
  const size_t before = threads();
  for (int i = 0; i < 200; ++i) {
    std::string response;
    ASSERT_TRUE(uploader.Upload(settings_.host, settings_.port, body, response));
  }
  ASSERT_TRUE(receiver_->WaitForEvents(200, milliseconds(5000)));
  std::string response;
  ASSERT_TRUE(uploader.Upload(settings_.host, settings_.port, body, response));  // reaps the others
  // At most four threads more than before the 200 uploads.
  EXPECT_LT(threads(), before + 5);
}

TEST_F(ReportUpload, UnreachableServersFailWithoutSending) {
  report::TcpUploader uploader(nullptr, {1000, 500});
  std::string response;
  const std::string body = Packet("jq_imp", {});
  // A name that does not resolve must not fall back to 0.0.0.0, where this receiver listens too.
  // An empty label fails in the resolver itself, so the test sends no name query anywhere.
  EXPECT_FALSE(uploader.Upload("report..invalid", settings_.port, body, response));
  // The zero count at the end shows that none of the three attempts connected.
  EXPECT_FALSE(uploader.Upload("127.0.0.1", settings_.port, "", response));
  receiver_->Stop();
  EXPECT_FALSE(uploader.Upload("127.0.0.1", settings_.port, body, response));
  EXPECT_EQ(receiver_->Connections(), 0);
  EXPECT_TRUE(response.empty());
}

TEST_F(ReportUpload, BrokenFramesAreCountedNotRecorded) {
  report::TcpUploader uploader;
  const std::string body = Packet("jq_imp", {});
  // The third frame keeps the first two bytes and the total length, 2 + (n - 4) + 2 = n, and ends
  // in CR LF; only its content differs.
  const std::string broken[] = {
      body.substr(0, body.size() - 1),                 // shorter than its length
      body.substr(0, body.size() - 2) + "\n\r",        // no CR LF at its end
      body.substr(0, 2) + std::string(body.size() - 4, 'x') + "\r\n",  // not a packet
  };
  for (const auto& frame : broken) {
    std::string response;
    // Sending succeeds, so Upload returns true, but no answer comes back.
    EXPECT_TRUE(uploader.Upload(settings_.host, settings_.port, frame, response));
    EXPECT_TRUE(response.empty());
  }
  receiver_->Stop();
  // Each broken frame counts once as bad, and none reaches the events.
  EXPECT_EQ(receiver_->BadUploads(), 3);
  EXPECT_TRUE(receiver_->Events().empty());
}

TEST(ReportKeys, WrappedKeyLengthFollowsTheKeySize) {
  for (int bits : {1024, 2048}) {
    SCOPED_TRACE(bits);
    const auto pair = GenerateRsaKeyPair(bits);
    const std::string wrapped = report::WrapPayloadKey("0123456789ABCDEF", pair.public_pem);
    // RSA output has the modulus's size, then padded base64: 1024 bits is 128 bytes, (128 + 2) / 3
    // * 4 = 172 characters; 2048 bits gives 344.
    EXPECT_EQ(wrapped.size(), static_cast<size_t>((bits / 8 + 2) / 3 * 4));
    const PayloadKeyUnwrapper unwrapper(pair.private_pem);
    EXPECT_EQ(unwrapper.Unwrap(wrapped), "0123456789ABCDEF");
    EXPECT_EQ(unwrapper.Unwrap(wrapped), "0123456789ABCDEF");  // the second time from what it kept
    report::ReportSettings settings;
    settings.rsa_public_key = pair.public_pem;
    // Keys made through the settings path round-trip too: the wrapped key unwraps to its payload
    // key.
    const auto keys = report::MakePayloadKeys(settings);
    EXPECT_EQ(unwrapper.Unwrap(keys.wrapped_key), keys.payload_key);
  }
}

}  // namespace
}  // namespace devserver
