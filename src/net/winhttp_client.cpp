#include "net/winhttp_client.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <charconv>
#include <limits>
#include <mutex>
#include <system_error>
#include <unordered_set>

#include "net/cgi_monitor.h"
#include "net/net_settings.h"
#include "net/request_stop.h"
#include "platform/paths.h"
#include "platform/safe_files.h"
#include "platform/text.h"

namespace net {
namespace {

std::chrono::milliseconds MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// Text is converted a piece at a time: the wide copy of a whole reply (four bytes a character)
// is never held.
constexpr size_t kDecodePieceBytes = 64 * 1024;

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

class NoAutoConfig : public IProxyAutoConfigResolver {
 public:
  std::optional<std::string> FindProxy(const std::string&, const std::string&) override { return std::nullopt; }
};

// What the client's error number means, in words a user can act on; a download's file errors are
// errno values. `took` is how long the request ran, every try included.
std::string StackFailureWords(const WinHttpClient& client, bool download, std::chrono::milliseconds took) {
  const std::uint32_t error = client.error();
  switch (error) {
    case kStackErrorTimeout: return NoAnswerIn(took);
    case kStackErrorNameNotResolved: return "the name does not resolve";
    case kStackErrorCannotConnect: return "no connection could be made";
    case kStackErrorConnectionAborted: return "the connection broke off";
    case kStackErrorRedirectFailed: return "a redirect was refused";
    case kStackErrorTls:
      return client.certificate_refused() ? "the server's certificate is not trusted" : "the TLS handshake failed";
    case kStackErrorProxyNotFound: return "the proxy auto-config script named no proxy";
    case kStackErrorBadReply: return "the reply is past its bounds";
    case kStackErrorCancelled: return "the program stopped its requests";
    case kErrorEmptyUrl: return "no URL";
    default: break;
  }
  if (download) return std::generic_category().message(static_cast<int>(error));
  if (error == kErrorBadVerb) return "a verb the client does not send";
  if (error == kErrorIncompleteHtml) return "an HTML page cut short";
  return "error";
}

// Without a lowered copy of the text: a reply may be as long as the reply cap.
size_t FindIgnoringCase(std::string_view text, std::string_view part) {
  const auto at = std::search(text.begin(), text.end(), part.begin(), part.end(),
                              [](char a, char b) { return LowerAscii(a) == LowerAscii(b); });
  return at == text.end() ? std::string_view::npos : static_cast<size_t>(at - text.begin());
}

bool ContainsIgnoringCase(std::string_view text, std::string_view part) {
  return FindIgnoringCase(text, part) != std::string_view::npos;
}

// Where a piece of text that starts at `at` may end without cutting a character in two. In UTF-8:
// before a byte that starts a character, or after three continuation bytes in a row (a fourth
// belongs to no character). In another code page: after a byte below '0', which is never part of a
// multi-byte character there; a text without one is no text, and is cut where it must be.
size_t PieceEnd(unsigned code_page, std::string_view bytes, size_t at) {
  size_t end = at + kDecodePieceBytes;
  if (end >= bytes.size()) return bytes.size();
  if (code_page == platform::kCodePageUtf8) {
    for (int k = 0; k < 3 && end < bytes.size() && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80; ++k) ++end;
    return end;
  }
  const size_t look = std::min(bytes.size(), end + 4096);
  for (size_t i = end; i < look; ++i)
    if (static_cast<unsigned char>(bytes[i]) < 0x30) return i + 1;
  return end;
}

// The body as UTF-8 text, ill-formed input replaced as MultiByteToWide does. A UTF-8 body that is
// well formed is the text itself, with no copy.
std::string ToUtf8Text(unsigned code_page, std::string bytes) {
  const std::string_view all(bytes);
  std::string out;
  bool same = code_page == platform::kCodePageUtf8;
  for (size_t at = 0; at < all.size();) {
    const size_t end = PieceEnd(code_page, all, at);
    const std::string_view piece = all.substr(at, end - at);
    std::string text = platform::NarrowUtf8(platform::MultiByteToWide(code_page, piece));
    if (!same || text != piece) {
      if (same) out.assign(all.substr(0, at));
      same = false;
      out += text;
    }
    at = end;
  }
  return same ? std::move(bytes) : out;
}

std::mutex g_resolver_mutex;
std::shared_ptr<IProxyAutoConfigResolver> g_resolver;

}  // namespace

ProxySettings UserProxySettings() {
  const NetSettings s = LoadNetSettings();
  return {s.proxy_auto_config_url, s.proxy, s.proxy_bypass};
}

std::shared_ptr<IProxyAutoConfigResolver> ProxyAutoConfigResolver() {
  std::lock_guard lock(g_resolver_mutex);
  if (!g_resolver) g_resolver = std::make_shared<NoAutoConfig>();
  return g_resolver;
}

void SetProxyAutoConfigResolverForTesting(std::shared_ptr<IProxyAutoConfigResolver> resolver) {
  std::lock_guard lock(g_resolver_mutex);
  g_resolver = std::move(resolver);
}

ReplyHeaderFields ScanReplyHeaders(std::string_view raw) {
  ReplyHeaderFields fields;
  std::unordered_set<std::string> seen_cookies;  // lowered
  while (!raw.empty()) {
    const size_t line_end = std::min(raw.find('\n'), raw.size());
    std::string_view line = raw.substr(0, line_end);
    raw.remove_prefix(std::min(line_end + 1, raw.size()));
    line = line.substr(0, line.find('\r'));
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
    if (EqualsIgnoringCase(name, "Content-Type") && fields.charset.empty()) {
      const size_t at = FindIgnoringCase(value, "charset=");
      if (at == std::string_view::npos) continue;
      const std::string_view rest = value.substr(at + 8);
      const size_t length = std::min(
          rest.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), rest.size());
      fields.charset = std::string(rest.substr(0, length));
    } else if (EqualsIgnoringCase(name, "Content-Length") && !fields.content_length) {
      std::uint64_t length = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (end == value.data()) continue;
      fields.content_length = error == std::errc::result_out_of_range ? std::numeric_limits<std::uint64_t>::max() : length;
    } else if (EqualsIgnoringCase(name, "Set-Cookie") && !value.empty()) {
      std::string lowered(value);
      std::transform(lowered.begin(), lowered.end(), lowered.begin(), LowerAscii);
      if (seen_cookies.insert(std::move(lowered)).second) fields.cookies.emplace_back(value);
    }
  }
  return fields;
}

