#include "app/option_parser.h"

#include <gtest/gtest.h>

namespace app {
namespace {

OptionParser MakeParser() {
  OptionParser parser;
  parser.Add("mode", OptionParser::Type::kInt);
  parser.Add("force-channel", OptionParser::Type::kUint64);
  parser.Add("app-id", OptionParser::Type::kText);
  parser.Add("from", OptionParser::Type::kInt);
  return parser;
}

TEST(OptionParser, BothFormsAndTypedValues) {
  OptionParser parser = MakeParser();
  EXPECT_TRUE(parser.Parse({L"installer.exe", L"--mode=2", L"--force-channel", L"18446744073709551615",
                            L"--app-id", L"com.例子.app"}));
  EXPECT_EQ(parser.GetInt("mode"), 2);
  EXPECT_EQ(parser.GetUint64("force-channel"), 18446744073709551615ULL);
  EXPECT_EQ(parser.GetText("app-id"), L"com.例子.app");
  EXPECT_FALSE(parser.Given("from"));
  EXPECT_FALSE(parser.GetInt("from"));
  // A value read as another type is not there.
  EXPECT_FALSE(parser.GetText("mode"));
}

TEST(OptionParser, BadValuesAndUnknownOptionsCountAsNotGiven) {
  struct Case {
    std::vector<std::wstring> args;
    bool given;
  };
  const std::vector<Case> cases = {
      {{L"x", L"--mode=abc"}, false},
      {{L"x", L"--mode=3x"}, false},
      {{L"x", L"--mode=4294967296"}, false},  // out of the 32-bit range
      {{L"x", L"--mode="}, false},
      {{L"x", L"--mode"}, false},              // no value follows
      {{L"x", L"--from", L"--mode", L"-7"}, false},  // a bare option takes the next one as its value
      {{L"x", L"--unknown=1", L"--mode=-7"}, true},
      {{L"x", L"loose", L"--mode", L"-7"}, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    OptionParser parser = MakeParser();
    parser.Parse(cases[i].args);
    EXPECT_EQ(parser.Given("mode"), cases[i].given);
    if (cases[i].given) {
      EXPECT_EQ(parser.GetInt("mode"), -7);
    }
  }
  OptionParser parser = MakeParser();
  // No sign for the unsigned type.
  EXPECT_FALSE(parser.Parse({L"x", L"--force-channel=-1", L"--mode", L"2x", L"--app-id"}));
  EXPECT_FALSE(parser.Given("force-channel"));
  EXPECT_FALSE(parser.Given("mode"));
  // Each value that did not convert is kept for the log, with what was expected.
  EXPECT_EQ(parser.refused(), (std::vector<std::string>{"--force-channel=-1: an unsigned 64-bit whole number expected",
                                                        "--mode=2x: a 32-bit whole number expected",
                                                        "--app-id: a value expected"}));
}

TEST(OptionParser, TextValuesKeepEqualsSignsAndTheLastGivenWins) {
  OptionParser parser = MakeParser();
  parser.Parse({L"x", L"--app-id=a=b", L"--from=1", L"--from", L"4"});
  EXPECT_EQ(parser.GetText("app-id"), L"a=b");
  EXPECT_EQ(parser.GetInt("from"), 4);
}

}  // namespace
}  // namespace app
