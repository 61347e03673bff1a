/*
 * Runs the report endpoint on loopback: an acceptor thread queues connections for a pool of server
 * threads, each of which reads one framed upload, decodes it and decrypts it with the unwrapped
 * payload key, stores its events in memory and optionally as JSON lines, then answers as the
 * current ReportAnswer says. A byte that Stop writes to a pipe wakes every poll in the acceptor,
 * the readers and silent answers. servers_mutex_ guards the queue, the thread list and the idle
 * count. Server threads read log_fd_ without a lock, and main calls LogEventsTo before Start.
 */
#include "report_receiver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>

namespace devserver {
namespace {

// Each wait for more upload bytes gives up after 5 seconds, and the upload counts as bad.
constexpr int kReadTimeoutMs = 5000;

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE; a short send
    // loops on the rest.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string ToString(const report::CodecBuffer& b) { return std::string(b.view()); }

}  // namespace

// The verdict is wrapped layer by layer: the result struct goes into a map under "detail", that
// map's bytes become the envelope's data, the encoded envelope is encrypted with the upload's
// payload key, and the cipher text becomes the outer body, which is framed. The codec calls return
// non-zero on failure; any failed layer gives an empty string.
std::string BuildReportAnswer(int32_t result, std::string_view payload_key) {
  report::ResponsePackage verdict;
  verdict.result = result;
  verdict.text1.Assign("ok");
  report::CodecStream detail;
  if (report::writeStruct(detail, verdict)) return {};
  report::CodecMap data("list<char>");
  if (data.Append("detail", detail.buffer.view())) return {};
  report::CodecStream data_block;
  if (report::writeStringBytesMap(data_block, data, 0)) return {};

  report::ResponseEnvelope envelope;
  envelope.number1 = 1;
  envelope.text5.Assign("report");
  envelope.text6.Assign("request_v2");
  envelope.data.Assign(data_block.buffer.view());
  report::CodecStream plain;
  if (envelope.Encode(plain)) return {};
  auto cipher = report::EncryptPayload(plain.buffer, payload_key);
  if (!cipher) return {};

  report::SocketResponsePackage outer;
  outer.body = std::move(*cipher);
  report::CodecStream wire;
  std::string frame;
  if (outer.Encode(wire) || !report::FramePacket(wire, frame)) return {};
  return frame;
}

ReportReceiver::ReportReceiver(std::string_view private_key_pem) : unwrapper_(private_key_pem) {}

ReportReceiver::~ReportReceiver() { Stop(); }

uint16_t ReportReceiver::Start(uint16_t port) {
  // Returns 0 at any failure.
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) return 0;
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return 0;
  const int reuse = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With port 0 the system picks one; getsockname reads back the port actually bound, which is
  // returned.
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return 0;
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return ntohs(address.sin_port);
}

void ReportReceiver::Stop() {
  // The exchange makes every later call, including the destructor's after an explicit Stop, return
  // at once.
  if (stopping_.exchange(true)) return;
  // The byte is never read, so the pipe stays readable and every poll on it wakes, now or later.
  if (stop_pipe_[1] >= 0) (void)!::write(stop_pipe_[1], "x", 1);
  // The acceptor is joined first, so no connection is queued and no thread added after the list is
  // taken below.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> servers;
  {
    std::lock_guard lock(servers_mutex_);
    servers.swap(servers_);
    // Connections still queued are closed unserved; with the queue empty and stopping_ set,
    // waiting server threads return once notified.
    for (const int fd : accepted_) ::close(fd);
    accepted_.clear();
  }
  work_cv_.notify_all();
  for (auto& t : servers) t.join();
  for (int* fd : {&listen_fd_, &stop_pipe_[0], &stop_pipe_[1], &log_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

bool ReportReceiver::LogEventsTo(const std::string& path) {
  log_fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd_ < 0) return false;
  // A receiver killed while it appended leaves its last line cut short: this one's first line must
  // not be read as that line's end.
  char last = '\n';
  const off_t size = ::lseek(log_fd_, 0, SEEK_END);
  if (size > 0 && ::pread(log_fd_, &last, 1, size - 1) == 1 && last != '\n') return ::write(log_fd_, "\n", 1) == 1;
  return true;
}

std::vector<ReceivedEvent> ReportReceiver::Events() const {
  std::lock_guard lock(events_mutex_);
  return events_;
}

bool ReportReceiver::WaitForEvents(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(events_mutex_);
  // False when the timeout passes with fewer than `count` events; Serve notifies after storing
  // each upload's events.
  return events_changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
}

void ReportReceiver::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accept, so a stop wins over a pending connection.
    if (fds[1].revents) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    // A connection goes to a server thread that waits idle, or to a new one. Threads are kept until
    // the receiver stops: a thread that ends unmaps part of its stack, which makes every core
    // running this process drop its address translations (a costly interrupt in a virtual
    // machine), and the process that reports to this receiver is often the one being measured.
    std::lock_guard lock(servers_mutex_);
    accepted_.push_back(fd);
    // A woken idle thread or the new one takes the fd from the queue.
    if (idle_servers_ > 0) {
      --idle_servers_;
      work_cv_.notify_one();
    } else {
      servers_.emplace_back([this] { ServeAccepted(); });
    }
  }
}

