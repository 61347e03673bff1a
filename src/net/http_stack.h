// The second, independent HTTP stack under the fallback client: a small session/request facade
// over cpp-httplib, shaped like the platform HTTP API the client was written for. TLS peers and
// host names are always verified (system store, or the "net.ca_bundle" setting).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace net {

// Error numbers of this stack. File errors of a download are errno values instead.
inline constexpr std::uint32_t kStackErrorTimeout = 12002;
inline constexpr std::uint32_t kStackErrorNameNotResolved = 12007;
inline constexpr std::uint32_t kStackErrorCannotConnect = 12029;
inline constexpr std::uint32_t kStackErrorConnectionAborted = 12030;
inline constexpr std::uint32_t kStackErrorRedirectFailed = 12156;
inline constexpr std::uint32_t kStackErrorTls = 12175;
inline constexpr std::uint32_t kStackErrorProxyNotFound = 12180;  // the auto-config script named no proxy

inline constexpr std::uint32_t kStackErrorBadReply = 12152;  // a reply past its size bound
// A reply's header block is bounded as its body is: more header lines than these, or more bytes
// (status line included), fail the request with kStackErrorBadReply.
inline constexpr size_t kMaxReplyHeaderLines = 256;
inline constexpr size_t kMaxReplyHeaderBytes = 64 * 1024;
// Any other line of a reply (a status line, a chunk's size line, a trailer line) longer than this
// fails the request with kStackErrorBadReply too.
inline constexpr size_t kMaxReplyLineBytes = 4 * 1024;
inline constexpr std::uint32_t kStackErrorCancelled = 12017;  // the program stopped its requests (request_stop.h)

// Milliseconds for each phase (for sending and receiving: per read or write); 0, the default, means
// the setting: "net.connect_seconds" for connecting (TLS handshake included), "net.stall_seconds"
// for the others.
// `deadline` bounds the whole request, every try included, and never past the
// "net.request_deadline_seconds" setting (0: that setting); a download into a file has the deadline
// of its size bound instead (DownloadTimeAllowed).
struct HttpTimeouts {
  std::int32_t resolve = 0;
  std::int32_t connect = 0;
  std::int32_t send = 0;
  std::int32_t receive = 0;
  std::int32_t deadline = 0;
};

struct UrlParts {
  bool secure = false;
  std::string host;
  std::uint16_t port = 0;
  std::string path;  // with its query; "/" when the URL has none
};
inline constexpr size_t kMaxHostLength = 259;
inline constexpr size_t kMaxPathLength = 1299;
// Splits an http or https URL. Another scheme, a missing host, a bad port, or a host or path
// longer than the limits above gives nothing.
std::optional<UrlParts> SplitUrl(std::string_view url);

// An address a window may show or open: an http or https URL (SplitUrl) whose host is a name of
// letters, digits, hyphens and dots or a bracketed IPv6 address, with no blank or control character.
bool IsWebAddress(std::string_view url);

// The target of a redirect's Location (absolute, scheme-relative or relative to `base`); nothing
// for another scheme or an unusable value.
std::optional<UrlParts> ResolveLocation(const UrlParts& base, std::string_view location);

// True when `host` matches an entry of a bypass list (';' or ' ' separated; "*" wildcards;
// "<local>" for names without a dot).
bool ProxyBypassed(std::string_view host, std::string_view bypass_list);

struct StackSession {
  std::string agent;
  HttpTimeouts timeouts;
  // An exchange still running at this point is broken off with kStackErrorTimeout. None: no bound
  // but the phases' and the low-speed rule's (an exchange that receives fewer than
  // "net.low_speed_bytes_per_second" on average over "net.low_speed_seconds" ends with
  // kStackErrorTimeout, as a stalled read does). Whatever the deadline, a stop of every request
  // (request_stop.h) breaks it off with kStackErrorCancelled.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The most a reply's body may be (0: "net.max_reply_bytes"). Every byte after the header block
  // counts against it, framing included: past this and a sixteenth of it, plus kMaxReplyHeaderBytes,
  // the request fails with kStackErrorBadReply.
  std::uint64_t body_bound = 0;
};

// What one exchange produced. `sent` is false when the request never reached a server
// (resolution, connection, TLS or writing failed): that is where a proxy may help.
struct StackOutcome {
  std::uint32_t error = 0;
  bool sent = false;
  bool headers_received = false;
  int status = 0;
  // The error is kStackErrorTls because the server's certificate did not check out (the handshake
  // itself went through).
  bool certificate_refused = false;
};

class StackRequest {
 public:
  StackRequest(const StackSession& session, UrlParts url, std::string verb);
  ~StackRequest();
  StackRequest(const StackRequest&) = delete;
  StackRequest& operator=(const StackRequest&) = delete;

  // Header lines "Name: value", each ended by CR LF; a later line replaces an earlier one of the
  // same name. A line with an empty value sends the header empty (an empty Content-Type keeps the
  // library from adding its own).
  void AddHeaders(std::string_view lines);
  // "host:port" (an "http://" prefix is allowed); hosts on the bypass list go direct.
  void SetProxy(std::string_view proxy, std::string_view bypass);

  // The reply's status line and headers, as CR LF lines ending in an empty line; false stops the
  // transfer before its body. A header block past its bound never reaches the sink.
  using HeadersSink = std::function<bool(int status, const std::string& raw_headers)>;
  // One block of the body; false stops the transfer.
  using ChunkSink = std::function<bool(const char* data, size_t size)>;
  // Redirects are followed (at most 20), except from https to http: that reply is the caller's,
  // with kStackErrorRedirectFailed. A 301, 302 or 303 turns a POST into a GET without a body (nor
  // Content-Length and Content-Type); a 307 or 308 sends the same request again.
  StackOutcome Exchange(std::string_view body, const HeadersSink& on_headers, const ChunkSink& on_chunk);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace net
