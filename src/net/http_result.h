// The outcome of one HTTP operation, whichever stack carried it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace net {

struct HttpResult {
  std::string body;    // the response body as received; empty for a download or an upload
  std::string header;  // raw header lines with their line ends, every response of a redirect chain
  std::int32_t http_code = 0;   // status of the last response; 0 when none arrived
  std::int32_t error_code = 0;  // the stack's error for the transfer; 0 = success
  // What error_code means for this transfer, in words, as the stack that carried it knows it ("the
  // name does not resolve", "no answer in 10 s"); empty on success.
  std::string reason;
};

// The callers' rules: a POST needs a body; a download or an upload only a status below 400 and no error.
inline bool TransferFailed(const HttpResult& r) { return r.http_code > 399 || r.error_code != 0; }
inline bool PostFailed(const HttpResult& r) { return TransferFailed(r) || r.body.empty(); }

// A failed transfer in a user's words: "HTTP 500 (error 0)", or, when no response arrived (whatever
// status the stack gives then), what kept it from coming: "the name does not resolve (error 6)".
inline std::string DescribeFailedTransfer(const HttpResult& r) {
  const std::string what = !r.header.empty() ? "HTTP " + std::to_string(r.http_code)
                           : r.reason.empty() ? std::string("no reply")
                                              : r.reason;
  return what + " (error " + std::to_string(r.error_code) + ")";
}

// The words of a transfer that ended waiting: "no answer in 10 s" (tenths below 10 s), the time
// rounded once.
inline std::string NoAnswerIn(std::chrono::milliseconds waited) {
  const long long tenths = (waited.count() + 50) / 100;
  const std::string seconds = tenths < 100 ? std::to_string(tenths / 10) + "." + std::to_string(tenths % 10)
                                           : std::to_string((waited.count() + 500) / 1000);
  return "no answer in " + seconds + " s";
}

}  // namespace net
