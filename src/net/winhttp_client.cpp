#include "net/winhttp_client.h"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cwctype>
#include <mutex>
#include <regex>

#include "net/cgi_monitor.h"
#include "net/net_settings.h"
#include "net/request_stop.h"
#include "platform/paths.h"
#include "platform/safe_files.h"
#include "platform/text.h"

namespace net {
namespace {

constexpr size_t kInitialBodyBuffer = 10240;

std::wstring LowerW(std::wstring_view s) {
  std::wstring out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](wchar_t c) { return std::towlower(c); });
  return out;
}

class NoAutoConfig : public IProxyAutoConfigResolver {
 public:
  std::optional<std::string> FindProxy(const std::string&, const std::string&) override { return std::nullopt; }
};

// Without a lowered copy of the text: a reply may be as long as the reply cap.
bool ContainsIgnoringCase(std::wstring_view text, std::wstring_view part) {
  return std::search(text.begin(), text.end(), part.begin(), part.end(), [](wchar_t a, wchar_t b) {
           return std::towlower(a) == std::towlower(b);
         }) != text.end();
}

std::mutex g_resolver_mutex;
std::shared_ptr<IProxyAutoConfigResolver> g_resolver;

// Translates the header patterns' syntax into ECMAScript.
std::wstring ToEcmaScript(std::wstring_view pattern) {
  std::wstring out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const wchar_t c = pattern[i];
    if (c == L'\\' && i + 1 < pattern.size()) {
      const wchar_t next = pattern[++i];
      if (next == L'b') out += L"[ \\t]";
      else if (next == L'n') out += L"(?:\\r\\n|\\r|\\n)";
      else (out += L'\\') += next;
    } else if (c == L'{') {
      out += L'(';
    } else if (c == L'}') {
      out += L')';
    } else {
      out += c;
    }
  }
  return out;
}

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

void SetProxyAutoConfigResolver(std::shared_ptr<IProxyAutoConfigResolver> resolver) {
  std::lock_guard lock(g_resolver_mutex);
  g_resolver = std::move(resolver);
}

bool RegexFindAll(std::wstring_view pattern, std::wstring_view text, std::vector<std::wstring>& out) {
  out.clear();
  if (pattern.empty() || text.empty()) return false;
  std::wregex re;
  try {
    re.assign(ToEcmaScript(pattern), std::regex::ECMAScript | std::regex::icase);
  } catch (const std::regex_error&) {
    return false;
  }
  const std::wstring subject(text);
  for (auto it = std::wsregex_iterator(subject.begin(), subject.end(), re); it != std::wsregex_iterator(); ++it) {
    if (it->size() < 2) continue;
    std::wstring value = (*it)[1].str();
    const std::wstring key = LowerW(value);
    if (std::none_of(out.begin(), out.end(), [&](const std::wstring& v) { return LowerW(v) == key; }))
      out.push_back(std::move(value));
  }
  return true;
}

std::wstring TrimChars(std::wstring_view text, std::wstring_view chars) {
  const size_t first = text.find_first_not_of(chars);
  if (first == std::wstring_view::npos) return {};
  return std::wstring(text.substr(first, text.find_last_not_of(chars) - first + 1));
}

WinHttpClient::WinHttpClient(std::wstring url, ProgressCallback progress)
    : url_(std::move(url)), progress_(std::move(progress)) {}

WinHttpClient::~WinHttpClient() = default;

void WinHttpClient::SetBodyFile(std::wstring path, DownloadBound bound) {
  body_file_ = std::make_unique<BodyFile>(std::move(path), bound);
}

std::wstring WinHttpClient::GetStatusText() const { return status_text_.empty() ? L"404" : status_text_; }

void WinHttpClient::ParseHeaders() {
  std::vector<std::wstring> found;
  if (RegexFindAll(LR"(charset={[A-Za-z0-9\-_]+})", response_headers_, found) && !found.empty())
    charset_ = found.front();
  announced_length_.reset();
  if (RegexFindAll(LR"(Content-Length: {[0-9]+})", response_headers_, found) && !found.empty()) {
    content_length_ = std::wcstoull(found.front().c_str(), nullptr, 10);
    announced_length_ = content_length_;
  }
  RegexFindAll(LR"(Set-Cookie:\b*{.+?}\n)", response_headers_, found);
  for (const auto& cookie : found) {
    if (!response_cookies_.empty()) response_cookies_ += L"; ";
    response_cookies_ += cookie;
  }
  response_cookies_ = TrimChars(response_cookies_, L" ");
  if (!response_cookies_.empty() && response_cookies_.back() != L';') response_cookies_ += L';';
}

