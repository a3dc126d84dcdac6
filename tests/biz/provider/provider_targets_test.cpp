#include "biz/provider/provider_targets.hpp"

#include <gtest/gtest.h>

#include "common/error.hpp"

namespace vq::provider {
namespace {

using nlohmann::json;

ResolvedTarget rt(std::string p, std::string m, std::string w, std::optional<std::string> effort = std::nullopt,
                  std::optional<std::string> tier = std::nullopt) {
  return ResolvedTarget{std::move(p), std::move(m), std::move(w), std::move(effort), std::move(tier)};
}

ModelTarget direct(std::string p, std::string m, std::string w = "", std::optional<std::string> effort = std::nullopt) {
  return ModelTarget{std::move(p), std::move(m), std::move(w), std::move(effort), std::nullopt};
}

const json kInstances = json::array({
    {{"name", "openai"}, {"protocols", {"openai"}}},
    {{"name", "multi"}, {"protocols", {"openai", "anthropic"}}},
    {{"name", "cased"}, {"protocols", {"OpenAI", "openai"}}},
    {{"name", "none"}, {"protocols", json::array()}},
    {{"name", "off"}, {"enabled", false}, {"protocols", {"openai"}}},
    {{"name", "org/team"}, {"protocols", {"gemini"}}},
    {{"name", "ided"}, {"id", "alt-id"}, {"protocols", {"openai"}}},
});

const json kGroup = {
    {"id", "g1"},
    {"name", "Main Group"},
    {"providerInstanceId", "openai"},
    {"modelId", "gpt"},
    {"wireProtocol", "openai"},
    {"fallbacks",
     json::array({
         {{"provider", "openai"}, {"model", "gpt"}, {"protocol", "openai"}},  // same as the primary
         {{"provider", "multi"}, {"model", "m2"}, {"protocol", "anthropic"}, {"serviceTier", "flex"}},
         {{"provider", "multi"}, {"model", "m2"}, {"protocol", "anthropic"}, {"serviceTier", "flex"}},
         {{"provider", "multi"}, {"model", "m2"}, {"protocol", "anthropic"}, {"serviceTier", "auto"}},
         {{"provider", "multi"}, {"model", "off"}, {"protocol", "openai"}, {"enabled", false}},
         {{"provider", "multi"}, {"model", "no-protocol"}},
         {{"model", "no-provider"}, {"protocol", "openai"}},
         "text",
         {{"provider", "ghost"}, {"model", "m"}, {"protocol", "x"}, {"enabled", "no"}},
     })},
};

json document_with(json category) { return json{{"categories", {{"text", std::move(category)}}}}; }

std::string failure(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no failure)";
}

TEST(ResolveGroupTargets, PrimaryThenDistinctEnabledCompleteFallbacks) {
  const json config = {{"primaries", json::array({kGroup})}};
  const auto targets = resolve_group_targets(config, "g1");
  EXPECT_EQ(targets, (std::vector<ResolvedTarget>{
                         rt("openai", "gpt", "openai"),
                         rt("multi", "m2", "anthropic", std::nullopt, "flex"),
                         rt("multi", "m2", "anthropic", std::nullopt, "auto"),
                         // Group members are not checked against the instances.
                         rt("ghost", "m", "x"),
                     }));
}

TEST(ResolveGroupTargets, DegradeSwitch) {
  struct Case {
    json value;
    std::size_t count;
  };
  const Case cases[] = {{false, 1}, {"no", 4}, {true, 4}, {nullptr, 4}};
  for (const auto& c : cases) {
    json group = kGroup;
    group["degradeEnabled"] = c.value;
    EXPECT_EQ(resolve_group_targets({{"primaries", {group}}}, "g1").size(), c.count) << c.value;
  }
}

TEST(ResolveGroupTargets, FoundByIdThenByNameIgnoringCase) {
  json by_name = kGroup;
  by_name["id"] = "other";
  by_name["modelId"] = "named";
  json by_id = kGroup;
  by_id["id"] = " main group ";
  by_id["modelId"] = "by-id";
  // An element whose trimmed id matches wins over an earlier name match.
  const json config = {{"primaries", {by_name, by_id}}};
  EXPECT_EQ(resolve_group_targets(config, "main group").front().model_id, "by-id");
  EXPECT_EQ(resolve_group_targets(config, "MAIN GROUP").front().model_id, "named");
}

TEST(ResolveGroupTargets, GroupWithoutModelKeysUsesItsIdAsModel) {
  const json group = {{"id", "g-model"}, {"provider", "openai"}, {"protocol", "openai"}};
  EXPECT_EQ(resolve_group_targets({{"primaries", {group}}}, "g-model"),
            std::vector<ResolvedTarget>{rt("openai", "g-model", "openai")});
}

TEST(ResolveGroupTargets, FailureTexts) {
  struct Case {
    json config;
    std::string text;
  };
  const Case cases[] = {
      {{{"primaries", json::array()}}, "[MODEL_NOT_CONFIGURED] model group 'g1' does not exist"},
      {{{"primaries", "g1"}}, "[MODEL_NOT_CONFIGURED] model group 'g1' does not exist"},
      {json::object(), "[MODEL_NOT_CONFIGURED] model group 'g1' does not exist"},
      {{{"primaries", {{{"id", "g1"}, {"name", "x"}}}}},
       "[MODEL_NOT_CONFIGURED] model group 'g1' has no usable primary target"},
      {{{"primaries", {{{"id", "g1"}, {"provider", "openai"}, {"model", "m"}}}}},
       "[MODEL_NOT_CONFIGURED] model group 'g1' primary is missing wireProtocol"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure([&] { resolve_group_targets(c.config, "g1"); }), c.text) << c.config;
}

TEST(ResolveModelReference, EverySlashFromTheLast) {
  struct Case {
    std::string reference;
    std::optional<ResolvedTarget> expected;
  };
  const Case cases[] = {
      {" openai / gpt-4 ", rt("openai", "gpt-4", "openai")},
      {"org/team/gemini-pro", rt("org/team", "gemini-pro", "gemini")},
      {"openai/vendor/model", rt("openai", "vendor/model", "openai")},
      {"cased/m", rt("cased", "m", "OpenAI")},  // duplicates differing in case collapse
      {"alt-id/m", rt("alt-id", "m", "openai")},
      {"multi/m", std::nullopt},
      {"none/m", std::nullopt},
      {"off/m", std::nullopt},
      {"openai/", std::nullopt},
      {"/gpt", std::nullopt},
      {"gpt", std::nullopt},
      {"group:openai/gpt", std::nullopt},
      {"  ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_model_reference(c.reference, kInstances), c.expected) << c.reference;
}

TEST(ValidateModelTarget, AcceptedTargets) {
  struct Case {
    ModelTarget target;
    ResolvedTarget expected;
  };
  const Case cases[] = {
      {direct(" openai ", " gpt ", " ", " high "), rt("openai", "gpt", "openai", "high")},
      {direct("multi", "m", "ANTHROPIC"), rt("multi", "m", "ANTHROPIC")},
      {direct("none", "m", "anything"), rt("none", "m", "anything")},
      {direct("alt-id", "m"), rt("alt-id", "m", "openai")},
      {direct("", "openai/gpt", "", "low"), rt("openai", "gpt", "openai", "low")},
      // An unknown instance without a protocol is read as the front of a reference.
      {direct("org", "team/gemini"), rt("org/team", "gemini", "gemini")},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_model_target(kInstances, c.target), c.expected);
}

TEST(ValidateModelTarget, WithoutInstancesAnyCompleteTargetIsAccepted) {
  EXPECT_EQ(validate_model_target(json::array(), direct("p", "m")), rt("p", "m", ""));
  EXPECT_EQ(validate_model_target(json(), direct("p", "m", "w")), rt("p", "m", "w"));
}

TEST(ValidateModelTarget, FailureTexts) {
  struct Case {
    ModelTarget target;
    std::string text;
  };
  const Case cases[] = {
      {direct("", "gpt"),
       "[INVALID_ARGUMENT] model target 'gpt' needs an explicit provider instance and wire protocol"},
      {direct("openai", " "), "[INVALID_ARGUMENT] model target requires a modelId"},
      {direct("ghost", "m"), "[MODEL_TARGET_UNAVAILABLE] provider instance 'ghost' is not configured"},
      {direct("org", "team/gemini", "gemini"), "[MODEL_TARGET_UNAVAILABLE] provider instance 'org' is not configured"},
      {direct("off", "m", "openai"), "[MODEL_TARGET_UNAVAILABLE] provider instance 'off' is disabled"},
      {direct("openai", "m", "anthropic"),
       "[INVALID_ARGUMENT] provider instance 'openai' does not support protocol 'anthropic'"},
      {direct("none", "m"),
       "[INVALID_ARGUMENT] provider instance 'none' declares no wire protocol; specify wireProtocol"},
      {direct("multi", "m"),
       "[INVALID_ARGUMENT] provider instance 'multi' declares multiple protocols; specify wireProtocol"},
      {direct("cased", "m"),
       "[INVALID_ARGUMENT] provider instance 'cased' declares multiple protocols; specify wireProtocol"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure([&] { validate_model_target(kInstances, c.target); }), c.text) << c.text;
}

TEST(ResolveCategoryTargets, RequestShapes) {
  const json config = {{"primaries", {kGroup}},
                       {"defaultGroupId", " g1 "},
                       {"defaultPrimary", {{"provider", "multi"}, {"model", "x"}, {"protocol", "openai"}}}};
  const json doc = document_with(config);
  // The default group wins over the default primary.
  EXPECT_EQ(resolve_category_targets(doc, kInstances, " text ", std::nullopt, std::nullopt).size(), 4u);
  // A named group, the blank direct target not counting.
  EXPECT_EQ(resolve_category_targets(doc, kInstances, "text", "Main Group", direct(" ", "")).front(),
            rt("openai", "gpt", "openai"));
  // A direct target, a blank group not counting.
  EXPECT_EQ(resolve_category_targets(doc, kInstances, "text", " ", direct("multi", "y", "anthropic")),
            std::vector<ResolvedTarget>{rt("multi", "y", "anthropic")});
}

TEST(ResolveCategoryTargets, DefaultPrimaryForms) {
  struct Case {
    json primary;
    std::vector<ResolvedTarget> expected;
  };
  const Case cases[] = {
      {{{"providerInstanceId", "openai"}, {"modelId", "gpt"}, {"serviceTier", "flex"}},
       {rt("openai", "gpt", "openai", std::nullopt, "flex")}},
      {"openai/gpt", {rt("openai", "gpt", "openai")}},
  };
  for (const auto& c : cases) {
    const json doc = document_with({{"defaultGroupId", nullptr}, {"defaultPrimary", c.primary}});
    EXPECT_EQ(resolve_category_targets(doc, kInstances, "text", std::nullopt, std::nullopt), c.expected) << c.primary;
  }
}

TEST(ResolveCategoryTargets, CategoryDirectlyInTheDocumentWithoutCategories) {
  const json doc = {{"search", {{"defaultPrimary", "openai/web"}}}};
  EXPECT_EQ(resolve_category_targets(doc, kInstances, "search", std::nullopt, std::nullopt),
            std::vector<ResolvedTarget>{rt("openai", "web", "openai")});
  // With a `categories` object the document's own members are not looked at.
  json with_categories = doc;
  with_categories["categories"] = json::object();
  EXPECT_EQ(failure([&] { resolve_category_targets(with_categories, kInstances, "search", std::nullopt, std::nullopt); }),
            "[MODEL_NOT_CONFIGURED] category 'search' has no default model group or primary");
}

TEST(ResolveCategoryTargets, FailureTexts) {
  const json doc = document_with({{"primaries", {kGroup}}});
  struct Case {
    json document;
    std::string category;
    std::optional<std::string> group;
    std::optional<ModelTarget> target;
    std::string text;
  };
  const Case cases[] = {
      {doc, "Text", std::nullopt, std::nullopt, "[INVALID_ARGUMENT] unknown model category 'Text'"},
      {doc, " embedding ", std::nullopt, std::nullopt, "[INVALID_ARGUMENT] unknown model category 'embedding'"},
      {doc, "text", "g1", direct("", "", "openai"),
       "[INVALID_ARGUMENT] groupId and a direct provider/model target are mutually exclusive"},
      {doc, "image", "g1", std::nullopt, "[MODEL_NOT_CONFIGURED] category 'image' has no model groups"},
      {document_with("not an object"), "text", "g1", std::nullopt,
       "[MODEL_NOT_CONFIGURED] category 'text' has no model groups"},
      {doc, "text", "g9", std::nullopt, "[MODEL_NOT_CONFIGURED] model group 'g9' does not exist"},
      {doc, "text", std::nullopt, std::nullopt,
       "[MODEL_NOT_CONFIGURED] category 'text' has no default model group or primary"},
      {document_with({{"defaultPrimary", 5}}), "text", std::nullopt, std::nullopt,
       "[MODEL_NOT_CONFIGURED] category 'text' has no default model group or primary"},
      {document_with({{"defaultPrimary", {{"model", "m"}}}}), "text", std::nullopt, std::nullopt,
       "[MODEL_NOT_CONFIGURED] category 'text' has no default model group or primary"},
      {document_with({{"defaultPrimary", "gpt"}}), "text", std::nullopt, std::nullopt,
       "[INVALID_ARGUMENT] model target 'gpt' needs an explicit provider instance and wire protocol"},
      {json(), "video", std::nullopt, std::nullopt,
       "[MODEL_NOT_CONFIGURED] category 'video' has no default model group or primary"},
      {doc, "text", std::nullopt, direct("off", "m"), "[MODEL_TARGET_UNAVAILABLE] provider instance 'off' is disabled"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure([&] { resolve_category_targets(c.document, kInstances, c.category, c.group, c.target); }), c.text)
        << c.text;
}

TEST(ResolveSelectionTargets, GroupSelectorAndDirectParts) {
  const json doc = document_with({{"primaries", {kGroup}}});
  EXPECT_EQ(resolve_selection_targets(doc, kInstances, "text", parse_model_target_ref({{"model", "group:g1"}})).size(),
            4u);
  EXPECT_EQ(resolve_selection_targets(doc, kInstances, "text",
                                      parse_model_target_ref({{"provider", "openai"}, {"modelId", "gpt"}})),
            std::vector<ResolvedTarget>{rt("openai", "gpt", "openai")});
  EXPECT_EQ(failure([&] { resolve_selection_targets(doc, kInstances, "text", ModelSelection{}); }),
            "[MODEL_NOT_CONFIGURED] category 'text' has no default model group or primary");
}

TEST(CategorySettingsView, CategoriesAndUpdateTime) {
  struct Case {
    json document;
    json expected;
  };
  const Case cases[] = {
      {{{"categories", {{"text", {{"voice", nullptr}}}}}, {"updatedAtUnixMs", 42}, {"other", 1}},
       {{"categories", {{"text", {{"voice", nullptr}}}}}, {"updatedAtUnixMs", 42}}},
      {{{"categories", "x"}, {"updatedAtUnixMs", -1}}, {{"categories", json::object()}, {"updatedAtUnixMs", 0}}},
      {json::array(), {{"categories", json::object()}, {"updatedAtUnixMs", 0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(category_settings_view(c.document), c.expected) << c.document;
}

}  // namespace
}  // namespace vq::provider
