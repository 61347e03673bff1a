/*
 * Runs a loopback HTTP or HTTPS server on cpp-httplib and adds two socket helpers: a closed port
 * and a listener that never answers. Each request goes from a GrowingPool worker to Dispatch.
 * Dispatch logs it and folds an absolute-form target to its path. It then tries a registered
 * handler, then the path's scripted replies through Answer, then a static file through ServeFile,
 * and otherwise answers 404. One mutex guards the scripts, handlers, log, file faults, file
 * request count and shared link time. The atomic stopping_ is polled by every hold and streaming
 * provider, so Stop can end them before joining.
 */
#include "tools/devserver/devserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace devserver {
namespace {

constexpr auto kMaxHold = std::chrono::seconds(60);  // a stall or delay never outlives this
constexpr auto kSilentHold = std::chrono::minutes(10);  // a silent reply holds its connection this long at most
constexpr std::size_t kWorkers = 64;  // connections served at once

// Serves each connection on a worker of its own, up to `max` at once; a worker starts only when a
// connection finds none free. Starting them all up front costs seconds under a thread sanitizer,
// and a first request waits for that.
class GrowingPool : public httplib::TaskQueue {
 public:
  explicit GrowingPool(std::size_t max) : max_(max) {}

  // Starts a thread only when queued jobs outnumber idle workers and fewer than max_ exist. With
  // two idle workers and one job, no thread starts. Past max_, jobs wait in the deque, and workers
  // are never retired before shutdown.
  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(fn));
    if (!stopping_ && jobs_.size() > idle_ && workers_.size() < max_) workers_.emplace_back([this] { Work(); });
    // A thread started just above cannot miss the job: it checks the wait predicate only after
    // this lock is released.
    ready_.notify_one();
  }

  // The workers are swapped out under the lock and joined without it, because each worker needs
  // the lock to see stopping_ and return. Setting stopping_ also keeps enqueue from starting new
  // threads.
  void shutdown() override {
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      workers.swap(workers_);
    }
    ready_.notify_all();
    for (auto& worker : workers) worker.join();
  }

 private:
  // idle_ counts the threads blocked in the wait; enqueue reads it under the same lock to decide
  // whether a new thread is needed.
  void Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
      --idle_;
      // After stopping_ is set, a worker still takes queued jobs and returns only once the queue
      // is empty.
      if (jobs_.empty()) return;  // stopping, and nothing left to serve
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      // The job runs unlocked, because a connection job can last for its whole keep-alive life,
      // and enqueue and other workers need the lock meanwhile.
      lock.unlock();
      job();
      lock.lock();
    }
  }

  const std::size_t max_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// Splits on '/' and rejects any empty, "." or ".." element, which also rejects leading, trailing
// and doubled slashes. "a/b" passes; "a//b" and "a/" fail on an empty element. Because the loop
// runs while pos <= size, the element after a trailing slash is still checked.
bool SafeRelativePath(const std::string& path) {
  if (path.empty() || path.find('\\') != std::string::npos || path.find('\0') != std::string::npos) return false;
  size_t pos = 0;
  while (pos <= path.size()) {
    const size_t end = std::min(path.find('/', pos), path.size());
    const std::string element = path.substr(pos, end - pos);
    if (element.empty() || element == "." || element == "..") return false;
    pos = end + 1;
  }
  return true;
}

// A byte offset and count, both inside the file; ServeFile streams exactly this span.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

