#include "net/http_stack.h"

#include <netdb.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <future>
#include <thread>

#include <httplib.h>

#include "base/text.h"
#include "net/net_settings.h"
#include "net/request_stop.h"
#include "platform/thread_start.h"

namespace net {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

bool WildcardMatch(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern.front() == '*') {
    for (size_t i = 0; i <= text.size(); ++i)
      if (WildcardMatch(pattern.substr(1), text.substr(i))) return true;
    return false;
  }
  return !text.empty() && pattern.front() == text.front() && WildcardMatch(pattern.substr(1), text.substr(1));
}

using Clock = std::chrono::steady_clock;

// A phase time-out of 0 is the setting's `seconds`; none is longer than what is left of the deadline.
std::int64_t PhaseMs(std::int32_t ms, std::int32_t seconds, const std::optional<Clock::time_point>& deadline) {
  std::int64_t out = ms > 0 ? ms : std::int64_t{std::max(1, seconds)} * 1000;
  if (deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    out = std::clamp<std::int64_t>(left, 1, out);
  }
  return out;
}

std::pair<time_t, time_t> SecUsec(std::int64_t ms) {
  return {static_cast<time_t>(ms / 1000), static_cast<time_t>((ms % 1000) * 1000)};
}

// The low-speed rule over the bytes an exchange has received: a window of samples, so that any
// stretch of `window` (the exchange's start included) that brought too little ends it.
class LowSpeedWindow {
 public:
  LowSpeedWindow(std::int64_t bytes_per_second, std::int32_t window_seconds)
      : bytes_per_second_(bytes_per_second), window_(std::chrono::seconds(std::max(1, window_seconds))) {
    samples_.push_back({Clock::now(), 0});
  }
  bool off() const { return bytes_per_second_ <= 0; }
  // How often to look: often enough that a trickle ends close to its window.
  Clock::duration check_every() const {
    return std::clamp<Clock::duration>(window_ / 8, std::chrono::milliseconds(50), std::chrono::seconds(1));
  }
  // False once the last window brought fewer bytes than the rule asks for.
  bool Keeps(Clock::time_point now, std::uint64_t received) {
    samples_.push_back({now, received});
    while (samples_.size() > 2 && samples_[1].at <= now - window_) samples_.pop_front();
    if (samples_.front().at > now - window_) return true;
    const std::uint64_t wanted =
        static_cast<std::uint64_t>(bytes_per_second_) * static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(window_).count());
    return received - samples_.front().received >= wanted;
  }

 private:
  struct Sample {
    Clock::time_point at;
    std::uint64_t received;
  };
  std::int64_t bytes_per_second_;
  Clock::duration window_;
  std::deque<Sample> samples_;
};

// Stops a client's exchange from another thread once the deadline has passed (a server that sends
// a byte now and then never runs a per-read time-out out), the exchange trickles below the
// low-speed rule, or the program stops its requests. The client may still be connecting then, so
// it is stopped again until the exchange returns.
class Watchdog {
 public:
  enum class Verdict { kLetRun, kDeadline, kTooSlow, kRequestsStopped };

  Watchdog(httplib::ClientImpl& client, const std::optional<Clock::time_point>& deadline, LowSpeedWindow low_speed,
           const std::atomic<std::uint64_t>& received) {
    thread_ = std::thread(platform::WithSignalStack([this, &client, deadline, low_speed, &received]() mutable {
      std::unique_lock lock(mutex_);
      const auto woken = [&] { return done_ || stopped_; };
      while (!woken()) {
        std::optional<Clock::time_point> until = deadline;
        if (!low_speed.off()) {
          const auto next = Clock::now() + low_speed.check_every();
          until = until ? std::min(*until, next) : next;
        }
        if (until) {
          done_signal_.wait_until(lock, *until, woken);
        } else {
          done_signal_.wait(lock, woken);
        }
        if (woken()) break;
        const auto now = Clock::now();
        if (deadline && now >= *deadline) {
          verdict_ = Verdict::kDeadline;
          break;
        }
        if (!low_speed.off() && !low_speed.Keeps(now, received.load())) {
          verdict_ = Verdict::kTooSlow;
          break;
        }
      }
      if (done_) return;
      if (stopped_) verdict_ = Verdict::kRequestsStopped;
      do {
        client.stop();
      } while (!done_signal_.wait_for(lock, std::chrono::milliseconds(20), [&] { return done_; }));
    }));
  }
  // Ends the watch; why it broke the exchange off, if it did.
  Verdict Finish() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        done_ = true;
      }
      done_signal_.notify_all();
      thread_.join();
    }
    return verdict_;
  }
  ~Watchdog() { Finish(); }

 private:
  std::mutex mutex_;
  std::condition_variable done_signal_;
  bool done_ = false;
  bool stopped_ = false;
  Verdict verdict_ = Verdict::kLetRun;
  RequestStopListener stop_listener_{[this] {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    done_signal_.notify_all();
  }};
  std::thread thread_;
};

