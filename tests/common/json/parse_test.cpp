#include "common/json/node.hpp"
#include "common/json/read.hpp"
#include "common/json/writer.hpp"
#include "support/error_of.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace vq::json {
namespace {

std::string error_of(std::string_view text) {
  return test::error_of<Error>([&] { parse(text); });
}

struct SyntaxCase {
  std::string text;
  std::string error;
};

TEST(JsonParse, SyntaxErrorsUseTheReaderTextsAndPositions) {
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"?", "expected value at line 1 column 1"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"("a\qb")", "invalid escape at line 1 column 4"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {R"("\u12x4")", "invalid escape at line 1 column 7"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {R"({"a":1}})", "trailing characters at line 1 column 8"},
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(JsonParse, NestingStopsAtTheRecursionLimit) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(error_of(ok), "<no error>");
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(error_of(deep), "recursion limit exceeded at line 1 column 128");
}

// Every form of the reader stops at the same depth, so a text nested far past it is refused
// before any value is built (a million levels would otherwise take the stack on copy or dump).
TEST(JsonParse, EveryFormRefusesTextsPastTheDepthLimit) {
  const std::string ok = std::string(kMaxDepth - 1, '[') + std::string(kMaxDepth - 1, ']');
  const std::string deep = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  std::string million;
  for (int i = 0; i < 1'000'000; ++i) million += "{\"a\":";
  million += "1" + std::string(1'000'000, '}');
  EXPECT_EQ(parse_value(ok).dump(), ok);
  EXPECT_EQ(parse_ordered_value(ok).dump(), ok);
  EXPECT_EQ(parse_value_or_discarded(ok).dump(), ok);
  const std::pair<const std::string*, std::string> refused[] = {
      {&deep, "recursion limit exceeded at line 1 column 128"},
      {&million, "recursion limit exceeded at line 1 column 636"},  // the 128th "{"
  };
  for (const auto& [text, error] : refused) {
    EXPECT_EQ(error_of(*text), error);
    EXPECT_EQ(test::error_of<Error>([&] { parse_value(*text); }), error);
    EXPECT_EQ(test::error_of<Error>([&] { parse_ordered_value(*text); }), error);
    EXPECT_TRUE(parse_value_or_discarded(*text).is_discarded());
  }
}

// Every value and every object key counts against one budget per text, in every form: a text
// at the budget reads, one more value or key is refused at its first byte, before the rest of
// the text is built.
TEST(JsonParse, EveryFormRefusesTextsPastTheValueBudget) {
  const auto zeros = [](std::size_t n) {  // an array of n zeros: n + 1 values
    std::string t = "[";
    for (std::size_t i = 0; i < n; ++i) t += i ? ",0" : "0";
    return t + "]";
  };
  const auto members = [](std::size_t n) {  // an object of n distinct keys, each with a zero: 2n + 1
    std::string t = "{";
    for (std::size_t i = 0; i < n; ++i) t += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
    return t + "}";
  };
  // The budget spread over several containers and nesting levels counts as one.
  const auto spread = [&](std::size_t n) {  // [[0,…],[0,…]]: n zeros in two halves, n + 3 values
    return "[" + zeros(n / 2) + ",\n" + zeros(n - n / 2) + "]";
  };
  const std::string at_budget[] = {zeros(kMaxValues - 1), members((kMaxValues - 1) / 2), spread(kMaxValues - 3)};
  for (const auto& text : at_budget) EXPECT_EQ(error_of(text), "<no error>") << text.size();
  EXPECT_EQ(parse_value(at_budget[1]).size(), (kMaxValues - 1) / 2);
  EXPECT_FALSE(parse_value_or_discarded(at_budget[0]).is_discarded());
  // An object of many keys: the ordered kind finds repeated keys without a search per key.
  EXPECT_EQ(parse_ordered_value(at_budget[1]).size(), (kMaxValues - 1) / 2);
  const std::string past_zeros = zeros(kMaxValues);
  const std::string past_key = "{\"a\":" + zeros(kMaxValues - 3) + ",\"b\":0}";
  const std::string past_spread = spread(kMaxValues - 2);
  const std::string past_members = members(kMaxValues / 2);
  const std::pair<const std::string*, std::string> refused[] = {
      // The last zero, at byte 2 * kMaxValues - 1.
      {&past_zeros, "too many values at line 1 column " + std::to_string(2 * kMaxValues)},
      // The last member's zero, just before the closing brace.
      {&past_members, "too many values at line 1 column " + std::to_string(past_members.size() - 1)},
      // The key "b": the object, "a", the array and its zeros make the budget.
      {&past_key, "too many values at line 1 column " + std::to_string(6 + 2 * (kMaxValues - 3) + 2)},
      // The last zero of the second half, on line 2.
      {&past_spread, "too many values at line 2 column " + std::to_string(2 * (kMaxValues - 2 - (kMaxValues - 2) / 2))},
  };
  for (const auto& [text, error] : refused) {
    EXPECT_EQ(error_of(*text), error);
    EXPECT_EQ(test::error_of<Error>([&] { parse_value(*text); }), error);
  }
  EXPECT_EQ(test::error_of<Error>([&] { parse_ordered_value(past_members); }), refused[1].second);
  EXPECT_TRUE(parse_value_or_discarded(past_zeros).is_discarded());
}

TEST(JsonParse, OrderedValuesKeepDocumentOrderAndTheLastOfARepeatedKey) {
  EXPECT_EQ(parse_ordered_value(R"({"b":1,"a":[{"z":1,"y":2}],"b":3})").dump(), R"({"b":3,"a":[{"z":1,"y":2}]})");
  EXPECT_TRUE(parse_value_or_discarded("{oops").is_discarded());
  EXPECT_EQ(parse_value_or_discarded(R"({"b":1,"a":2})").dump(), R"({"a":2,"b":1})");
}

TEST(JsonParse, NumbersKeepIntegersApartFromFloats) {
  struct Case {
    std::string text;
    Type type;
    std::string shown;  // the value as the writer prints it
  };
  const Case cases[] = {
      {"0", Type::Unsigned, "0"},
      {"18446744073709551615", Type::Unsigned, "18446744073709551615"},
      {"18446744073709551616", Type::Float, "1.8446744073709552e19"},
      {"-1", Type::Signed, "-1"},
      {"-9223372036854775808", Type::Signed, "-9223372036854775808"},
      {"-9223372036854775809", Type::Float, "-9.223372036854776e18"},
      {"-0", Type::Float, "-0.0"},
      {"1.0", Type::Float, "1.0"},
      {"1e2", Type::Float, "100.0"},
      {"2.5E-3", Type::Float, "0.0025"},
      {"1e-400", Type::Float, "0.0"},
  };
  for (const auto& c : cases) {
    Node n = parse(c.text);
    EXPECT_EQ(n.type(), c.type) << c.text;
    EXPECT_EQ(dump(n.to_value()), c.shown) << c.text;
  }
}

TEST(JsonParse, StringsDecodeEscapesAndKeepUtf8) {
  Node n = parse(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00é")");
  EXPECT_EQ(n.str(), "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80\xC3\xA9");
  EXPECT_EQ(error_of("\"\xC3\""), "invalid unicode code point at line 1 column 3");
}

TEST(JsonParse, ObjectsKeepEveryMemberAndPositions) {
  Node n = parse("{\"a\": 1,\n \"a\": [true]}");
  ASSERT_EQ(n.members().size(), 2u);
  EXPECT_EQ(n.members()[0].key_end, (Pos{1, 4}));
  EXPECT_EQ(n.members()[1].key_end, (Pos{2, 4}));
  EXPECT_EQ(n.members()[1].value.begin(), (Pos{2, 6}));
  EXPECT_EQ(n.members()[1].value.end(), (Pos{2, 12}));
  EXPECT_EQ(n.end(), (Pos{2, 13}));
  // As a generic value the last of a repeated key wins.
  EXPECT_EQ(dump(n.to_value()), R"({"a":[true]})");
}

TEST(JsonParse, GenericValuesRoundTripThroughNodes) {
  nlohmann::json v = {{"b", {1, -2, 2.5, "x", nullptr}}, {"a", {{"z", true}}}};
  Node n = Node::from_value(v);
  EXPECT_FALSE(n.from_text());
  EXPECT_EQ(n.to_value(), v);
  EXPECT_EQ(parse_value(dump(v)), v);
}

// A generic value taken from a parsed node (its texts moved out) is the one a copy gives; a long
// text with escapes reads whole.
TEST(JsonParse, ValuesTakenFromNodesEqualCopiedOnes) {
  const std::string text =
      R"({"a":1,"a":{"s":"x\ny","n":[1,-2,2.5,18446744073709551615,null,true,"\u00e9\"q"]},"b":[[],{}],"c":"plain"})";
  Node n = parse(text);
  const nlohmann::json copied = n.to_value();
  EXPECT_EQ(copied["a"]["s"], "x\ny");
  EXPECT_EQ(std::move(n).into_value(), copied);
  EXPECT_EQ(parse_value(text), copied);

  std::string escaped = "\"";
  std::string plain;
  for (int k = 0; k < 5000; ++k) {
    escaped += "ab\\n\\\"c\\u4e2d";
    plain += "ab\n\"c\xE4\xB8\xAD";
  }
  escaped += "\"";
  EXPECT_EQ(parse_value(escaped), plain);
  EXPECT_EQ(parse(escaped).str(), plain);
}

}  // namespace
}  // namespace vq::json
