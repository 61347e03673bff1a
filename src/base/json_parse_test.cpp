#include "base/json_parse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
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

// Every value counts, containers and scalars alike, keys not; the reason names the bound passed.
TEST(JsonParseTest, ValueBoundCountsEveryValueAndSaysWhichBoundFailed) {
  const JsonLimits limits{.max_depth = 3, .max_values = 5};
  EXPECT_TRUE(ParseJsonBounded(R"({"a":[1,"x"],"b":null})", limits));
  std::string why;
  EXPECT_FALSE(ParseJsonBounded(R"({"a":[1,"x"],"b":null,"c":{}})", limits, &why));
  EXPECT_EQ(why, "more than 5 values");
  EXPECT_FALSE(ParseJsonBounded("[[[[]]]]", limits, &why));
  EXPECT_EQ(why, "nested deeper than 3");
  EXPECT_FALSE(ParseJsonBounded("[1,]", limits, &why));
  EXPECT_NE(why.find("parse_error"), std::string::npos) << why;
  EXPECT_FALSE(ParseJsonBounded("[1]", {.max_bytes = 2}, &why));
  EXPECT_EQ(why, "larger than 2 bytes");
}

TEST(JsonParseTest, SizeBoundIsInclusive) {
  const std::string text = R"(["0123456789"])";
  EXPECT_TRUE(ParseJsonBounded(text, {.max_bytes = text.size()}));
  EXPECT_FALSE(ParseJsonBounded(text, {.max_bytes = text.size() - 1}));
}

// Each number text read as every integer type the readers use: the value when it is whole and
// inside the type, else none (and ReadJsonInteger throws a json error).
TEST(JsonParseTest, IntegersAreTakenOnlyWholeAndInsideTheirType) {
  using nlohmann::json;
  using std::nullopt;
  struct Case {
    const char* text;
    std::optional<std::int32_t> i32;
    std::optional<std::uint32_t> u32;
    std::optional<std::int64_t> i64;
    std::optional<std::uint64_t> u64;
  };
  const Case cases[] = {
      {"7", 7, 7u, 7, 7u},
      {"-1", -1, nullopt, -1, nullopt},
      {"3.0", 3, 3u, 3, 3u},
      {"-0.0", 0, 0u, 0, 0u},
      {"1e3", 1000, 1000u, 1000, 1000u},
      {"2.5", nullopt, nullopt, nullopt, nullopt},
      {"1e19", nullopt, nullopt, nullopt, 10000000000000000000u},
      {"1e300", nullopt, nullopt, nullopt, nullopt},
      {"-1e300", nullopt, nullopt, nullopt, nullopt},
      {"2147483647", 2147483647, 2147483647u, 2147483647, 2147483647u},
      {"2147483648", nullopt, 2147483648u, 2147483648, 2147483648u},
      {"-2147483648", -2147483647 - 1, nullopt, -2147483648LL, nullopt},
      {"-2147483649", nullopt, nullopt, -2147483649LL, nullopt},
      {"4294967296", nullopt, nullopt, 4294967296, 4294967296u},
      {"9223372036854775807", nullopt, nullopt, 9223372036854775807, 9223372036854775807u},
      {"9223372036854775808", nullopt, nullopt, nullopt, 9223372036854775808u},
      {"9223372036854775808.0", nullopt, nullopt, nullopt, 9223372036854775808u},  // 2^63 as a float
      {"18446744073709551615", nullopt, nullopt, nullopt, 18446744073709551615u},
      {"18446744073709551616.0", nullopt, nullopt, nullopt, nullopt},  // 2^64
      {"\"5\"", nullopt, nullopt, nullopt, nullopt},
      {"true", nullopt, nullopt, nullopt, nullopt},
      {"null", nullopt, nullopt, nullopt, nullopt},
      {"[1]", nullopt, nullopt, nullopt, nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const json value = json::parse(c.text);
    EXPECT_EQ(JsonInteger<std::int32_t>(value), c.i32);
    EXPECT_EQ(JsonInteger<std::uint32_t>(value), c.u32);
    EXPECT_EQ(JsonInteger<std::int64_t>(value), c.i64);
    EXPECT_EQ(JsonInteger<std::uint64_t>(value), c.u64);
    if (c.i32) {
      EXPECT_EQ(ReadJsonInteger<std::int32_t>(value), *c.i32);
    } else {
      EXPECT_THROW(ReadJsonInteger<std::int32_t>(value), json::type_error);
    }
  }
  // A missing member gives the fallback; a present one is read as above.
  const json object = json::parse(R"({"a":5,"b":1e19})");
  EXPECT_EQ(ReadJsonInteger(object, "a", 9), 5);
  EXPECT_EQ(ReadJsonInteger(object, "c", 9), 9);
  EXPECT_THROW(ReadJsonInteger(object, "b", 9), json::type_error);
}

}  // namespace
}  // namespace base
