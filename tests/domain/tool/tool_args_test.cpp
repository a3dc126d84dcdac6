#include "domain/tool/tool_args.hpp"

#include "support/error_of.hpp"

#include <gtest/gtest.h>

namespace vq {
namespace {

using Json = nlohmann::json;

template <class F>
std::string error_of(F&& read, const Json& v) {
  return test::error_of<json::Error>([&] { read(v); });
}

TEST(SearchArgs, OptionalMembersAndTheirTypes) {
  EXPECT_EQ(read_search_args(Json::object()), SearchArgs{});
  EXPECT_EQ(read_search_args(Json::array()), SearchArgs{});
  EXPECT_EQ(read_search_args(Json{{"query", nullptr}, {"limit", -1}, {"include_core", "x"}}),
            (SearchArgs{std::nullopt, std::nullopt, false, false, -1}));
  EXPECT_EQ(read_search_args(Json::array({"q", "pkg", true})), (SearchArgs{"q", "pkg", true, false, std::nullopt}));
  const std::pair<Json, std::string> cases[] = {
      {Json{{"limit", 2.5}}, "invalid type: floating point `2.5`, expected i64"},
      {Json{{"limit", 9223372036854775808ULL}}, "invalid value: integer `9223372036854775808`, expected i64"},
      {Json{{"includeCore", nullptr}}, "invalid type: null, expected a boolean"},
      {Json{{"query", 1}}, "invalid type: integer `1`, expected a string"},
      {Json("x"), R"(invalid type: string "x", expected struct SearchArgs)"},
      {Json::array({nullptr, nullptr, false, false, nullptr, 1}), "invalid length 6, expected fewer elements in array"},
  };
  for (const auto& [v, e] : cases) EXPECT_EQ(error_of(read_search_args, v), e) << v.dump();
}

TEST(InvokeArgs, ToolNameRequiredArgumentsPassedOn) {
  EXPECT_EQ(read_invoke_args(Json{{"toolName", "t"}, {"arguments", "text"}}), (InvokeArgs{"t", Json("text")}));
  EXPECT_EQ(read_invoke_args(Json::array({"t"})), (InvokeArgs{"t", std::nullopt}));
  const std::pair<Json, std::string> cases[] = {
      {Json::object(), "missing field `toolName`"},
      {Json{{"tool_name", "t"}}, "missing field `toolName`"},
      {Json::array(), "invalid length 0, expected struct InvokeArgs with 2 elements"},
      {Json(5), "invalid type: integer `5`, expected struct InvokeArgs"},
  };
  for (const auto& [v, e] : cases) EXPECT_EQ(error_of(read_invoke_args, v), e) << v.dump();
}

TEST(StrictToolArgs, UnknownMembersAndShapes) {
  EXPECT_EQ(read_recruit_args(Json::object()), RecruitDto{});
  EXPECT_EQ(read_ask_args(Json::object()), AskDto{});
  AskDto ask = read_ask_args(Json::parse(R"({"questions":[{"question":"q","options":[],"recommended":[1,{"a":2}]},
      ["i","h","q2",[{"label":"A","description":null}],"rec",true]]})"));
  ASSERT_EQ(ask.questions->size(), 2u);
  EXPECT_EQ((*ask.questions)[0].recommended, Json::parse(R"([1,{"a":2}])"));
  EXPECT_EQ((*ask.questions)[1].options, (std::vector<AskOption>{{"A", std::nullopt}}));
  EXPECT_EQ((*ask.questions)[1].multi, true);
  EXPECT_EQ(read_event_emit_args(Json{{"topic", "t"}, {"payload", {1}}, {"level", nullptr}}),
            (EventEmitDto{"t", Json::array({1}), std::nullopt}));

  const std::pair<std::string, std::string> cases[] = {
      {R"({"options":[{"label":"A","value":1}]})", "unknown field `value`, expected `label` or `description`"},
      {R"({"questions":[{"question":"q"}]})", "missing field `options`"},
      {R"({"questions":[{"options":[]}]})", "missing field `question`"},
      {R"({"questions":[["i","h"]]})", "invalid length 2, expected struct AskQuestion with 6 elements"},
      {R"({"options":[[]]})", "invalid length 0, expected struct AskOption with 2 elements"},
      {R"({"allow_custom":true})",
       "unknown field `allow_custom`, expected one of `question`, `options`, `allowCustom`, `questions`"},
      {R"({"questions":[{"question":"q","options":[],"multi":"yes"}]})",
       R"(invalid type: string "yes", expected a boolean)"},
  };
  for (const auto& [text, e] : cases) EXPECT_EQ(error_of(read_ask_args, Json::parse(text)), e) << text;
  EXPECT_EQ(
      error_of(read_recruit_args, Json{{"role_models", Json::array()}}),
      "unknown field `role_models`, expected one of `roleModels`, `name`, `signature`, `desiredWork`, `systemPrompt`");
  EXPECT_EQ(error_of(read_recruit_args, Json{{"roleModels", {1}}}), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(error_of(read_event_emit_args, Json::object()), "missing field `topic`");
  EXPECT_EQ(error_of(read_event_emit_args, Json{{"topic", "t"}, {"extra", 1}}),
            "unknown field `extra`, expected one of `topic`, `payload`, `level`");
  EXPECT_EQ(error_of(read_event_emit_args, Json::array({"t", 1, "l", "x"})),
            "invalid length 4, expected fewer elements in array");
}

TEST(StrictToolArgs, AskOptionsWrittenWithNullDescriptions) {
  EXPECT_EQ(json::dump(write_ask_options({{"A", std::nullopt}, {"B", "b"}})),
            R"([{"description":null,"label":"A"},{"description":"b","label":"B"}])");
}

}  // namespace
}  // namespace vq
