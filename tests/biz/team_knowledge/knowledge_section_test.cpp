#include "biz/team_knowledge/knowledge_section.hpp"

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "domain/team/knowledge_repository.hpp"

namespace vq::team_knowledge {
namespace {

using team::KnowledgeKind;
using team::KnowledgeLoadMode;
using team::TeamKnowledgeDoc;

// Serves listed documents; get_doc can be told to fail for one id.
class FakeRepo final : public team::TeamKnowledgeRepository {
 public:
  std::vector<TeamKnowledgeDoc> docs;
  bool fail_list = false;
  std::string fail_get;

  std::vector<TeamKnowledgeDoc> list_docs(std::string_view, const team::KnowledgeDocFilter&) override {
    if (fail_list) throw Error("failed to query knowledge docs for 'team_a': disk I/O error");
    return docs;
  }
  std::optional<TeamKnowledgeDoc> get_doc(std::string_view, std::string_view id) override {
    if (id == fail_get) throw Error("failed to load knowledge doc");
    for (const auto& d : docs)
      if (d.doc_id == id) return d;
    return std::nullopt;
  }
  std::vector<team::TeamKnowledgeVersion> list_versions(std::string_view, std::string_view) override { return {}; }
  std::optional<team::TeamKnowledgeVersion> get_version(std::string_view, std::string_view, std::uint32_t) override {
    return std::nullopt;
  }
  TeamKnowledgeDoc create_doc(std::string_view, const team::NewKnowledgeDoc&) override { throw Error("unused"); }
  TeamKnowledgeDoc update_doc(std::string_view, std::string_view, const team::KnowledgeDocChange&) override {
    throw Error("unused");
  }
  TeamKnowledgeDoc rollback_doc(std::string_view, std::string_view, const team::KnowledgeRollback&) override {
    throw Error("unused");
  }
  TeamKnowledgeDoc set_status(std::string_view, std::string_view, team::KnowledgeStatus) override {
    throw Error("unused");
  }
  bool delete_doc(std::string_view, std::string_view) override { return false; }
  void record_hits(std::string_view, const std::vector<std::string>&, std::int64_t) override {}
  void record_distill_run(std::string_view, const team::KnowledgeDistillRun&) override {}
  std::vector<team::KnowledgeDistillRun> list_distill_runs(std::string_view, const std::optional<std::string>&,
                                                           std::uint64_t) override {
    return {};
  }
  bool has_completed_distill_run(std::string_view, std::string_view) override { return false; }
};

TeamKnowledgeDoc make(std::string id, KnowledgeKind kind, KnowledgeLoadMode mode, std::int64_t updated,
                      std::string content = "body", std::optional<std::string> scope = {}) {
  TeamKnowledgeDoc d;
  d.doc_id = std::move(id);
  d.kind = kind;
  d.load_mode = mode;
  d.title = "T-" + d.doc_id;
  d.trigger_summary = "when " + d.doc_id;
  d.current_version = 2;
  d.content_md = std::move(content);
  d.role_scope = std::move(scope);
  d.updated_at_ms = updated;
  return d;
}

class KnowledgeSectionTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("VELQUINE_PROMPTS_DIR", "/nonexistent-prompts", 1); }
  void TearDown() override { ::unsetenv("VELQUINE_PROMPTS_DIR"); }
  FakeRepo repo;
};

TEST_F(KnowledgeSectionTest, EmptyOrFailedListingGivesEmptyText) {
  EXPECT_EQ(build_team_knowledge_section(repo, "team_a", std::nullopt), "");
  repo.docs.push_back(make("a", KnowledgeKind::Charter, KnowledgeLoadMode::Always, 1));
  repo.fail_list = true;
  EXPECT_EQ(build_team_knowledge_section(repo, "team_a", std::nullopt), "");
}

TEST_F(KnowledgeSectionTest, StandingAndCatalogueRenderedInOrder) {
  repo.docs = {make("old", KnowledgeKind::Charter, KnowledgeLoadMode::Always, 1, "old rules"),
               make("new", KnowledgeKind::Charter, KnowledgeLoadMode::Always, 5, "new rules"),
               make("ref", KnowledgeKind::Reference, KnowledgeLoadMode::OnDemand, 9),
               make("sop", KnowledgeKind::Sop, KnowledgeLoadMode::OnDemand, 1)};
  repo.docs[2].hit_count = 50;
  repo.docs[2].trigger_summary = "  ";
  const std::string text = build_team_knowledge_section(repo, "team_a", std::nullopt);
  const std::string expected_body =
      "## 常驻总则\n### [new@v2] T-new\nnew rules\n\n### [old@v2] T-old\nold rules\n\n"
      "## 按需目录\n- [sop@v2] (sop) T-sop — 适用：when sop\n- [ref@v2] (reference) T-ref — 适用：通用参考\n\n";
  EXPECT_TRUE(text.starts_with("【项目组知识库】\n" + expected_body + "\n知识库使用约定：")) << text;
}

