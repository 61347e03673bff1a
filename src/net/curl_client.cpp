#include "net/curl_client.h"

#include <algorithm>
#include <cctype>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/text.h"
#include "net/body_file.h"
#include "net/cgi_monitor.h"
#include "net/net_settings.h"
#include "net/request_stop.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/safe_files.h"
#include "platform/text.h"

extern char** environ;

namespace net {
namespace {

bool IsProxyVariable(std::string_view name) {
  auto equals_ignoring_case = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    return true;
  };
  return equals_ignoring_case(name, "http_proxy") || equals_ignoring_case(name, "https_proxy");
}

// libcurl's process-wide set-up, before the entry point: no transfer of this process ever takes a
// proxy from the environment, whatever the letter case of the variable's name.
struct CurlGlobal {
  CurlGlobal() {
    curl_global_init(CURL_GLOBAL_ALL);
    std::vector<std::string> names;
    for (char** e = environ; e && *e; ++e) {
      const std::string_view entry(*e);
      const std::string_view name = entry.substr(0, entry.find('='));
      if (IsProxyVariable(name)) names.emplace_back(name);
    }
    for (const auto& name : names) unsetenv(name.c_str());
  }
  ~CurlGlobal() { curl_global_cleanup(); }
};
const CurlGlobal g_curl_global;

// Text a server sends into memory, up to a cap: a reply longer than that ends the transfer, and
// of what it sent only as much is kept as a log line shows, so that the caller's next try does not
// start with the cap's worth of memory held.
struct CappedText {
  std::string* out;
  size_t cap;
  bool over = false;
};

size_t AppendCapped(char* data, size_t size, size_t count, void* target) {
  auto* text = static_cast<CappedText*>(target);
  const size_t n = size * count;
  if (n > text->cap - std::min(text->cap, text->out->size())) {
    text->over = true;
    text->out->resize(std::min(text->out->size(), base::kLoggedBodyBytes));
    text->out->shrink_to_fit();
    return 0;  // anything but n ends the transfer
  }
  text->out->append(data, n);
  return n;
}

int CheckDowngrade(void* data, char*, char*, int, int) {
  auto* guard = static_cast<DowngradeGuard*>(data);
  const char* url = nullptr;
  curl_easy_getinfo(guard->handle, CURLINFO_EFFECTIVE_URL, &url);
  const bool secure = url && curl_strnequal(url, "https:", 6);
  if (guard->went_secure && !secure) return CURL_PREREQFUNC_ABORT;
  guard->went_secure = guard->went_secure || secure;
  return CURL_PREREQFUNC_OK;
}

// Ends a transfer that has moved no byte, either way, for the stall time (connecting included):
// a stalled server must not hold its caller for ever. A stop of every request ends it too.
struct StallWatch {
  std::chrono::steady_clock::duration limit;
  curl_off_t moved = -1;
  std::chrono::steady_clock::time_point last_move{};
  bool stalled = false;
};

int EndStalledTransfer(void* data, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  if (RequestsStopped()) return 1;
  auto* watch = static_cast<StallWatch*>(data);
  const auto now = std::chrono::steady_clock::now();
  if (down + up != watch->moved) {
    watch->moved = down + up;
    watch->last_move = now;
  } else if (now - watch->last_move >= watch->limit) {
    watch->stalled = true;
    return 1;
  }
  return 0;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

// Options every transfer shares: the URL, no proxy (whatever the environment says), verified TLS,
// http(s) only and never from https back to http, headers into the result.
EasyHandle NewTransfer(const std::string& url, DowngradeGuard& guard) {
  EasyHandle h(curl_easy_init());
  if (!h) return h;
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_PROXY, "");
  RefuseDowngrade(h.get(), guard);
  UseCloseOnExecSockets(h.get());
  EndTrickles(h.get());
  // Transfers run on many threads at once; time-outs must not rely on signals.
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  if (const std::string bundle = LoadNetSettings().ca_bundle; !bundle.empty())
    curl_easy_setopt(h.get(), CURLOPT_CAINFO, bundle.c_str());
  return h;
}

void Perform(CURL* h, HttpResult& result) {
  result.error_code = curl_easy_perform(h);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  result.http_code = static_cast<std::int32_t>(code);
}

// What a transfer's code means, in words a user can act on. `detail` is libcurl's own line for the
// transfer, `took` how long it ran.
std::string CurlFailureWords(std::int32_t code, std::string_view detail, std::chrono::milliseconds took) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST: return "the name does not resolve";
    case CURLE_COULDNT_CONNECT: return "no connection could be made";
    case CURLE_PEER_FAILED_VERIFICATION: return "the server's certificate is not trusted";
    case CURLE_SSL_CONNECT_ERROR:
      // OpenSSL's words for a first reply that is no TLS record: a plain HTTP server answering.
      return detail.find("wrong version number") != std::string_view::npos ? "the server does not speak TLS"
                                                                            : "the TLS handshake failed";
    case CURLE_OPERATION_TIMEDOUT: return NoAnswerIn(took);
    case CURLE_GOT_NOTHING: return "the server closed the connection without a reply";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: return "the connection broke off";
    case CURLE_FILESIZE_EXCEEDED: return "the reply is past its size bound";
    case CURLE_ABORTED_BY_CALLBACK:
      return RequestsStopped() ? "the program stopped its requests" : "a redirect from TLS to plain HTTP was refused";
    default: return curl_easy_strerror(static_cast<CURLcode>(code));
  }
}