WinHttpClient::WinHttpClient(std::wstring url, ProgressCallback progress)
    : url_(std::move(url)), progress_(std::move(progress)) {}

WinHttpClient::~WinHttpClient() = default;

void WinHttpClient::SetBodyFile(std::wstring path, DownloadBound bound) {
  body_file_ = std::make_unique<BodyFile>(std::move(path), bound);
}

std::wstring WinHttpClient::GetStatusText() const { return status_text_.empty() ? L"404" : status_text_; }

void WinHttpClient::ParseHeaders() {
  ReplyHeaderFields fields = ScanReplyHeaders(response_headers_);
  if (!fields.charset.empty()) charset_ = std::move(fields.charset);
  announced_length_ = fields.content_length;
  if (announced_length_) content_length_ = *announced_length_;
  std::string cookies = platform::NarrowUtf8(response_cookies_);
  for (const auto& cookie : fields.cookies) {
    if (!cookies.empty()) cookies += "; ";
    cookies += cookie;
  }
  cookies.erase(0, std::min(cookies.find_first_not_of(' '), cookies.size()));
  cookies.erase(cookies.find_last_not_of(' ') + 1);
  if (!cookies.empty() && cookies.back() != ';') cookies += ';';
  response_cookies_ = platform::WidenUtf8(cookies);
}

void WinHttpClient::ReportProgress() const {
  if (progress_ && content_length_ != 0)
    progress_(static_cast<double>(body_length_) * 100.0 / static_cast<double>(content_length_));
}

bool WinHttpClient::ReceiveHeaders(int status, const std::string& raw) {
  response_headers_ = raw;
  ParseHeaders();
  status_text_ = std::to_wstring(status);
  if (!body_file_) {
    // A body within the cap is held in one piece of its announced length.
    if (announced_length_ && *announced_length_ <= reply_cap_) body_.reserve(static_cast<size_t>(*announced_length_));
    return true;
  }
  // Only a success reply's body goes into the file, and only one its bound admits; each try
  // starts the file afresh.
  body_kept_ = status >= 200 && status <= 299;
  if (!body_kept_) return true;
  if (!body_file_->Admits(announced_length_ ? static_cast<std::int64_t>(*announced_length_) : -1)) {
    error_ = kStackErrorBadReply;
    return false;
  }
  if (const int error = body_file_->Begin()) {
    error_ = static_cast<std::uint32_t>(error);
    return false;
  }
  return true;
}