bool ResolvesNow(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  freeaddrinfo(found);
  return true;
}

// Name resolution within a time-out. A lookup that runs out of time finishes on its own thread and
// is forgotten.
bool Resolves(const std::string& host, std::int32_t timeout_ms) {
  auto lookup = std::make_shared<std::packaged_task<bool()>>([host] { return ResolvesNow(host); });
  std::future<bool> answer = lookup->get_future();
  std::thread(platform::WithSignalStack([lookup] { (*lookup)(); })).detach();
  return answer.wait_for(std::chrono::milliseconds(timeout_ms)) == std::future_status::ready && answer.get();
}

// What a reply has brought so far: every byte read (the low-speed rule counts them) and whether it
// ran past one of its bounds. `chunked` is set from the reply's header block before its body is read.
struct ReplyCount {
  std::atomic<std::uint64_t> received{0};
  bool past_bound = false;
  bool chunked = false;
};

// Hands on a reply's bytes as the library reads them, counting each, and breaks the read off as soon
// as the reply runs past a bound: the header block (the status line and header lines up to the
// empty line; a "100 Continue" block before it counts too), any other line (a status line, a chunk's
// size line or the line after its data, a trailer line) or, after the header block, the bytes the
// body may take with its framing. The library keeps a line whole until it ends, and matches a status
// line with a recursive regular expression, so this is what bounds what it holds and what it
// matches.
class BoundedReplyStream final : public httplib::Stream {
 public:
  BoundedReplyStream(httplib::Stream& inner, ReplyCount& count, std::uint64_t body_bound)
      : inner_(inner), count_(count), wire_bound_(body_bound + body_bound / 16 + kMaxReplyHeaderBytes) {}

