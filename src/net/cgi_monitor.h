// Request monitoring: every request of both HTTP stacks is reported as one "cgi_monitor" event
// with its URL, kind, duration, outcome and a process-wide running number.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "net/event_reporter.h"
#include "net/http_result.h"

namespace net {

class CgiMonitor {
 public:
  // Download form: method "Download", body "null".
  explicit CgiMonitor(std::string url);
  // POST form: method "Post" with the request body.
  CgiMonitor(std::string url, std::string body);

  // Sends "cgi_monitor" once the request has ended: the six keys on success, the failure keys
  // (request and response bodies cut to their first 2 KiB) when http_code > 399 or error_code != 0.
  void Report(const HttpResult& result);

  EventParams BuildParams();
  EventParams BuildFailureParams(const HttpResult& result);

 private:
  std::chrono::steady_clock::time_point start_;
  std::string url_;
  std::string_view method_;
  std::string body_;
};

}  // namespace net
