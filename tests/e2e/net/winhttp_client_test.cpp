#include "net/winhttp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <fstream>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "net/curl_client.h"
#include "net/net_settings.h"
#include "net/request_stop.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "cost_growth.h"
#include "resident_memory.h"
#include "tests/support/net/net_setup.h"

namespace net {
namespace {

using testing::NetTest;
using devserver::DevServer;
using devserver::Reply;
using devserver::Status;

class WinHttpClientTest : public NetTest {};

TEST_F(WinHttpClientTest, CurlFailureThenFallbackSuccessIsMonitoredInOrder) {
  tls.Script("/policy", {Status(500, "busy"), Status(200, "{\"need_update\":0}")});
  const std::string body = "{\"guid\":\"x\"}";
  HttpResult r = HttpPostCurl(tls.Url("/policy"), body, 0, 0);
  ASSERT_TRUE(PostFailed(r));
  r = HttpPostWinHttp(tls.Url("/policy"), body, "");
  EXPECT_FALSE(PostFailed(r));
  EXPECT_EQ(r.body, "{\"need_update\":0}");
  EXPECT_NE(r.header.find("HTTP/1.1 200"), std::string::npos);

  const auto log = tls.Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].body, body);
  // "Content-Type: " goes out empty, which the server does not keep; no library default slips in.
  EXPECT_EQ(log[1].headers.count("Content-Type"), 0u);
  EXPECT_EQ(log[1].headers.find("Content-Length")->second, std::to_string(body.size()));
  EXPECT_EQ(log[1].headers.find("Ual-Access-Businessid")->second, "pc_lmr");
  EXPECT_EQ(log[1].headers.find("User-Agent")->second, "kestrun_install");

  const auto events = reporter->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].params.at("cgi_request_result"), "-1");
  EXPECT_EQ(events[0].params.at("cgi_request_http_code"), "500");
  EXPECT_EQ(events[0].params.at("cgi_request_body"), body);
  EXPECT_EQ(events[0].params.at("count"), "1");
  EXPECT_EQ(events[1].params.size(), 6u);
  EXPECT_EQ(events[1].params.at("cgi_request_result"), "0");
  EXPECT_EQ(events[1].params.at("count"), "2");
}

TEST_F(WinHttpClientTest, BodyIsDecodedByTheAnnouncedCharset) {
  const std::wstring text = L"\u4e2d\u6587 ok";
  Reply gbk = Status(200, platform::WideToMultiByte(936, text));
  gbk.headers.emplace_back("Content-Type", "text/plain; charset=GBK");
  Reply utf8 = Status(200, platform::NarrowUtf8(text));
  utf8.headers.emplace_back("Content-Type", "text/plain; Charset=UTF-8");
  tls.Script("/gbk", {gbk});
  tls.Script("/utf8", {utf8});
  for (const char* path : {"/gbk", "/utf8"}) {
    WinHttpClient client(platform::WidenUtf8(tls.Url(path)), nullptr);
    ASSERT_TRUE(client.Request(false, L"GET")) << path;
    EXPECT_EQ(client.response_text(), platform::NarrowUtf8(text)) << path;
    EXPECT_EQ(client.error(), 0u);
  }
}

TEST_F(WinHttpClientTest, CookiesAreCollected) {
  Reply reply = Status(200, "ok");
  reply.headers = {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}};
  tls.Script("/c", {reply});
  WinHttpClient client(platform::WidenUtf8(tls.Url("/c")), nullptr);
  client.SetRequestCookiesForTesting(L"sid=7");
  ASSERT_TRUE(client.Request(false, L"get"));
  EXPECT_EQ(client.response_cookies(), L"a=1; b=2;");
  const auto log = tls.Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].headers.find("Cookie")->second, "sid=7");
}

// The fallback stack's header scan costs what the block is long: 16,000 distinct cookies cost about
// 16 times what 1,000 do (the scan that compared each with every earlier one grew 256 times, and
// took seconds at 16,000).
TEST_F(WinHttpClientTest, ScanningSixteenThousandDistinctCookiesIsLinear) {
#ifdef KESTRUN_UNDER_SANITIZER
  GTEST_SKIP() << "a sanitizer's allocator makes a large block cost more per byte; the plain pass times this";
#endif
  const std::function<std::string(int)> block = [](int cookies) {
    std::string raw = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n";
    for (int i = 0; i < cookies; ++i) raw += "Set-Cookie: session_" + std::to_string(i) + "=value; Path=/\r\n";
    return raw + "\r\n";
  };
  const ReplyHeaderFields fields = ScanReplyHeaders(block(16000));
  EXPECT_EQ(fields.cookies.size(), 16000u);
  EXPECT_EQ(fields.charset, "utf-8");
  const std::function<void(const std::string&)> scan = [](const std::string& raw) { ScanReplyHeaders(raw); };
  EXPECT_LT(testsupport::CostGrowthAt16n(block, scan, 1000), 64);
}

// A header block past its bound, in lines or in bytes, fails its request with the over-long reply's
// error, without another try and within the stall time however many lines it has; one within the
// bound gives its cookies.
TEST_F(WinHttpClientTest, AHeaderBlockPastItsBoundFailsTheRequestAtOnce) {
  constexpr int kStallSeconds = 5;
  testsupport::UseSettings(
      {{"net", {{"ca_bundle", devserver::BuiltTestCerts().ca()}, {"stall_seconds", kStallSeconds}}}});
  const auto cookies = [](int count) {
    Reply reply = Status(200, "{}");
    for (int i = 0; i < count; ++i) reply.headers.emplace_back("Set-Cookie", "c" + std::to_string(i) + "=1");
    return reply;
  };
  Reply long_lines = Status(200, "{}");
  for (int i = 0; i < 10; ++i) long_lines.headers.emplace_back("X-Filler-" + std::to_string(i), std::string(7000, 'f'));
  const struct {
    const char* name;
    Reply reply;
    bool within;
  } cases[] = {
      {"240 lines", cookies(240), true},
      {"300 lines", cookies(300), false},
      {"70 KB in ten lines", long_lines, false},
      {"32,000 lines", cookies(32000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tls.ClearRequests();
    tls.Script("/api", {c.reply});
    WinHttpClient client(platform::WidenUtf8(tls.Url("/api")), nullptr);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Request(false, L"POST"), c.within);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(kStallSeconds));
    EXPECT_EQ(tls.Requests().size(), 1u);
    if (c.within) {
      EXPECT_EQ(client.error(), 0u);
      EXPECT_EQ(client.response_text(), "{}");
      EXPECT_EQ(std::count(client.response_cookies().begin(), client.response_cookies().end(), L';'), 240);
    } else {
      EXPECT_EQ(client.error(), kStackErrorBadReply);
      EXPECT_TRUE(client.response_text().empty());
    }
  }
}

