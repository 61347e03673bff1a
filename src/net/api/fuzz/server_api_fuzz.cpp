// libFuzzer target for the server API's readers of replies and of their cached copies, the first
// byte picking one: 'd' an application's detail (the reply's entry, or the copy kept in Configs.db,
// read alike), 'c' the component list in a reply's "data", 'o' its copy kept in OTable.db, 'u' the
// installer's update reply's "data", 'h' a reply's header block as the second HTTP stack scans it,
// 'k' the recall reply that names the feedback group, 'r' a whole reply as a loopback server sends
// it, read by the second HTTP stack. Each reply goes through the bounded JSON parser first, as the clients do; what a reader accepts
// writes back as JSON, as the caches store it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json_parse.h"
#include "net/api/app_detail.h"
#include "net/api/client_update.h"
#include "net/api/config_tables.h"
#include "net/api/installer_update.h"
#include "net/api/json_read.h"
#include "net/api/recall.h"
#include "net/http_stack.h"
#include "net/winhttp_client.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

template <class T>
std::optional<T> Read(std::string_view bytes) {
  const auto doc = base::ParseJsonBounded(bytes);
  if (!doc) return std::nullopt;
  try {
    return doc->get<T>();
  } catch (const std::exception&) {
    return std::nullopt;  // the clients log and drop such a reply
  }
}

void AppDetail(std::string_view bytes) {
  // Cached as the compact dump, which never fails for what the reader took.
  if (const auto detail = Read<net::AppDetail>(bytes)) Check(!net::DumpCompact(nlohmann::json(*detail)).empty());
}

void ComponentList(const std::optional<net::data::ClientUpdateInfo>& info) {
  if (!info) return;
  net::HasSafeComponentNames(*info);
  Check(!net::DumpCompact(nlohmann::json(*info)).empty());
}

void HeaderBlock(std::string_view bytes) {
  // Every value the scan gives is a piece of the block: nothing is made up or read past its end.
  const net::ReplyHeaderFields fields = net::ScanReplyHeaders(bytes);
  Check(fields.charset.size() <= bytes.size());
  std::size_t cookie_bytes = 0;
  for (const std::string& cookie : fields.cookies) cookie_bytes += cookie.size();
  Check(cookie_bytes <= bytes.size());
}

void FeedbackGroup(std::string_view bytes) {
  // The deployment's defaults, read once: the settings are not what is under test.
  static const net::KWGroupCfg defaults;
  net::KWGroupCfg group = defaults;
  if (const auto field = net::ReadRecallReply(bytes)) net::ReadKWGroupCfg(*field, group);
  // The window opens the link: it is the default or a web address from the reply.
  Check(group.kw_group_link == defaults.kw_group_link || net::IsWebAddress(group.kw_group_link));
}

// A loopback listener on a port of its own, made once.
int Listener(std::uint16_t& port) {
  static std::uint16_t bound_port = 0;
  static const int fd = [] {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    Check(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(s, 8) == 0 &&
          ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0);
    bound_port = ntohs(addr.sin_port);
    return s;
  }();
  port = bound_port;
  return fd;
}

// Answers every connection with `reply` and hangs up, until `ended` is readable.
void Serve(int listener, std::string_view reply, int ended) {
  for (;;) {
    pollfd p[2] = {{listener, POLLIN, 0}, {ended, POLLIN, 0}};
    if (::poll(p, 2, -1) <= 0) continue;
    if (p[1].revents != 0) return;
    const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    char request[4096];
    if (::recv(c, request, sizeof request, 0) > 0) {
      for (size_t sent = 0; sent < reply.size();) {
        const ssize_t n = ::send(c, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
    }
    ::shutdown(c, SHUT_WR);
    pollfd q{c, POLLIN, 0};
    while (::poll(&q, 1, 2000) > 0 && ::recv(c, request, sizeof request, 0) > 0) {
    }
    ::close(c);
  }
}

void StackReply(std::string_view reply) {
  // A reply that names another place is not served: the target reaches no other host.
  std::string lower(reply);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.find("location") != std::string::npos) return;
  std::uint16_t port = 0;
  const int listener = Listener(port);
  const int ended = ::eventfd(0, EFD_CLOEXEC);
  std::thread server([&] { Serve(listener, reply, ended); });
  net::StackSession session;
  session.agent = "fuzz";
  session.timeouts = {.resolve = 2000, .connect = 2000, .send = 2000, .receive = 2000, .deadline = 4000};
  session.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  session.body_bound = 64 * 1024;
  net::StackRequest request(session, net::UrlParts{false, "127.0.0.1", port, "/"}, "GET");
  std::size_t body = 0;
  request.Exchange(
      "",
      [](int, const std::string& raw) {
        // The block as the library gives it back: at most twice its bound (each header line at least
        // "a:b" and a line end, written out as "a: b" and CR LF).
        Check(raw.size() <= 2 * net::kMaxReplyHeaderBytes + 64);
        return true;
      },
      [&](const char*, std::size_t size) {
        body += size;
        return true;
      });
  // No body the stack hands on is longer than the bytes the server sent.
  Check(body <= reply.size());
  const std::uint64_t one = 1;
  Check(::write(ended, &one, sizeof one) == sizeof one);
  server.join();
  ::close(ended);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0]) {
    case 'd': AppDetail(bytes); break;
    case 'c': ComponentList(Read<net::data::ClientUpdateInfo>(bytes)); break;
    case 'o': ComponentList(net::oem::OemTable::ParseClientUpdateInfo(std::string(bytes))); break;
    case 'u': Read<net::InstallerUpdateInfo>(bytes); break;
    case 'h': HeaderBlock(bytes); break;
    case 'k': FeedbackGroup(bytes); break;
    case 'r': StackReply(bytes); break;
    default: break;
  }
  return 0;
}