// The bounds of one transfer: no byte either way for `stall` ends it, and so does the whole taking
// longer than `deadline_ms` (0: no overall bound, for downloads). Header and body text kept in
// memory stop at "net.max_reply_bytes".
struct Bounds {
  std::chrono::seconds stall;
  std::int64_t deadline_ms = 0;
};

// Bounds of a request whose caller gave a total time-out (0: the "net" settings' deadline).
Bounds RequestBounds(std::int32_t timeout_ms) {
  const NetSettings s = LoadNetSettings();
  return {std::chrono::seconds(std::max(1, s.stall_seconds)),
          timeout_ms > 0 ? timeout_ms : std::int64_t{std::max(1, s.request_deadline_seconds)} * 1000};
}

// One transfer: a new handle set up by `configure`, then performed within its bounds; a handle that
// cannot be made fails the result. With `keep_body` the reply body lands in result.body.
template <class Configure>
void RunTransfer(const std::string& url, HttpResult& result, const Bounds& bounds, bool keep_body,
                 Configure configure) {
  if (RequestsStopped()) {
    result.error_code = CURLE_ABORTED_BY_CALLBACK;
    result.reason = CurlFailureWords(result.error_code, "", {});
    return;
  }
  DowngradeGuard guard;
  // libcurl's line for the transfer; outlives the handle, whose clean-up may still write it.
  char detail[CURL_ERROR_SIZE] = {};
  EasyHandle h = NewTransfer(url, guard);
  if (!h) {
    result.error_code = CURLE_FAILED_INIT;
    result.reason = CurlFailureWords(result.error_code, "", {});
    return;
  }
  const auto cap = static_cast<size_t>(std::max<std::int64_t>(0, LoadNetSettings().max_reply_bytes));
  CappedText header{&result.header, cap};
  CappedText body{&result.body, cap};
  curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, AppendCapped);
  curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &header);
  if (keep_body) {
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, AppendCapped);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
  }
  StallWatch watch{bounds.stall};
  curl_easy_setopt(h.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h.get(), CURLOPT_XFERINFOFUNCTION, EndStalledTransfer);
  curl_easy_setopt(h.get(), CURLOPT_XFERINFODATA, &watch);
  if (bounds.deadline_ms > 0) curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(bounds.deadline_ms));
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, detail);
  configure(h.get());
  Perform(h.get(), result);
  if (watch.stalled) result.error_code = CURLE_OPERATION_TIMEDOUT;
  if (header.over || body.over) result.error_code = CURLE_FILESIZE_EXCEEDED;
  if (result.error_code != 0) {
    curl_off_t took_us = 0;
    curl_easy_getinfo(h.get(), CURLINFO_TOTAL_TIME_T, &took_us);
    result.reason = CurlFailureWords(result.error_code, detail, std::chrono::milliseconds(took_us / 1000));
  }
}

// The caller's header list without Content-Length: libcurl sends its own, of the same value, and
// leaves it off when a redirect turns the POST into a GET without a body.
struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