  bool is_readable() const override { return inner_.is_readable(); }
  bool is_writable() const override { return inner_.is_writable(); }
  ssize_t write(const char* data, size_t size) override { return inner_.write(data, size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { inner_.get_remote_ip_and_port(ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { inner_.get_local_ip_and_port(ip, port); }
  socket_t socket() const override { return inner_.socket(); }
  bool header_block_read() const { return expect_ > Expect::kHeaderLine; }

  ssize_t read(char* data, size_t size) override {
    if (count_.past_bound) return -1;
    // No read goes further than one byte past the bound of the block or line being read.
    if (expect_ <= Expect::kHeaderLine) size = std::min(size, kMaxReplyHeaderBytes + 1 - header_bytes_);
    if (InLine()) size = std::min(size, kMaxReplyLineBytes + 1 - line_.size());
    const ssize_t n = inner_.read(data, size);
    if (n <= 0) return n;
    count_.received += static_cast<std::uint64_t>(n);
    for (size_t i = 0; i < static_cast<size_t>(n) && !count_.past_bound;) {
      const bool in_body = expect_ > Expect::kHeaderLine;
      const size_t taken = Scan(data + i, static_cast<size_t>(n) - i);
      if (in_body) body_bytes_ += taken;
      i += taken;
    }
    if (body_bytes_ > wire_bound_) count_.past_bound = true;
    return count_.past_bound ? -1 : n;
  }

 private:
  // Follows the library's reading: a status line; after a "100" one, any line and another status
  // line; then header lines up to a line that is CR LF alone (a bare LF line is skipped, not an end);
  // then the body: as it comes, or as chunks (a size line, its data, the line after it; after the
  // last chunk, trailer lines up to an empty one).
  enum class Expect {
    kStatusLine,
    kLineAfterInterim,
    kHeaderLine,
    kBody,
    kChunkSize,
    kChunkData,
    kChunkDataEnd,
    kTrailer,
    kAsItComes,
  };

  bool InLine() const {
    return expect_ == Expect::kStatusLine || expect_ == Expect::kLineAfterInterim || expect_ == Expect::kChunkSize ||
           expect_ == Expect::kChunkDataEnd || expect_ == Expect::kTrailer;
  }

  // Takes in the first of `size` bytes and as many after it as belong to the same piece; how many.
  size_t Scan(const char* data, size_t size) {
    if (expect_ == Expect::kBody) expect_ = count_.chunked ? Expect::kChunkSize : Expect::kAsItComes;
    if (expect_ == Expect::kAsItComes) return size;
    if (expect_ == Expect::kChunkData) {
      const size_t taken = static_cast<size_t>(std::min<std::uint64_t>(size, chunk_left_));
      chunk_left_ -= taken;
      if (chunk_left_ == 0) expect_ = Expect::kChunkDataEnd;
      return taken;
    }
    const char c = *data;
    if (expect_ <= Expect::kHeaderLine && ++header_bytes_ > kMaxReplyHeaderBytes) count_.past_bound = true;
    if (c != '\n') {
      if (line_.size() < kMaxReplyLineBytes) {
        line_ += c;
      } else if (InLine()) {
        count_.past_bound = true;
      }
      return 1;
    }
    EndLine();
    line_.clear();
    return 1;
  }

  void EndLine() {
    const std::string_view line = line_;
    switch (expect_) {
      case Expect::kStatusLine:
        expect_ = Interim(line) ? Expect::kLineAfterInterim : Expect::kHeaderLine;
        break;
      case Expect::kLineAfterInterim: expect_ = Expect::kStatusLine; break;
      case Expect::kHeaderLine:
        if (line == "\r") {
          expect_ = Expect::kBody;
        } else if (++header_lines_ > kMaxReplyHeaderLines) {
          count_.past_bound = true;
        }
        break;
      case Expect::kChunkSize: {
        // Read as the library reads it; a size it refuses ends its reading, so what follows is
        // only counted.
        char* end = nullptr;
        const unsigned long size = std::strtoul(line_.c_str(), &end, 16);
        if (end == line_.c_str() || size == ULONG_MAX) {
          expect_ = Expect::kAsItComes;
        } else if (size == 0) {
          expect_ = Expect::kTrailer;
        } else {
          chunk_left_ = size;
          expect_ = Expect::kChunkData;
        }
        break;
      }
      case Expect::kChunkDataEnd: expect_ = Expect::kChunkSize; break;
      case Expect::kTrailer:
        if (line == "\r" || line.empty()) expect_ = Expect::kAsItComes;
        break;
      case Expect::kBody:
      case Expect::kChunkData:
      case Expect::kAsItComes: break;
    }
  }

  // "HTTP/1.x 100", then a blank, CR or the line's end.
  static bool Interim(std::string_view line) {
    return line.size() >= 12 && line.starts_with("HTTP/1.") && line.substr(8, 4) == " 100" &&
           (line.size() == 12 || line[12] == ' ' || line[12] == '\r');
  }

  httplib::Stream& inner_;
  ReplyCount& count_;
  std::uint64_t wire_bound_;  // bytes after the header block
  Expect expect_ = Expect::kStatusLine;
  std::string line_;  // the line being read, up to kMaxReplyLineBytes
  size_t header_bytes_ = 0;
  size_t header_lines_ = 0;
  std::uint64_t body_bytes_ = 0;
  std::uint64_t chunk_left_ = 0;
};

// A connection, plain or TLS (`ssl` set), as the library's own stream reads it, which the library
// keeps to itself: each wait for the socket bounded by the phase's time-out, SSL_read going on past
// records that carry no data (session tickets).
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int sock, SSL* ssl, std::int64_t read_ms, std::int64_t write_ms)
      : sock_(sock), ssl_(ssl), read_ms_(read_ms), write_ms_(write_ms) {
    if (ssl_) SSL_clear_mode(ssl, SSL_MODE_AUTO_RETRY);
  }

  bool is_readable() const override { return Wait(POLLIN, read_ms_); }
  bool is_writable() const override { return Wait(POLLOUT, write_ms_); }

  ssize_t read(char* data, size_t size) override {
    if (!ssl_) return is_readable() ? Retried([&] { return ::recv(sock_, data, size, 0); }) : -1;
    const int want = static_cast<int>(std::min<size_t>(size, INT_MAX));
    for (;;) {
      if (SSL_pending(ssl_) <= 0 && !is_readable()) return -1;
      const int n = SSL_read(ssl_, data, want);
      if (n > 0) return n;
      const int error = SSL_get_error(ssl_, n);
      if (error == SSL_ERROR_ZERO_RETURN) return 0;
      if (error != SSL_ERROR_WANT_READ) return -1;
    }
  }

  ssize_t write(const char* data, size_t size) override {
    if (!ssl_) return is_writable() ? Retried([&] { return ::send(sock_, data, size, MSG_NOSIGNAL); }) : -1;
    const int want = static_cast<int>(std::min<size_t>(size, INT_MAX));
    for (;;) {
      if (!is_writable()) return -1;
      const int n = SSL_write(ssl_, data, want);
      if (n > 0) return n;
      if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_WRITE) return -1;
    }
  }

  // The client never asks for the addresses (the library's server side does).
  void get_remote_ip_and_port(std::string&, int&) const override {}
  void get_local_ip_and_port(std::string&, int&) const override {}
  socket_t socket() const override { return sock_; }

 private:
  template <class F>
  static ssize_t Retried(F call) {
    for (;;) {
      const ssize_t n = call();
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  bool Wait(short events, std::int64_t ms) const {
    pollfd p{sock_, events, 0};
    for (;;) {
      const int n = poll(&p, 1, static_cast<int>(std::min<std::int64_t>(ms, INT_MAX)));
      if (n < 0 && errno == EINTR) continue;
      return n > 0;
    }
  }

  int sock_;
  SSL* ssl_;
  std::int64_t read_ms_;
  std::int64_t write_ms_;
};

// Asks the proxy `sock` is connected to for a tunnel to `host`:`port` and reads its answer, a byte
// at a time (the TLS handshake follows its empty line) and bounded as a reply's header block is,
// within `wait_ms` (and one more wait for a byte). True for a 2xx answer.
bool OpenTunnel(int sock, const std::string& host, int port, std::int64_t wait_ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(wait_ms);
  ConnectionStream stream(sock, nullptr, wait_ms, wait_ms);
  const std::string target = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  const std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = stream.write(request.data() + sent, request.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  ReplyCount count;
  BoundedReplyStream answer(stream, count, 0);
  std::string status_line;
  bool in_status_line = true;
  while (!answer.header_block_read()) {
    char c = 0;
    if (Clock::now() >= until || answer.read(&c, 1) != 1) return false;
    if (c == '\n') in_status_line = false;
    if (in_status_line) status_line += c;
  }
  return status_line.size() >= 12 && status_line.starts_with("HTTP/1.") && status_line.substr(8, 2) == " 2";
}

// The library's clients with every reply read through BoundedReplyStream. Each exchange has a client
// of its own, so one count serves its one reply.
class PlainClient final : public httplib::ClientImpl {
 public:
  PlainClient(const std::string& host, int port, ReplyCount& count, std::uint64_t body_bound)
      : ClientImpl(host, port), count_(count), body_bound_(body_bound) {}

 private:
  bool process_socket(const Socket& socket, std::function<bool(httplib::Stream&)> callback) override {
    return httplib::detail::process_client_socket(
        socket.sock, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_, write_timeout_usec_,
        [&](httplib::Stream& stream) {
          BoundedReplyStream bounded(stream, count_, body_bound_);
          return callback(bounded);
        });
  }
  ReplyCount& count_;
  std::uint64_t body_bound_;
};

std::int64_t Ms(time_t sec, time_t usec) { return std::int64_t{sec} * 1000 + std::int64_t{usec} / 1000; }

class TlsClient final : public httplib::SSLClient {
 public:
  TlsClient(const std::string& host, int port, ReplyCount& count, std::uint64_t body_bound)
      : SSLClient(host, port), count_(count), body_bound_(body_bound) {}

 private:
  // Through a proxy the tunnel is opened here rather than by the library, which reads the proxy's
  // answer without a bound; once it is open the library sees no proxy and starts TLS on it.
  bool create_and_connect_socket(Socket& socket, httplib::Error& error) override {
    if (!is_valid() || !ClientImpl::create_and_connect_socket(socket, error)) return false;
    if (proxy_host_.empty()) return true;
    proxy_host_.clear();
    proxy_port_ = -1;
    if (OpenTunnel(socket.sock, host_, port_, Ms(connection_timeout_sec_, connection_timeout_usec_))) return true;
    shutdown_socket(socket);
    close_socket(socket);
    error = httplib::Error::Connection;
    return false;
  }

  bool process_socket(const Socket& socket, std::function<bool(httplib::Stream&)> callback) override {
    ConnectionStream stream(socket.sock, socket.ssl, Ms(read_timeout_sec_, read_timeout_usec_),
                            Ms(write_timeout_sec_, write_timeout_usec_));
    BoundedReplyStream bounded(stream, count_, body_bound_);
    return callback(bounded);
  }
  ReplyCount& count_;
  std::uint64_t body_bound_;
};

std::uint32_t ErrorNumber(httplib::Error e) {
  switch (e) {
    case httplib::Error::Success: return 0;
    case httplib::Error::ConnectionTimeout: return kStackErrorTimeout;
    case httplib::Error::SSLConnection:
    case httplib::Error::SSLLoadingCerts:
    case httplib::Error::SSLServerVerification: return kStackErrorTls;
    case httplib::Error::ExceedRedirectCount: return kStackErrorRedirectFailed;
    case httplib::Error::Connection:
    case httplib::Error::BindIPAddress: return kStackErrorCannotConnect;
    default: return kStackErrorConnectionAborted;
  }
}

std::string RawHeaders(const httplib::Response& res) {
  std::string raw = (res.version.empty() ? std::string("HTTP/1.1") : res.version) + " " +
                    std::to_string(res.status) + (res.reason.empty() ? "" : " " + res.reason) + "\r\n";
  for (const auto& [name, value] : res.headers) raw += name + ": " + value + "\r\n";
  return raw + "\r\n";
}

}  // namespace

std::optional<UrlParts> SplitUrl(std::string_view url) {
  UrlParts parts;
  const std::string lower = Lower(url.substr(0, 8));
  if (lower.rfind("https://", 0) == 0) {
    parts.secure = true;
    url.remove_prefix(8);
  } else if (lower.rfind("http://", 0) == 0) {
    url.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  const size_t path_at = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, path_at);
  std::string_view rest = path_at == std::string_view::npos ? std::string_view() : url.substr(path_at);
  rest = rest.substr(0, rest.find('#'));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  parts.port = parts.secure ? 443 : 80;
  const size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    const std::string_view port_text = authority.substr(colon + 1);
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535)
      return std::nullopt;
    parts.port = static_cast<std::uint16_t>(port);
    authority = authority.substr(0, colon);
  }
  if (authority.empty() || authority.size() > kMaxHostLength) return std::nullopt;
  parts.host = std::string(authority);
  parts.path = rest.empty() ? "/" : (rest.front() == '?' ? "/" + std::string(rest) : std::string(rest));
  if (parts.path.size() > kMaxPathLength) return std::nullopt;
  return parts;
}

bool IsWebAddress(std::string_view url) {
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7F; })) return false;
  const std::optional<UrlParts> parts = SplitUrl(url);
  if (!parts) return false;
  const std::string_view host = parts->host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2).find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
  return host.front() != '.' && host.front() != '-' &&
         host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.") == std::string_view::npos;
}

