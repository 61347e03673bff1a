// Client of a program's driver socket (setting "ui.driver_socket"):
//   ui-driver SOCKET REQUEST...
// sends each request (a JSON object, see tests/support/ui_driver/driver_socket.h) as one line and
// prints each answer on a line of its own. A request {"op":"wait","class":C} is answered here: it
// repeats "windows" until a window of that class takes input (30 s at most). Waits up to 30 s for
// the socket to appear and 30 s for each answer: a program that stalls or ends makes it stop with a
// line on standard error, never hang. Exit code 0 when every answer has "ok": true.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/broken_pipes.h"

namespace {

using Clock = std::chrono::steady_clock;

// A program under a sanitizer on a loaded machine takes seconds for what takes milliseconds here.
constexpr auto kConnectLimit = std::chrono::seconds(30);
constexpr auto kAnswerLimit = std::chrono::seconds(30);
constexpr auto kWindowLimit = std::chrono::seconds(30);

int Connect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  for (const auto deadline = Clock::now() + kConnectLimit; Clock::now() < deadline;) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      const timeval limit{static_cast<time_t>(kAnswerLimit.count()), 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      return fd;
    }
    if (fd >= 0) close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

bool Exchange(int fd, const std::string& request, std::string& answer) {
  const std::string line = request + "\n";
  if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return false;
  answer.clear();
  char c;
  while (read(fd, &c, 1) == 1) {
    if (c == '\n') return true;
    answer.push_back(c);
  }
  return false;
}

bool WindowTakesInput(const nlohmann::json& answer, const std::string& cls) {
  for (const auto& w : answer.value("windows", nlohmann::json::array())) {
    if (w.value("class", "") == cls && w.value("takes_input", false)) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  platform::IgnoreBrokenPipes();
  if (argc < 2) {
    std::fprintf(stderr, "usage: ui-driver SOCKET REQUEST...\n");
    return 2;
  }
  const int fd = Connect(argv[1]);
  if (fd < 0) {
    std::fprintf(stderr, "ui-driver: cannot connect to %s\n", argv[1]);
    return 1;
  }
  bool all_ok = true;
  for (int i = 2; i < argc; ++i) {
    const auto request = nlohmann::json::parse(argv[i], nullptr, false);
    std::string answer;
    if (request.is_object() && request.value("op", "") == "wait") {
      const std::string cls = request.value("class", "");
      bool found = false;
      for (const auto deadline = Clock::now() + kWindowLimit; !found && Clock::now() < deadline;) {
        if (!Exchange(fd, R"({"op":"windows"})", answer)) {
          std::fprintf(stderr, "ui-driver: no answer while waiting for a window of class %s\n", cls.c_str());
          return 1;
        }
        found = WindowTakesInput(nlohmann::json::parse(answer, nullptr, false), cls);
        if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      answer = nlohmann::json{{"ok", found}}.dump();
    } else if (!Exchange(fd, argv[i], answer)) {
      std::fprintf(stderr, "ui-driver: no answer to %s (connection lost, or none within %d s)\n", argv[i],
                   static_cast<int>(kAnswerLimit.count()));
      return 1;
    }
    std::printf("%s\n", answer.c_str());
    const auto parsed = nlohmann::json::parse(answer, nullptr, false);
    all_ok = all_ok && parsed.is_object() && parsed.value("ok", false);
  }
  close(fd);
  return all_ok ? 0 : 1;
}