// One range of "bytes=a-b", "bytes=a-" or "bytes=-n"; nothing for several ranges or a bad one.
std::optional<ByteRange> ParseRange(const std::string& header, std::uint64_t size) {
  // The prefix must start the header, and any comma means several ranges, which return nothing so
  // the caller answers 416.
  if (header.rfind("bytes=", 0) != 0 || header.find(',') != std::string::npos) return std::nullopt;
  const std::string spec = header.substr(6);
  const size_t dash = spec.find('-');
  if (dash == std::string::npos) return std::nullopt;
  // Accepts text only when from_chars consumes all of it, so "12x" or an empty side is rejected.
  auto number = [](const std::string& text, std::uint64_t& value) {
    return !text.empty() && std::from_chars(text.data(), text.data() + text.size(), value).ptr == text.data() + text.size();
  };
  std::uint64_t a = 0, b = 0;
  const std::string first = spec.substr(0, dash), last = spec.substr(dash + 1);
  // Suffix form, meaning the last b bytes, clamped to the file. With size 100000, "-5" gives
  // {99995, 5} and "-200000" gives {0, 100000}.
  if (first.empty()) {
    if (!number(last, b) || b == 0) return std::nullopt;
    b = std::min(b, size);
    return ByteRange{size - b, b};
  }
  // The start must lie inside the file: "100000-" on a 100000-byte file returns nothing.
  if (!number(first, a) || a >= size) return std::nullopt;
  if (last.empty()) return ByteRange{a, size - a};
  if (!number(last, b) || b < a) return std::nullopt;
  // The end is clamped to the last byte: "99990-200000" on 100000 bytes gives min(200000, 99999) -
  // 99990 + 1 = 10 bytes.
  return ByteRange{a, std::min(b, size - 1) - a + 1};
}