// A TCP socket listening on a free loopback port; `port` is left 0 when it could not be made.
int ListenOnLoopback(int flags, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 16) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  return fd;
}

// A loopback server, plain or TLS, that answers each connection with `first` and then `line`
// over and over: a header block that never ends. It stops at `most` lines (a client that keeps
// them all would otherwise take the machine's memory) and then holds the connection silent, or,
// as a proxy's tunnel, joins it to a connection to `relay_port` when one is given.
class EndlessHeaders {
 public:
  EndlessHeaders(bool tls, std::string first, std::string line, int most = 300000, int relay_port = 0)
      : first_(std::move(first)), line_(std::move(line)), most_(most), relay_port_(relay_port) {
    signal(SIGPIPE, SIG_IGN);  // the client hangs up on the writes
    fd_ = ListenOnLoopback(0, port_);
    if (tls) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      const auto certs = devserver::BuiltTestCerts();
      SSL_CTX_use_certificate_chain_file(ctx_, certs.cert("server").c_str());
      SSL_CTX_use_PrivateKey_file(ctx_, certs.key("server").c_str(), SSL_FILETYPE_PEM);
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~EndlessHeaders() {
    ::shutdown(fd_, SHUT_RDWR);
    stop_ = true;
    thread_.join();
    ::close(fd_);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  std::string Url() const { return std::string(ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/api"; }
  int Connections() const { return connections_; }
  int port() const { return port_; }

 private:
  void Serve() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ++connections_;
      SSL* ssl = nullptr;
      if (ctx_) {
        ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) != 1) {
          SSL_free(ssl);
          ::close(c);
          continue;
        }
      }
      const auto send = [&](const std::string& bytes) {
        return ssl ? SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0
                   : ::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL) > 0;
      };
      char request[4096];
      if ((ssl ? SSL_read(ssl, request, sizeof request) : ::recv(c, request, sizeof request, 0)) > 0 &&
          (first_.empty() || send(first_))) {
        for (int i = 0; i < most_ && !stop_ && send(line_); ++i) {
        }
        if (relay_port_ != 0) Relay(c);
        while (!stop_ && (ssl ? SSL_read(ssl, request, sizeof request) : ::recv(c, request, sizeof request, 0)) > 0) {
        }
      }
      if (ssl) SSL_free(ssl);
      ::close(c);
    }
  }

  // Passes bytes both ways between the client and a new connection to the relay port until either
  // side hangs up.
  void Relay(int client) {
    int port = relay_port_;
    const int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(target, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      char buffer[16384];
      for (bool open = true; open && !stop_;) {
        pollfd ends[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
        if (::poll(ends, 2, 100) <= 0) continue;
        for (int i = 0; i < 2 && open; ++i) {
          if (ends[i].revents == 0) continue;
          const ssize_t n = ::recv(ends[i].fd, buffer, sizeof buffer, 0);
          open = n > 0 && ::send(ends[1 - i].fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
        }
      }
    }
    ::close(target);
  }

  std::string first_;
  std::string line_;
  int most_;
  int relay_port_;
  int fd_ = -1;
  int port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A reply that runs past one of its bounds while it is read fails the request at the bound with the
// over-long reply's error and no other try, while the client's memory stays flat: a header block that
// never ends (over either connection, and as interim replies that never give way to the reply), a
// status line far longer than a status line is (first, or after an interim reply), a chunk's size
// line or a trailer line of 16 MiB, and chunks whose framing outweighs their data many times over.
TEST_F(WinHttpClientTest, AReplyPastABoundWhileReadFailsThereInFlatMemory) {
  testsupport::UseSettings({{"net",
                             {{"ca_bundle", devserver::BuiltTestCerts().ca()},
                              {"stall_seconds", 5},
                              {"max_reply_bytes", 1 << 20}}}});
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const auto status_line = [](size_t bytes) {
    const std::string start = "HTTP/1.1 200 ";
    return start + std::string(bytes - start.size() - 2, 'r') + "\r\n";
  };
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  const struct {
    const char* name;
    bool tls;
    std::string first;
    std::string line;
    int most;
  } cases[] = {
      {"header lines", false, "HTTP/1.1 200 OK\r\n", "X-Filler: 0123456789\r\n", 300000},
      {"header lines over TLS", true, "HTTP/1.1 200 OK\r\n", "X-Filler: 0123456789\r\n", 300000},
      {"one line without end", false, "HTTP/1.1 200 OK\r\nX-Filler: ", std::string(1000, 'f'), 300000},
      {"interim replies", true, "", "HTTP/1.1 100 Continue\r\n\r\n", 300000},
      {"a 32,000-byte status line", false, status_line(32000) + "\r\n", "", 0},
      {"a 60,000-byte status line", false, status_line(60000) + "\r\n", "", 0},
      {"a 32,000-byte status line after a 100", true, interim + status_line(32000) + "\r\n", "", 0},
      {"a 60,000-byte status line after a 100", false, interim + status_line(60000) + "\r\n", "", 0},
      {"a 16 MiB chunk size line", false, chunked, std::string(1024, '0'), 16 * 1024},
      {"a 16 MiB trailer line", false, chunked + "5\r\nhello\r\n0\r\nX-Trailer: ", std::string(1024, 't'), 16 * 1024},
      {"chunks of one byte with 4 KiB of extensions", false, chunked, "1;" + std::string(4000, 'e') + "\r\nx\r\n", 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EndlessHeaders server(c.tls, c.first, c.line, c.most);
    WinHttpClient client(platform::WidenUtf8(server.Url()), nullptr);
    bool answered = true;
    const long added_kib = testsupport::PeakAddedKiB([&] { answered = client.Request(false, L"POST"); });
    EXPECT_FALSE(answered);
    EXPECT_EQ(client.error(), kStackErrorBadReply);
    EXPECT_EQ(server.Connections(), 1);
    if (testsupport::kResidentSizeIsOurs) {
      EXPECT_LT(added_kib, 3 * 1024);
    }
  }
}

// Replies within those bounds are read whole: a long status line, chunks with extensions, and a
// body of the cap's size in small chunks, whose framing the bound leaves room for.
TEST_F(WinHttpClientTest, AReplyWithinItsLineAndFramingBoundsIsRead) {
  constexpr size_t kCap = 1 << 20;
  testsupport::UseSettings({{"net", {{"stall_seconds", 5}, {"max_reply_bytes", kCap}}}});
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string small_chunks = chunked;
  for (size_t i = 0; i < kCap / 1024; ++i) small_chunks += "400\r\n" + std::string(1024, 'b') + "\r\n";
  const struct {
    const char* name;
    std::string reply;
    size_t body_bytes;
  } cases[] = {
      {"a 4,000-byte status line",
       "HTTP/1.1 200 " + std::string(4000 - 15, 'r') + "\r\nContent-Length: 5\r\n\r\nhello", 5},
      {"chunks with extensions", chunked + "5;name=" + std::string(3000, 'v') + "\r\nhello\r\n3;x\r\nabc\r\n0;end\r\n\r\n", 8},
      {"the cap's size in 1 KiB chunks", small_chunks + "0\r\n\r\n", kCap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EndlessHeaders server(false, c.reply, "", 0);
    WinHttpClient client(platform::WidenUtf8(server.Url()), nullptr);
    EXPECT_TRUE(client.Request(true, L"GET"));
    EXPECT_EQ(client.error(), 0u);
    EXPECT_EQ(client.body().size(), c.body_bytes);
  }
}

TEST_F(WinHttpClientTest, RedirectIsFollowedToTheFinalReply) {
  tls.Script("/old", {devserver::Redirect(302, "/new")});
  tls.Script("/new", {Status(200, "moved here")});
  const HttpResult r = HttpPostWinHttp(tls.Url("/old"), "x", "");
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(r.body, "moved here");
  const auto log = tls.Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].path, "/new");
}

TEST_F(WinHttpClientTest, RefusedVerbsAndUrls) {
  WinHttpClient get_mixed(platform::WidenUtf8(tls.Url("/x")), nullptr);
  EXPECT_FALSE(get_mixed.Request(false, L"Get"));
  EXPECT_EQ(get_mixed.error(), kErrorBadVerb);
  WinHttpClient empty(L"", nullptr);
  EXPECT_FALSE(empty.Request(false, L"GET"));
  EXPECT_EQ(empty.error(), kErrorEmptyUrl);
  WinHttpClient other_scheme(L"ftp://127.0.0.1/x", nullptr);
  EXPECT_FALSE(other_scheme.Request(false, L"GET"));
  EXPECT_TRUE(tls.Requests().empty());
}

TEST_F(WinHttpClientTest, ChunkedDownloadWithoutLengthNeverReportsProgress) {
  Reply chunked = Status(200, std::string(25000, 'c'));
  chunked.chunked = true;
  tls.Script("/chunked", {chunked});
  int progress_calls = 0;
  const std::wstring target = platform::WindowsPathOf(testsupport::MakeTempDir("dl") / "c.bin");
  const HttpResult r = HttpDownloadWinHttp(tls.Url("/chunked"), target, [&](double) { ++progress_calls; }, {});
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(progress_calls, 0);
  EXPECT_EQ(platform::FileSize(target), 25000u);
  EXPECT_EQ(r.header.find("Content-Length"), std::string::npos);
}

TEST_F(WinHttpClientTest, DownloadStreamsToFileWithProgress) {
  const auto dir = testsupport::MakeTempDir("www");
  std::string content(1 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  std::ofstream(dir / "c.bin", std::ios::binary) << content;
  devserver::DevServer files(devserver::Options{.root = dir, .tls = true});
  std::vector<double> progress;
  const std::wstring target = platform::WindowsPathOf(testsupport::MakeTempDir("dl") / "c.bin");
  const HttpResult r = HttpDownloadWinHttp(files.Url("/c.bin"), target, [&](double p) { progress.push_back(p); }, {});
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(platform::ReadFileBytes(target), content);
  ASSERT_FALSE(progress.empty());
  EXPECT_DOUBLE_EQ(progress.back(), 100.0);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
}

TEST_F(WinHttpClientTest, DownloadIntoMissingFolderIsAnError) {
  tls.Script("/f", {Status(200, "content")});
  const std::wstring target = platform::WindowsPathOf(testsupport::MakeTempDir("dl") / "no" / "f.bin");
  const HttpResult r = HttpDownloadWinHttp(tls.Url("/f"), target, nullptr, {});
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.error_code, ENOENT);
  EXPECT_TRUE(TransferFailed(r));
  EXPECT_FALSE(platform::PathExists(target));
  const auto events = reporter->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].params.at("cgi_request_body"), "null");
}

