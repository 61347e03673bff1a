// One upload on its own TCP connection: connect with a time-out, send the whole body, half-close,
// read the answer until the server closes. The whole attempt, name resolution included, ends by one
// deadline, which a stop of the transport shortens; a hard stop shuts the sockets in use at once.
#pragma once

#include "report/travik_uploader.h"

#include <functional>
#include <memory>
#include <mutex>
#include <set>

namespace report {

// Time-outs for the connection and for each receive, while the transport runs and once its stop
// has begun, and the bound of one whole attempt.
struct UploadTimeouts {
  int running_ms = 3000;
  int stopping_ms = 500;
  int attempt_ms = 10000;
};

// The sockets of the uploads in progress, so that a hard stop can shut them; after ShutAll every
// new upload fails at once.
class UploadCancel {
 public:
  bool Register(int fd);  // false once shut
  void Unregister(int fd);
  void ShutAll();
  bool shut() const;

 private:
  mutable std::mutex mutex_;
  std::set<int> fds_;
  bool shut_ = false;
};

class TcpUploader : public TravikUploader {
 public:
  // `transport_running` tells whether the transport still runs; without it, it always does.
  explicit TcpUploader(std::function<bool()> transport_running = {}, UploadTimeouts timeouts = {},
                       std::shared_ptr<UploadCancel> cancel = {});

  bool Upload(const std::string& host, uint16_t port, const std::string& body, std::string& response) override;

 private:
  std::function<bool()> transport_running_;
  UploadTimeouts timeouts_;
  std::shared_ptr<UploadCancel> cancel_;
};

}  // namespace report
