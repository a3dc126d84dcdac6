#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json/strict.hpp"

namespace vq {
namespace testrec {

struct Inner {
  std::string id;
  std::optional<std::int64_t> n;
  friend bool operator==(const Inner&, const Inner&) = default;
};

struct Outer {
  std::string name;
  std::uint32_t count = 0;
  std::optional<std::string> note;
  std::vector<Inner> items;
  nlohmann::json extra;
  std::optional<Inner> child;
  double ratio = 0;
  friend bool operator==(const Outer&, const Outer&) = default;
};

struct Closed {
  std::string a;
  std::optional<bool> b;
};

enum class Tier { Episodic, Semantic, Procedural };
enum class Pair { Left, Right };

}  // namespace testrec

template <>
struct json::Record<testrec::Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::tuple{json::req("id", &testrec::Inner::id),
                                            json::opt("n", &testrec::Inner::n)};
};

template <>
struct json::Record<testrec::Outer> {
  using T = testrec::Outer;
  static constexpr std::string_view name = "Outer";
  static constexpr auto fields = std::tuple{
      json::req("name", &T::name),
      json::req("count", &T::count),
      json::opt("note", &T::note).alias("note_text"),
      json::def("items", &T::items).omit_empty(),
      json::def("extra", &T::extra),
      json::opt("child", &T::child),
      json::def("ratio", &T::ratio),
  };
};

template <>
struct json::Record<testrec::Closed> {
  static constexpr std::string_view name = "Closed";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{json::req("a", &testrec::Closed::a),
                                            json::opt("b", &testrec::Closed::b)};
};

template <>
struct json::Enum<testrec::Tier> {
  static constexpr std::array<std::pair<testrec::Tier, std::string_view>, 3> variants{{
      {testrec::Tier::Episodic, "episodic"},
      {testrec::Tier::Semantic, "semantic"},
      {testrec::Tier::Procedural, "procedural"},
  }};
};

template <>
struct json::Enum<testrec::Pair> {
  static constexpr std::array<std::pair<testrec::Pair, std::string_view>, 2> variants{{
      {testrec::Pair::Left, "left"},
      {testrec::Pair::Right, "right"},
  }};
};

