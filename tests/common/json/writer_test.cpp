#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/json/writer.hpp"

namespace vq::json {
namespace {

TEST(JsonWriter, FloatsUseTheShortestRoundTripForm) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e20, "1.5e20"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float(c.v), c.text) << c.text;
  EXPECT_EQ(dump(nlohmann::json(std::numeric_limits<double>::infinity())), "null");
}

TEST(JsonWriter, GenericValuesAreSortedCompactAndUtf8) {
  nlohmann::json v = nlohmann::json::parse(R"({"type":"object","properties":{},"required":["a"],"é":"ü\u0001\"\\/\n"})");
  EXPECT_EQ(dump(v), "{\"properties\":{},\"required\":[\"a\"],\"type\":\"object\",\"\xC3\xA9\":\"\xC3\xBC\\u0001\\\"\\\\/\\n\"}");
}

TEST(JsonWriter, PrettyOutputIndentsByTwo) {
  nlohmann::json v = {{"b", nlohmann::json::array()}, {"a", {1, {{"x", nlohmann::json::object()}}}}};
  EXPECT_EQ(dump(v, 2),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": {}\n"
            "    }\n"
            "  ],\n"
            "  \"b\": []\n"
            "}");
}

TEST(JsonWriter, StreamingWriterKeepsGivenKeyOrder) {
  Writer w;
  w.begin_object();
  w.key("z");
  w.integer(-3);
  w.key("a");
  w.begin_array();
  w.unsigned_integer(18446744073709551615u);
  w.null();
  w.boolean(false);
  w.end_array();
  w.end_object();
  EXPECT_EQ(w.take(), R"({"z":-3,"a":[18446744073709551615,null,false]})");
}

// A counting writer counts exactly the bytes the writer writes, so a buffer reserved by it is
// neither short (copied through a doubling) nor padded.
TEST(JsonWriter, CountingWriterCountsEveryByteWritten) {
  using nlohmann::json;
  std::string every;
  for (int c = 1; c < 128; ++c) every.push_back(static_cast<char>(c));
  const json cases[] = {
      json(nullptr),
      json("plain"),
      json(every + "\xC3\xA9\xE4\xB8\xAD \xF0\x9F\x98\x80"),
      json{{std::string("k\x00\x1f\"\\\n", 6), every}, {"n", json::array({0.1, -0.0, 1e300, 1.5e-7, std::nan("")})}},
      json{{"i", json::array({18446744073709551615ULL, -9223372036854775807LL - 1, 0, true, false})},
           {"e", json::object()}, {"l", json::array()}, {"deep", {{"a", {{"b", json::array({json::object(), "x"})}}}}}},
      json{{"pre", prewritten(R"({"z":[1,"\n"]})")}, {"after", 2}},
  };
  for (int indent : {0, 2, 4}) {
    for (const auto& v : cases) {
      Writer written(indent);
      written.value(v);
      Writer counted = Writer::counting(indent);
      counted.value(v);
      EXPECT_EQ(counted.size(), written.text().size()) << indent << " " << written.text();
      EXPECT_EQ(written.size(), written.text().size());
      EXPECT_TRUE(counted.text().empty());
    }
  }
}

// Text that is not UTF-8 is written with replacements, as nlohmann writes it with its replacing
// error handler; everything else exactly as dump_compact writes it.
TEST(JsonWriter, CompactReplacingWritesInvalidUtf8AsNlohmannDoes) {
  using nlohmann::json;
  const json cases[] = {
      json{{"a", "ok é 😀 \"\n"}, {"n", json::array({0.1, 18446744073709551615ULL, -1, nullptr, true})}},
      json{{"bad", std::string("x\xC3(\xFF y")}, {"good", "中"}},
      json::array({std::string("\xE2\x82"), "tail"}),
      json{{std::string("k\xFE"), 1}},
  };
  for (const auto& v : cases) {
    EXPECT_EQ(dump_compact_replacing(v), v.dump(-1, ' ', false, json::error_handler_t::replace));
  }
}

// A member written beforehand is copied into the document where the member would be written:
// the text is the one dump() gives for the whole value, wherever the member sits.
TEST(JsonWriter, PrewrittenValuesAreCopiedInPlace) {
  using nlohmann::json;
  const json tools = json::array({{{"name", "搜索 \u2028"}, {"parametersSchema", json::object()}},
                                  {{"name", "q\"\\\x01"}, {"n", 18446744073709551615ULL}, {"f", 0.1}}});
  const json small = {{"a", 1}};
  struct Case {
    const char* where;
    json whole;                              // the document as a plain tree
    std::function<void(json&)> prewrite;     // swaps members of it for their written text
  };
  const Case cases[] = {
      {"top level", tools, [&](json& d) { d = prewritten(tools.dump()); }},
      {"object member among others",
       json{{"a", 1}, {"options", {{"maxTokens", nullptr}, {"tools", tools}, {"z", "end"}}}, {"zz", json::array()}},
       [&](json& d) { d["options"]["tools"] = prewritten(tools.dump()); }},
      {"array elements", json::array({small, 2, tools}),
       [&](json& d) {
         d[0] = prewritten(small.dump());
         d[2] = prewritten(tools.dump());
       }},
      {"every character class in keys and values",
       json{{std::string("k\x00\x1f\x7f\"\\\b\f\n\r\t", 11), "\xf0\x9f\x98\x80 \xe2\x80\xa8 \x7f"},
            {"all", [] {
               std::string every;
               for (int c = 1; c < 128; ++c) every.push_back(static_cast<char>(c));
               return every + "é中";
             }()},
            {"n", json::array({0.1, -0.0, 1e300, 18446744073709551615ULL, -9223372036854775807LL - 1, true, nullptr})}},
       [](json&) {}},
      {"empty containers", json{{"e", json::object()}, {"l", json::array()}},
       [](json& d) {
         d["e"] = prewritten("{}");
         d["l"] = prewritten("[]");
       }},
  };
  for (const Case& c : cases) {
    json document = c.whole;
    c.prewrite(document);
    EXPECT_EQ(dump_compact(document), c.whole.dump()) << c.where;
    EXPECT_EQ(dump_compact(c.whole), c.whole.dump()) << c.where;
    EXPECT_EQ(json::parse(dump(document)), c.whole) << c.where;
    json expanded = document;
    expand_prewritten(expanded);
    EXPECT_EQ(expanded, c.whole) << c.where;
  }

  // Other binary values are not prewritten text; invalid UTF-8 throws as dump() does.
  const json binary = json::binary({'{', '}'});
  EXPECT_FALSE(prewritten_text(binary));
  EXPECT_EQ(dump_compact(binary), binary.dump());
  EXPECT_THROW((void)dump_compact(json{{"k", {std::string("\xff")}}, {"t", prewritten("1")}}), json::type_error);
}

}  // namespace
}  // namespace vq::json