HeaderList WithoutContentLength(const curl_slist* headers) {
  curl_slist* out = nullptr;
  for (const curl_slist* line = headers; line; line = line->next) {
    if (curl_strnequal(line->data, "Content-Length:", 15)) continue;
    curl_slist* grown = curl_slist_append(out, line->data);
    if (!grown) {
      curl_slist_free_all(out);
      return nullptr;
    }
    out = grown;
  }
  return HeaderList(out);
}

curl_socket_t OpenCloseOnExecSocket(void*, curlsocktype, curl_sockaddr* address) {
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

}  // namespace

void EndTrickles(CURL* easy) {
  const NetSettings s = LoadNetSettings();
  if (s.low_speed_bytes_per_second <= 0) return;
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT,
                   static_cast<long>(std::min<std::int64_t>(s.low_speed_bytes_per_second, std::numeric_limits<long>::max())));
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, long{std::max(1, s.low_speed_seconds)});
}

void UseCloseOnExecSockets(CURL* easy) { curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, OpenCloseOnExecSocket); }

void RefuseDowngrade(CURL* easy, DowngradeGuard& guard) {
  guard.handle = easy;
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, CheckDowngrade);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &guard);
}

HttpResult HttpHeadCurl(const std::string& url, std::int32_t timeout_ms) {
  HttpResult result;
  RunTransfer(url, result, RequestBounds(timeout_ms), false, [](CURL* h) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  });
  return result;
}

HttpResult HttpPostCurl(const std::string& url, std::string_view body, std::int32_t connect_timeout_ms,
                        std::int32_t timeout_ms) {
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type:");
  headers = curl_slist_append(headers, ("Content-Length: " + std::to_string(body.size())).c_str());
  headers = curl_slist_append(headers, "Ual-Access-Businessid: pc_lmr");
  HttpResult result = HttpPostCurlWithHeaders(url, headers, body, connect_timeout_ms, timeout_ms);
  curl_slist_free_all(headers);
  return result;
}

HttpResult HttpPostCurlWithHeaders(const std::string& url, curl_slist* headers, std::string_view body,
                                   std::int32_t connect_timeout_ms, std::int32_t timeout_ms) {
  CgiMonitor monitor(url, std::string(body));
  HttpResult result;
  const HeaderList sent_headers = WithoutContentLength(headers);
  if (headers && !sent_headers) {
    result.error_code = CURLE_OUT_OF_MEMORY;
    result.reason = CurlFailureWords(result.error_code, "", {});
  } else {
    RunTransfer(url, result, RequestBounds(timeout_ms), true, [&](CURL* h) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // 301, 302 and 303 turn the POST into a GET without a body; 307 and 308 send it again.
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, sent_headers.get());
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      // Connecting includes the TLS handshake: a server that takes the connection and never
      // answers it costs no more than this.
      const long connect_ms =
          connect_timeout_ms > 0 ? long{connect_timeout_ms} : long{std::max(1, LoadNetSettings().connect_seconds)} * 1000;
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    });
  }
  monitor.Report(result);
  return result;
}

namespace {

bool IsSuccessStatus(long status) { return status >= 200 && status <= 299; }

// The body of a download on its way into its file. Only a success reply's body is kept; another
// reply's is dropped, within the same bound.
struct BodySink {
  CURL* handle;
  BodyFile& file;
  bool checked = false;
  bool kept = false;
  bool over = false;  // the reply announced or brought more than its bound allows
  std::uint64_t dropped = 0;
};

size_t WriteBody(char* data, size_t size, size_t count, void* target) {
  auto* sink = static_cast<BodySink*>(target);
  const size_t n = size * count;
  if (!sink->checked) {
    sink->checked = true;
    long status = 0;
    curl_off_t length = -1;
    curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    sink->kept = IsSuccessStatus(status);
    if (sink->kept && !sink->file.Admits(length)) {
      sink->over = true;
      return 0;
    }
  }
  if (sink->kept) {
    if (sink->file.Append(data, n)) return n;
    sink->over = sink->file.error() == EFBIG;
    return 0;
  }
  if (n > sink->file.limit() - std::min(sink->file.limit(), sink->dropped)) {
    sink->over = true;
    return 0;
  }
  sink->dropped += n;
  return n;
}

}  // namespace

