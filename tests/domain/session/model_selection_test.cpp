#include <gtest/gtest.h>

#include "common/error.hpp"
#include "domain/session/model_selection.hpp"

namespace vq {
namespace {

using Json = nlohmann::json;

struct TargetCase {
  Json args;
  ModelSelection expected;
  std::string error;  // empty when the selection is valid
};

TEST(ModelSelection, RequestArgumentsGiveValidSelectionsOrRefusals) {
  const TargetCase cases[] = {
      {{{"model", "group:fast"}}, {"fast", {}, "group:fast", {}}, ""},
      {{{"model", " group: fast "}}, {"fast", {}, "group: fast", {}}, ""},
      {{{"groupId", "Fast"}, {"modelId", "group:fast"}}, {"Fast", {}, "group:fast", {}}, ""},
      {{{"groupId", "fast"}, {"modelId", "group:slow"}},
       {},
       "[INVALID_ARGUMENT] groupId 'fast' conflicts with model selector 'group:slow'"},
      {{{"groupId", "g1"}, {"provider", "p1"}},
       {},
       "[INVALID_ARGUMENT] groupId and a direct provider instance are mutually exclusive"},
      {{{"groupId", "g1"}, {"model_id", "m1"}}, {}, "[INVALID_ARGUMENT] groupId and a direct modelId are mutually exclusive"},
      {{{"groupId", "g1"}, {"model", "group:"}}, {}, "[INVALID_ARGUMENT] groupId and a direct modelId are mutually exclusive"},
      {{{"wireProtocol", "w"}, {"groupId", "g"}, {"modelId", "group:g"}},
       {},
       "[INVALID_ARGUMENT] wireProtocol belongs to a direct target; model groups carry their own"},
      {{{"wire_protocol", "w1"}}, {}, "[INVALID_ARGUMENT] wireProtocol requires modelId"},
      {{{"provider", "p1"}, {"model", "m1"}, {"wire_protocol", "w1"}}, {{}, "p1", "m1", "w1"}, ""},
      {{{"providerName", " p2 "}, {"provider", "p3"}, {"modelId", "  "}, {"model_id", "m2"}}, {{}, "p2", "m2", {}}, ""},
      {{{"modelId", 5}, {"model", "m3"}}, {{}, {}, "m3", {}}, ""},
      {{{"groupId", " "}, {"group_id", "\u3000"}}, {}, ""},
      {Json::array({"g"}), {}, ""},
  };
  for (const auto& c : cases) {
    try {
      ModelSelection s = parse_model_target_ref(c.args);
      EXPECT_EQ(c.error, "") << c.args.dump();
      EXPECT_EQ(s, c.expected) << c.args.dump();
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.error) << c.args.dump();
    }
  }
}

TEST(ModelSelection, WrittenWithPresentPartsOnly) {
  EXPECT_EQ(json::to_text(ModelSelection{}), "{}");
  EXPECT_EQ(json::to_text(ModelSelection{"g", {}, "group:g", {}}), R"({"groupId":"g","modelId":"group:g"})");
  ModelSelection direct{{}, "p", "m", "w"};
  EXPECT_EQ(json::to_text(direct), R"({"providerInstanceId":"p","modelId":"m","wireProtocol":"w"})");
  EXPECT_EQ(json::dump(json::to_value(direct)), R"({"modelId":"m","providerInstanceId":"p","wireProtocol":"w"})");
  EXPECT_EQ(read_model_selection(json::to_text(direct)), direct);
}

TEST(ModelSelection, StoredFormIsExactAndLenientColumnsSwallowErrors) {
  EXPECT_EQ(read_model_selection(R"({"group_id":"g","modelId":null})"), ModelSelection{});
  EXPECT_EQ(read_model_selection(R"(["g",null,"m"])"), (ModelSelection{"g", {}, "m", {}}));
  const std::pair<std::string, std::string> errors[] = {
      {R"({"modelId":"a","modelId":"b"})", "duplicate field `modelId` at line 1 column 24"},
      {R"(["a","b","c","d","e"])", "trailing characters at line 1 column 18"},
      {R"({"modelId":1})", "invalid type: integer `1`, expected a string at line 1 column 12"},
      {R"({} x)", "trailing characters at line 1 column 4"},
  };
  for (const auto& [text, error] : errors) {
    try {
      read_model_selection(text);
      ADD_FAILURE() << text;
    } catch (const json::Error& e) {
      EXPECT_EQ(e.what(), error);
    }
  }
  EXPECT_EQ(read_stored_model_target(std::nullopt), std::nullopt);
  EXPECT_EQ(read_stored_model_target(std::string("  ")), std::nullopt);
  EXPECT_EQ(read_stored_model_target(std::string("not json")), std::nullopt);
  EXPECT_EQ(read_stored_model_target(std::string(R"({"modelId":"a","modelId":"b"})")), std::nullopt);
  EXPECT_EQ(read_stored_model_target(std::string(R"({"modelId":"a"})")), (ModelSelection{{}, {}, "a", {}}));
}

TEST(ModelSelection, WireProtocolIsCheckedAgainstTheNamedInstance) {
  const Json instances = Json::array({
      {{"name", "other"}, {"protocols", {"chat"}}},
      {{"name", "n"}, {"id", " inst "}, {"protocols", {"responses", 3}}},
      {{"name", "blank"}, {"protocols", {" ", nullptr}}},
  });
  struct Case {
    ModelSelection target;
    std::string error;  // "" for accepted
  };
  const Case cases[] = {
      {{{}, "inst", "m", "chat"}, "[INVALID_ARGUMENT] provider instance 'inst' does not support protocol 'chat'"},
      {{{}, " inst", "m", "RESPONSES"}, ""},
      {{{}, "n", "m", "chat"}, "[INVALID_ARGUMENT] provider instance 'n' does not support protocol 'chat'"},
      {{{}, "blank", "m", "anything"}, ""},  // declares nothing usable
      {{{}, "unknown", "m", "chat"}, ""},    // the model call decides later
      {{{}, "inst", "m", {}}, ""},           // nothing to check
      {{"g", {}, "group:g", {}}, ""},
  };
  for (const auto& c : cases) {
    try {
      resolve_provider_wire_protocol(c.target, instances);
      EXPECT_EQ(c.error, "") << json::to_text(c.target);
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.error) << json::to_text(c.target);
    }
  }
  EXPECT_EQ(target_model_key(ModelSelection{"g", {}, "group:g", {}}), "group:g");
  EXPECT_EQ(target_model_key(ModelSelection{{}, "p", "m", {}}), "m");
  EXPECT_EQ(target_model_key(ModelSelection{}), "");
  EXPECT_EQ(target_provider_instance(ModelSelection{{}, "p", "m", {}}), "p");
  EXPECT_EQ(target_provider_instance(ModelSelection{"g", {}, {}, {}}), std::nullopt);
}

}  // namespace
}  // namespace vq
