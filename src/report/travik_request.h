// One queued event of the SDK: its prepared parameters, its framed upload body, its attempt count
// and the uploader chosen for it; and its one upload attempt on a pool thread.
#pragma once

#include "report/travik_client.h"
#include "report/travik_uploader.h"
#include "report/upload_packet.h"

#include <cstdint>
#include <memory>
#include <string>

namespace report {

class TravikRequest : public std::enable_shared_from_this<TravikRequest> {
 public:
  TravikRequest(std::string event_code, EventParams params);

  // Frames the body from the parameters (three tries); an empty body marks the request invalid.
  bool BuildBody();
  // Whether the request can be sent: its body is framed, or will be at its first attempt.
  bool valid() const { return body_pending_ || !body.empty(); }
  // After InitSDK: the configured uploader and application key, for a request built before it.
  void Reconfigure();
  // One attempt: counts it, uploads, and posts the result to the transport.
  void Run();
  bool CheckResponse(const std::string& response) const;

  int64_t row_id = 0;
  int64_t event_time = 0;
  uint32_t report_count = 0;
  Travik::RequestPriority priority = Travik::kPriorityNormal;
  std::string event_code;
  std::string body;  // empty until framed (see valid())
  EventParams params;
  std::shared_ptr<TravikUploader> uploader;
  bool configured = false;  // built with the configuration of InitSDK

 private:
  bool body_pending_ = false;  // framed by the first attempt, on an upload thread
};

std::shared_ptr<TravikRequest> MakeTravikRequest(const std::string& event_code, EventParams params);

// The uploader a request gets: TCP for upload type 1, else one that always fails.
std::shared_ptr<TravikUploader> MakeUploader(int32_t upload_type);

// The uploader that never uploads.
class HttpUploader : public TravikUploader {
 public:
  bool Upload(const std::string&, uint16_t, const std::string&, std::string&) override { return false; }
};

namespace utils {
void LogRequest(std::string_view tag, const TravikRequest& request);
}  // namespace utils

}  // namespace report