namespace {

using testrec::Closed;
using testrec::Inner;
using testrec::Outer;

template <class T>
std::string text_error(std::string_view text) {
  try {
    json::from_text<T>(text);
  } catch (const json::Error& e) {
    return e.what();
  }
  return "<no error>";
}

template <class T>
std::string value_error(const nlohmann::json& v) {
  try {
    json::from_value<T>(v);
  } catch (const json::Error& e) {
    return e.what();
  }
  return "<no error>";
}

struct Case {
  std::string text;
  std::string error;
};

TEST(JsonStrict, RepeatedKnownKeysAreRefusedAtEveryDepth) {
  const Case cases[] = {
      {R"({"name":"a","count":1,"name":"b"})", "duplicate field `name` at line 1 column 28"},
      {R"({"name":"a","note":"x","count":1,"note_text":"y"})", "duplicate field `note` at line 1 column 44"},
      {R"({"name":"a","count":1,"child":{"id":"x","id":"y"}})", "duplicate field `id` at line 1 column 44"},
      {R"({"name":"a","count":1,"items":[{"id":"x"},{"n":1,"n":2}]})", "duplicate field `n` at line 1 column 52"},
      {"{\"name\":\"a\",\n\"count\":1,\n\"count\":2}", "duplicate field `count` at line 3 column 7"},
      // Unknown keys are skipped, repeated or not; free-form values keep the last.
      {R"({"name":"a","count":1,"zz":1,"zz":2,"extra":{"k":1,"k":2}})", "<no error>"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<Outer>(c.text), c.error) << c.text;
  auto o = json::from_text<Outer>(R"({"name":"a","count":1,"extra":{"k":1,"k":2}})");
  EXPECT_EQ(o.extra, (nlohmann::json{{"k", 2}}));
}

TEST(JsonStrict, FieldErrorsNameTheKeyOrTypeWithPosition) {
  const Case cases[] = {
      {R"({"name":"a"})", "missing field `count` at line 1 column 12"},
      {R"({"count":1})", "missing field `name` at line 1 column 11"},
      {R"({"name":"a","count":1,"child":{}})", "missing field `id` at line 1 column 32"},
      {R"({"name":"a","count":"x"})", R"(invalid type: string "x", expected u32 at line 1 column 23)"},
      {R"({"name":"a","count":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 23"},
      {R"({"name":"a","count":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 23"},
      {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {R"({"name":"a","count":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {R"({"name":"a","count":[1]})", "invalid type: sequence, expected u32 at line 1 column 20"},
      {R"({"name":"a","count":{}})", "invalid type: map, expected u32 at line 1 column 20"},
      {R"({"name":null,"count":1})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":true,"count":1})", "invalid type: boolean `true`, expected a string at line 1 column 12"},
      {R"({"name":"a","count":1,"items":null})", "invalid type: null, expected a sequence at line 1 column 34"},
      {R"({"name":"a","count":1,"items":[{"id":5}]})", "invalid type: integer `5`, expected a string at line 1 column 38"},
      {R"({"name":"a","count":1,"ratio":"x"})", R"(invalid type: string "x", expected f64 at line 1 column 33)"},
      {R"({"name":"a\"\n","count":true})", "invalid type: boolean `true`, expected u32 at line 1 column 28"},
      {R"({"name":"a","count":1,"child":"c\td"})", R"(invalid type: string "c\td", expected struct Inner at line 1 column 36)"},
      // Document order: the first problem met wins, missing fields come last.
      {R"({"count":"x","name":5})", R"(invalid type: string "x", expected u32 at line 1 column 12)"},
      {R"({"count":"x"})", R"(invalid type: string "x", expected u32 at line 1 column 12)"},
      {"5", "invalid type: integer `5`, expected struct Outer at line 1 column 1"},
      {R"("x")", R"(invalid type: string "x", expected struct Outer at line 1 column 3)"},
      {R"({"name":"a","count":1} x)", "trailing characters at line 1 column 24"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<Outer>(c.text), c.error) << c.text;
}

TEST(JsonStrict, IntegerRangesAndFloats) {
  const Case i64_cases[] = {
      {"-9223372036854775808", "<no error>"},
      {"9223372036854775807", "<no error>"},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"-9223372036854775809", "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 20"},
      {"2.5", "invalid type: floating point `2.5`, expected i64 at line 1 column 3"},
  };
  for (const auto& c : i64_cases) EXPECT_EQ(text_error<std::int64_t>(c.text), c.error) << c.text;
  const Case u64_cases[] = {
      {"18446744073709551615", "<no error>"},
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20"},
      {"-0", "invalid type: floating point `-0.0`, expected u64 at line 1 column 2"},
      {"1e2", "invalid type: floating point `100.0`, expected u64 at line 1 column 3"},
  };
  for (const auto& c : u64_cases) EXPECT_EQ(text_error<std::uint64_t>(c.text), c.error) << c.text;
  EXPECT_EQ(text_error<std::uint8_t>("256"), "invalid value: integer `256`, expected u8 at line 1 column 3");
  EXPECT_EQ(text_error<std::int32_t>("-2147483649"),
            "invalid value: integer `-2147483649`, expected i32 at line 1 column 11");
  EXPECT_EQ(json::from_text<double>("5"), 5.0);
  EXPECT_EQ(json::from_text<double>("-5"), -5.0);
}

TEST(JsonStrict, ArrayFormFollowsDeclarationOrder) {
  auto o = json::from_text<Outer>(R"(["a",2,null,[["i"]],{"k":[]}])");
  EXPECT_EQ(o.name, "a");
  EXPECT_EQ(o.count, 2u);
  EXPECT_FALSE(o.note);
  ASSERT_EQ(o.items.size(), 1u);
  EXPECT_EQ(o.items[0].id, "i");
  EXPECT_EQ(o.extra, (nlohmann::json{{"k", nlohmann::json::array()}}));

  const Case cases[] = {
      {R"(["a"])", "invalid length 1, expected struct Outer with 7 elements at line 1 column 5"},
      {"[]", "invalid length 0, expected struct Outer with 7 elements at line 1 column 2"},
      {R"(["a",1,null,[],{},null,0.5, 7])", "trailing characters at line 1 column 29"},
      {R"({"name":"a","count":1,"child":[]})", "invalid length 0, expected struct Inner with 2 elements at line 1 column 32"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<Outer>(c.text), c.error) << c.text;
  // From a generic value there is no position, and extra elements are counted.
  EXPECT_EQ(value_error<Outer>(nlohmann::json::array()),
            "invalid length 0, expected struct Outer with 7 elements");
  EXPECT_EQ(value_error<Outer>({"a", 1, nullptr, nlohmann::json::array(), nullptr, nullptr, 0.5, 7}),
            "invalid length 8, expected fewer elements in array");
  EXPECT_EQ(value_error<Outer>({{"name", "a"}, {"count", -3}}), "invalid value: integer `-3`, expected u32");
}

TEST(JsonStrict, AliasesAreAcceptedOnInput) {
  auto o = json::from_text<Outer>(R"({"name":"a","count":1,"note_text":"n"})");
  EXPECT_EQ(o.note, "n");
  EXPECT_EQ(json::to_text(o), R"({"name":"a","count":1,"note":"n","extra":null,"ratio":0.0})");
}

TEST(JsonStrict, UnknownMembersRefusedOnlyWhereDenied) {
  const Case cases[] = {
      {R"({"a":"x","c":1})", "unknown field `c`, expected `a` or `b` at line 1 column 12"},
      {R"({"A":"x"})", "unknown field `A`, expected `a` or `b` at line 1 column 4"},
      {R"({"a":"x","b":null})", "<no error>"},
      {R"({"a":"x","b":1})", "invalid type: integer `1`, expected a boolean at line 1 column 14"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<Closed>(c.text), c.error) << c.text;
  EXPECT_EQ(value_error<Closed>({{"a", "x"}, {"zz", 1}}), "unknown field `zz`, expected `a` or `b`");
}

TEST(JsonStrict, WritersKeepDeclarationOrderOrSortForValues) {
  Outer o;
  o.name = "é";
  o.count = 3;
  o.items = {Inner{"x", -4}, Inner{"y", std::nullopt}};
  o.extra = {{"z", 1}, {"a", 2.5}};
  o.child = Inner{"c", std::nullopt};
  EXPECT_EQ(json::to_text(o),
            "{\"name\":\"\xC3\xA9\",\"count\":3,\"items\":[{\"id\":\"x\",\"n\":-4},{\"id\":\"y\"}],"
            "\"extra\":{\"a\":2.5,\"z\":1},\"child\":{\"id\":\"c\"},\"ratio\":0.0}");
  EXPECT_EQ(json::dump(json::to_value(o)),
            "{\"child\":{\"id\":\"c\"},\"count\":3,\"extra\":{\"a\":2.5,\"z\":1},"
            "\"items\":[{\"id\":\"x\",\"n\":-4},{\"id\":\"y\"}],\"name\":\"\xC3\xA9\",\"ratio\":0.0}");
  EXPECT_EQ(json::from_text<Outer>(json::to_text(o)), o);
  EXPECT_EQ(json::from_value<Outer>(json::to_value(o)), o);
  EXPECT_EQ(json::to_text(o, 2).substr(0, 22), "{\n  \"name\": \"\xC3\xA9\",\n  \"c");
  // The form written into a buffer sized first is the same text.
  o.name = "\"q\"\n\x01\xE4\xB8\xAD";
  for (int indent : {0, 2}) EXPECT_EQ(json::to_text_exact(o, indent), json::to_text(o, indent));
}

TEST(JsonStrict, EnumsAreNamedVariants) {
  using testrec::Pair;
  using testrec::Tier;
  EXPECT_EQ(json::from_text<Tier>(R"("semantic")"), Tier::Semantic);
  EXPECT_EQ(json::to_text(Tier::Procedural), R"("procedural")");
  EXPECT_EQ(text_error<Tier>(R"("Semantic")"),
            "unknown variant `Semantic`, expected one of `episodic`, `semantic`, `procedural` at line 1 column 10");
  EXPECT_EQ(text_error<Pair>(R"("up")"), "unknown variant `up`, expected `left` or `right` at line 1 column 4");
  EXPECT_EQ(text_error<Pair>("1"), "expected value at line 1 column 1");
  EXPECT_EQ(value_error<Pair>(1), "invalid type: integer `1`, expected string or map");
  EXPECT_EQ(json::from_text<std::optional<Pair>>("null"), std::nullopt);
}

TEST(JsonStrict, MapsAndListsOfGenericValues) {
  auto m = json::from_text<std::map<std::string, std::vector<nlohmann::json>>>(R"({"b":[1,"x"],"a":[],"b":[null]})");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m["b"], std::vector<nlohmann::json>{nullptr});
  EXPECT_EQ(json::to_text(m), R"({"a":[],"b":[null]})");
  using IntMap = std::map<std::string, int>;
  EXPECT_EQ(text_error<IntMap>("[]"), "invalid type: sequence, expected a map at line 1 column 0");
}

struct Part {
  std::size_t kind = 0;
  std::string text;
  Inner tool;
};

constexpr std::array<std::string_view, 2> kPartKinds{"text", "tool"};

Part read_part(const json::Node& n) {
  return json::read_adjacently_tagged<Part>(
      n, "adjacently tagged enum Part", "kind", "data", kPartKinds, [](std::size_t idx, const json::Node& d) {
        Part p;
        p.kind = idx;
        if (idx == 0) p.text = json::read<std::string>(d);
        else p.tool = json::read<Inner>(d);
        return p;
      });
}

std::string part_error(std::string_view text) {
  try {
    read_part(json::parse(text));
  } catch (const json::Error& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(JsonStrict, AdjacentlyTaggedEnumsTakeTheirMembersInEitherOrder) {
  EXPECT_EQ(read_part(json::parse(R"({"kind":"text","data":"hi"})")).text, "hi");
  EXPECT_EQ(read_part(json::parse(R"({"x":0,"data":"hi","kind":"text"})")).text, "hi");
  EXPECT_EQ(read_part(json::parse(R"(["tool",{"id":"t"}])")).tool.id, "t");
  const Case cases[] = {
      {R"({"kind":"Text","data":"x"})", "unknown variant `Text`, expected `text` or `tool` at line 1 column 14"},
      {R"({"kind":5,"data":"x"})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"data":5,"kind":"text"})", "invalid type: integer `5`, expected a string at line 1 column 24"},
      {R"({"kind":"tool","data":{"id":1}})", "invalid type: integer `1`, expected a string at line 1 column 29"},
      {R"({"kind":"text"})", "missing field `data` at line 1 column 15"},
      {R"({"data":"x"})", "missing field `kind` at line 1 column 12"},
      {R"({"kind":"text","data":"a","kind":"text"})", "duplicate field `kind` at line 1 column 32"},
      {R"({"data":"a","data":"b","kind":"text"})", "duplicate field `data` at line 1 column 18"},
      {"7", "invalid type: integer `7`, expected adjacently tagged enum Part at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(part_error(c.text), c.error) << c.text;
}

struct Circle {
  double r = 0;
};

}  // namespace

template <>
struct json::Record<Circle> {
  static constexpr std::string_view name = "Circle";
  static constexpr auto fields = std::tuple{json::req("r", &Circle::r)};
};

namespace {

constexpr std::array<std::string_view, 2> kShapes{"circle", "square"};

std::string shape_error(std::string_view text) {
  try {
    json::read_internally_tagged<Circle>(json::parse(text), "internally tagged enum Shape", "type", kShapes,
                                         [](std::size_t, const json::Node& rest) { return json::read<Circle>(rest); });
  } catch (const json::Error& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(JsonStrict, InternallyTaggedEnumsReadTheRestAsTheVariant) {
  const Case cases[] = {
      {R"({"type":"circle","r":1})", "<no error>"},
      {R"({"r":1.5,"type":"circle"})", "<no error>"},
      {R"({"type":"circle"})", "missing field `r`"},
      {R"({"type":"circle","r":"x"})", R"(invalid type: string "x", expected f64)"},
      {R"({"r":1})", "missing field `type` at line 1 column 7"},
      {R"({"type":"oval"})", "unknown variant `oval`, expected `circle` or `square` at line 1 column 14"},
      {R"({"type":"circle","type":"circle"})", "duplicate field `type` at line 1 column 23"},
  };
  for (const auto& c : cases) EXPECT_EQ(shape_error(c.text), c.error) << c.text;
}

}  // namespace
}  // namespace vq
