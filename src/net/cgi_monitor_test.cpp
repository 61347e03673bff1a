/*
 * Checks the keys a monitor builds on success and on failure, and that Report picks between them
 * by status and error code. The expected counts hold only when the process-wide counter is at 1 as
 * each test begins.
 */
#include "net/cgi_monitor.h"

#include <thread>

#include <gtest/gtest.h>

#include "tests/support/net/recording_event_reporter.h"

namespace net {
namespace {

TEST(CgiMonitor, SuccessCarriesSixKeysAndCountsUp) {
  CgiMonitor first("https://h/a", "{}");
  const EventParams a = first.BuildParams();
  EXPECT_EQ(a.size(), 6u);
  EXPECT_EQ(a.at("cgi_request_url"), "https://h/a");
  EXPECT_EQ(a.at("cgi_request_method"), "Post");
  EXPECT_EQ(a.at("cgi_request_result"), "0");
  EXPECT_EQ(a.at("type"), "1");
  EXPECT_EQ(a.at("count"), "1");
  EXPECT_EQ(CgiMonitor("https://h/b").BuildParams().at("count"), "2");
}

TEST(CgiMonitor, FailureCarriesRequestAndResponse) {
  CgiMonitor download("https://h/f");
  // The pause makes the elapsed milliseconds at least 50 when the params are built.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Fields in order: response body, header, HTTP status, error code.
  const EventParams p = download.BuildFailureParams({"page", "HTTP/1.1 404\r\n", 404, 0});
  EXPECT_EQ(p.at("cgi_request_method"), "Download");
  EXPECT_EQ(p.at("cgi_request_result"), "-1");
  EXPECT_EQ(p.at("cgi_request_body"), "null");
  EXPECT_EQ(p.at("cgi_request_http_code"), "404");
  EXPECT_EQ(p.at("cgi_request_error_code"), "0");
  EXPECT_EQ(p.at("cgi_request_response_body"), "page");
  EXPECT_EQ(p.at("cgi_request_response_header"), "HTTP/1.1 404\r\n");
  EXPECT_GE(std::stoi(p.at("cgi_request_comsume")), 50);
  EXPECT_EQ(p.at("count"), "1");
}

TEST(CgiMonitor, ReportChoosesByStatusAndErrorNotBody) {
  auto reporter = std::make_shared<testing::RecordingEventReporter>();
  SetEventReporter(reporter);
  CgiMonitor("u", "b").Report({"", "", 200, 0});
  // 399 still counts as success and 400 fails, whatever the body holds; error code 7 fails even
  // with status 200.
  CgiMonitor("u", "b").Report({"x", "", 399, 0});
  CgiMonitor("u", "b").Report({"x", "", 400, 0});
  CgiMonitor("u", "b").Report({"x", "", 200, 7});
  // Unset before reading, so nothing after this point lands in the recorder.
  SetEventReporter(nullptr);
  const auto events = reporter->Events();
  ASSERT_EQ(events.size(), 4u);
  const char* expected[] = {"0", "0", "-1", "-1"};
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].name, "cgi_monitor");
    EXPECT_EQ(events[i].params.at("cgi_request_result"), expected[i]) << i;
    // Each Report builds one set of params, so the numbers run from 1 to 4.
    EXPECT_EQ(events[i].params.at("count"), std::to_string(i + 1));
  }
}

}  // namespace
}  // namespace net