bool ProxyBypassed(std::string_view host, std::string_view bypass_list) {
  const std::string h = Lower(host);
  size_t pos = 0;
  while (pos < bypass_list.size()) {
    const size_t end = std::min(bypass_list.find_first_of("; ", pos), bypass_list.size());
    const std::string entry = Lower(Trim(bypass_list.substr(pos, end - pos)));
    pos = end + 1;
    if (entry.empty()) continue;
    if (entry == "<local>" ? h.find('.') == std::string::npos : WildcardMatch(entry, h)) return true;
  }
  return false;
}

struct StackRequest::Impl {
  const StackSession& session;
  UrlParts url;
  std::string verb;
  httplib::Headers headers;
  std::string proxy_host;
  int proxy_port = 0;

  // One request and its reply. `next` is set when the reply is a redirect to follow.
  StackOutcome ExchangeOnce(const UrlParts& url, const std::string& verb, const httplib::Headers& headers,
                            const std::string& body, bool may_redirect, std::optional<UrlParts>& next,
                            const HeadersSink& on_headers, const ChunkSink& on_chunk) const;
};

StackRequest::StackRequest(const StackSession& session, UrlParts url, std::string verb)
    : impl_(std::make_unique<Impl>(Impl{session, std::move(url), std::move(verb), {}, {}, 0})) {}