HttpResult HttpDownloadCurl(const std::string& url, std::wstring_view target_path, DownloadBound bound) {
  CgiMonitor monitor(url);
  HttpResult result;
  BodyFile file{std::wstring(target_path), bound};
  if (const int error = file.Begin()) {
    result.error_code = error;
    result.reason = std::generic_category().message(error);
    return result;
  }
  const Bounds bounds{std::chrono::seconds(std::max(1, LoadNetSettings().download_stall_seconds)),
                      DownloadTimeAllowed(file.limit()).count()};
  std::optional<BodySink> sink;
  RunTransfer(url, result, bounds, false, [&](CURL* h) {
    sink.emplace(BodySink{h, file});
    // A length past the limit fails before the body does.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(file.limit()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &*sink);
  });
  const std::int32_t transfer_code = result.error_code;
  if (sink && sink->over) result.error_code = CURLE_FILESIZE_EXCEEDED;
  // Only a success reply's whole body becomes the file; any other final reply is a failed download.
  if (result.error_code == 0 && !IsSuccessStatus(result.http_code) && result.http_code < 400)
    result.error_code = CURLE_HTTP_RETURNED_ERROR;
  if (result.error_code == 0 && IsSuccessStatus(result.http_code)) {
    if (!file.Whole()) {
      result.error_code = CURLE_PARTIAL_FILE;
    } else if (file.Commit() != 0) {
      result.error_code = CURLE_WRITE_ERROR;
    }
  }
  if (result.error_code != transfer_code) result.reason = CurlFailureWords(result.error_code, "", {});
  monitor.Report(result);
  return result;
}

namespace {

// The file part's bytes, read from the file as libcurl sends them.
struct UploadFile {
  int fd = -1;
  std::uint64_t size = 0;
  ~UploadFile() {
    if (fd >= 0) ::close(fd);
  }
};

size_t ReadUploadFile(char* buffer, size_t size, size_t count, void* arg) {
  const int fd = static_cast<UploadFile*>(arg)->fd;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size * count);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? CURL_READFUNC_ABORT : static_cast<size_t>(n);
  }
}

int SeekUploadFile(void* arg, curl_off_t offset, int origin) {
  return ::lseek(static_cast<UploadFile*>(arg)->fd, offset, origin) < 0 ? CURL_SEEKFUNC_FAIL : CURL_SEEKFUNC_OK;
}

}  // namespace

HttpResult HttpUploadMultipart(const std::string& url, std::wstring_view file_path) {
  HttpResult result;
  // Streamed, never read whole: the file has no size limit. Opened without following a link.
  UploadFile file;
  file.fd = platform::OpenFile(file_path, O_RDONLY);
  struct stat st {};
  if (file.fd >= 0 && ::fstat(file.fd, &st) == 0 && S_ISREG(st.st_mode)) {
    file.size = static_cast<std::uint64_t>(st.st_size);
  } else if (file.fd >= 0) {
    ::close(std::exchange(file.fd, -1));
  }
  // The event names the file instead of carrying its bytes.
  CgiMonitor monitor(url, platform::NarrowUtf8(platform::PathFileName(file_path)) + " (" +
                              std::to_string(file.size) + " bytes)");
  // Bounded as a download of its size is: a large bundle on a slow link still goes.
  const Bounds bounds{std::chrono::seconds(std::max(1, LoadNetSettings().download_stall_seconds)),
                      DownloadTimeAllowed(file.size).count()};
  curl_mime* form = nullptr;
  RunTransfer(url, result, bounds, true, [&](CURL* h) {
    form = curl_mime_init(h);
    auto add_field = [form](const char* name, const char* value) {
      curl_mimepart* part = curl_mime_addpart(form);
      curl_mime_name(part, name);
      curl_mime_data(part, value, CURL_ZERO_TERMINATED);
    };
    add_field("cache-control:", "no-cache");
    add_field("content-type:", "multipart/form-data");
    curl_mimepart* file_part = curl_mime_addpart(form);
    curl_mime_name(file_part, "file");
    if (file.fd >= 0) {
      curl_mime_data_cb(file_part, static_cast<curl_off_t>(file.size), ReadUploadFile, SeekUploadFile, nullptr, &file);
    } else {
      curl_mime_data(file_part, "", 0);
    }
    curl_mime_filename(file_part, "data");
    curl_easy_setopt(h, CURLOPT_MIMEPOST, form);
  });
  curl_mime_free(form);
  monitor.Report(result);
  return result;
}

}  // namespace net