void ReportReceiver::ServeAccepted() {
  std::unique_lock lock(servers_mutex_);
  for (;;) {
    // Queued work is served first; a thread returns only when stopping with an empty queue.
    work_cv_.wait(lock, [this] { return !accepted_.empty() || stopping_; });
    if (accepted_.empty()) return;
    const int fd = accepted_.front();
    accepted_.pop_front();
    lock.unlock();
    Serve(fd);
    lock.lock();
    // A thread counts as idle only after serving; a fresh thread takes the connection queued for
    // it.
    ++idle_servers_;
  }
}

bool ReportReceiver::ReadFrame(int fd, std::string& frame) {
  // The frame's first two bytes give its whole length; the uploader half-closes after it.
  char chunk[4096];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    const int ready = ::poll(fds, 2, kReadTimeoutMs);
    // 0 ready means the timeout passed, a readable pipe means Stop was called; both fail the read.
    if (ready <= 0 || fds[1].revents) return false;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    frame.append(chunk, static_cast<size_t>(n));
    // A two-byte length names at most 65535 bytes, so more can never be a valid frame.
    if (frame.size() > 0xFFFF) return false;
    if (const auto whole = CheckUploadFrame(frame)) return *whole;
  }
  // At end of stream or a read error, a frame still short of its length is refused.
  return CheckUploadFrame(frame).value_or(false);
}

std::optional<bool> CheckUploadFrame(std::string_view frame) {
  if (frame.size() < 2) return std::nullopt;
  const size_t expected = (static_cast<uint8_t>(frame[0]) << 8) | static_cast<uint8_t>(frame[1]);
  if (frame.size() < expected) return std::nullopt;
  // The big-endian length counts the whole frame, prefix and trailing CRLF included, so 4 is the
  // least: 00 06 'a' 'b' '\r' '\n' states 6 and is accepted, while more bytes than stated are
  // refused.
  return expected >= 4 && frame.size() == expected && frame.substr(frame.size() - 2) == "\r\n";
}

bool DecodeUploadFrame(std::string_view frame, const PayloadKeyUnwrapper& unwrapper,
                       std::vector<ReceivedEvent>& events, std::string& payload_key) {
  if (!CheckUploadFrame(frame).value_or(false)) return false;
  report::CodecStream wire;
  // The codec input is the frame minus its 2 length bytes and 2 CRLF bytes.
  if (wire.SetInput(frame.data() + 2, static_cast<uint32_t>(frame.size() - 4))) return false;
  report::SocketRequestPackage outer;
  if (outer.Decode(wire)) return false;
  std::string_view wrapped;
  if (outer.header.Find("trk_key", wrapped) != 0) return false;
  // An empty result is not checked here; the frame fails only if decrypting with it fails.
  payload_key = unwrapper.Unwrap(wrapped);
  auto plain = report::DecryptPayload(outer.body.data(), outer.body.size(), payload_key);
  if (!plain) return false;

  report::CodecStream request_in;
  if (request_in.SetInput(plain->data(), plain->size())) return false;
  report::RequestPackage request;
  if (request.Decode(request_in)) return false;
  // A failure partway returns after earlier events were appended; Serve then drops them with the
  // upload.
  for (uint32_t i = 0; i < request.events.count(); ++i) {
    const auto element = request.events.at(i);
    report::CodecStream event_in;
    if (event_in.SetInput(element.data(), static_cast<uint32_t>(element.size()))) return false;
    report::EventRecord record;
    if (report::readStruct(event_in, record, true)) return false;
    ReceivedEvent event{ToString(request.app_key), payload_key, ToString(record.event_code), {}, record.event_time};
    for (uint32_t p = 0; p < record.params.count(); ++p)
      event.params.emplace(record.params.keys().at(p), record.params.values().at(p));
    events.push_back(std::move(event));
  }
  return true;
}