// A body that cannot reach the disk is a failed download on both stacks.
TEST_F(WinHttpClientTest, UnwritableTargetFailsBothDownloads) {
  tls.Script("/f", {Status(200, std::string(100000, 'f'))});
  const std::wstring full = platform::WindowsPathOf("/dev/full");
  ASSERT_FALSE(full.empty());
  // A device is no file to write a download to: both refuse to open it.
  EXPECT_EQ(HttpDownloadCurl(tls.Url("/f"), full).error_code, ELOOP);
  const HttpResult r = HttpDownloadWinHttp(tls.Url("/f"), full, nullptr, {});
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.error_code, ELOOP);
}

TEST_F(WinHttpClientTest, ALaterTrySucceedsWithoutTheEarlierError) {
  tls.Script("/page", {Status(200, "<HTML><body>cut"), Status(200, "<html><body>whole</body></html>")});
  WinHttpClient client(platform::WidenUtf8(tls.Url("/page")), nullptr);
  EXPECT_TRUE(client.Request(false, L"GET"));
  EXPECT_EQ(client.error(), 0u);
  EXPECT_EQ(client.response_text(), "<html><body>whole</body></html>");
  EXPECT_EQ(tls.Requests().size(), 2u);
}

TEST_F(WinHttpClientTest, NoServerGives404AndTheStackError) {
  const std::string url = "https://127.0.0.1:" + std::to_string(devserver::ClosedPort()) + "/x";
  const HttpResult r = HttpPostWinHttp(url, "{}", "");
  EXPECT_EQ(r.http_code, 404);
  EXPECT_EQ(r.error_code, static_cast<std::int32_t>(kStackErrorCannotConnect));
  const auto events = reporter->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].params.at("cgi_request_http_code"), "404");
}

