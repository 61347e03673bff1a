#include "report/tcp_uploader.h"

#include "report/upload_packet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace report {
namespace {

constexpr int kSocketBufferSize = 65536;
constexpr size_t kReceiveChunk = 512;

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

// The first IPv4 address of the host; false when the name does not resolve.
bool Resolve(const std::string& host, in_addr& address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
  address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return true;
}

bool SetBlocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

bool Connect(int fd, const sockaddr_in& peer, int timeout_ms) {
  if (!SetBlocking(fd, false)) return false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0 && errno != EINPROGRESS)
    return false;
  pollfd p{fd, POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  if (!SetBlocking(fd, true) || ready != 1 || !(p.revents & POLLOUT)) return false;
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

bool ReceiveAll(int fd, std::string& response) {
  char chunk[kReceiveChunk];
  size_t taken = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      std::printf("recv failed with error: %d\n", errno);
      std::fflush(stdout);
      return false;
    }
    taken += static_cast<size_t>(n);
    if (taken > kMaxAnswerLength) return false;
    response.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace

TcpUploader::TcpUploader(std::function<bool()> transport_running, UploadTimeouts timeouts)
    : transport_running_(std::move(transport_running)), timeouts_(timeouts) {}

bool TcpUploader::Upload(const std::string& host, uint16_t port, const std::string& body, std::string& response) {
  const bool running = !transport_running_ || transport_running_();
  const int timeout_ms = running ? timeouts_.running_ms : timeouts_.stopping_ms;
  if (body.empty()) return false;

  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  // An unresolved name must not fall through to 0.0.0.0, which would reach this machine.
  if (!Resolve(host, peer.sin_addr)) return false;

  Socket socket;
  if (socket.fd() < 0) return false;
  const timeval receive_timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUF, &kSocketBufferSize, sizeof kSocketBufferSize);
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDBUF, &kSocketBufferSize, sizeof kSocketBufferSize);
  if (::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &receive_timeout, sizeof receive_timeout) != 0)
    return false;

  if (!Connect(socket.fd(), peer, timeout_ms)) return false;
  if (!SendAll(socket.fd(), body)) return false;
  ::shutdown(socket.fd(), SHUT_WR);
  return ReceiveAll(socket.fd(), response);
}

}  // namespace report