StackRequest::~StackRequest() = default;

void StackRequest::AddHeaders(std::string_view lines) {
  while (!lines.empty()) {
    const size_t end = std::min(lines.find('\n'), lines.size());
    const std::string_view line = lines.substr(0, end);
    lines.remove_prefix(std::min(end + 1, lines.size()));
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name(Trim(line.substr(0, colon)));
    const std::string value(Trim(line.substr(colon + 1)));
    if (name.empty()) continue;
    impl_->headers.erase(name);
    impl_->headers.emplace(name, value);
  }
}

void StackRequest::SetProxy(std::string_view proxy, std::string_view bypass) {
  impl_->proxy_host.clear();
  impl_->proxy_port = 0;
  if (proxy.empty() || ProxyBypassed(impl_->url.host, bypass)) return;
  std::string_view p = Trim(proxy);
  if (Lower(p.substr(0, 7)) == "http://") p.remove_prefix(7);
  p = p.substr(0, p.find('/'));
  const size_t colon = p.rfind(':');
  int port = 80;
  if (colon != std::string_view::npos) {
    const auto tail = p.substr(colon + 1);
    if (std::from_chars(tail.data(), tail.data() + tail.size(), port).ec != std::errc()) return;
    p = p.substr(0, colon);
  }
  impl_->proxy_host = std::string(p);
  impl_->proxy_port = port;
}

