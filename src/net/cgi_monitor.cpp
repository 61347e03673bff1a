/*
 * Builds and sends one "cgi_monitor" event per request. The constructor stamps the start time and
 * picks the method and body. BuildParams adds the elapsed milliseconds and the next process-wide
 * number, and BuildFailureParams lays the failure keys over that same map. Report picks one of the
 * two maps from the result.
 */
#include "net/cgi_monitor.h"

#include <atomic>
#include <cstdint>

#include "base/text.h"

namespace net {
namespace {

// Shared by every monitor on every thread. fetch_add hands out the value before the increment, so
// the first event gets 1, the next 2.
std::atomic<std::uint64_t> g_request_count{1};

}  // namespace

CgiMonitor::CgiMonitor(std::string url)
    : start_(std::chrono::steady_clock::now()), url_(std::move(url)), method_("Download"), body_("null") {}

CgiMonitor::CgiMonitor(std::string url, std::string body)
    : start_(std::chrono::steady_clock::now()), url_(std::move(url)), method_("Post"), body_(std::move(body)) {}

EventParams CgiMonitor::BuildParams() {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
  return {
      {"cgi_request_url", url_},
      {"cgi_request_method", std::string(method_)},
      {"cgi_request_comsume", std::to_string(elapsed)},
      {"cgi_request_result", "0"},
      {"type", "1"},
      {"count", std::to_string(g_request_count.fetch_add(1))},
  };
}

EventParams CgiMonitor::BuildFailureParams(const HttpResult& result) {
  EventParams params = BuildParams();
  // Overwrites the "0" that BuildParams set; the response header goes in uncut.
  params["cgi_request_result"] = "-1";
  params["cgi_request_body"] = base::CutForLog(body_);
  params["cgi_request_http_code"] = std::to_string(result.http_code);
  params["cgi_request_error_code"] = std::to_string(result.error_code);
  params["cgi_request_response_body"] = base::CutForLog(result.body);
  params["cgi_request_response_header"] = result.header;
  return params;
}

void CgiMonitor::Report(const HttpResult& result) {
  EventReporter()->Report("cgi_monitor", TransferFailed(result) ? BuildFailureParams(result) : BuildParams());
}

}  // namespace net
