#include "net/winhttp_client.h"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cwctype>
#include <mutex>
#include <regex>

#include "net/cgi_monitor.h"
#include "net/net_settings.h"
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

WinHttpClient::~WinHttpClient() {
  if (body_out_) std::fclose(body_out_);
}

std::wstring WinHttpClient::GetStatusText() const { return status_text_.empty() ? L"404" : status_text_; }

void WinHttpClient::ParseHeaders() {
  std::vector<std::wstring> found;
  if (RegexFindAll(LR"(charset={[A-Za-z0-9\-_]+})", response_headers_, found) && !found.empty())
    charset_ = found.front();
  if (RegexFindAll(LR"(Content-Length: {[0-9]+})", response_headers_, found) && !found.empty())
    content_length_ = std::wcstoull(found.front().c_str(), nullptr, 10);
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

bool WinHttpClient::ReceiveChunk(const char* data, size_t size) {
  ReportProgress();
  if (!body_file_.empty()) {
    // Opened at the first byte of each try, so a retry starts the file afresh.
    if (!body_out_) {
      const int fd = platform::OpenFile(body_file_, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      body_out_ = fd >= 0 ? fdopen(fd, "wb") : nullptr;
      if (fd >= 0 && !body_out_) close(fd);
    }
    if (!body_out_ || std::fwrite(data, 1, size, body_out_) != size) {
      error_ = errno != 0 ? static_cast<std::uint32_t>(errno) : static_cast<std::uint32_t>(EIO);
      return false;
    }
  } else {
    const std::uint64_t needed = body_length_ + size;
    size_t capacity = body_.size();
    while (capacity < needed) capacity *= 2;
    if (capacity != body_.size()) body_.resize(capacity, 0);
    std::copy(data, data + size, body_.data() + body_length_);
  }
  body_length_ += size;
  return true;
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
  if (!session_) session_.emplace(StackSession{platform::NarrowUtf8(agent_), {}});
  session_->timeouts = timeouts_;
  const std::optional<UrlParts> parts = SplitUrl(platform::NarrowUtf8(url_));
  if (!parts) return false;
  host_ = platform::WidenUtf8(parts->host);

  StackRequest request(*session_, *parts, platform::NarrowUtf8(verb));
  const StackRequest::HeadersSink on_headers = [this](int status, const std::string& raw) {
    response_headers_ = platform::WidenUtf8(raw);
    ParseHeaders();
    status_text_ = std::to_wstring(status);
  };
  const StackRequest::ChunkSink on_chunk = [this](const char* data, size_t size) { return ReceiveChunk(data, size); };

  for (int attempt = 0; attempt < 3; ++attempt) {
    // A later success must not carry the error of an earlier try.
    error_ = 0;
    body_.assign(kInitialBodyBuffer, 0);
    body_length_ = 0;
    if (body_out_) {
      std::fclose(body_out_);
      body_out_ = nullptr;
    }
    if (!request_headers_.empty()) request.AddHeaders(platform::NarrowUtf8(request_headers_));
    if (!request_cookies_.empty()) request.AddHeaders("Cookie: " + platform::NarrowUtf8(request_cookies_) + "\r\n");

    StackOutcome outcome = request.Exchange(post_data_, on_headers, on_chunk);
    if (!outcome.sent && !TryProxyFallback(request, outcome, on_headers, on_chunk)) {
      if (error_ == 0) error_ = outcome.error;
      continue;
    }
    if (!outcome.headers_received) {
      if (error_ == 0) error_ = outcome.error;
      continue;
    }
    // A body that broke off keeps its error; the try still completes, as the stack gave a reply.
    if (outcome.error != 0 && error_ == 0) error_ = outcome.error;
    ReportProgress();
    if (body_out_ && std::fclose(std::exchange(body_out_, nullptr)) != 0 && error_ == 0) error_ = EIO;
    if (!binary) Decode();
    if (verb == L"GET") {
      const std::wstring lower = LowerW(response_text_);
      if (lower.find(L"<html>") != std::wstring::npos && lower.find(L"</html>") == std::wstring::npos) {
        error_ = kErrorIncompleteHtml;
        continue;
      }
    }
    return true;
  }
  return false;
}

HttpResult WinHttpDownload(const std::wstring& url, const std::wstring& target_path, ProgressCallback progress,
                           std::optional<HttpTimeouts> timeouts) {
  CgiMonitor monitor(platform::NarrowUtf8(url));
  HttpResult result;
  {
    WinHttpClient client(url, std::move(progress));
    if (timeouts) client.SetTimeouts(*timeouts);
    client.SetBodyFile(target_path);
    client.Request(true, L"GET");
    result.header = platform::NarrowUtf8(client.response_headers());
    result.http_code = static_cast<std::int32_t>(std::wcstol(client.GetStatusText().c_str(), nullptr, 10));
    result.error_code = static_cast<std::int32_t>(client.error());
  }
  monitor.Report(result);
  return result;
}

HttpResult HttpDownloadWinHttp(const std::string& url, const std::wstring& target_path, ProgressCallback progress,
                               std::optional<HttpTimeouts> timeouts) {
  return WinHttpDownload(platform::WidenUtf8(url), target_path, std::move(progress), timeouts);
}

HttpResult HttpPostWinHttp(const std::string& url, std::string_view body, const std::string& content_type) {
  CgiMonitor monitor(url, std::string(body));
  HttpResult result;
  {
    WinHttpClient client(platform::WidenUtf8(url), nullptr);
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
