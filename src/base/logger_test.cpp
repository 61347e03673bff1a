#include "base/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/paths.h"

namespace base {
namespace {

const std::wstring kLogFolder = L"Corvane\\Kestrun";

std::string ReadLog(const Logger& logger) { return platform::ReadFileBytes(logger.path()).value_or("<missing>"); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::chrono::system_clock::time_point FixedTime() {
  // 2026-02-03 09:05:07.042 UTC
  return std::chrono::system_clock::time_point(std::chrono::seconds(1770109507) + std::chrono::milliseconds(42));
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(LoggerTest, WritesExactLinesBetweenBanners) {
  Logger logger(FixedTime);
  LogTo(logger, "dropped before open {}", 1);
  ASSERT_TRUE(logger.Open("kestrun_install"));
  EXPECT_TRUE(logger.path().ends_with(L"\\AppData\\Local\\Temp\\Corvane\\Kestrun\\kestrun_install.log"));
  LogTo(logger, "value {} and {}", 5, "text");
  logger.Close();
  LogTo(logger, "dropped after close");
  logger.Close();  // a second close does nothing

  const std::string ids = fmt::format("[{}.{}]", CurrentThreadId(), getpid());
  const std::string rule(65, '=');
  EXPECT_EQ(ReadLog(logger), "\n\n" + rule + "\n[02-03 09:05:07.042] " + ids + " log start\n" +
                                 "[02-03 09:05:07.042] " + ids + "[TestBody]: value 5 and text\n" +
                                 "[02-03 09:05:07.042] " + ids + " log end\n" + rule + "\n");
}

// A line longer than the bound is cut to it, the mark naming its whole length; never inside a
// UTF-8 sequence, and shorter lines stay whole.
TEST_F(LoggerTest, EveryLineIsBoundedWithItsLengthMarked) {
  Logger logger(FixedTime);
  ASSERT_TRUE(logger.Open("bounded"));
  const std::string prefix = fmt::format("[02-03 09:05:07.042] [{}.{}][TestBody]: ", CurrentThreadId(), getpid());
  const std::string fits(kMaxLogLineBytes - prefix.size(), 'f');
  const std::string huge(10 * 1024 * 1024, 'x');
  // Three-byte characters, so that the cut falls inside one unless it steps back.
  std::string wide;
  for (int i = 0; i < 3000; ++i) wide += "\xE4\xB8\xAD";
  LogTo(logger, "{}", fits);
  LogTo(logger, "{}", huge);
  LogTo(logger, "{} and {}", wide, 7);
  logger.Enqueue(std::string(kMaxLogLineBytes + 1, 'b'));
  logger.Close();
  const auto lines = Lines(ReadLog(logger));
  ASSERT_EQ(lines.size(), 10u);  // two blank, the rule, start, four lines, end, the rule
  for (const auto& line : lines) EXPECT_LE(line.size(), kMaxLogLineBytes);
  EXPECT_EQ(lines[4], prefix + fits);
  const std::string huge_mark = fmt::format("... ({} bytes)", prefix.size() + huge.size());
  EXPECT_EQ(lines[5], prefix + std::string(kMaxLogLineBytes - prefix.size() - huge_mark.size(), 'x') + huge_mark);
  const std::string wide_mark = fmt::format("... ({} bytes)", prefix.size() + wide.size() + 6);
  ASSERT_TRUE(lines[6].ends_with(wide_mark));
  const std::string kept = lines[6].substr(prefix.size(), lines[6].size() - prefix.size() - wide_mark.size());
  EXPECT_EQ(kept.size() % 3, 0u);
  EXPECT_EQ(kept, wide.substr(0, kept.size()));
  EXPECT_GT(kept.size(), kMaxLogLineBytes - prefix.size() - wide_mark.size() - 3);
  const std::string banner_mark = fmt::format("... ({} bytes)", kMaxLogLineBytes + 1);
  EXPECT_EQ(lines[7], std::string(kMaxLogLineBytes - banner_mark.size(), 'b') + banner_mark);
}

// Text from outside is data: a line break, carriage return, escape or other control character in
// what a line quotes becomes '?', so it forges no line of its own and moves no terminal's cursor.
TEST_F(LoggerTest, ControlCharactersInWhatALineQuotesCannotForgeALine) {
  Logger logger(FixedTime);
  ASSERT_TRUE(logger.Open("quoted"));
  const std::string prefix = fmt::format("[02-03 09:05:07.042] [{}.{}][TestBody]: ", CurrentThreadId(), getpid());
  LogTo(logger, "hive set aside: schema {}", std::string("v1\n[02-03 09:05:07.042] [1.1][Run]: forged\r\x1b[2K\t\x7f") + '\0' + "end");
  logger.Close();
  const auto lines = Lines(ReadLog(logger));
  ASSERT_EQ(lines.size(), 7u) << ReadLog(logger);  // two blank, the rule, start, the line, end, the rule
  EXPECT_EQ(lines[4], prefix + "hive set aside: schema v1?[02-03 09:05:07.042] [1.1][Run]: forged??[2K???end");
}

TEST_F(LoggerTest, NamesTheCallingFunctionBare) {
  Logger logger(FixedTime);
  ASSERT_TRUE(logger.Open("names"));
  [&] { LogTo(logger, "in lambda"); }();
  logger.Close();
  EXPECT_NE(ReadLog(logger).find("][operator ()]: in lambda"), std::string::npos);
}

TEST_F(LoggerTest, LinesFromManyThreadsArriveWholeAndInOrder) {
  Logger logger;
  ASSERT_TRUE(logger.Open("threads"));
  constexpr int kThreads = 4, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kLines; ++i) LogTo(logger, "thread {} line {} {}", t, i, std::string(40, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  logger.Close();
  std::map<int, int> next;
  int count = 0;
  for (const auto& line : Lines(ReadLog(logger))) {
    const auto at = line.find("]: thread ");
    if (at == std::string::npos) continue;
    int t = -1, i = -1;
    char tail[64] = {};
    ASSERT_EQ(std::sscanf(line.c_str() + at, "]: thread %d line %d %63s", &t, &i, tail), 3) << line;
    EXPECT_EQ(std::string(tail), std::string(40, 'x'));
    EXPECT_EQ(i, next[t]++) << "thread " << t;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(LoggerTest, TwoRunsAppendToOneFile) {
  for (int run = 0; run < 2; ++run) {
    Logger logger(FixedTime);
    ASSERT_TRUE(logger.Open("append"));
    LogTo(logger, "run {}", run);
  }  // the destructor closes the log
  const auto text = platform::ReadFileBytes(platform::GetTempPath() + kLogFolder + L"\\append.log").value_or("");
  EXPECT_EQ(Lines(text).size(), 2u * 7u);  // two blank lines, rule, start, message, end, rule
  EXPECT_LT(text.find("run 0"), text.find("run 1"));
  EXPECT_NE(text.find("log end\n" + std::string(65, '=') + "\n\n\n" + std::string(65, '=')), std::string::npos);
}

// A second Open while the log is open does nothing; one after Close opens the log again, and what
// is logged after it is written, appended to what came before.
TEST_F(LoggerTest, OpensAgainAfterClose) {
  Logger logger(FixedTime);
  ASSERT_TRUE(logger.Open("reopen"));
  ASSERT_TRUE(logger.Open("other"));
  LogTo(logger, "first");
  logger.Close();
  LogTo(logger, "while closed");
  ASSERT_TRUE(logger.Open("reopen"));
  LogTo(logger, "second");
  logger.Close();
  const std::string text = ReadLog(logger);
  EXPECT_LT(text.find("first"), text.find("second"));
  EXPECT_NE(text.find("second"), std::string::npos);
  EXPECT_EQ(text.find("while closed"), std::string::npos);
  EXPECT_FALSE(platform::PathExists(platform::GetTempPath() + kLogFolder + L"\\other.log"));
}

TEST_F(LoggerTest, ReplacesAFileInTheWayAndNeverFollowsALink) {
  const std::wstring folder = platform::GetTempPath() + L"Corvane\\Kestrun";
  ASSERT_TRUE(platform::CreateDirectories(platform::PathParent(folder)));
  ASSERT_TRUE(platform::WriteFileBytes(folder, "not a folder"));
  {
    Logger logger;
    ASSERT_TRUE(logger.Open("in_the_way"));
    LogTo(logger, "written");
  }
  EXPECT_TRUE(platform::IsDirectory(folder));

  const auto target = platform::HostPath(L"C:\\elsewhere.txt");
  ASSERT_TRUE(platform::WriteFileBytes(L"C:\\elsewhere.txt", "original"));
  std::filesystem::create_symlink(target, platform::HostPath(folder + L"\\linked.log"));
  {
    Logger logger;
    ASSERT_TRUE(logger.Open("linked"));  // runs without a file
    LogTo(logger, "must not reach the link's target");
  }
  EXPECT_EQ(platform::ReadFileBytes(L"C:\\elsewhere.txt"), "original");
}

}  // namespace
}  // namespace base