TEST_F(WinHttpClientTest, ReceiveTimeOutEndsEachTry) {
  Reply slow = Status(200, "late");
  slow.delay_ms = 1500;
  tls.Script("/slow", {slow});
  WinHttpClient client(platform::WidenUtf8(tls.Url("/slow")), nullptr);
  client.SetTimeouts({1000, 1000, 1000, 200});
  EXPECT_FALSE(client.Request(false, L"POST"));
  EXPECT_EQ(client.error(), kStackErrorTimeout);
  EXPECT_EQ(client.GetStatusText(), L"404");
}

class FixedProxy : public IProxyAutoConfigResolver {
 public:
  explicit FixedProxy(std::string proxy) : proxy_(std::move(proxy)) {}
  std::optional<std::string> FindProxy(const std::string& script, const std::string& url) override {
    asked.emplace_back(script, url);
    return proxy_;
  }
  std::vector<std::pair<std::string, std::string>> asked;

 private:
  std::string proxy_;
};

TEST_F(WinHttpClientTest, AutoConfigProxyCarriesTheRequestWhenTheDirectRouteFails) {
  testsupport::UseSettings({{"net",
                             {{"ca_bundle", devserver::BuiltTestCerts().ca()},
                              {"proxy_auto_config_url", plain.Url("/proxy.pac")}}}});
  auto resolver = std::make_shared<FixedProxy>("127.0.0.1:" + std::to_string(plain.port()));
  SetProxyAutoConfigResolverForTesting(resolver);
  plain.Script("/hello", {Status(200, "through the proxy")});
  const std::string target = "http://127.0.0.1:" + std::to_string(devserver::ClosedPort()) + "/hello?x=1";
  const HttpResult r = HttpPostWinHttp(target, "b", "");
  SetProxyAutoConfigResolverForTesting(nullptr);
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(r.body, "through the proxy");
  ASSERT_EQ(resolver->asked.size(), 1u);
  EXPECT_EQ(resolver->asked[0].first, plain.Url("/proxy.pac"));
  EXPECT_EQ(resolver->asked[0].second, target);
  const auto log = plain.Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].via_proxy);
  EXPECT_EQ(log[0].target, target);
}

