// The fallback HTTP client: one GET or POST over the second stack with up to three tries, proxy
// discovery from the user's settings when a direct send fails, response-header parsing and charset
// decoding; and the wrappers that return an HttpResult and report to the request monitor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/body_file.h"
#include "net/http_result.h"
#include "net/http_stack.h"

namespace net {

using ProgressCallback = std::function<void(double percent)>;

// Error numbers the client records besides those of the stack.
inline constexpr std::uint32_t kErrorEmptyUrl = 3;
inline constexpr std::uint32_t kErrorBadVerb = 87;
inline constexpr std::uint32_t kErrorIncompleteHtml = 13;

// The user's proxy settings, read from the "net" settings section.
struct ProxySettings {
  std::string auto_config_url;
  std::string proxy;
  std::string bypass;
};
ProxySettings UserProxySettings();

// Finds the proxy for a URL with an auto-config script. The default finds none; a deployment or a
// test installs its own.
class IProxyAutoConfigResolver {
 public:
  virtual ~IProxyAutoConfigResolver() = default;
  virtual std::optional<std::string> FindProxy(const std::string& script_url, const std::string& url) = 0;
};
std::shared_ptr<IProxyAutoConfigResolver> ProxyAutoConfigResolver();
void SetProxyAutoConfigResolverForTesting(std::shared_ptr<IProxyAutoConfigResolver> resolver);

class WinHttpClient {
 public:
  WinHttpClient(std::wstring url, ProgressCallback progress);
  ~WinHttpClient();
  WinHttpClient(const WinHttpClient&) = delete;
  WinHttpClient& operator=(const WinHttpClient&) = delete;

  // Verb "GET" or "POST" ("get" and "post" are taken as those). In binary mode the body is kept as
  // bytes (or streamed into the body file), otherwise it is decoded into the response text.
  // False when nothing could be sent or every try failed; the wrappers read the fields instead.
  // A body kept in memory that grows past "net.max_reply_bytes", a download's body its bound does
  // not admit, a header block or line past its bound (kMaxReplyHeaderLines, kMaxReplyHeaderBytes,
  // kMaxReplyLineBytes), or framing that takes the bytes after the header block past the body's
  // bound and a sixteenth (StackSession::body_bound), fails the request with kStackErrorBadReply at
  // once, without further tries. Every wait of a try is
  // bounded by the time-outs (0: the "net" settings) and the low-speed rule (http_stack.h).
  // Tries stop once the deadline has passed (for a body file: DownloadTimeAllowed of its bound),
  // and once the program stops its requests (kStackErrorCancelled).
  bool Request(bool binary, std::wstring verb);
  // The status code as text; "404" when no status arrived.
  std::wstring GetStatusText() const;

  void SetTimeouts(const HttpTimeouts& timeouts) { timeouts_ = timeouts; }
  void SetPostData(std::string data) { post_data_ = std::move(data); }
  void SetRequestHeaders(std::wstring lines) { request_headers_ = std::move(lines); }
  void SetRequestCookiesForTesting(std::wstring cookies) { request_cookies_ = std::move(cookies); }
  // A binary body goes to this Windows path as it arrives, instead of into memory, through a
  // temporary that becomes the file only when a 2xx reply's whole body within `bound` has come
  // (body_file.h). Another reply below 400 fails with kStackErrorBadReply.
  void SetBodyFile(std::wstring path, DownloadBound bound = {});

  std::uint32_t error() const { return error_; }
  // With kStackErrorTls: the server's certificate was refused, not the handshake.
  bool certificate_refused() const { return certificate_refused_; }
  const std::wstring& host() const { return host_; }
  // The reply's status line and headers as they came.
  const std::string& response_headers() const { return response_headers_; }
  // The text of a reply not kept in binary mode, in UTF-8; the body is held once, as this text.
  const std::string& response_text() const { return response_text_; }
  std::string TakeResponseText() { return std::move(response_text_); }
  const std::wstring& response_cookies() const { return response_cookies_; }
  const std::string& charset() const { return charset_; }
  std::uint64_t content_length() const { return content_length_; }
  // A binary reply's body kept in memory.
  std::string_view body() const { return body_; }

 private:
  void ParseHeaders();
  void ResetReply();
  bool ReceiveHeaders(int status, const std::string& raw);
  bool ReceiveChunk(const char* data, size_t size);
  void FinishBodyFile(int status);
  void ReportProgress() const;
  void Decode();
  bool TryProxyFallback(StackRequest& request, StackOutcome& outcome,
                        const StackRequest::HeadersSink& on_headers, const StackRequest::ChunkSink& on_chunk);

  std::optional<StackSession> session_;
  std::wstring url_;
  std::wstring host_;
  std::string response_headers_;
  std::string response_text_;
  std::string charset_ = "utf-8";
  std::string body_;
  std::uint64_t body_length_ = 0;
  ProgressCallback progress_;
  std::uint64_t content_length_ = 0;
  std::optional<std::uint64_t> announced_length_;  // the current reply's Content-Length
  std::wstring response_cookies_;
  std::wstring request_cookies_;
  std::string post_data_;
  std::wstring request_headers_;
  std::uint32_t error_ = 0;
  bool certificate_refused_ = false;  // of the last exchange
  std::wstring status_text_;
  std::wstring agent_ = L"kestrun_install";
  HttpTimeouts timeouts_;
  std::unique_ptr<BodyFile> body_file_;
  bool body_kept_ = false;  // the current reply's body goes into the body file
  std::uint64_t reply_cap_ = 0;  // "net.max_reply_bytes" for a body kept in memory
};

// Downloads into a Windows path; the body is streamed into the file as SetBodyFile says. A file
// that cannot be opened or written is reported in error_code (errno value).
HttpResult WinHttpDownload(const std::wstring& url, const std::wstring& target_path, ProgressCallback progress,
                           std::optional<HttpTimeouts> timeouts, DownloadBound bound = {});
HttpResult HttpDownloadWinHttp(const std::string& url, const std::wstring& target_path, ProgressCallback progress,
                               std::optional<HttpTimeouts> timeouts, DownloadBound bound = {});
// A POST with Content-Length, the given Content-Type (none when empty) and "Ual-Access-Businessid: pc_lmr".
// Without time-outs the client's defaults apply.
HttpResult HttpPostWinHttp(const std::string& url, std::string_view body, const std::string& content_type,
                           std::optional<HttpTimeouts> timeouts = std::nullopt);

// What the client reads from a reply's header block: the charset a Content-Type names, the first
// Content-Length (saturated past 2^64 - 1), and each distinct (ignoring case) Set-Cookie value in
// order. One pass over any bytes, in time linear in their length and with no stack that grows with
// a line's length; a hostile block costs what it is long.
struct ReplyHeaderFields {
  std::string charset;
  std::optional<std::uint64_t> content_length;
  std::vector<std::string> cookies;
};
ReplyHeaderFields ScanReplyHeaders(std::string_view raw);

}  // namespace net
