// One upload on its own TCP connection: connect with a time-out, send the whole body, half-close,
// read the answer until the server closes.
#pragma once

#include "report/travik_uploader.h"

#include <functional>

namespace report {

// Time-outs for the connection and for each receive, while the transport runs and once its stop
// has begun.
struct UploadTimeouts {
  int running_ms = 3000;
  int stopping_ms = 500;
};

class TcpUploader : public TravikUploader {
 public:
  // `transport_running` tells whether the transport still runs; without it, it always does.
  explicit TcpUploader(std::function<bool()> transport_running = {}, UploadTimeouts timeouts = {});

  bool Upload(const std::string& host, uint16_t port, const std::string& body, std::string& response) override;

 private:
  std::function<bool()> transport_running_;
  UploadTimeouts timeouts_;
};

}  // namespace report