std::string ReportReceiver::VerdictFor(int32_t result, const std::string& payload_key) {
  // The same verdict under the same key is the same bytes: built once, as a server would not
  // compress and encrypt a constant for every upload.
  std::lock_guard lock(verdicts_mutex_);
  const auto key = std::make_pair(result, payload_key);
  // Keyed by result and payload key; at kMaxVerdicts entries the cache is emptied whole.
  if (const auto it = verdicts_.find(key); it != verdicts_.end()) return it->second;
  if (verdicts_.size() >= kMaxVerdicts) verdicts_.clear();
  return verdicts_[key] = BuildReportAnswer(result, payload_key);
}

void ReportReceiver::WaitForStop() {
  pollfd fds[1] = {{stop_pipe_[0], POLLIN, 0}};
  // Blocks until Stop writes the pipe, retrying when a signal interrupts the poll.
  while (::poll(fds, 1, -1) < 0 && errno == EINTR) {
  }
}

void ReportReceiver::Serve(int fd) {
  std::string frame;
  std::vector<ReceivedEvent> events;
  std::string payload_key;
  if (!ReadFrame(fd, frame) || !DecodeUploadFrame(frame, unwrapper_, events, payload_key)) {
    // A bad upload gets no answer, only the close.
    ++bad_uploads_;
    ::close(fd);
    return;
  }
  // The answer is chosen before the event is seen, so a test that changes it after seeing an
  // event changes only the answers to later uploads.
  const ReportAnswer answer = answer_.load();
  if (log_fd_ >= 0) {
    std::string lines;
    for (const auto& e : events) {
      // error_handler_t::replace puts U+FFFD in place of invalid UTF-8, so a bad string does not
      // make dump throw.
      lines += nlohmann::json{{"app_key", e.app_key}, {"event_code", e.event_code}, {"params", e.params}}.dump(
                   -1, ' ', false, nlohmann::json::error_handler_t::replace) +
               "\n";
    }
    // One append: the lines of concurrent uploads do not mix.
    if (::write(log_fd_, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) ++bad_uploads_;
  }
  {
    std::lock_guard lock(events_mutex_);
    // Events are stored and waiters woken before the answer goes out, so a test woken by
    // WaitForEvents can run before the uploader has its reply.
    for (auto& e : events) events_.push_back(std::move(e));
  }
  events_changed_.notify_all();

  switch (answer) {
    case ReportAnswer::CloseAtOnce: break;
    case ReportAnswer::Result0: SendAll(fd, VerdictFor(0, payload_key)); break;
    case ReportAnswer::ResultMinus1: SendAll(fd, VerdictFor(-1, payload_key)); break;
    case ReportAnswer::Garbage: {
      static constexpr char kGarbage[] = "\x00\x11not-an-answer\r\n";
      // The explicit length keeps the literal's leading zero byte, where a view from the pointer
      // alone would stop, and drops the terminating NUL.
      SendAll(fd, std::string_view(kGarbage, sizeof kGarbage - 1));
      break;
    }
    case ReportAnswer::Silence: WaitForStop(); break;
    case ReportAnswer::Oversize: SendAll(fd, std::string(report::kMaxAnswerLength + 4096, 'x')); break;
    case ReportAnswer::Reset: {
      // Linger on with a zero timeout makes the close below reset the connection instead of
      // closing it in order.
      const linger abort_on_close{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
      break;
    }
  }
  ::close(fd);
}

}  // namespace devserver
