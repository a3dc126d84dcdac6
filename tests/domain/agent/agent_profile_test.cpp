#include "domain/agent/agent_profile.hpp"

#include "common/error.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vq {
namespace {

TEST(AgentId, AcceptsOnlyPrefixAndWordCharacters) {
  struct Case {
    const char* id;
    bool ok;
  } cases[] = {{"agt_default", true}, {"agt_A1_b", true}, {"agt_", false},   {"agt", false},
               {"agt_a-b", false},    {"agt_a/b", false}, {"agt_..", false}, {"xgt_abc", false},
               {"AGT_abc", false},    {"agt_é", false},   {"", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_agent_id(c.id), c.ok) << c.id;
    if (!c.ok) {
      try {
        check_agent_dir_name(c.id);
        ADD_FAILURE() << c.id;
      } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "[INVALID_ARGUMENT] agent directory must be named agt_<md5(timestamp+uuid)>");
        EXPECT_EQ(std::string_view(e.what()).size(), 74u);
      }
    }
  }
}

TEST(AgentProfileJson, WritesDeclaredOrderAndLeavesOutAbsentValues) {
  AgentProfile p;
  p.id = "agt_a";
  p.likeness = "calm";
  p.name = "小明";
  p.role_models = {"x"};
  p.tool_refs = {{"@velquine.core:shell.run", "tool", "shell.run", "", "Shell", "runs", "builtin"}};
  EXPECT_EQ(agent_profile_json_text(p),
            R"({"id":"agt_a","likeness":"calm","name":"小明","model":"","roleModels":["x"],"skillRefs":[],)"
            R"("toolRefs":[{"id":"@velquine.core:shell.run","kind":"tool","name":"shell.run","nameEn":"Shell",)"
            R"("description":"runs","source":"builtin"}],"roleModelRefs":[]})");
  p.skills = {"s"};
  auto v = agent_profile_to_value(p);
  EXPECT_EQ(std::next(v.begin(), 2).key(), "model") << "generic values order keys by bytes";
  EXPECT_EQ(v["skills"], nlohmann::json::array({"s"}));
  EXPECT_FALSE(v.contains("tools"));
}

TEST(AgentProfileJson, ReadsObjectsAndArraysAndRoundTrips) {
  AgentProfile p;
  p.id = "agt_a";
  p.likeness = "l";
  p.avatar = "a";
  p.model = "m";
  p.skills = {"s1"};
  p.skill_refs = {{"s1", "skill", "n", "中", "", "d", "extension:@x.y"}};
  EXPECT_EQ(parse_agent_profile_text(agent_profile_json_text(p)), p);

  auto q = parse_agent_profile_text(R"({"id":"agt_b","likeness":"x","name":null,"roleModels":null,"extra":1})");
  EXPECT_FALSE(q.name);
  EXPECT_TRUE(q.role_models.empty());

  auto r = parse_agent_profile_text(R"(["agt_c","y",null,"sig"])");
  EXPECT_EQ(r.id, "agt_c");
  EXPECT_EQ(r.signature, "sig");
}

TEST(AgentProfileJson, RefusesBrokenRecordsWithReaderTexts) {
  struct Case {
    const char* text;
    const char* starts_with;
  } cases[] = {
      {R"({"id":"agt_a"})", "missing field `likeness`"},
      {R"({"id":"agt_a","likeness":"x","likeness":"y"})", "duplicate field `likeness`"},
      {R"({"id":"agt_a","likeness":5})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"agt_a","likeness":"x","toolRefs":[{"id":"t","kind":"tool","name":"n","source":"b"}]})",
       "missing field `description`"},
      {R"(["agt_a"])", "invalid length 1, expected struct AgentProfile with 18 elements"},
      {R"("text")", "invalid type: string \"text\""},
  };
  for (const auto& c : cases) {
    try {
      parse_agent_profile_text(c.text);
      ADD_FAILURE() << c.text;
    } catch (const Error& e) {
      EXPECT_EQ(std::string_view(e.what()).substr(0, std::string_view(c.starts_with).size()), c.starts_with)
          << c.text << " -> " << e.what();
    }
  }
}

}  // namespace
}  // namespace vq