bool WinHttpClient::ReceiveChunk(const char* data, size_t size) {
  ReportProgress();
  if (body_file_ && body_kept_) {
    if (!body_file_->Append(data, size)) {
      error_ = body_file_->error() == EFBIG ? kStackErrorBadReply : static_cast<std::uint32_t>(body_file_->error());
      return false;
    }
  } else {
    // Kept in memory, or another reply than a download's: within the same bound.
    const std::uint64_t cap = body_file_ ? body_file_->limit() : reply_cap_;
    if (size > cap - std::min(cap, body_length_)) {
      error_ = kStackErrorBadReply;
      return false;
    }
    if (!body_file_) body_.append(data, size);
  }
  body_length_ += size;
  return true;
}

// A download's try that ended with a reply: its body becomes the file when it is a success reply's
// whole body. Any other reply below 400 is no download either; from 400 on, its status tells.
void WinHttpClient::FinishBodyFile(int status) {
  if (!body_kept_) {
    if (status < 400) error_ = kStackErrorBadReply;
    return;
  }
  if (!body_file_->Whole()) {
    error_ = kStackErrorBadReply;
  } else if (const int error = body_file_->Commit()) {
    error_ = static_cast<std::uint32_t>(error);
  }
}

// The body becomes the text: it is not held twice.
void WinHttpClient::Decode() {
  body_.resize(std::min(body_.size(), body_.find('\0')));
  const bool utf8 = EqualsIgnoringCase(std::string_view(charset_).substr(0, 5), "utf-8");
  response_text_ = ToUtf8Text(utf8 ? platform::kCodePageUtf8 : platform::kCodePageAnsi, std::move(body_));
  body_.clear();
}

// Each try starts without what an earlier one received.
void WinHttpClient::ResetReply() {
  error_ = 0;
  std::string().swap(body_);
  std::string().swap(response_text_);
  body_length_ = 0;
  body_kept_ = false;
}

bool WinHttpClient::TryProxyFallback(StackRequest& request, StackOutcome& outcome,
                                     const StackRequest::HeadersSink& on_headers,
                                     const StackRequest::ChunkSink& on_chunk) {
  const ProxySettings settings = UserProxySettings();
  if (!settings.auto_config_url.empty()) {
    const std::optional<std::string> proxy =
        ProxyAutoConfigResolver()->FindProxy(settings.auto_config_url, platform::NarrowUtf8(url_));
    if (!proxy) {
      error_ = kStackErrorProxyNotFound;
      return false;
    }
    request.SetProxy(*proxy, "");
    outcome = request.Exchange(post_data_, on_headers, on_chunk);
    return outcome.sent;
  }
  // A named proxy serves the next try.
  if (!settings.proxy.empty()) request.SetProxy(settings.proxy, settings.bypass);
  return false;
}

