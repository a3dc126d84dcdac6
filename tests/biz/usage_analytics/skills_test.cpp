// Skill usage of the dashboard: the reference text rules, resolving a reference against the
// catalogue, the usages found in recorded calls, and the skill rows.
#include "biz/usage_analytics/skills.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vq::analytics {
namespace {

using nlohmann::json;

TEST(SkillReferences, TextRules) {
  const std::pair<const char*, const char*> keys[] = {
      {"pdf", "@velquine.core:pdf"},           {" @acme/pdf ", "@acme.core:pdf"},
      {"@acme.tools/pdf", "@acme.tools:pdf"}, {"@a/b/c", "@a.b:c"},
      {"@a/b/c/d", "@velquine.core:a/b/c/d"},  {"@acme/kit:pdf", "@acme.kit:pdf"},
      {"  ", ""}};
  for (const auto& [in, want] : keys) EXPECT_EQ(canonical_skill_key(in), want) << in;

  EXPECT_EQ(skill_ref_name("@acme.core:pdf-tools"), "pdf-tools");
  EXPECT_EQ(skill_ref_name("a/b/"), "");
  EXPECT_EQ(skill_ref_name("plain"), "plain");
  EXPECT_EQ(normalize_skill_name("  PDF-Tools "), "pdf_tools");

  for (const char* rejected : {"x", "42", "skills", "pdf.tools", ""}) EXPECT_FALSE(is_plausible_skill_name(rejected));
  for (const char* accepted : {"ab", "pdf_2", "data-export"}) EXPECT_TRUE(is_plausible_skill_name(accepted));

  EXPECT_EQ(scan_skill_uri_refs("see skill://@acme.core:pdf, and skill:// then skill://x"),
            (std::vector<std::string>{"@acme.core:pdf", "x"}));
  EXPECT_EQ(scan_skill_path_refs("cat ~/skills/pdf-tools/SKILL.md /skills//skills/docx"),
            (std::vector<std::string>{"pdf-tools", "docx"}));
}

UsageAnalyticsCatalog catalog_with(std::vector<std::pair<std::string, std::vector<std::string>>> agents,
                                   std::vector<std::string> skill_names = {}) {
  UsageAnalyticsCatalog c;
  for (auto& [name, skills] : agents) {
    for (const auto& s : skills) c.skill_names.try_emplace(s, skill_ref_name(s));
    c.agents["agt_" + name] = CatalogAgent{name, std::nullopt, std::move(skills)};
  }
  for (const auto& s : skill_names) c.skill_names.try_emplace(s, "Shown " + skill_ref_name(s));
  return c;
}

TEST(SkillReferences, ResolvingPrefersThePackageSkill) {
  const auto bound = catalog_with({{"first", {"@velquine.core:pdf-tools"}}});
  EXPECT_EQ(resolve_skill_id("pdf-tools", bound), "@velquine.core:pdf-tools");
  EXPECT_EQ(resolve_skill_id("PDF_Tools", bound), "@velquine.core:pdf-tools");
  const auto with_package = catalog_with({{"first", {"@velquine.core:pdf-tools"}}}, {"@ext.kit:pdf-tools"});
  EXPECT_EQ(resolve_skill_id("pdf-tools", with_package), "@ext.kit:pdf-tools");
  EXPECT_EQ(resolve_skill_id("@local.user:docx", with_package), "@local.user:docx");  // unknown: its own key

  AnalyticsCallRecord call;
  call.id = "c1";
  call.agent_name = "first";
  const SkillUsage u = build_skill_usage(call, "pdf-tools", kSkillReadTrigger, true, -5, with_package);
  EXPECT_EQ(u.id, "c1:@ext.kit:pdf-tools");
  EXPECT_EQ(u.skill_name, "Shown pdf-tools");
  EXPECT_EQ(u.duration_ms, 0);
  EXPECT_EQ(build_skill_usage(call, "odd/name", kSkillReadTrigger, true, 1, with_package).skill_name, "name");

  const auto agents = catalog_with({{"A", {"@acme.core:pdf-tools", "@velquine.core:pdf_tools"}},
                                    {"B", {"@velquine.core:pdf-tools"}},
                                    {"C", {"@velquine.core:docx"}}});
  EXPECT_EQ(agents_binding_skill(agents, "pdf_tools"), (std::vector<std::string>{"A", "B"}));
}

AnalyticsToolCallRecord tool(std::string name, std::string evidence, std::int64_t duration = 10, bool success = true) {
  AnalyticsToolCallRecord t;
  t.id = "t-" + name;
  t.tool_name = std::move(name);
  t.evidence = std::move(evidence);
  t.duration_ms = duration;
  t.success = success;
  return t;
}

AnalyticsCallRecord call(std::string id, std::vector<AnalyticsToolCallRecord> tools, std::string agent = "agt_a") {
  AnalyticsCallRecord c;
  c.id = std::move(id);
  c.agent_id = std::move(agent);
  c.agent_name = "Agent A";
  c.session_id = "ses";
  c.outcome = "success";
  c.duration_ms = 500;
  c.tools = std::move(tools);
  return c;
}

TEST(SkillUsages, FoundInToolCallsAndBoundSkills) {
  const UsageAnalyticsCatalog none;
  struct Case {
    const char* name;
    AnalyticsCallRecord call;
    UsageAnalyticsCatalog catalog;
    std::vector<std::tuple<std::string, std::string, std::int64_t>> want;  // skill id, trigger, duration
  };
  const Case cases[] = {
      {"skill tool arguments",
       call("c1", {tool("@velquine.core:skill.read", R"({"skillId":"pdf"})", 7)}),
       none,
       {{"@velquine.core:pdf", std::string(kSkillReadTrigger), 7}}},
      {"first reference of a tool call only, once per call",
       call("c2", {tool("shell", "skill://@acme.core:pdf-tools and /skills/docx/SKILL.md", 3),
                   tool("file.read", "again skill://@acme.core:pdf-tools", 4)}),
       none,
       {{"@acme.core:pdf-tools", std::string(kSkillReadTrigger), 3}}},
      {"nested skill object",
       call("c3", {tool("skill.load", R"({"skill":{"name":"docx"}})", 2)}),
       none,
       {{"@velquine.core:docx", std::string(kSkillReadTrigger), 2}}},
      {"a bound skill the call mentions",
       call("c4", {tool("shell", "run pdf-tools now", 40), tool("shell", "ls", 90)}),
       catalog_with({{"a", {"@velquine.core:pdf-tools"}}}),
       {{"@velquine.core:pdf-tools", std::string(kBoundSkillTrigger), 40}}},
      {"a bound skill named only by the purpose takes the tool time, bounded by the call",
       [] {
         auto c = call("c5", {tool("shell", "ls", 300), tool("shell", "pwd", 400)});
         c.purpose = "pdf-tools";
         return c;
       }(),
       catalog_with({{"a", {"@velquine.core:pdf-tools"}}}),
       {{"@velquine.core:pdf-tools", std::string(kBoundSkillTrigger), 500}}},
      {"a bound skill nobody mentions", call("c6", {tool("shell", "ls")}), catalog_with({{"a", {"pdf-tools"}}}), {}},
  };
  for (const auto& c : cases) {
    const auto usages = collect_skill_usages({c.call}, c.catalog);
    std::vector<std::tuple<std::string, std::string, std::int64_t>> got;
    for (const auto& u : usages) got.emplace_back(u.skill_id, u.trigger_kind, u.duration_ms);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(SkillBreakdown, OneRowPerSkillWithTheBestIdAndItsAgents) {
  const auto catalog = catalog_with({{"Binder", {"@velquine.core:docx"}}}, {"@velquine.core:pdf-tools"});
  AnalyticsCallRecord base = call("x", {});
  auto usage = [&](std::string call_id, std::string ref, bool ok, std::int64_t at, std::string agent_name) {
    AnalyticsCallRecord c = base;
    c.id = std::move(call_id);
    c.timestamp_unix_ms = at;
    c.agent_name = std::move(agent_name);
    return build_skill_usage(c, ref, kSkillReadTrigger, ok, 100, catalog);
  };
  std::vector<SkillUsage> usages = {usage("c1", "@velquine.core:pdf-tools", true, 1, "A"),
                                    usage("c2", "@local.user:pdf-tools", false, 2, "B"),
                                    usage("c3", "docx", true, 3, "")};
  usages[1].skill_id = "@local.user:pdf-tools";  // as a local copy it keeps its own id
  json rows = compute_skill_breakdown(usages, catalog);
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_EQ(rows[0]["skillId"], "@velquine.core:pdf-tools");
  EXPECT_EQ(rows[0]["skillName"], "Shown pdf-tools");
  EXPECT_EQ(rows[0]["callCount"], 2);
  EXPECT_EQ(rows[0]["errorRate"], 0.5);
  EXPECT_EQ(rows[0]["boundAgents"], json::array({"A", "B"}));
  EXPECT_EQ(rows[1]["boundAgents"], json::array({"Binder"}));  // no usage names an agent
  EXPECT_EQ(rows[1]["boundAgentCount"], 1);

  usages.push_back(usage("c4", "@ext.kit:pdf-tools", true, 4, "A"));
  usages.back().skill_id = "@ext.kit:pdf-tools";
  EXPECT_EQ(compute_skill_breakdown(usages, catalog)[0]["skillId"], "@ext.kit:pdf-tools");

  const json recent = select_recent_skill_calls(usages);
  ASSERT_EQ(recent.size(), 4u);
  EXPECT_EQ(recent[0]["skillId"], "@ext.kit:pdf-tools");  // newest first
  EXPECT_EQ(recent[2]["status"], "error");

  json overview = json::object();
  put_skill_statistics(overview, usages, catalog);
  EXPECT_EQ(overview["skillCallTotal"], 4);
  EXPECT_EQ(overview["skillErrorCount"], 1);
  EXPECT_EQ(overview["activeSkillCount"], 2);
  EXPECT_EQ(overview["boundSkillCount"], 1);
  json empty = json::object();
  put_skill_statistics(empty, {}, catalog);
  EXPECT_TRUE(empty["skillErrorRate"].is_null());
  EXPECT_TRUE(empty["skillAvgDurationMs"].is_null());
}

}  // namespace
}  // namespace vq::analytics