TEST_F(KnowledgeSectionTest, OnlyOneKindGivesOneSection) {
  repo.docs = {make("ref", KnowledgeKind::Reference, KnowledgeLoadMode::OnDemand, 1)};
  auto text = build_team_knowledge_section(repo, "team_a", std::nullopt);
  EXPECT_EQ(text.find("## 常驻总则"), std::string::npos);
  EXPECT_NE(text.find("## 按需目录"), std::string::npos);
  repo.docs = {make("c", KnowledgeKind::Charter, KnowledgeLoadMode::Always, 1)};
  text = build_team_knowledge_section(repo, "team_a", std::nullopt);
  EXPECT_NE(text.find("## 常驻总则"), std::string::npos);
  EXPECT_EQ(text.find("## 按需目录"), std::string::npos);
}

TEST_F(KnowledgeSectionTest, RoleScopeFilter) {
  repo.docs = {make("mine", KnowledgeKind::Reference, KnowledgeLoadMode::OnDemand, 3, "b", "writer"),
               make("other", KnowledgeKind::Reference, KnowledgeLoadMode::OnDemand, 2, "b", "reviewer"),
               make("all", KnowledgeKind::Reference, KnowledgeLoadMode::OnDemand, 1, "b", " ")};
  const auto text = build_team_knowledge_section(repo, "team_a", std::string(" Writer "));
  EXPECT_NE(text.find("[mine@v2]"), std::string::npos);
  EXPECT_EQ(text.find("[other@v2]"), std::string::npos);
  EXPECT_NE(text.find("[all@v2]"), std::string::npos);
  EXPECT_NE(build_team_knowledge_section(repo, "team_a", std::nullopt).find("[other@v2]"), std::string::npos);
}

TEST_F(KnowledgeSectionTest, StandingBudgetSkipsWhatDoesNotFitAndFailedLoads) {
  repo.docs = {make("a", KnowledgeKind::Charter, KnowledgeLoadMode::Always, 9, std::string(10000, 'a')),
               make("b", KnowledgeKind::Charter, KnowledgeLoadMode::Always, 8, std::string(9000, 'b')),
               make("c", KnowledgeKind::Charter, KnowledgeLoadMode::Always, 7, std::string(5000, 'c')),
               make("d", KnowledgeKind::Charter, KnowledgeLoadMode::Always, 6, "d")};
  repo.fail_get = "d";
  const auto text = build_team_knowledge_section(repo, "team_a", std::nullopt);
  EXPECT_NE(text.find("[a@v2]"), std::string::npos);
  EXPECT_EQ(text.find("[b@v2]"), std::string::npos);
  EXPECT_NE(text.find("[c@v2]"), std::string::npos);
  EXPECT_EQ(text.find("[d@v2]"), std::string::npos);
}

TEST(OtherMemberSummaries, RosterRules) {
  const auto members = nlohmann::json::parse(R"([
    {"agentId": "agt_lead", "title": "Lead"},
    {"agentId": " agt_named ", "title": " Writer ", "description": " writes "},
    {"agent_id": "agt_unreadable", "title": "Reviewer"},
    {"agentId": "agt_nothing"},
    {"agentId": "  ", "agent_id": "agt_blank_first"},
    {"agentId": "usr_1", "title": "Not an agent"},
    "not an object"
  ])");
  const std::map<std::string, std::string> names = {{"agt_named", " Nova "}};
  const auto lookup = [&](std::string_view id) -> std::optional<std::string> {
    if (id == "agt_unreadable") throw Error("[NOT_FOUND] agent");
    const auto it = names.find(std::string(id));
    if (it == names.end()) return std::nullopt;
    return it->second;
  };
  const auto got = other_member_summaries(members, "agt_lead", lookup);
  const std::vector<TeamMemberSummary> expected = {
      {"agt_named", " Nova ", "Writer", "writes"},
      {"agt_unreadable", "Reviewer", "Reviewer", std::nullopt},
      {"agt_nothing", "", std::nullopt, std::nullopt},
  };
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace vq::team_knowledge