namespace {

constexpr int kMaxRedirects = 20;

bool IsRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

}  // namespace

std::optional<UrlParts> ResolveLocation(const UrlParts& base, std::string_view location) {
  location = Trim(location);
  if (location.empty()) return std::nullopt;
  const std::string lower = Lower(location.substr(0, 8));
  if (lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0) return SplitUrl(location);
  if (location.substr(0, 2) == "//") return SplitUrl((base.secure ? "https:" : "http:") + std::string(location));
  // Any other scheme is not followed.
  const size_t colon = location.find(':');
  if (colon != std::string_view::npos && location.find_first_of("/?#") > colon) return std::nullopt;
  UrlParts next = base;
  location = location.substr(0, location.find('#'));
  if (location.empty()) {
    next.path = base.path;
  } else if (location.front() == '/') {
    next.path = std::string(location);
  } else {
    const std::string_view base_path = std::string_view(base.path).substr(0, base.path.find('?'));
    const std::string folder(base_path.substr(0, base_path.rfind('/') + 1));
    next.path = (location.front() == '?' ? std::string(base_path) : folder) + std::string(location);
  }
  if (next.path.size() > kMaxPathLength) return std::nullopt;
  return next;
}

// Redirects are followed here rather than by the library, so that each hop can be judged: a reply
// of a TLS server never sends the request on in clear.
StackOutcome StackRequest::Exchange(std::string_view body, const HeadersSink& on_headers, const ChunkSink& on_chunk) {
  const Impl& im = *impl_;
  UrlParts url = im.url;
  std::string verb = im.verb;
  std::string payload(body);
  httplib::Headers headers = im.headers;
  for (int hop = 0;; ++hop) {
    std::optional<UrlParts> next;
    StackOutcome outcome = im.ExchangeOnce(url, verb, headers, payload, hop < kMaxRedirects, next, on_headers, on_chunk);
    if (!next) return outcome;
    if (im.session.deadline && Clock::now() >= *im.session.deadline) {
      outcome.error = kStackErrorTimeout;
      return outcome;
    }
    if (outcome.status != 307 && outcome.status != 308 && verb != "GET") {
      verb = "GET";
      payload.clear();
      headers.erase("Content-Length");
      headers.erase("Content-Type");
    }
    url = std::move(*next);
  }
}

