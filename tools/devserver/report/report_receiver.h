// The report server of the local back end: takes one framed upload per connection on a loopback
// port chosen by the system, unwraps the payload key with its private key, decrypts and decodes
// the event, records it, and answers as scripted.
#pragma once

#include "report/upload_packet.h"
#include "report_keys.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace devserver {

// How the receiver answers an upload.
enum class ReportAnswer {
  CloseAtOnce,   // close without a byte: an empty answer
  Result0,       // a verdict record with result 0
  ResultMinus1,  // a verdict record with result -1: the upload is rejected
  Garbage,       // bytes that are no answer at all
  Silence,       // keep the connection open and say nothing until the receiver stops
  Reset,         // reset the connection
  Oversize,      // more bytes than any answer may have
};

struct ReceivedEvent {
  std::string app_key;
  std::string payload_key;  // as unwrapped from "trk_key"
  std::string event_code;
  report::EventParams params;  // values as they travel, escaped
  int64_t event_time = 0;
};

class ReportReceiver {
 public:
  explicit ReportReceiver(std::string_view private_key_pem);
  ~ReportReceiver();
  ReportReceiver(const ReportReceiver&) = delete;
  ReportReceiver& operator=(const ReportReceiver&) = delete;

  // Listens on 127.0.0.1 at `port`, or at one the system picks; that port, or 0 on failure. A
  // receiver started again on the port of one that was killed takes the port over at once.
  uint16_t Start(uint16_t port = 0);
  // Appends each event received to the file as one JSON line before the upload is answered, so an
  // event whose upload was answered is on record even when this process is killed. False when the
  // file cannot be opened.
  bool LogEventsTo(const std::string& path);
  void Stop();

  void SetAnswer(ReportAnswer answer) { answer_ = answer; }
  std::vector<ReceivedEvent> Events() const;
  // Connections whose frame or content could not be read.
  int BadUploads() const { return bad_uploads_; }
  int Connections() const { return connections_; }
  bool WaitForEvents(size_t count, std::chrono::milliseconds timeout) const;

 private:
  void AcceptLoop();
  void Serve(int fd);
  bool ReadFrame(int fd, std::string& frame);
  void WaitForStop();
  // A server thread's loop: the accepted connections, one at a time, until the receiver stops.
  void ServeAccepted();
  // The framed verdict `result` under the payload key.
  std::string VerdictFor(int32_t result, const std::string& payload_key);

  const PayloadKeyUnwrapper unwrapper_;
  std::atomic<ReportAnswer> answer_{ReportAnswer::Result0};
  std::atomic<int> bad_uploads_{0};
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  int listen_fd_ = -1;
  int log_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::thread acceptor_;
  std::mutex servers_mutex_;
  std::condition_variable work_cv_;
  std::vector<std::thread> servers_;
  std::deque<int> accepted_;  // connections no server thread took yet
  size_t idle_servers_ = 0;   // server threads waiting, not yet promised a connection
  static constexpr size_t kMaxVerdicts = 256;
  std::mutex verdicts_mutex_;
  std::map<std::pair<int32_t, std::string>, std::string> verdicts_;
  mutable std::mutex events_mutex_;
  mutable std::condition_variable events_changed_;
  std::vector<ReceivedEvent> events_;
};

// The frame's state after `frame` bytes: nothing while more must come, else whether it is whole
// (its length field matches and it ends in CR LF).
std::optional<bool> CheckUploadFrame(std::string_view frame);
// The events of one whole upload frame and the payload key it carried; false when any layer of it
// cannot be read.
bool DecodeUploadFrame(std::string_view frame, const PayloadKeyUnwrapper& unwrapper,
                       std::vector<ReceivedEvent>& events, std::string& payload_key);

// The framed answer that carries a verdict record, encrypted under the payload key.
std::string BuildReportAnswer(int32_t result, std::string_view payload_key);

}  // namespace devserver
