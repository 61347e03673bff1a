#include "installer/stop_request.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/logger.h"
#include "platform/paths.h"
#include "platform/sqlite_connection.h"
#include "sandbox_env.h"

namespace installer {
namespace {

// A run stopped by a signal that its stop does not end: the guard ends it. args: the result the run
// holds ("none" for a run still at its work), and a database to wait on for a lock another connection
// holds ("" for none). The body never returns: only the guard ends it.
const testsupport::ChildBody kStoppedRun("stopped-run-held", [](const std::vector<std::string>& args) -> bool {
  base::Logger::Instance().Open("kestrun_install");
  HoldStopRequests();
  StopRequestHandler handler([] {});
  std::optional<platform::SqliteConnection> holder;
  std::thread waiter;
  if (!args.at(1).empty()) {
    holder.emplace(args.at(1), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 0);
    holder->exec("CREATE TABLE IF NOT EXISTS t (x)");
    holder->exec("BEGIN EXCLUSIVE");
    waiter = std::thread([path = args.at(1)] {
      platform::SqliteConnection blocked(path, SQLite::OPEN_READWRITE, 600000);
      blocked.exec("INSERT INTO t VALUES (1)");
    });
    // The stop comes once the wait is under way.
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         platform::DatabasesWaitingOnALock().empty() && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (args.at(0) != "none") HoldRunResult(std::stoi(args.at(0)));
  // As the installer's: a sleep's clock number 0 is also the descriptor of its input.
  dup2(open("/dev/null", O_RDONLY | O_CLOEXEC), STDIN_FILENO);
  raise(SIGTERM);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
});

std::string ReadHostFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The guard ends a run its stop did not end with the result the run already holds (an install, a
// stop that gave up waiting, a hand-over), else with the stop's; its line names the database a
// thread waits on for another connection's lock, never a file a sleep's clock number happens to be.
TEST(StopGuard, KeepsTheRunsResultAndNamesTheLockedDatabase) {
  testsupport::UseSettings({{"stop", {{"end_within_seconds", 1}}}});
  base::Logger::Instance().Open("kestrun_install");
  base::Logger::Instance().Close();
  const std::filesystem::path log = platform::HostPath(base::Logger::Instance().path());
  const std::string database = (testsupport::MakeTempDir("guard") / "HKCU.db").string();
  struct Row {
    std::string held;
    std::string database;
    unsigned code;
  };
  const Row rows[] = {{"0", "", 0}, {"103", "", 103}, {"105", "", 105}, {"none", database, 102}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.held);
    std::filesystem::remove(log);
    auto child = testsupport::StartChildBody(false, kStoppedRun, {row.held, row.database});
    ASSERT_TRUE(child.has_value());
    std::string output;
    EXPECT_TRUE(testsupport::ReadToEnd(*child, std::chrono::steady_clock::now() + std::chrono::seconds(60), output));
    ASSERT_TRUE(child->Wait(60000));
    EXPECT_EQ(child->ExitCode(), row.code) << output;
    const std::string text = ReadHostFile(log);
    const std::size_t line = text.find("the stop did not end the run within 1 s: ended now; waiting on: ");
    ASSERT_NE(line, std::string::npos) << text;
    const std::string said = text.substr(line, text.find('\n', line) - line);
    if (!row.database.empty()) {
      EXPECT_NE(said.find(row.database + ", locked by another connection"), std::string::npos) << said;
    }
    EXPECT_EQ(said.find("/dev/null"), std::string::npos) << said;
  }
}

}  // namespace
}  // namespace installer
