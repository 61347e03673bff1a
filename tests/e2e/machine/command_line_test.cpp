/*
 * Tests the helpers that turn string options into a Windows command line. ReplaceAll is checked in
 * narrow and wide forms, QuoteArgument wraps a value in quotes and escapes backslashes and quotes,
 * and BuildCommandLine writes each entry as "--key", a quoted value and a blank, in key order. Two
 * round trips take the same set of awkward values through the result: one splits the line by the
 * Windows rules, the other starts a real child that prints the arguments it got.
 */
#include "machine/command_line.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/text.h"

namespace machine {
namespace {

// After a match the search resumes past the inserted text, so "aaa" with "a" to "aa" ends as six
// letters instead of growing forever, and empty input stays empty.
TEST(ReplaceAll, ReplacesEveryOccurrenceWithoutSearchingTheInsertedText) {
  struct Case {
    std::string text, from, to, expected;
  };
  const Case cases[] = {
      {"a\\b\\c", "\\", "\\\\", "a\\\\b\\\\c"},
      {"aaa", "a", "aa", "aaaaaa"},
      {"abcabc", "abc", "", ""},
      {"xyz", "q", "r", "xyz"},
      {"", "a", "b", ""},
      {"\r\nManufacturer  \r\n", "\r", "", "\nManufacturer  \n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplaceAll(c.text, c.from, c.to), c.expected) << c.text;
    EXPECT_EQ(ReplaceAll(platform::WidenUtf8(c.text), platform::WidenUtf8(c.from), platform::WidenUtf8(c.to)),
              platform::WidenUtf8(c.expected));
  }
}

TEST(QuoteArgument, QuotesEscapesAndEndsInABlank) {
  // An empty value still becomes a pair of quotes, so it survives as an empty argument instead of
  // vanishing from the line.
  EXPECT_EQ(QuoteArgument(""), L"\"\" ");
  EXPECT_EQ(QuoteArgumentW(L""), L"\"\" ");
  EXPECT_EQ(QuoteArgument("C:\\a \"b\""), L"\"C:\\a \\\"b\\\"\" ");
  EXPECT_EQ(QuoteArgumentW(L"C:\\a \"b\""), L"\"C:\\a \\\"b\\\"\" ");
  // Backslashes are doubled only before a quote and before the closing quote.
  EXPECT_EQ(QuoteArgumentW(L"a\\\"b"), L"\"a\\\\\\\"b\" ");
  EXPECT_EQ(QuoteArgumentW(L"C:\\dir\\"), L"\"C:\\dir\\\\\" ");
  EXPECT_EQ(QuoteArgument("\xE5\xAE\x89\xE8\xA3\x85"), L"\"\u5B89\u88C5\" ");  // UTF-8 in, UTF-16 out
}

TEST(BuildCommandLine, EntriesInKeyOrderEachQuotedAndFollowedByABlank) {
  EXPECT_EQ(BuildCommandLine({}), L"");
  // The options come back sorted by key, so "mode" comes before "path" whatever the order they
  // were given in.
  EXPECT_EQ(BuildCommandLine({{"path", "C:\\x\"y"}, {"mode", "1"}}),
            L"--mode \"1\" --path \"C:\\x\\\"y\" ");
  // Here the value has a backslash before a quote, so that backslash doubles and the quote gains
  // its own, turning \" into \\\".
  EXPECT_EQ(BuildCommandLineWForTesting({{L"path", L"C:\\x\\\"y"}, {L"mode", L"1"}}),
            L"--mode \"1\" --path \"C:\\x\\\\\\\"y\" ");
}

const std::vector<std::string> kRoundTripValues = {
    "plain",
    "two words",
    "",
    "C:\\Program Files\\Corvane\\Kestrun",
    "C:\\dir\\",
    "\\\\server\\share\\",
    "a\\\\b",
    "quote\"inside",
    "back\\\"slash-quote",
    "{\"path\":\"C:\\\\x\",\"n\":1,\"s\":\"a\\\"b\"}",
    "trailing\\\\",
    "\xE5\xAE\x89\xE8\xA3\x85 \xE7\x9B\xAE\xE5\xBD\x95",
};

TEST(BuildCommandLine, TheWindowsRulesGiveBackEveryValue) {
  std::map<std::string, std::string> options;
  // Keys k10 to k21 all have two digits, so the map's string order matches the order of the
  // values.
  for (size_t i = 0; i < kRoundTripValues.size(); ++i) options["k" + std::to_string(10 + i)] = kRoundTripValues[i];
  // The leading "prog.exe" fills argument zero, which is why the count is 1 plus 2 per option.
  const auto args = platform::SplitCommandLine(L"prog.exe " + BuildCommandLine(options));
  ASSERT_EQ(args.size(), 1 + 2 * options.size());
  size_t i = 1;
  for (const auto& [key, value] : options) {
    EXPECT_EQ(args[i], L"--" + platform::WidenUtf8(key));
    EXPECT_EQ(platform::NarrowUtf8(args[i + 1]), value);
    i += 2;
  }
}

TEST(BuildCommandLine, ValuesReachARealChildProcess) {
  std::map<std::string, std::string> options;
  for (size_t i = 0; i < kRoundTripValues.size(); ++i) options["k" + std::to_string(10 + i)] = kRoundTripValues[i];
  platform::StartOptions start;
  // The child's output is parsed as a JSON array whose first two entries are the program and
  // "argv", so options start at index 2.
  start.command_line = L"\"" + platform::WindowsPathOf(KESTRUN_FIXTURE_PROGRAM) + L"\" argv " + BuildCommandLine(options);
  start.capture_output = true;
  auto started = platform::StartProcess(start);
  ASSERT_TRUE(started.process);
  std::string out;
  char buffer[4096];
  // Reading all output before Wait keeps a child with much to print from stalling on a full pipe.
  for (ssize_t n; (n = read(started.process->OutputFd(), buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ASSERT_TRUE(started.process->Wait(10000));
  const auto argv = nlohmann::json::parse(out);
  ASSERT_EQ(argv.size(), 2 + 2 * options.size());
  size_t i = 2;
  for (const auto& [key, value] : options) {
    EXPECT_EQ(argv[i], "--" + key);
    EXPECT_EQ(argv[i + 1], value);
    i += 2;
  }
}

}  // namespace
}  // namespace machine