// A TLS request through a proxy opens its tunnel reading the proxy's answer within a reply's
// bounds: a tunnel carries the request; a status line of 32,000 bytes, a refusal or an answer that
// never ends fails each try without a crash and in flat memory.
TEST_F(WinHttpClientTest, ATunnelThroughAProxyIsOpenedWithinTheReplyBounds) {
  testsupport::UseSettings({{"net",
                             {{"ca_bundle", devserver::BuiltTestCerts().ca()},
                              {"proxy_auto_config_url", plain.Url("/proxy.pac")},
                              {"stall_seconds", 5}}}});
  tls.Script("/hello", {Status(200, "through the tunnel")});
  const struct {
    const char* name;
    std::string answer;
    std::string line;
    int most;
    bool through;
  } cases[] = {
      {"a tunnel", "HTTP/1.1 200 Connection established\r\n\r\n", "", 0, true},
      {"a 32,000-byte status line", "HTTP/1.1 200 " + std::string(32000, 'r') + "\r\n\r\n", "", 0, false},
      {"a refusal", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n", "", 0, false},
      {"an answer that never ends", "HTTP/1.1 200 OK\r\n", "X-Filler: 0123456789\r\n", 300000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EndlessHeaders proxy(false, c.answer, c.line, c.most, c.through ? tls.port() : 0);
    SetProxyAutoConfigResolverForTesting(std::make_shared<FixedProxy>("127.0.0.1:" + std::to_string(proxy.port())));
    WinHttpClient client(
        platform::WidenUtf8("https://127.0.0.1:" + std::to_string(devserver::ClosedPort()) + "/hello"), nullptr);
    bool answered = !c.through;
    const long added_kib = testsupport::PeakAddedKiB([&] { answered = client.Request(false, L"GET"); });
    SetProxyAutoConfigResolverForTesting(nullptr);
    EXPECT_EQ(answered, c.through);
    if (c.through) {
      EXPECT_EQ(client.response_text(), "through the tunnel");
    } else {
      EXPECT_EQ(client.error(), kStackErrorCannotConnect);
    }
    if (testsupport::kResidentSizeIsOurs) {
      EXPECT_LT(added_kib, 3 * 1024);
    }
  }
}

TEST_F(WinHttpClientTest, NamedProxyServesTheNextTryUnlessBypassed) {
  const std::string proxy = "127.0.0.1:" + std::to_string(plain.port());
  plain.Script("/hello", {Status(200, "proxied")});
  const std::string target = "http://127.0.0.1:" + std::to_string(devserver::ClosedPort()) + "/hello";
  testsupport::UseSettings({{"net", {{"proxy", proxy}}}});
  EXPECT_EQ(HttpPostWinHttp(target, "", "").body, "proxied");
  testsupport::UseSettings({{"net", {{"proxy", proxy}, {"proxy_bypass", "<local>;127.0.0.*"}}}});
  EXPECT_EQ(HttpPostWinHttp(target, "", "").error_code, static_cast<std::int32_t>(kStackErrorCannotConnect));
  EXPECT_EQ(plain.Requests().size(), 1u);
}

// Both stacks refuse a server whose certificate does not check out, and say so; a server that speaks
// no TLS fails the handshake instead.
TEST_F(WinHttpClientTest, BadCertificatesAreRefusedByBothStacks) {
  for (const char* name : {"self_signed", "expired", "wrong_host"}) {
    devserver::DevServer bad(devserver::Options{.tls = true, .cert_name = name});
    bad.Script("/api", {Status(200, "must not be read")});
    const HttpResult curl = HttpPostCurl(bad.Url("/api"), "x", 0, 0);
    EXPECT_NE(curl.error_code, 0) << name;
    EXPECT_TRUE(curl.body.empty()) << name;
    const HttpResult fallback = HttpPostWinHttp(bad.Url("/api"), "x", "");
    EXPECT_EQ(fallback.error_code, static_cast<std::int32_t>(kStackErrorTls)) << name;
    EXPECT_EQ(fallback.reason, "the server's certificate is not trusted") << name;
    EXPECT_TRUE(fallback.body.empty()) << name;
    const std::wstring target = platform::WindowsPathOf(testsupport::MakeTempDir(name) / "f");
    EXPECT_NE(HttpDownloadCurl(bad.Url("/api"), target).error_code, 0) << name;
    EXPECT_NE(HttpDownloadWinHttp(bad.Url("/api"), target, nullptr, {}).error_code, 0) << name;
    EXPECT_TRUE(bad.Requests().empty()) << name;
  }
  const HttpResult plain_port = HttpPostWinHttp("https://127.0.0.1:" + std::to_string(plain.port()) + "/api", "x", "");
  EXPECT_EQ(plain_port.error_code, static_cast<std::int32_t>(kStackErrorTls));
  EXPECT_EQ(plain_port.reason, "the TLS handshake failed");
}

// A listening socket that only counts the connections made to it.
class Listener {
 public:
  Listener() { fd_ = ListenOnLoopback(SOCK_NONBLOCK, port_); }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  int Connections() {
    while (const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) {
      if (c < 0) break;
      ::close(c);
      ++accepted_;
    }
    return accepted_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  int accepted_ = 0;
};

// Whatever proxy the environment names, in whatever spelling, no transfer of either stack goes
// through it.
TEST_F(WinHttpClientTest, EnvironmentProxiesAreNeverUsed) {
  Listener proxy;
  ASSERT_GT(proxy.port(), 0);
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  tls.Script("/api", {Status(200, "direct")});
  plain.Script("/api", {Status(200, "direct")});
  const std::wstring target = platform::WindowsPathOf(testsupport::MakeTempDir("dl") / "f");
  const struct {
    const char* name;
    std::string value;
  } variables[] = {{"http_proxy", proxy_url},  {"HTTP_PROXY", proxy_url}, {"https_proxy", proxy_url},
                   {"HTTPS_PROXY", proxy_url}, {"all_proxy", proxy_url},  {"ALL_PROXY", proxy_url},
                   {"all_proxy", "socks5://127.0.0.1:" + std::to_string(proxy.port())}};
  for (const auto& v : variables) {
    ASSERT_EQ(setenv(v.name, v.value.c_str(), 1), 0);
    ASSERT_EQ(setenv("NO_PROXY", "", 1), 0);
    for (const DevServer* server : {&tls, &plain}) {
      const HttpResult post = HttpPostCurl(server->Url("/api"), "x", 2000, 5000);
      EXPECT_EQ(post.body, "direct") << v.name << " " << server->BaseUrl();
      EXPECT_EQ(HttpDownloadCurl(server->Url("/api"), target).error_code, 0) << v.name;
      EXPECT_EQ(HttpUploadMultipart(server->Url("/api"), target).http_code, 200) << v.name;
      EXPECT_EQ(HttpPostWinHttp(server->Url("/api"), "x", "").body, "direct") << v.name;
      EXPECT_EQ(HttpDownloadWinHttp(server->Url("/api"), target, nullptr, {}).error_code, 0) << v.name;
    }
    unsetenv(v.name);
    unsetenv("NO_PROXY");
  }
  EXPECT_EQ(proxy.Connections(), 0);
}

// A redirect never takes a request from a TLS server to a plain one, on either stack; from plain
// to TLS it is followed.
TEST_F(WinHttpClientTest, RedirectsFromHttpsToHttpAreRefused) {
  plain.Script("/api", {Status(200, "in clear")});
  tls.Script("/api", {Status(200, "protected")});
  tls.Script("/down", {devserver::Redirect(307, plain.Url("/api"))});
  plain.Script("/up", {devserver::Redirect(307, tls.Url("/api"))});
  plain.Script("/up-and-down", {devserver::Redirect(307, tls.Url("/down"))});
  const struct {
    std::string url;
    bool followed;
  } cases[] = {{tls.Url("/down"), false},
               {plain.Url("/up-and-down"), false},
               {plain.Url("/up"), true}};
  for (const auto& c : cases) {
    plain.ClearRequests();
    tls.ClearRequests();
    const HttpResult curl = HttpPostCurl(c.url, "secret", 0, 0);
    const HttpResult fallback = HttpPostWinHttp(c.url, "secret", "");
    if (c.followed) {
      EXPECT_EQ(curl.body, "protected") << c.url;
      EXPECT_EQ(fallback.body, "protected") << c.url;
      ASSERT_EQ(tls.Requests().size(), 2u) << c.url;
      EXPECT_EQ(tls.Requests()[1].body, "secret");
    } else {
      EXPECT_EQ(curl.error_code, CURLE_ABORTED_BY_CALLBACK) << c.url;
      EXPECT_EQ(fallback.error_code, static_cast<std::int32_t>(kStackErrorRedirectFailed)) << c.url;
      EXPECT_GE(fallback.http_code, 300) << c.url;
      EXPECT_TRUE(PostFailed(curl) && PostFailed(fallback)) << c.url;
    }
    for (const auto& request : plain.Requests()) EXPECT_NE(request.path, "/api") << c.url;
  }
}

TEST_F(WinHttpClientTest, StalledCurlDownloadEndsAfterTheStallTime) {
  testsupport::UseSettings({{"net", {{"ca_bundle", devserver::BuiltTestCerts().ca()}, {"download_stall_seconds", 1}}}});
  const auto dir = testsupport::MakeTempDir("www");
  std::ofstream(dir / "f.bin", std::ios::binary) << std::string(100000, 's');
  devserver::DevServer files(devserver::Options{.root = dir, .tls = true});
  devserver::FileFaults faults;
  faults.stall_after = 1000;
  files.SetFileFaults(faults);
  const auto started = std::chrono::steady_clock::now();
  const HttpResult r = HttpDownloadCurl(files.Url("/f.bin"), platform::WindowsPathOf(dir / "out.bin"));
  const auto took = std::chrono::steady_clock::now() - started;
  // A time-out, whatever part of the reply had come: on a slow machine the first second can pass
  // before the status line arrives.
  EXPECT_EQ(r.error_code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_TRUE(TransferFailed(r));
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(10));  // the 1 s bound with a loaded machine's slack
}

TEST_F(WinHttpClientTest, TruncatedBodyFailsBothDownloads) {
  const auto dir = testsupport::MakeTempDir("www");
  std::ofstream(dir / "f.bin", std::ios::binary) << std::string(200000, 't');
  devserver::DevServer files(devserver::Options{.root = dir, .tls = true});
  devserver::FileFaults faults;
  faults.drop_after = 70000;
  files.SetFileFaults(faults);
  const std::wstring target = platform::WindowsPathOf(dir / "out.bin");
  const HttpResult curl = HttpDownloadCurl(files.Url("/f.bin"), target);
  EXPECT_EQ(curl.error_code, CURLE_PARTIAL_FILE);
  EXPECT_TRUE(TransferFailed(curl));
  const HttpResult fallback = HttpDownloadWinHttp(files.Url("/f.bin"), target, nullptr, {});
  EXPECT_EQ(fallback.http_code, 200);
  EXPECT_EQ(fallback.error_code, static_cast<std::int32_t>(kStackErrorConnectionAborted));
  EXPECT_TRUE(TransferFailed(fallback));
  // Nothing of the cut body stands at the target, nor beside it.
  EXPECT_FALSE(platform::PathExists(target));
  EXPECT_FALSE(platform::PathExists(target + L".part"));
}

// Three tries, then the request fails with the last try's error; a try that succeeds stops them.
TEST_F(WinHttpClientTest, FallbackMakesAtMostThreeTries) {
  const Reply cut = Status(200, "<html><body>cut");
  const Reply whole = Status(200, "<html>whole</html>");
  const struct {
    std::vector<Reply> replies;
    bool succeeds;
    size_t requests;
  } cases[] = {{{cut, cut, cut, whole}, false, 3}, {{cut, cut, whole}, true, 3}, {{whole}, true, 1}};
  for (const auto& c : cases) {
    tls.ClearRequests();
    tls.Script("/page", c.replies);
    WinHttpClient client(platform::WidenUtf8(tls.Url("/page")), nullptr);
    EXPECT_EQ(client.Request(false, L"GET"), c.succeeds);
    EXPECT_EQ(client.error(), c.succeeds ? 0u : kErrorIncompleteHtml);
    EXPECT_EQ(tls.Requests().size(), c.requests);
  }
  // A server that drops every connection before its reply: three tries, each a failed receive.
  Listener dropping;
  std::atomic<bool> stop{false};
  std::thread closer([&] {
    while (!stop) {
      dropping.Connections();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  WinHttpClient client(L"http://127.0.0.1:" + std::to_wstring(dropping.port()) + L"/x", nullptr);
  EXPECT_FALSE(client.Request(false, L"POST"));
  stop = true;
  closer.join();
  EXPECT_EQ(client.error(), kStackErrorConnectionAborted);
  EXPECT_EQ(dropping.Connections(), 3);
}

// Both stacks' downloads, for the tables below.
struct Stack {
  const char* name;
  std::function<HttpResult(const std::string& url, const std::wstring& target, DownloadBound bound)> download;
  std::int32_t too_large;  // a body past its bound, or a length the bound does not admit
  std::int32_t too_short;  // a body short of its listed size
  std::int32_t timed_out;
};

std::vector<Stack> Stacks() {
  return {{"first stack",
           [](const std::string& url, const std::wstring& target, DownloadBound bound) {
             return HttpDownloadCurl(url, target, bound);
           },
           CURLE_FILESIZE_EXCEEDED, CURLE_PARTIAL_FILE, CURLE_OPERATION_TIMEDOUT},
          {"second stack",
           [](const std::string& url, const std::wstring& target, DownloadBound bound) {
             return HttpDownloadWinHttp(url, target, nullptr, {}, bound);
           },
           static_cast<std::int32_t>(kStackErrorBadReply), static_cast<std::int32_t>(kStackErrorBadReply),
           static_cast<std::int32_t>(kStackErrorTimeout)}};
}

// The listed size bounds a download's body on both stacks: a reply that announces another length
// fails before its body, one that runs past the size unannounced is cut there, a shorter one or an
// error page is no download. Only a whole body ever stands at the target; nothing stays beside it.
TEST_F(WinHttpClientTest, TheListedSizeBoundsEveryDownloadBody) {
  constexpr std::int64_t kListed = 100000;
  const std::string whole(kListed, 'w');
  Reply announced_longer = Status(200, whole);
  announced_longer.missing_bytes = 1 << 20;
  Reply unannounced_longer = Status(200, whole + std::string(kListed, 'x'));
  unannounced_longer.chunked = true;
  Reply unannounced_shorter = Status(200, whole.substr(0, kListed / 2));
  unannounced_shorter.chunked = true;
  const struct {
    const char* name;
    Reply reply;
    int status;
    std::int32_t Stack::*error;  // none: success
  } cases[] = {
      {"announced longer", announced_longer, 200, &Stack::too_large},
      {"longer, unannounced", unannounced_longer, 200, &Stack::too_large},
      {"shorter, unannounced", unannounced_shorter, 200, &Stack::too_short},
      {"error page", Status(500, "error page"), 500, nullptr},
      {"whole", Status(200, whole), 200, nullptr},
  };
  for (const Stack& stack : Stacks()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(stack.name) + ", " + c.name);
      tls.Script("/f.bin", {c.reply});
      const std::wstring target = platform::WindowsPathOf(testsupport::MakeTempDir("dl") / "f.bin");
      const HttpResult r = stack.download(tls.Url("/f.bin"), target, DownloadBound::Listed(kListed));
      EXPECT_EQ(r.http_code, c.status);
      EXPECT_EQ(r.error_code, c.error ? stack.*c.error : 0);
      EXPECT_EQ(TransferFailed(r), std::string(c.name) != "whole");
      if (std::string(c.name) == "whole") {
        EXPECT_EQ(platform::ReadFileBytes(target), whole);
      } else {
        EXPECT_FALSE(platform::PathExists(target));
      }
      EXPECT_FALSE(platform::PathExists(target + L".part"));
    }
  }
}

// A download that trickles never stalls: the time its bound allows ends it on both stacks, however
// much it still gains.
TEST_F(WinHttpClientTest, ADownloadEndsWithinTheTimeItsBoundAllows) {
  testsupport::UseSettings({{"net",
                             {{"ca_bundle", devserver::BuiltTestCerts().ca()},
                              {"download_allowance_seconds", 1},
                              {"download_floor_bytes_per_second", 1 << 20}}}});
  Reply trickle = Status(200, std::string(100000, 't'));
  trickle.trickle_ms = 100;
  for (const Stack& stack : Stacks()) {
    SCOPED_TRACE(stack.name);
    tls.Script("/slow.bin", {trickle});
    const std::wstring target = platform::WindowsPathOf(testsupport::MakeTempDir("dl") / "slow.bin");
    const auto started = std::chrono::steady_clock::now();
    const HttpResult r = stack.download(tls.Url("/slow.bin"), target, DownloadBound::Listed(100000));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.error_code, stack.timed_out);
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_FALSE(platform::PathExists(target));
  }
}

// A slow customer's download completes on both stacks: a steady 16 KiB/s is far above the deadline's
// floor and the low-speed rule, even with a short allowance and a short low-speed window.
TEST_F(WinHttpClientTest, ASteadySlowDownloadCompletes) {
  testsupport::UseSettings({{"net",
                             {{"ca_bundle", devserver::BuiltTestCerts().ca()},
                              {"download_allowance_seconds", 1},
                              {"low_speed_seconds", 2}}}});
  const auto dir = testsupport::MakeTempDir("www");
  const std::string content(48 * 1024, 's');
  std::ofstream(dir / "f.bin", std::ios::binary) << content;
  devserver::DevServer files(devserver::Options{.root = dir, .tls = true});
  devserver::FileFaults faults;
  faults.bytes_per_second = 16 * 1024;
  files.SetFileFaults(faults);
  for (const Stack& stack : Stacks()) {
    SCOPED_TRACE(stack.name);
    const std::wstring target = platform::WindowsPathOf(testsupport::MakeTempDir("dl") / "f.bin");
    const auto started = std::chrono::steady_clock::now();
    const HttpResult r = stack.download(files.Url("/f.bin"), target, DownloadBound::Listed(48 * 1024));
    EXPECT_EQ(r.error_code, 0);
    EXPECT_EQ(platform::ReadFileBytes(target), content);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));  // it was slow
  }
}

// A server that trickles (a byte every 2 s) ends an attempt of either stack once a low-speed window
// has passed, well before the stall time or the download's deadline would end it; on the fallback
// stack a request kept in memory too. A reply that broke off is not tried again.
TEST_F(WinHttpClientTest, ATrickleEndsEachAttemptWithinTheLowSpeedWindow) {
  constexpr auto kWindow = std::chrono::seconds(2);
  testsupport::UseSettings({{"net",
                             {{"ca_bundle", devserver::BuiltTestCerts().ca()},
                              {"low_speed_seconds", kWindow.count()},
                              {"low_speed_bytes_per_second", 1024}}}});
  Reply trickle = Status(200, std::string(1000, 't'));
  trickle.trickle_ms = 2000;
  tls.Script("/slow.bin", {trickle});
  std::vector<Stack> stacks = Stacks();
  stacks.push_back({"second stack, in memory",
                    [&](const std::string& url, const std::wstring&, DownloadBound) { return HttpPostWinHttp(url, "{}", ""); },
                    0, 0, static_cast<std::int32_t>(kStackErrorTimeout)});
  for (const Stack& stack : stacks) {
    SCOPED_TRACE(stack.name);
    tls.ClearRequests();
    const std::wstring target = platform::WindowsPathOf(testsupport::MakeTempDir("dl") / "slow.bin");
    const auto started = std::chrono::steady_clock::now();
    const HttpResult r = stack.download(tls.Url("/slow.bin"), target, DownloadBound::Listed(1000));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.error_code, stack.timed_out);
    EXPECT_EQ(tls.Requests().size(), 1u);
    EXPECT_GE(took, kWindow - std::chrono::milliseconds(300));
    EXPECT_LT(took, kWindow + std::chrono::seconds(3));
    EXPECT_FALSE(platform::PathExists(target));
  }
}

