// The outcome of one HTTP operation, whichever stack carried it.
#pragma once

#include <cstdint>
#include <string>

namespace net {

struct HttpResult {
  std::string body;    // the response body as received; empty for a download or an upload
  std::string header;  // raw header lines with their line ends, every response of a redirect chain
  std::int32_t http_code = 0;   // status of the last response; 0 when none arrived
  std::int32_t error_code = 0;  // the stack's error for the transfer; 0 = success
};

// The callers' rules: a POST needs a body; a download or an upload only a status below 400 and no error.
inline bool TransferFailed(const HttpResult& r) { return r.http_code > 399 || r.error_code != 0; }
inline bool PostFailed(const HttpResult& r) { return TransferFailed(r) || r.body.empty(); }

// A failed transfer in a user's words: "HTTP 500 (error 0)", or "no reply (error 7)" when no
// response arrived (whatever status the stack gives then).
inline std::string DescribeFailedTransfer(const HttpResult& r) {
  return (r.header.empty() ? std::string("no reply") : "HTTP " + std::to_string(r.http_code)) + " (error " +
         std::to_string(r.error_code) + ")";
}

}  // namespace net