bool WinHttpClient::Request(bool binary, std::wstring verb) {
  if (url_.empty()) {
    error_ = kErrorEmptyUrl;
    return false;
  }
  if (verb == L"get") verb = L"GET";
  if (verb == L"post") verb = L"POST";
  if (verb != L"GET" && verb != L"POST") {
    error_ = kErrorBadVerb;
    return false;
  }
  if (!session_) session_.emplace(StackSession{platform::NarrowUtf8(agent_), {}, {}});
  session_->timeouts = timeouts_;
  const NetSettings settings = LoadNetSettings();
  reply_cap_ = static_cast<std::uint64_t>(std::max<std::int64_t>(0, settings.max_reply_bytes));
  // A download into a file ends within the time its bound allows, every other request by its
  // deadline.
  std::chrono::milliseconds allowed = DownloadTimeAllowed(body_file_ ? body_file_->limit() : 0);
  if (!body_file_) {
    const std::int64_t most_ms = std::int64_t{std::max(1, settings.request_deadline_seconds)} * 1000;
    allowed = std::chrono::milliseconds(timeouts_.deadline > 0 ? std::min<std::int64_t>(timeouts_.deadline, most_ms) : most_ms);
  }
  session_->deadline = std::chrono::steady_clock::now() + allowed;
  session_->body_bound = body_file_ ? body_file_->limit() : reply_cap_;
  const std::optional<UrlParts> parts = SplitUrl(platform::NarrowUtf8(url_));
  if (!parts) return false;
  host_ = platform::WidenUtf8(parts->host);

  StackRequest request(*session_, *parts, platform::NarrowUtf8(verb));
  const StackRequest::HeadersSink on_headers = [this](int status, const std::string& raw) {
    return ReceiveHeaders(status, raw);
  };
  const StackRequest::ChunkSink on_chunk = [this](const char* data, size_t size) { return ReceiveChunk(data, size); };

  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0 && std::chrono::steady_clock::now() >= *session_->deadline) break;
    if (RequestsStopped()) {
      error_ = kStackErrorCancelled;
      break;
    }
    // A later success must not carry the error of an earlier try.
    ResetReply();
    if (!request_headers_.empty()) request.AddHeaders(platform::NarrowUtf8(request_headers_));
    if (!request_cookies_.empty()) request.AddHeaders("Cookie: " + platform::NarrowUtf8(request_cookies_) + "\r\n");

    StackOutcome outcome = request.Exchange(post_data_, on_headers, on_chunk);
    const bool unsent = !outcome.sent && outcome.error != kStackErrorCancelled &&
                        !TryProxyFallback(request, outcome, on_headers, on_chunk);
    certificate_refused_ = outcome.certificate_refused;
    if (unsent) {
      if (error_ == 0) error_ = outcome.error;
      continue;
    }
    if (!outcome.headers_received) {
      if (error_ == 0) error_ = outcome.error;
      continue;
    }
    // A reply past its bound is no reply: the next try would bring the same.
    if (error_ == kStackErrorBadReply || outcome.error == kStackErrorBadReply) {
      ResetReply();
      error_ = kStackErrorBadReply;
      return false;
    }
    // A body that broke off keeps its error; the try still completes, as the stack gave a reply. It is
    // no text: decoding it (four bytes a character) would only cost memory.
    if (outcome.error != 0 && error_ == 0) error_ = outcome.error;
    ReportProgress();
    if (body_file_ && error_ == 0) FinishBodyFile(std::wcstol(status_text_.c_str(), nullptr, 10));
    if (!binary && error_ == 0) Decode();
    if (verb == L"GET" && ContainsIgnoringCase(response_text_, "<html>") &&
        !ContainsIgnoringCase(response_text_, "</html>")) {
      error_ = kErrorIncompleteHtml;
      continue;
    }
    return true;
  }
  return false;
}

HttpResult WinHttpDownload(const std::wstring& url, const std::wstring& target_path, ProgressCallback progress,
                           std::optional<HttpTimeouts> timeouts, DownloadBound bound) {
  CgiMonitor monitor(platform::NarrowUtf8(url));
  HttpResult result;
  {
    WinHttpClient client(url, std::move(progress));
    if (timeouts) client.SetTimeouts(*timeouts);
    client.SetBodyFile(target_path, bound);
    const auto started = std::chrono::steady_clock::now();
    client.Request(true, L"GET");
    result.header = client.response_headers();
    result.http_code = static_cast<std::int32_t>(std::wcstol(client.GetStatusText().c_str(), nullptr, 10));
    result.error_code = static_cast<std::int32_t>(client.error());
    if (client.error() != 0) result.reason = StackFailureWords(client, true, MillisecondsSince(started));
  }
  monitor.Report(result);
  return result;
}

HttpResult HttpDownloadWinHttp(const std::string& url, const std::wstring& target_path, ProgressCallback progress,
                               std::optional<HttpTimeouts> timeouts, DownloadBound bound) {
  return WinHttpDownload(platform::WidenUtf8(url), target_path, std::move(progress), timeouts, bound);
}

HttpResult HttpPostWinHttp(const std::string& url, std::string_view body, const std::string& content_type,
                           std::optional<HttpTimeouts> timeouts) {
  CgiMonitor monitor(url, std::string(body));
  HttpResult result;
  {
    WinHttpClient client(platform::WidenUtf8(url), nullptr);
    if (timeouts) client.SetTimeouts(*timeouts);
    client.SetPostData(std::string(body));
    client.SetRequestHeaders(L"Content-Length: " + std::to_wstring(body.size()) + L"\r\nContent-Type: " +
                             platform::WidenUtf8(content_type) + L"\r\nUal-Access-Businessid: pc_lmr\r\n");
    const auto started = std::chrono::steady_clock::now();
    client.Request(false, L"POST");
    result.http_code = static_cast<std::int32_t>(std::wcstol(client.GetStatusText().c_str(), nullptr, 10));
    result.body = client.TakeResponseText();
    result.header = client.response_headers();
    result.error_code = static_cast<std::int32_t>(client.error());
    if (client.error() != 0) result.reason = StackFailureWords(client, false, MillisecondsSince(started));
  }
  monitor.Report(result);
  return result;
}

}  // namespace net