// A reply past the cap ends there: it is neither tried again nor decoded, so memory stays near the
// cap (decoding it and its lowered copy took ten times that).
TEST_F(WinHttpClientTest, AReplyPastTheCapCostsNoMoreThanTheCap) {
  const auto cap_kib = static_cast<long>(NetSettings{}.max_reply_bytes / 1024);
  Reply huge = Status(200);
  huge.filler_bytes = std::uint64_t{64} << 20;
  tls.Script("/huge", {huge});
  HttpResult r;
  const long added_kib = testsupport::PeakAddedKiB([&] { r = HttpPostWinHttp(tls.Url("/huge"), "{}", ""); });
  EXPECT_EQ(r.error_code, static_cast<std::int32_t>(kStackErrorBadReply));
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(tls.Requests().size(), 1u);
  if (testsupport::kResidentSizeIsOurs) {
    EXPECT_LT(added_kib, 3 * cap_kib);
  }
}

// A reply just under the cap is held once: as its text, not beside a wide and a narrow copy.
TEST_F(WinHttpClientTest, AReplyJustUnderTheCapIsHeldOnce) {
  const std::uint64_t cap = static_cast<std::uint64_t>(NetSettings{}.max_reply_bytes);
  Reply large = Status(200);
  large.filler_bytes = cap - 1024;
  tls.Script("/large", {large});
  HttpResult r;
  const long added_kib = testsupport::PeakAddedKiB([&] { r = HttpPostWinHttp(tls.Url("/large"), "{}", ""); });
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(r.body.size(), cap - 1024);
  EXPECT_EQ(r.body.find_first_not_of('x'), std::string::npos);
  if (testsupport::kResidentSizeIsOurs) {
    EXPECT_LE(added_kib, static_cast<long>(cap / 1024) + 16 * 1024);
  }
}

