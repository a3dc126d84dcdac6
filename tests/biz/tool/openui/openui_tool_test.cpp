#include "biz/tool/openui/openui_tool.hpp"

#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vq::tool::openui {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class OpenUiToolTest : public ::testing::Test {
 protected:
  void package(const std::string& folder, const json& manifest) {
    test::write_text(root / folder / "manifest.json", manifest.dump());
  }
  json genui(const std::string& name, json extra = json::object()) {
    json element{{"name", name}, {"signature", name + "(x: string)"}, {"description", "desc of " + name}};
    element.update(extra);
    return element;
  }
  json value_of(const json& args) {
    const ToolOutput out = openui_read({root}, args);
    EXPECT_TRUE(out.ok) << out.message.value_or("");
    return out.value;
  }
  static std::vector<std::string> ids(const json& value) {
    std::vector<std::string> out;
    for (const auto& c : value["components"]) out.push_back(c["id"]);
    return out;
  }

  test::ScratchDir scratch;
  fs::path root = scratch / "files";
};

TEST_F(OpenUiToolTest, WithoutInstalledTemplatesTheBuiltInTwoAreListed) {
  fs::create_directories(root);
  const json listed = value_of(json::object());
  EXPECT_EQ(ids(listed), (std::vector<std::string>{"@velquine.core:actor_card", "@velquine.core:character_card"}));
  EXPECT_EQ(listed["count"], 2);
  EXPECT_FALSE(listed["components"][0].contains("props"));
  EXPECT_EQ(listed["components"][1]["title"], "角色表演卡");
  EXPECT_EQ(value_of(json(nullptr))["count"], 2);
}

TEST_F(OpenUiToolTest, SpellingsOfATemplateSelectIt) {
  fs::create_directories(root);
  for (const char* spelling : {"CharacterCard", "character-card", "@velquine.core:character_card"}) {
    const json v = value_of({{"id", spelling}});
    ASSERT_EQ(ids(v), (std::vector<std::string>{"@velquine.core:character_card"})) << spelling;
    EXPECT_FALSE(v.contains("prompt"));
    EXPECT_EQ(v["components"][0]["props"], v["components"][0]["parameters"]);
    EXPECT_EQ(v["components"][0]["props"][0],
              json({{"name", "name"}, {"type", "string"}, {"required", true}, {"description", "角色名"}}));
    EXPECT_THAT(v["components"][0]["example"].get<std::string>(), ::testing::StartsWith("root = character_card("));
  }
  EXPECT_EQ(canonical_template_name("x_card"), std::nullopt);
  // Components given as an empty array: everything, with the quick reference.
  const json all = value_of({{"components", json::array()}});
  EXPECT_EQ(all["count"], 2);
  EXPECT_THAT(all["prompt"].get<std::string>(), ::testing::StartsWith("### OpenUI Lang 1.0 语法速查与排版规范"));
  EXPECT_TRUE(value_of({{"id", "actor_card"}, {"includePrompt", true}}).contains("prompt"));
}

TEST_F(OpenUiToolTest, InstalledTemplatesReplaceTheBuiltInOnes) {
  package("@acme.one", {{"id", "@Acme/One"},
                        {"genui",
                         {genui("actor-card", {{"props", {{{"name", "a"}, {"type", "string"}, {"default", 1}}}}}),
                          genui("ActorCard"), genui("poster_card"), "not an object",
                          genui("character_card", {{"parameters", {{{"name", "bad"}}}}})}}});
  package("@acme.two", {{"id", "@acme.two"}, {"genui", {genui("actor_card", {{"title", "Two"}})}}});
  package("@acme.none", {{"id", "@acme.none"}, {"genui", "not an array"}});
  // A later root's package with an id already seen adds nothing.
  test::write_text(scratch / "more" / "@acme.dup" / "manifest.json",
                   json({{"id", "@ACME/ONE"}, {"genui", {genui("character_card", {{"title", "dup"}})}}}).dump());
  EXPECT_EQ(openui_read({root, scratch / "more"}, json::object()).value["count"], 3);

  const json listed = value_of(json::object());
  std::vector<std::string> got = ids(listed);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got,
            (std::vector<std::string>{"@acme.two:actor_card", "@acme/one:actor_card", "@acme/one:character_card"}));

  // Both packages' actor cards answer one request.
  const json actors = value_of({{"template", "actor_card"}});
  EXPECT_EQ(actors["count"], 2);
  for (const auto& c : actors["components"]) {
    if (c["packageId"] == "@acme/one") {
      EXPECT_EQ(c["props"], json::parse(R"([{"name":"a","type":"string","required":false,"default":1}])"));
      EXPECT_EQ(c["title"], "actor_card");
      EXPECT_EQ(c["example"], nullptr);
    }
  }
  // A malformed parameter list declares none.
  EXPECT_EQ(value_of({{"id", "character_card"}})["components"][0]["props"], json::array());

  // Package filters: a package without templates, other than the core one, lists nothing.
  EXPECT_EQ(value_of({{"packageId", "@acme.none"}})["count"], 0);
  EXPECT_EQ(ids(value_of({{"packageId", "two"}})), (std::vector<std::string>{"@acme.two:actor_card"}));
  EXPECT_EQ(value_of({{"packageId", "@velquine.core"}})["count"], 2);
}

TEST_F(OpenUiToolTest, UnknownNamesFailTheWholeRequest) {
  fs::create_directories(root);
  const ToolOutput out = openui_read({root}, {{"templates", {"actor_card", "poster"}}});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.message, "[NOT_FOUND] unknown OpenUI template(s): poster; available: actor_card, character_card");
  EXPECT_EQ(out.value, json({{"missing", {"poster"}}, {"available", {"actor_card", "character_card"}}}));
  const ToolOutput bad = openui_read({root}, {{"packageId", 5}});
  EXPECT_FALSE(bad.ok);
  EXPECT_THAT(bad.message.value_or(""), ::testing::StartsWith("invalid arguments for @velquine.core:openui.list: "));
}

TEST_F(OpenUiToolTest, ListQueriesMatchNameDescriptionSignatureOrNormalizedName) {
  fs::create_directories(root);
  struct Case {
    const char* query;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"baseline", {"@velquine.core:actor_card"}},
      {"CHARACTERCARD", {"@velquine.core:character_card"}},
      {"emotionPalette", {"@velquine.core:character_card"}},
      {"演员素体", {"@velquine.core:actor_card", "@velquine.core:character_card"}},
      {"nothing like it", {}},
      {"  ", {"@velquine.core:actor_card", "@velquine.core:character_card"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(value_of({{"query", c.query}})), c.ids) << c.query;
}

}  // namespace
}  // namespace vq::tool::openui
