// The local back end that tests, benchmarks and the demo use in place of the maker's servers: one
// cpp-httplib server on 127.0.0.1, plain or TLS, with scripted replies per path, a request log,
// static files with single ranges and ETags, and fault switches for those files. Runs in-process
// (tests) or as the `devserver` program.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

namespace devserver {

// One scripted reply. A path's replies are served in order; the last one stays for later requests.
struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  int delay_ms = 0;      // wait before answering
  bool chunked = false;  // send the body chunked, without Content-Length
  // Faults of a hostile or broken server:
  bool silent = false;            // accept, read the request, and send nothing while the server runs
  int trickle_ms = 0;             // send the body one byte every this many milliseconds
  std::uint64_t filler_bytes = 0;  // a body of this many bytes of 'x' instead of `body`, streamed
  std::int64_t cut_after = -1;     // announce the whole body, close the connection after this many bytes
  std::uint64_t missing_bytes = 0;  // announce this many bytes more than `body`, close after the body
};

// Reply helpers for the common scripts.
Reply Status(int status, std::string body = {});
Reply Silent();
Reply Redirect(int status, const std::string& location);

struct LoggedRequest {
  std::string method;
  std::string target;  // as sent: origin form, or absolute form when it came through as a proxy
  std::string path;    // the target's path, without query
  httplib::Headers headers;
  std::string body;
  httplib::MultipartFormDataMap parts;  // a multipart form's parts (its body is not kept)
  bool via_proxy = false;
};

// Faults of the static files. Byte counts are per response.
struct FileFaults {
  static constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t stall_after = kNever;  // stop sending after this many bytes and hold the connection
  int stall_hold_ms = 60000;           // how long a stall holds it before closing (frees the worker)
  std::uint64_t drop_after = kNever;   // close the connection after this many bytes
  std::uint64_t bytes_per_second = 0;  // 0: no rate limit
  // 0: none; else the rate of all the files' bodies together, shared by every connection, as one
  // link a person can watch would carry them.
  std::uint64_t shared_bytes_per_second = 0;
  bool no_ranges = false;              // ignore Range and always send the whole file
  std::uint64_t range_total_extra = 0; // a ranged answer's Content-Range names a total this much larger
  std::uint64_t range_total_short = 0; // ... or this much smaller (not below zero)
  bool refuse_head = false;            // answer HEAD with 405
  int fail_first = 0;                  // answer the first k file requests with 500
  bool fail_anonymous = false;         // answer the requests without a User-Agent (the segmented downloader's) with 500
  bool corrupt = false;                // flip one byte in every 4096
  bool silent = false;                 // accept and send nothing while the server runs
  int trickle_ms = 0;                  // send one byte every this many milliseconds
  bool cut_mid_body = false;           // close each response's connection after half its bytes
  // The whole file, no ranges: announce this many bytes more than it has, close after its bytes.
  std::uint64_t missing_bytes = 0;
  std::uint64_t body_bytes = 0;        // a body of this many bytes of 'x' instead of the file (no ranges)
  std::string only_under;              // the faults apply to the files under this path ("/installer/") only
};

// The test CA and certificates made at build time by the openssl command.
struct TestCerts {
  std::filesystem::path dir;
  std::string ca() const { return (dir / "ca.pem").string(); }
  std::string cert(const std::string& name) const { return (dir / (name + ".pem")).string(); }
  std::string key(const std::string& name) const { return (dir / (name + ".key")).string(); }
};
TestCerts BuiltTestCerts();

struct Options {
  std::filesystem::path root;  // static files; empty: none
  bool tls = false;
  std::string cert_name = "server";  // which certificate of the test set the TLS server shows
  int port = 0;                      // 0: any free port
};

class DevServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit DevServer(Options options);
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // "https://127.0.0.1:<port>" or "http://..."
  std::string BaseUrl() const;
  std::string Url(const std::string& path) const { return BaseUrl() + path; }

  // Replaces the replies of a path (any method).
  void Script(const std::string& path, std::vector<Reply> replies);
  void SetFileFaults(const FileFaults& faults);
  // A fixed handler for one method and path; the API endpoints are mounted this way.
  void Handle(const std::string& method, const std::string& path, Handler handler);
  // Writes a reply, with its faults, into a handler's response.
  void Answer(Reply reply, httplib::Response& res);

  std::vector<LoggedRequest> Requests() const;
  void ClearRequests();
  // Body bytes of static files (or of the filler standing for them) sent so far (since the start).
  std::uint64_t BytesServed() const { return bytes_served_; }

  // Blocks until Stop (the program's main loop).
  void Wait();
  void Stop();

 private:
  void Dispatch(const httplib::Request& req, httplib::Response& res);
  // Holds the connection without a byte until the server stops (or the longest hold), then answers 503.
  void StaySilent(httplib::Response& res);
  bool ServeScripted(const std::string& path, httplib::Response& res);
  bool ServeFile(const httplib::Request& req, const std::string& path, httplib::Response& res);
  // When `bytes` more of the files' bodies may go out at the shared rate: each connection's blocks
  // take their turn on the one link.
  std::chrono::steady_clock::time_point TakeSharedTurn(std::uint64_t bytes, std::uint64_t bytes_per_second);

  Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> bytes_served_{0};

  mutable std::mutex mutex_;
  std::map<std::string, std::deque<Reply>> scripts_;
  std::map<std::pair<std::string, std::string>, Handler> handlers_;
  std::vector<LoggedRequest> log_;
  FileFaults faults_;
  int file_requests_ = 0;
  std::chrono::steady_clock::time_point shared_link_free_{};  // when the shared link has sent all it took
};

// A loopback port with nothing listening on it.
int ClosedPort();

// A black hole on 127.0.0.1: it takes every connection and never says a word (no TLS handshake, no
// reply) while it lives; the connections close with it.
class BlackHole {
 public:
  BlackHole();
  ~BlackHole();
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
};

}  // namespace devserver
