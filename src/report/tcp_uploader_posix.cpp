#include "report/tcp_uploader.h"

#include "report/upload_packet.h"
#include "platform/thread_start.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <thread>

namespace report {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kSocketBufferSize = 65536;
constexpr size_t kReceiveChunk = 512;
// Waits are cut into slices this long so that a stop begun meanwhile shortens them.
constexpr int kSliceMs = 50;

class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The deadlines of one attempt: the whole attempt's, and from the moment a stop is seen, the
// stopping time-out's.
class Deadline {
 public:
  Deadline(const std::function<bool()>& running, const UploadTimeouts& t)
      : running_(running), timeouts_(t), end_(Clock::now() + milliseconds(t.attempt_ms)) {}

  bool stopping() {
    if (!stop_seen_ && running_ && !running_()) {
      stop_seen_ = true;
      end_ = std::min(end_, Clock::now() + milliseconds(timeouts_.stopping_ms));
    }
    return stop_seen_;
  }
  int step_ms() { return stopping() ? timeouts_.stopping_ms : timeouts_.running_ms; }
  Clock::time_point end() {
    stopping();
    return end_;
  }

 private:
  const std::function<bool()>& running_;
  const UploadTimeouts& timeouts_;
  Clock::time_point end_;
  bool stop_seen_ = false;
};

// Polls `fd` for `events` until it is ready, the step time-out passes or the attempt ends. 1 ready,
// 0 timed out, -1 error.
int PollUntil(int fd, short events, Deadline& deadline, short& revents) {
  const auto step_end = Clock::now() + milliseconds(deadline.step_ms());
  for (;;) {
    const auto now = Clock::now();
    const auto end = std::min(step_end, deadline.end());
    if (now >= end) return 0;
    const int wait = static_cast<int>(std::min<int64_t>(
        kSliceMs, std::chrono::duration_cast<milliseconds>(end - now).count() + 1));
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    if (ready > 0) {
      revents = p.revents;
      return 1;
    }
  }
}

struct Resolution {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool found = false;
  in_addr address{};
};

// The first IPv4 address of the host; false when the name does not resolve in time. The system
// resolver cannot be interrupted, so a name runs on a thread of its own that the attempt may
// leave behind.
bool Resolve(const std::string& host, in_addr& address, Deadline& deadline) {
  if (::inet_pton(AF_INET, host.c_str(), &address) == 1) return true;
  auto state = std::make_shared<Resolution>();
  std::thread(platform::WithSignalStack([state, host] {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const bool ok = ::getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0 && found;
    std::lock_guard lock(state->mutex);
    if (ok) {
      state->address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
      state->found = true;
    }
    if (found) ::freeaddrinfo(found);
    state->done = true;
    state->done_cv.notify_all();
  })).detach();
  std::unique_lock lock(state->mutex);
  while (!state->done) {
    const auto now = Clock::now();
    const auto end = deadline.end();
    if (now >= end) return false;
    state->done_cv.wait_for(lock, std::min<Clock::duration>(end - now, milliseconds(kSliceMs)));
  }
  address = state->address;
  return state->found;
}

bool SetBlocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

bool Connect(int fd, const sockaddr_in& peer, Deadline& deadline) {
  if (!SetBlocking(fd, false)) return false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0 && errno != EINPROGRESS)
    return false;
  short revents = 0;
  const int ready = PollUntil(fd, POLLOUT, deadline, revents);
  if (!SetBlocking(fd, true) || ready != 1 || !(revents & POLLOUT)) return false;
  // Writable also means "failed"; only a socket without a pending error is connected.
  int error = 0;
  socklen_t length = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

bool SendAll(int fd, const std::string& body) {
  size_t sent = 0;
  while (sent < body.size()) {
    const ssize_t n = ::send(fd, body.data() + sent, body.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

void ReportReceiveError(int code) {
  std::printf("recv failed with error: %d\n", code);
  std::fflush(stdout);
}

// Reads until the peer closes. An answer longer than the cap cannot be read as one; reading stops
// past the cap and the upload counts as answered (the verdict then finds nothing to decode).
bool ReceiveAll(int fd, std::string& response, Deadline& deadline) {
  char chunk[kReceiveChunk];
  size_t taken = 0;
  for (;;) {
    short revents = 0;
    const int ready = PollUntil(fd, POLLIN, deadline, revents);
    if (ready <= 0) {
      ReportReceiveError(ready == 0 ? EAGAIN : errno);
      return false;
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      ReportReceiveError(errno);
      return false;
    }
    taken += static_cast<size_t>(n);
    response.append(chunk, static_cast<size_t>(n));
    if (taken > kMaxAnswerLength) return true;
  }
}

// Keeps the socket in the cancel set while the upload runs.
class Registration {
 public:
  Registration(UploadCancel* cancel, int fd) : cancel_(cancel), fd_(fd), ok_(!cancel || cancel->Register(fd)) {}
  ~Registration() {
    if (cancel_ && ok_) cancel_->Unregister(fd_);
  }
  bool ok() const { return ok_; }

 private:
  UploadCancel* cancel_;
  int fd_;
  bool ok_;
};

}  // namespace

bool UploadCancel::Register(int fd) {
  std::lock_guard lock(mutex_);
  if (shut_) return false;
  fds_.insert(fd);
  return true;
}

void UploadCancel::Unregister(int fd) {
  std::lock_guard lock(mutex_);
  fds_.erase(fd);
}

void UploadCancel::ShutAll() {
  std::lock_guard lock(mutex_);
  shut_ = true;
  for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
}

bool UploadCancel::shut() const {
  std::lock_guard lock(mutex_);
  return shut_;
}

TcpUploader::TcpUploader(std::function<bool()> transport_running, UploadTimeouts timeouts,
                         std::shared_ptr<UploadCancel> cancel)
    : transport_running_(std::move(transport_running)), timeouts_(timeouts), cancel_(std::move(cancel)) {}

bool TcpUploader::Upload(const std::string& host, uint16_t port, const std::string& body, std::string& response) {
  if (body.empty() || (cancel_ && cancel_->shut())) return false;
  Deadline deadline(transport_running_, timeouts_);

  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  // An unresolved name must not fall through to 0.0.0.0, which would reach this machine.
  if (!Resolve(host, peer.sin_addr, deadline)) return false;

  Socket socket;
  if (socket.fd() < 0) return false;
  const Registration registration(cancel_.get(), socket.fd());
  if (!registration.ok()) return false;
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUF, &kSocketBufferSize, sizeof kSocketBufferSize);
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDBUF, &kSocketBufferSize, sizeof kSocketBufferSize);

  if (!Connect(socket.fd(), peer, deadline)) return false;
  if (!SendAll(socket.fd(), body)) return false;
  ::shutdown(socket.fd(), SHUT_WR);
  const bool answered = ReceiveAll(socket.fd(), response, deadline);
  // A socket shut by a hard stop reads as closed by the peer; that is no answer.
  return answered && !(cancel_ && cancel_->shut());
}

}  // namespace report