// Every wait of a fallback try is the stall time when the caller names none, a download's too: a
// silent server costs each of the three tries that time, not a built-in one.
TEST_F(WinHttpClientTest, EveryFallbackTryWaitsTheStallTime) {
  constexpr int kStallSeconds = 2;
  testsupport::UseSettings(
      {{"net", {{"ca_bundle", devserver::BuiltTestCerts().ca()}, {"stall_seconds", kStallSeconds}}}});
  tls.Script("/quiet", std::vector<Reply>(8, devserver::Silent()));
  const std::wstring target = platform::WindowsPathOf(testsupport::MakeTempDir("dl") / "f");
  const struct {
    const char* name;
    std::function<HttpResult()> request;
  } cases[] = {
      {"post", [&] { return HttpPostWinHttp(tls.Url("/quiet"), "{}", ""); }},
      {"download", [&] { return HttpDownloadWinHttp(tls.Url("/quiet"), target, nullptr, std::nullopt); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tls.ClearRequests();
    const auto started = std::chrono::steady_clock::now();
    const HttpResult r = c.request();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.error_code, static_cast<std::int32_t>(kStackErrorTimeout));
    ASSERT_EQ(tls.Requests().size(), 3u);
    EXPECT_GE(took, std::chrono::seconds(3 * kStallSeconds) - std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::seconds(3 * (kStallSeconds + 2)));
  }
}

// A server that takes the connection and never answers the TLS handshake costs each try the
// connect limit, however long the stall limit is.
TEST_F(WinHttpClientTest, AServerThatNeverAnswersCostsEachTryTheConnectLimit) {
  testsupport::UseSettings({{"net", {{"ca_bundle", devserver::BuiltTestCerts().ca()}, {"connect_seconds", 1}}}});
  const devserver::BlackHole hole;
  ASSERT_NE(hole.port(), 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(hole.port()) + "/api";
  auto started = std::chrono::steady_clock::now();
  const HttpResult first = HttpPostCurl(url, "{}", 0, 0);
  EXPECT_EQ(first.error_code, CURLE_OPERATION_TIMEDOUT);
  // The 1 s limit with a loaded machine's slack, a third of the 30 s stall limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  started = std::chrono::steady_clock::now();
  const HttpResult second = HttpPostWinHttp(url, "{}", "");
  EXPECT_TRUE(PostFailed(second));
  EXPECT_EQ(second.http_code, 404);  // no reply at all
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));  // three tries
}