void WinHttpClient::ReportProgress() const {
  if (progress_ && content_length_ != 0)
    progress_(static_cast<double>(body_length_) * 100.0 / static_cast<double>(content_length_));
}

bool WinHttpClient::ReceiveHeaders(int status, const std::string& raw) {
  response_headers_ = platform::WidenUtf8(raw);
  ParseHeaders();
  status_text_ = std::to_wstring(status);
  if (!body_file_) return true;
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
    const std::uint64_t needed = body_length_ + size;
    if (needed > cap) {
      error_ = kStackErrorBadReply;
      return false;
    }
    if (!body_file_) {
      size_t capacity = body_.size();
      while (capacity < needed) capacity = static_cast<size_t>(std::min<std::uint64_t>(capacity * 2, cap));
      // Grown to this size exactly: a vector's own growth could pass the cap.
      body_.reserve(capacity);
      body_.resize(capacity, 0);
      std::copy(data, data + size, body_.data() + body_length_);
    }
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

void WinHttpClient::Decode() {
  std::string_view bytes = body();
  bytes = bytes.substr(0, bytes.find('\0'));
  const bool utf8 = LowerW(std::wstring_view(charset_).substr(0, 5)) == L"utf-8";
  std::wstring text = platform::MultiByteToWide(utf8 ? platform::kCodePageUtf8 : platform::kCodePageAnsi, bytes);
  if (text.empty()) text = platform::MultiByteToWide(platform::kCodePageAnsi, bytes);
  if (!text.empty()) response_text_ = std::move(text);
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
    error_ = 0;
    body_.assign(kInitialBodyBuffer, 0);
    body_length_ = 0;
    body_kept_ = false;
    if (!request_headers_.empty()) request.AddHeaders(platform::NarrowUtf8(request_headers_));
    if (!request_cookies_.empty()) request.AddHeaders("Cookie: " + platform::NarrowUtf8(request_cookies_) + "\r\n");

    StackOutcome outcome = request.Exchange(post_data_, on_headers, on_chunk);
    if (!outcome.sent && outcome.error != kStackErrorCancelled &&
        !TryProxyFallback(request, outcome, on_headers, on_chunk)) {
      if (error_ == 0) error_ = outcome.error;
      continue;
    }
    if (!outcome.headers_received) {
      if (error_ == 0) error_ = outcome.error;
      continue;
    }
    // A reply past its bound is no reply: the next try would bring the same.
    if (error_ == kStackErrorBadReply) {
      std::vector<char>().swap(body_);
      body_length_ = 0;
      return false;
    }
    // A body that broke off keeps its error; the try still completes, as the stack gave a reply. It is
    // no text: decoding it (four bytes a character) would only cost memory.
    if (outcome.error != 0 && error_ == 0) error_ = outcome.error;
    ReportProgress();
    if (body_file_ && error_ == 0) FinishBodyFile(std::wcstol(status_text_.c_str(), nullptr, 10));
    if (!binary && error_ == 0) Decode();
    if (verb == L"GET" && ContainsIgnoringCase(response_text_, L"<html>") &&
        !ContainsIgnoringCase(response_text_, L"</html>")) {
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
    client.Request(true, L"GET");
    result.header = platform::NarrowUtf8(client.response_headers());
    result.http_code = static_cast<std::int32_t>(std::wcstol(client.GetStatusText().c_str(), nullptr, 10));
    result.error_code = static_cast<std::int32_t>(client.error());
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
    client.Request(false, L"POST");
    result.http_code = static_cast<std::int32_t>(std::wcstol(client.GetStatusText().c_str(), nullptr, 10));
    result.body = platform::NarrowUtf8(client.response_text());
    result.header = platform::NarrowUtf8(client.response_headers());
    result.error_code = static_cast<std::int32_t>(client.error());
  }
  monitor.Report(result);
  return result;
}

}  // namespace net
