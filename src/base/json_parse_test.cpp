#include "base/json_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

std::string NestedArrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonParseTest, AcceptsWellFormedAndRefusesTheRest) {
  const struct {
    std::string text;
    bool parses;
  } cases[] = {
      {R"({"a":[1,2,{"b":null}],"c":"\u00e9"})", true},
      {"42", true},
      {"\"text\"", true},
      {"", false},
      {"{", false},
      {"{} trailing", false},
      {"{\"a\":1,}", false},
      {"\"\xC3\x28\"", false},       // invalid UTF-8 inside a string
      {"\"\xED\xA0\x80\"", false},   // an encoded surrogate
      {"{'a':1}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseJsonBounded(c.text).has_value(), c.parses) << c.text;
}

TEST(JsonParseTest, DepthBoundCountsContainersOnEitherSideOfTheLimit) {
  const JsonLimits limits{.max_depth = 5};
  EXPECT_TRUE(ParseJsonBounded(NestedArrays(5), limits));
  EXPECT_FALSE(ParseJsonBounded(NestedArrays(6), limits));
  EXPECT_TRUE(ParseJsonBounded(R"({"a":{"b":{"c":{"d":[1]}}}})", limits));
  EXPECT_FALSE(ParseJsonBounded(R"({"a":{"b":{"c":{"d":[[1]]}}}})", limits));
  // A deep container that appears after a shallow one still fails the whole document.
  EXPECT_FALSE(ParseJsonBounded("[1," + NestedArrays(6) + "]", limits));
}

TEST(JsonParseTest, HugeNestingIsRefusedAndWhatPassesDumpsSafely) {
  // Deep enough that the recursive serialiser or destructor would overflow the stack if built.
  EXPECT_FALSE(ParseJsonBounded(NestedArrays(100000)));
  const auto at_limit = ParseJsonBounded(NestedArrays(JsonLimits{}.max_depth));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->dump(), NestedArrays(JsonLimits{}.max_depth));
}

TEST(JsonParseTest, SizeBoundIsInclusive) {
  const std::string text = R"(["0123456789"])";
  EXPECT_TRUE(ParseJsonBounded(text, {.max_bytes = text.size()}));
  EXPECT_FALSE(ParseJsonBounded(text, {.max_bytes = text.size() - 1}));
}

}  // namespace
}  // namespace base