// Once the program stops its requests, those under way on either stack end at once, and later ones
// fail without reaching the server.
TEST_F(WinHttpClientTest, StoppingEveryRequestEndsThoseUnderWayAndRefusesLaterOnes) {
  tls.Script("/quiet", std::vector<Reply>(4, devserver::Silent()));
  HttpResult first, second;
  std::thread first_stack([&] { first = HttpPostCurl(tls.Url("/quiet"), "{}", 0, 0); });
  std::thread second_stack([&] { second = HttpPostWinHttp(tls.Url("/quiet"), "{}", ""); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (tls.Requests().size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(tls.Requests().size(), 2u);
  const auto stopped = std::chrono::steady_clock::now();
  StopAllRequests();
  first_stack.join();
  second_stack.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(10));  // not the 30 s stall limit
  EXPECT_EQ(first.error_code, CURLE_ABORTED_BY_CALLBACK);
  EXPECT_EQ(second.error_code, static_cast<std::int32_t>(kStackErrorCancelled));

  const std::wstring target = platform::WindowsPathOf(testsupport::MakeTempDir("dl") / "f");
  EXPECT_EQ(HttpPostCurl(tls.Url("/quiet"), "{}", 0, 0).error_code, CURLE_ABORTED_BY_CALLBACK);
  EXPECT_EQ(HttpPostWinHttp(tls.Url("/quiet"), "{}", "").error_code, static_cast<std::int32_t>(kStackErrorCancelled));
  EXPECT_EQ(HttpDownloadCurl(tls.Url("/quiet"), target).error_code, CURLE_ABORTED_BY_CALLBACK);
  EXPECT_EQ(HttpDownloadWinHttp(tls.Url("/quiet"), target, nullptr, {}).error_code,
            static_cast<std::int32_t>(kStackErrorCancelled));
  EXPECT_EQ(tls.Requests().size(), 2u);
}

}  // namespace
}  // namespace net
