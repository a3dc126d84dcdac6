#include "domain/agent/capability_ref.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vq {
namespace {

AgentCapabilityRef entry(std::string id, std::string description = "") {
  return {std::move(id), "tool", "n", "", "", std::move(description), "builtin"};
}

std::vector<std::string> ids(const std::vector<AgentCapabilityRef>& refs) {
  std::vector<std::string> out;
  for (const auto& r : refs) out.push_back(r.id + (r.description.empty() ? "" : "#" + r.description));
  return out;
}

TEST(ResolveToolRef, AcceptsAlternativeFormsOfScopedIds) {
  std::vector<AgentCapabilityRef> cat = {entry("@velquine.core:shell.run")};
  struct Case {
    const char* requested;
    bool found;
  } cases[] = {{"@velquine.core:shell.run", true}, {"@velquine.core.shell.run", true},
               {"@velquine.core/shell.run", true}, {"@velquine/core/shell.run", true},
               {"@velquine/core/shell/run", false}, {"@Velquine.core:shell.run", false}};
  for (const auto& c : cases) {
    std::vector<std::string> req = {c.requested};
    EXPECT_EQ(resolve_tool_ref(req, cat).size(), c.found ? 1u : 0u) << c.requested;
  }
}

TEST(ResolveToolRef, OrderDuplicatesAndPrecedence) {
  std::vector<AgentCapabilityRef> cat = {entry("@a.b:x", "first"), entry("@a/b/x", "second"), entry("@c.d:y")};
  std::vector<std::string> req = {"unknown", "@c.d/y", "@c.d/y", "@a.b.x", "@a/b/x"};
  // "@a.b.x" matches the first entry's alternative forms; "@a/b/x" matches the second exactly.
  EXPECT_EQ(ids(resolve_tool_ref(req, cat)),
            (std::vector<std::string>{"@c.d:y", "@c.d:y", "@a.b:x#first", "@a/b/x#second"}));
  EXPECT_TRUE(resolve_tool_ref({}, cat).empty());
  EXPECT_TRUE(resolve_tool_ref(req, {}).empty());
}

TEST(ResolveSkillRef, ExactOnly) {
  std::vector<AgentCapabilityRef> cat = {entry("@a.b:x")};
  std::vector<std::string> req = {"@a.b.x", "@a.b:x", "@a.b:x"};
  EXPECT_EQ(resolve_skill_ref(req, cat).size(), 2u);
}

TEST(NormalizeAgentCapabilityIds, RewritesLegacyIds) {
  using nlohmann::json;
  struct Case {
    json tools;
    json expected;  // null: unchanged
  } cases[] = {
      {json{"read_task", "@velquine.core:goal.read"}, json{"@velquine.core:goal.read", "@velquine.core:goal.update"}},
      {json{"plain", "plain"}, nullptr},
      {json{"plain", "plain", "@velquine/x.y"}, json{"plain", "@velquine.core:x.y"}},
      {json{"@velquine.core:@other.pkg:t", 5, "@velquine.core/a.b"}, json{"@other.pkg:t", 5, "@velquine.core:a.b"}},
      {json{"@velquine.core:task.write"}, json{"@velquine.core:goal.read", "@velquine.core:goal.update"}},
  };
  for (const auto& c : cases) {
    json doc = {{"tools", c.tools}};
    bool changed = normalize_agent_capability_ids(doc);
    EXPECT_EQ(changed, !c.expected.is_null()) << c.tools;
    EXPECT_EQ(doc["tools"], c.expected.is_null() ? c.tools : c.expected) << c.tools;
  }
  json skills = {{"skills", {"read_task", "@velquine/core/s"}},
                 {"toolRefs", {{{"id", "@velquine/core/t"}}, 3}},
                 {"skillRefs", {{{"id", "@velquine.core:s"}}}}};
  EXPECT_TRUE(normalize_agent_capability_ids(skills));
  EXPECT_EQ(skills["skills"], (json{"read_task", "@velquine.core:s"}));
  EXPECT_EQ(skills["toolRefs"][0]["id"], "@velquine.core:t");
  json clean = {{"skillRefs", {{{"id", "@velquine.core:s"}}}}, {"tools", "not a list"}};
  EXPECT_FALSE(normalize_agent_capability_ids(clean));
}

TEST(ScopedIds, ParseAndNormalizeCapabilityIds) {
  using namespace scoped_id;
  auto a = parse_scoped_resource_id(" @velquine.core:shell.run ");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->package, "@velquine.core");
  EXPECT_EQ(a->resource, "shell.run");
  auto b = parse_scoped_resource_id("@org/name/res.x");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->package, "@org/name");
  EXPECT_FALSE(parse_scoped_resource_id("@org/name/a/b"));
  EXPECT_FALSE(parse_scoped_resource_id("velquine.core:x"));
  EXPECT_FALSE(parse_scoped_resource_id("@nodot:x"));

  struct Case {
    const char* plugin;
    const char* ref;
    const char* id;
    const char* error;
  } cases[] = {
      {"@acme/tools", "Write-Doc", "@acme.tools:write_doc", ""},
      {"@acme/tools", "@acme.tools:doc", "@acme.tools:doc", ""},
      {"@acme/tools", "@other.pkg:doc", "", "Capability ID '@other.pkg:doc' does not match plugin ID '@acme/tools'"},
      {"@acme/tools", "  ", "", "Capability suffix must not be empty after normalization"},
      {"@file/host", "x", "", "Plugin ID '@file/host' uses reserved host prefix"},
      {"@acme/tools", "shell.run", "", "Capability 'shell.run' cannot use reserved @velquine/core host prefixes"},
      {"@velquine/core", "shell.run", "@velquine.core:shell.run", ""},
      {"acme", "x", "", "plugin id 'acme' must match @org/name or @org.name"},
  };
  for (const auto& c : cases) {
    auto r = normalize_capability_id(c.plugin, c.ref);
    EXPECT_EQ(r.id, c.id) << c.ref;
    EXPECT_EQ(r.error, c.error) << c.ref;
  }
}

}  // namespace
}  // namespace vq