// Sleeps in 10 ms steps until the duration, capped at longest, has passed or stopping turns true.
// A stop therefore ends any hold within about 10 ms, and a zero or negative duration returns at
// once.
void Hold(const std::atomic<bool>& stopping, std::chrono::milliseconds duration,
          std::chrono::milliseconds longest = kMaxHold) {
  const auto until = std::chrono::steady_clock::now() + std::min(duration, longest);
  while (!stopping && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

Reply Status(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Silent() {
  Reply r;
  r.silent = true;
  return r;
}

Reply Redirect(int status, const std::string& location) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", location);
  return r;
}

// The certificate directory comes from a compile-time definition.
TestCerts BuiltTestCerts() { return TestCerts{KESTRUN_TEST_CERT_DIR}; }

// If the certificates fail to load, the bind fails or the re-listen fails, port_ stays or becomes
// -1, ok() is false and no loop thread starts.
DevServer::DevServer(Options options) : options_(std::move(options)) {
  if (options_.tls) {
    const TestCerts certs = BuiltTestCerts();
    server_ = std::make_unique<httplib::SSLServer>(certs.cert(options_.cert_name).c_str(),
                                                   certs.key(options_.cert_name).c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) return;
  const auto dispatch = [this](const httplib::Request& req, httplib::Response& res) { Dispatch(req, res); };
  // Every path for these methods goes to Dispatch. cpp-httplib routes HEAD through the Get
  // handlers, which is why Dispatch looks a handler up under GET for HEAD.
  server_->Get(".*", dispatch);
  server_->Post(".*", dispatch);
  server_->Put(".*", dispatch);
  server_->Delete(".*", dispatch);
  server_->set_keep_alive_max_count(100);
  // Each connection holds a worker while it lasts: the installer's held download segments alone can
  // take the library's default eight, and a request behind them would wait for a free one.
  server_->new_task_queue = [] { return new GrowingPool(kWorkers); };
  // Without it, small TLS records wait on the peer's delayed acknowledgement (40 ms a reply).
  server_->set_tcp_nodelay(true);
  // The library listens with a backlog of five. The installer opens eight download connections at
  // once, and under load a connection past the backlog is dropped until the client sends its SYN
  // again a second later; the socket is told a real server's backlog once bound. Not the library's
  // SO_REUSEPORT: a second server on a port already taken must fail to bind, not share it.
  int listener = -1;
  // The callback runs on the listening socket during the bind; it records that descriptor so
  // listen can be called on it again below.
  server_->set_socket_options([&listener](int sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listener = sock;
  });
  // A fixed port either binds or yields -1. Port 0 asks bind_to_any_port for a free loopback port,
  // which returns -1 on failure.
  port_ = options_.port > 0 ? (server_->bind_to_port("127.0.0.1", options_.port) ? options_.port : -1)
                            : server_->bind_to_any_port("127.0.0.1");
  // Restored right after binding, so the stored callback no longer refers to the local `listener`.
  server_->set_socket_options(httplib::default_socket_options);
  if (port_ <= 0) return;
  // Calling listen again on the bound socket replaces the library's backlog of five with
  // SOMAXCONN.
  if (::listen(listener, SOMAXCONN) != 0) {
    port_ = -1;
    return;
  }
  // The loop thread returns from listen_after_bind once stop is called. The wait below gives up
  // after about five seconds of polling is_running.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop that comes before the loop runs would be lost, so the server is only handed out running.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Stop is harmless twice: a joined thread is no longer joinable.
DevServer::~DevServer() { Stop(); }

// stopping_ is set first so that jobs sitting in Hold, StaySilent or a streaming provider return
// promptly. Otherwise they could keep the library's worker join waiting for up to ten minutes.
void DevServer::Stop() {
  stopping_ = true;
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

// Blocks until another thread calls Stop and the loop thread ends.
void DevServer::Wait() {
  if (thread_.joinable()) thread_.join();
}

std::string DevServer::BaseUrl() const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// Keys on the path alone, so every method shares the queue. An empty vector leaves an empty deque,
// and ServeScripted then falls through to files.
void DevServer::Script(const std::string& path, std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  scripts_[path] = std::deque<Reply>(replies.begin(), replies.end());
}

// Resets the file request count, so fail_first counts from this call.
void DevServer::SetFileFaults(const FileFaults& faults) {
  std::lock_guard lock(mutex_);
  faults_ = faults;
  file_requests_ = 0;
}

// The match is exact on method and path. The path is the query-less, proxy-folded one that
// Dispatch computes.
void DevServer::Handle(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[{method, path}] = std::move(handler);
}

// Returns a copy, so the caller can read it while requests keep arriving.
std::vector<LoggedRequest> DevServer::Requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void DevServer::ClearRequests() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

// cpp-httplib writes the response only after the handler returns, so the client sees nothing until
// the hold ends: after ten minutes or at Stop.
void DevServer::StaySilent(httplib::Response& res) {
  Hold(stopping_, kSilentHold, kSilentHold);
  res.status = 503;
}

void DevServer::Dispatch(const httplib::Request& req, httplib::Response& res) {
  // Ranges are answered here (with the fault switches); the library would cut the reply again.
  // The request object is the server's own, not a constant, so clearing its parsed ranges is sound.
  const_cast<httplib::Request&>(req).ranges.clear();
  // Built before the proxy fold, so `target` keeps the absolute form and only `path` changes.
  LoggedRequest entry{req.method, req.target, req.path, req.headers, req.body, req.files, false};
  // An absolute-form target arrives when a client uses this server as its forward proxy; it is
  // answered from this server's own routes.
  std::string path = req.path;
  if (path.rfind("http://", 0) == 0 || path.rfind("https://", 0) == 0) {
    entry.via_proxy = true;
    const size_t slash = path.find('/', path.find("//") + 2);
    path = slash == std::string::npos ? "/" : path.substr(slash);
    entry.path = path;
  }
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // Logged before any reply is made, so a silent or held request is already in the log.
    log_.push_back(std::move(entry));
    if (const auto it = handlers_.find({req.method == "HEAD" ? "GET" : req.method, path}); it != handlers_.end())
      handler = it->second;
  }
  // The handler was copied out under the lock and runs without it, so it may call Handle, Script
  // or Requests, which take the same mutex.
  if (handler) {
    handler(req, res);
    return;
  }
  // Precedence is handler, then script, then file, then 404.
  if (ServeScripted(path, res)) return;
  if (ServeFile(req, path, res)) return;
  res.status = 404;
  res.set_content("not found: " + path, "text/plain");
}

// Serves the front reply and pops it only while more than one remain, so the last reply repeats. A
// script of 500, 200 and 302 answers 500, 200, 302, 302 and so on.
bool DevServer::ServeScripted(const std::string& path, httplib::Response& res) {
  Reply reply;
  {
    std::lock_guard lock(mutex_);
    const auto it = scripts_.find(path);
    if (it == scripts_.end() || it->second.empty()) return false;
    reply = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
  }
  // Answered outside the lock, since Answer may hold for seconds or minutes.
  Answer(std::move(reply), res);
  return true;
}

// Exactly one body mode applies, checked in this order: silent, cut or missing, trickle, filler,
// chunked, plain. The delay is capped at kMaxHold.
void DevServer::Answer(Reply reply, httplib::Response& res) {
  if (reply.silent) {
    StaySilent(res);
    return;
  }
  Hold(stopping_, std::chrono::milliseconds(reply.delay_ms));
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  // The reply's own Content-Type header wins; text/plain is used otherwise.
  const std::string type = res.has_header("Content-Type") ? res.get_header_value("Content-Type") : "text/plain";
  if (reply.cut_after >= 0 || reply.missing_bytes > 0) {
    // Announces more than it sends, then closes the connection.
    auto body = std::make_shared<std::string>(std::move(reply.body));
    // With a 10-byte body and cut_after 4, Content-Length is 10 and 4 bytes go out. With
    // missing_bytes 5 and no cut, Content-Length is 15 and all 10 bytes go out.
    const size_t sent = reply.cut_after >= 0 ? std::min(body->size(), static_cast<size_t>(reply.cut_after)) : body->size();
    res.set_content_provider(body->size() + static_cast<size_t>(reply.missing_bytes), type,
                             [body, sent](size_t offset, size_t length, httplib::DataSink& sink) {
                               // Returning false ends the write, leaving the connection short of
                               // the announced length.
                               if (offset >= sent) return false;
                               return sink.write(body->data() + offset, std::min(length, sent - offset));
                             });
  } else if (reply.trickle_ms > 0) {
    auto body = std::make_shared<std::string>(std::move(reply.body));
    // A reference to the member is captured, so the provider sees Stop. Stop joins the workers
    // before the object goes away.
    const std::atomic<bool>& stopping = stopping_;
    const auto every = std::chrono::milliseconds(reply.trickle_ms);
    res.set_chunked_content_provider(type, [body, &stopping, every](size_t offset, httplib::DataSink& sink) {
      // Every byte after the first waits trickle_ms, each wait capped at kSilentHold.
      if (offset > 0) Hold(stopping, every, kSilentHold);
      if (stopping) return false;
      if (offset >= body->size()) {
        sink.done();
        return true;
      }
      return sink.write(body->data() + offset, 1);
    });
  } else if (reply.filler_bytes > 0) {
    res.set_content_provider(static_cast<size_t>(reply.filler_bytes), type,
                             [](size_t, size_t length, httplib::DataSink& sink) {
                               // Hands out at most 64 KiB of 'x' per call; the library keeps
                               // asking until filler_bytes have gone.
                               const std::string block(std::min<size_t>(length, 64 * 1024), 'x');
                               return sink.write(block.data(), block.size());
                             });
  } else if (reply.chunked) {
    auto body = std::make_shared<std::string>(std::move(reply.body));
    res.set_chunked_content_provider(type, [body](size_t offset, httplib::DataSink& sink) {
      if (offset < body->size()) {
        // Sent in pieces of 1000 bytes; the call after the last piece marks the end.
        const size_t n = std::min<size_t>(1000, body->size() - offset);
        sink.write(body->data() + offset, n);
      } else {
        sink.done();
      }
      return true;
    });
  } else {
    res.body = std::move(reply.body);
    if (!res.has_header("Content-Type")) res.set_header("Content-Type", type);
  }
}

// Returns false, leading to 404, for no root, a bare "/", an unsafe path, or a missing or
// non-regular file. Past that point every request is answered here. The fault snapshot and the
// count are taken together under the lock.
bool DevServer::ServeFile(const httplib::Request& req, const std::string& path, httplib::Response& res) {
  if (options_.root.empty() || path.size() < 2 || !SafeRelativePath(path.substr(1))) return false;
  const std::filesystem::path file = options_.root / path.substr(1);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  FileFaults faults;
  bool fail = false;
  {
    std::lock_guard lock(mutex_);
    faults = faults_;
    // Post-increment: with fail_first 2, the first and second file requests get 500.
    fail = file_requests_++ < faults.fail_first;
  }
  // A file outside only_under is served without faults, but it still used up one count of
  // fail_first above.
  if (!faults.only_under.empty() && path.rfind(faults.only_under, 0) != 0) {
    faults = {};
    fail = false;
  }
  if (faults.fail_anonymous && !req.has_header("User-Agent")) fail = true;
  // Precedence is silent, refused HEAD, forced failure, filler body, then the real file.
  if (faults.silent) {
    StaySilent(res);
    return true;
  }
  if (req.method == "HEAD" && faults.refuse_head) {
    res.status = 405;
    return true;
  }
  if (fail) {
    res.status = 500;
    res.set_content("failing on purpose", "text/plain");
    return true;
  }
  std::atomic<std::uint64_t>& served = bytes_served_;
  // The filler replaces the file entirely: no ETag, no ranges. Its bytes still count in
  // bytes_served_.
  if (faults.body_bytes > 0) {
    res.set_content_provider(static_cast<size_t>(faults.body_bytes), "application/octet-stream",
                             [&served](size_t, size_t length, httplib::DataSink& sink) {
                               const std::string block(std::min<size_t>(length, 64 * 1024), 'x');
                               if (!sink.write(block.data(), block.size())) return false;
                               served += block.size();
                               return true;
                             });
    return true;
  }
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // Forces the whole file and a close at its end. A 100000-byte file with missing_bytes 10
  // announces 100010 bytes and closes after 100000.
  if (faults.missing_bytes > 0) {
    faults.no_ranges = true;
    faults.drop_after = std::min(faults.drop_after, size);
  }
  // The ETag changes when the size or modification time changes; If-Range must match the quoted
  // string exactly.
  const std::string etag = "\"" + std::to_string(size) + "-" + std::to_string(st.st_mtime) + "\"";
  res.set_header("ETag", etag);
  ByteRange range{0, size};
  if (!faults.no_ranges) {
    res.set_header("Accept-Ranges", "bytes");
    // A mismatched If-Range drops the Range and falls through to a 200 with the whole file.
    const bool if_range_ok = !req.has_header("If-Range") || req.get_header_value("If-Range") == etag;
    if (req.has_header("Range") && if_range_ok) {
      const std::optional<ByteRange> r = ParseRange(req.get_header_value("Range"), size);
      if (!r) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        return true;
      }
      range = *r;
      res.status = 206;
      // range_total_short cannot push the total below zero. A size of 100000 with
      // range_total_short 5 names "/99995", while the body stays the requested span.
      res.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                          std::to_string(range.first + range.length - 1) + "/" +
                                          std::to_string(size + faults.range_total_extra -
                                                         std::min(size, faults.range_total_short)));
    }
  }
  if (range.length == 0) {
    // Nothing to provide: an empty body, or the server would wait for bytes that never come.
    res.set_content(std::string(), "application/octet-stream");
    return true;
  }
  // For a 100000-byte reply, the connection closes after 50000 bytes.
  if (faults.cut_mid_body) faults.drop_after = std::min(faults.drop_after, range.length / 2);
  // One stream per response, shared by every call of the provider; each call seeks before reading.
  auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
  const std::atomic<bool>& stopping = stopping_;
  const auto started = std::chrono::steady_clock::now();
  res.set_content_provider(
      static_cast<size_t>(range.length + faults.missing_bytes), "application/octet-stream",
      [this, in, range, faults, &stopping, &served, started](size_t offset, size_t length, httplib::DataSink& sink) {
        // Offsets count from the start of the range, not of the file.
        if (offset >= faults.drop_after) return false;
        // Because n is clamped to stall_after - offset below, exactly stall_after bytes go out
        // before the stall. After the hold, false closes the connection and frees the worker.
        if (offset >= faults.stall_after) {
          Hold(stopping, std::chrono::milliseconds(faults.stall_hold_ms));
          return false;
        }
        if (faults.trickle_ms > 0) {
          if (offset > 0) Hold(stopping, std::chrono::milliseconds(faults.trickle_ms), kSilentHold);
          if (stopping) return false;
          // Trickling forces one byte per call, whatever the library asks for.
          length = 1;
        }
        if (faults.bytes_per_second > 0) {
          // Each offset is due at started + offset / rate. At 200000 B/s, offset 90000 is due 450
          // ms after the response was set up.
          const auto due = started + std::chrono::microseconds(offset * 1000000 / faults.bytes_per_second);
          while (!stopping && std::chrono::steady_clock::now() < due)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // A rate-limited reply goes out in twentieths of a second, so it flows rather than bursts.
        const std::uint64_t rate = faults.bytes_per_second > 0 ? faults.bytes_per_second : faults.shared_bytes_per_second;
        // At 200000 B/s a block is 10000 bytes, at 800000 it is 40000, and below 20480 B/s it
        // stays at the 1024-byte floor.
        const std::uint64_t block = rate > 0 ? std::clamp<std::uint64_t>(rate / 20, 1024, 64 * 1024) : 64 * 1024;
        // Never crosses the drop or stall point within one write.
        std::uint64_t n = std::min<std::uint64_t>({length, block, faults.drop_after - offset,
                                                   faults.stall_after - offset});
        if (faults.shared_bytes_per_second > 0) {
          // Reserves this block's time on the shared link, then sleeps until its turn starts.
          const auto due = TakeSharedTurn(n, faults.shared_bytes_per_second);
          while (!stopping && std::chrono::steady_clock::now() < due)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          if (stopping) return false;
        }
        std::string buffer(static_cast<size_t>(n), '\0');
        in->seekg(static_cast<std::streamoff>(range.first + offset));
        in->read(buffer.data(), static_cast<std::streamsize>(n));
        // A short read, such as a file that shrank since stat, ends the reply.
        if (in->gcount() != static_cast<std::streamsize>(n)) return false;
        // The choice uses absolute file offsets divisible by 4096, so byte 0 changes and bytes 1
        // to 4095 stay intact, whatever the range.
        if (faults.corrupt)
          for (std::uint64_t i = 0; i < n; ++i)
            if ((range.first + offset + i) % 4096 == 0) buffer[static_cast<size_t>(i)] ^= 0x5a;
        if (!sink.write(buffer.data(), buffer.size())) return false;
        // Counts only bytes the sink accepted.
        served += n;
        return true;
      });
  return true;
}

// Each call books the link from whichever is later, the link's free time or now, for bytes / rate.
// Forty thousand bytes at 800000 B/s take 50 ms, so concurrent connections' blocks follow one
// another.
std::chrono::steady_clock::time_point DevServer::TakeSharedTurn(std::uint64_t bytes, std::uint64_t bytes_per_second) {
  std::lock_guard lock(mutex_);
  // An idle link saves up no time: a turn starts now at the earliest.
  const auto turn = std::max(shared_link_free_, std::chrono::steady_clock::now());
  shared_link_free_ = turn + std::chrono::microseconds(bytes * 1000000 / bytes_per_second);
  return turn;
}

// Binds port 0 on loopback to learn a free port and closes the socket without listening, so
// connecting is refused. It returns 0 if the bind or getsockname fails.
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// On any setup failure, port_ stays 0 and no thread runs; the destructor closes whatever
// descriptors were opened.
BlackHole::BlackHole() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(stop_pipe_, O_CLOEXEC) != 0)
    return;
  port_ = ntohs(addr.sin_port);
  // Accepts each connection and keeps it open without reading or writing; all are closed only when
  // the loop ends.
  thread_ = std::thread([this] {
    std::vector<int> held;
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    for (;;) {
      // poll waits with no timeout; only the stop pipe or an error other than EINTR ends the loop.
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || (fds[1].revents & POLLIN)) break;
      if (fds[0].revents & POLLIN) {
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) held.push_back(connection);
      }
    }
    for (const int connection : held) ::close(connection);
  });
}

// The byte written to the pipe wakes the poll so the join returns; the listener and pipe are
// closed after the thread is gone.
BlackHole::~BlackHole() {
  if (thread_.joinable()) {
    (void)!::write(stop_pipe_[1], "x", 1);
    thread_.join();
  }
  for (const int fd : {listener_, stop_pipe_[0], stop_pipe_[1]})
    if (fd >= 0) ::close(fd);
}

}  // namespace devserver
