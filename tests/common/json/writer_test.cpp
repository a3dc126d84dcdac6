#include <gtest/gtest.h>

#include <cmath>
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

}  // namespace
}  // namespace vq::json