StackOutcome StackRequest::Impl::ExchangeOnce(const UrlParts& url, const std::string& verb,
                                              const httplib::Headers& headers, const std::string& body,
                                              bool may_redirect, std::optional<UrlParts>& next,
                                              const HeadersSink& on_headers, const ChunkSink& on_chunk) const {
  const Impl& im = *this;
  StackOutcome outcome;
  const bool direct = im.proxy_host.empty();
  const HttpTimeouts& t = im.session.timeouts;
  const std::optional<Clock::time_point>& deadline = im.session.deadline;
  if (RequestsStopped()) {
    outcome.error = kStackErrorCancelled;
    return outcome;
  }
  const NetSettings settings = LoadNetSettings();
  const std::int32_t stall = settings.stall_seconds;
  if (direct && !Resolves(url.host, static_cast<std::int32_t>(PhaseMs(t.resolve, stall, deadline)))) {
    outcome.error = kStackErrorNameNotResolved;
    return outcome;
  }
  ReplyCount count;
  // The library takes an IPv6 address without its brackets.
  const bool bracketed = url.host.size() > 2 && url.host.front() == '[' && url.host.back() == ']';
  const std::string host = bracketed ? url.host.substr(1, url.host.size() - 2) : url.host;
  std::unique_ptr<httplib::ClientImpl> made;
  const std::uint64_t body_bound =
      im.session.body_bound > 0 ? im.session.body_bound : static_cast<std::uint64_t>(std::max<std::int64_t>(0, settings.max_reply_bytes));
  if (url.secure) {
    made = std::make_unique<TlsClient>(host, url.port, count, body_bound);
  } else {
    made = std::make_unique<PlainClient>(host, url.port, count, body_bound);
  }
  httplib::ClientImpl& client = *made;
  // The library bounds the TLS handshake by the connection time-out too.
  auto [cs, cu] = SecUsec(PhaseMs(t.connect, settings.connect_seconds, deadline));
  client.set_connection_timeout(cs, cu);
  auto [ws, wu] = SecUsec(PhaseMs(t.send, stall, deadline));
  client.set_write_timeout(ws, wu);
  const std::int64_t receive_ms = PhaseMs(t.receive, stall, deadline);
  auto [rs, ru] = SecUsec(receive_ms);
  client.set_read_timeout(rs, ru);
  client.set_follow_location(false);
  client.set_decompress(false);
  client.set_tcp_nodelay(true);
  client.enable_server_certificate_verification(true);
  if (!settings.ca_bundle.empty()) client.set_ca_cert_path(settings.ca_bundle);
  if (!direct) client.set_proxy(im.proxy_host, im.proxy_port);

  httplib::Request req;
  req.method = verb;
  req.path = url.path;
  req.headers = headers;
  req.headers.emplace("User-Agent", im.session.agent);
  if (verb == "POST") {
    req.body = body;
    if (!req.has_header("Content-Length")) req.headers.emplace("Content-Length", std::to_string(body.size()));
  }
  bool refused_redirect = false;
  req.response_handler = [&](const httplib::Response& res) {
    // As the library decides how the body comes.
    count.chunked = base::EqualsIgnoringAsciiCase(res.get_header_value("Transfer-Encoding"), "chunked");
    outcome.headers_received = true;
    outcome.status = res.status;
    const std::string raw = RawHeaders(res);
    if (IsRedirect(res.status) && res.has_header("Location")) {
      next = ResolveLocation(url, res.get_header_value("Location"));
      // From a TLS server only to another one; an unusable target or too many hops end here.
      if (!next || !may_redirect || (url.secure && !next->secure)) {
        next.reset();
        refused_redirect = true;
      } else {
        return true;  // the next hop's reply is the one the caller sees
      }
    }
    return on_headers(res.status, raw);
  };
  req.content_receiver = [&](const char* data, size_t size, std::uint64_t, std::uint64_t) {
    // The body of a redirect is not the reply's.
    return next || refused_redirect ? true : on_chunk(data, size);
  };
  httplib::Response res;
  httplib::Error error = httplib::Error::Success;
  const auto started = Clock::now();
  Watchdog watchdog(client, deadline, LowSpeedWindow(settings.low_speed_bytes_per_second, settings.low_speed_seconds),
                    count.received);
  client.send(req, res, error);
  const Watchdog::Verdict verdict = watchdog.Finish();
  outcome.error = ErrorNumber(error);
  outcome.certificate_refused = error == httplib::Error::SSLServerVerification;
  if (verdict == Watchdog::Verdict::kDeadline || verdict == Watchdog::Verdict::kTooSlow ||
      (error == httplib::Error::Read && Clock::now() - started >= std::chrono::milliseconds(receive_ms)))
    outcome.error = kStackErrorTimeout;
  if (count.past_bound) {
    // A reply came, a bad one: trying again would bring the same.
    outcome.headers_received = true;
    outcome.error = kStackErrorBadReply;
  }
  if (verdict == Watchdog::Verdict::kRequestsStopped) outcome.error = kStackErrorCancelled;
  if (refused_redirect && outcome.error == 0) outcome.error = kStackErrorRedirectFailed;
  if (outcome.error != 0) next.reset();
  outcome.sent = outcome.headers_received || error == httplib::Error::Success || error == httplib::Error::Read;
  return outcome;
}

}  // namespace net
