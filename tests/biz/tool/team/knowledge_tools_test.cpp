// The team knowledge tools: the trusted team, the argument readers, versions and hits, and the
// announcement of a write.
#include "biz/tool/team/knowledge_tools.hpp"

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "domain/team/knowledge_rules.hpp"
#include "family_fixture.hpp"
#include "support/error_of.hpp"

namespace vq::tool {
namespace {

using nlohmann::json;
using test::call_context;
using test::error_of;

class FakeKnowledge final : public team::TeamKnowledgeRepository {
 public:
  std::vector<team::KnowledgeDocument> docs;
  std::vector<std::string> calls;
  std::optional<team::NewKnowledgeDoc> created;
  std::optional<team::KnowledgeDocChange> changed;
  std::vector<team::KnowledgeDocument> list_docs(std::string_view t, const team::KnowledgeDocFilter& f) override {
    calls.push_back("list " + std::string(t) + " " + (f.kind ? std::string(team::to_string(*f.kind)) : "-") + " " +
                    f.query.value_or("-"));
    return docs;
  }
  std::optional<team::KnowledgeDocument> get_doc(std::string_view t, std::string_view d) override {
    calls.push_back("get " + std::string(t) + " " + std::string(d));
    for (const auto& doc : docs)
      if (doc.doc_id == d) return doc;
    return std::nullopt;
  }
  std::vector<team::KnowledgeVersion> list_versions(std::string_view, std::string_view) override { return {}; }
  std::optional<team::KnowledgeVersion> get_version(std::string_view t, std::string_view d, std::uint32_t v) override {
    calls.push_back("version " + std::string(t) + " " + std::string(d) + " " + std::to_string(v));
    return std::nullopt;
  }
  team::KnowledgeDocument create_doc(std::string_view t, const team::NewKnowledgeDoc& n) override {
    created = n;
    auto v = team::normalize_knowledge_doc_fields(n.kind, n.load_mode, n.title, n.trigger_summary, n.role_scope, n.tags,
                                                  n.content_md);
    team::KnowledgeDocument doc;
    doc.doc_id = "know_1";
    doc.team_id = std::string(t);
    doc.title = v.title;
    doc.current_version = 1;
    doc.last_origin = n.origin;
    docs.push_back(doc);
    return doc;
  }
  team::KnowledgeDocument update_doc(std::string_view t, std::string_view d, const team::KnowledgeDocChange& c) override {
    changed = c;
    auto doc = *get_doc(t, d);
    doc.current_version += 1;
    return doc;
  }
  team::KnowledgeDocument rollback_doc(std::string_view, std::string_view, const team::KnowledgeRollback&) override {
    throw Error("unused");
  }
  team::KnowledgeDocument set_status(std::string_view, std::string_view, team::KnowledgeStatus) override {
    throw Error("unused");
  }
  bool delete_doc(std::string_view, std::string_view) override { return false; }
  void record_hits(std::string_view t, const std::vector<std::string>& d, std::int64_t) override {
    calls.push_back("hit " + std::string(t) + " " + d.at(0));
  }
  void record_distill_run(std::string_view, const team::KnowledgeDistillRun&) override {}
  std::vector<team::KnowledgeDistillRun> list_distill_runs(std::string_view, const std::optional<std::string>&,
                                                           std::uint64_t) override {
    return {};
  }
  bool has_completed_distill_run(std::string_view, std::string_view) override { return false; }
};

const auto kMember = call_context("agt_me", "agt_me", "team_a");

TEST(KnowledgeTools, ArgumentReaders) {
  struct Count {
    json value;
    std::string outcome;
  } counts[] = {{json(0), "0"},
                {json(3), "3"},
                {json(nullptr), "-"},
                {json(-1), "[INVALID_ARGUMENT] version must be a positive integer"},
                {json(1.5), "[INVALID_ARGUMENT] version must be a positive integer"},
                {json(4294967296LL), "[INVALID_ARGUMENT] version must be a positive integer"},
                {json("3"), "[INVALID_ARGUMENT] version must be an integer"}};
  for (const auto& c : counts) {
    std::string outcome;
    try {
      auto n = read_optional_count(json{{"version", c.value}}, "version");
      outcome = n ? std::to_string(*n) : "-";
    } catch (const Error& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.outcome) << c.value;
  }
  EXPECT_EQ(read_optional_string(json{{"k", " a "}}, "k"), " a ");
  EXPECT_EQ(error_of([] { read_optional_string(json{{"k", 1}}, "k"); }), "[INVALID_ARGUMENT] k must be a string");
  struct Write {
    json args;
    bool create;
    std::string error;
    std::string doc_id = "know_a";
  } writes[] = {
      {json{{"contentMd", "c"}}, true, "[INVALID_ARGUMENT] title is required"},
      {json{{"title", "t"}}, true, "[INVALID_ARGUMENT] contentMd is required"},
      {json{{"title", "t"}, {"contentMd", "c"}, {"kind", "SOP"}}, true,
       "[INVALID_ARGUMENT] invalid knowledge kind 'SOP', expected sop|charter|reference"},
      {json{{"title", "t"}, {"contentMd", "c"}, {"loadMode", "lazy"}}, true,
       "[INVALID_ARGUMENT] invalid knowledge loadMode 'lazy', expected always|on_demand"},
      {json{{"title", "t"}, {"contentMd", "c"}, {"tags", {"a", 1}}}, true, "[INVALID_ARGUMENT] tags items must be strings"},
      {json{{"title", "t"}, {"contentMd", "c"}, {"tags", "a"}}, true, "[INVALID_ARGUMENT] tags must be an array of strings"},
      {json{{"roleScope", 3}}, false, "[INVALID_ARGUMENT] roleScope must be a string or null"},
      {json{{"roleScope", nullptr}, {"expectedVersion", 2}}, false, "<no error>"},
      // An update reads kind, loadMode, tags and changeSummary before it checks its doc id.
      {json{{"kind", "SOP"}}, false, "[INVALID_ARGUMENT] invalid knowledge kind 'SOP', expected sop|charter|reference",
       "a.b"},
      {json{{"tags", "a"}}, false, "[INVALID_ARGUMENT] tags must be an array of strings", "a.b"},
      {json{{"roleScope", 3}}, false,
       "[INVALID_ARGUMENT] invalid knowledge docId 'a.b': must be 1..=64 ASCII [a-zA-Z0-9_-] characters", "a.b"},
  };
  for (const auto& w : writes)
    EXPECT_EQ(error_of([&] { w.create ? (void)read_knowledge_create(w.args) : (void)read_knowledge_change(w.args, w.doc_id); }), w.error)
        << w.args;
  using Mode = team::RoleScopeChange::Mode;
  EXPECT_EQ(read_knowledge_change(json{{"roleScope", " "}}, "know_a").role_scope.mode, Mode::Clear);
  EXPECT_EQ(read_knowledge_change(json{{"roleScope", " QA "}}, "know_a").role_scope.value, "QA");
  EXPECT_EQ(read_knowledge_change(json::object(), "know_a").role_scope.mode, Mode::Leave);
  EXPECT_EQ(read_knowledge_create(json{{"title", "t"}, {"contentMd", "c"}}).kind, team::KnowledgeKind::Sop);
}

TEST(KnowledgeTools, ReadsActOnTheTrustedTeam) {
  auto store = std::make_shared<FakeKnowledge>();
  team::KnowledgeDocument doc;
  doc.doc_id = "know_a";
  store->docs = {doc};
  auto family = std::make_shared<KnowledgeToolFamily>(store, nullptr);
  test::FamilyRunner runner;
  struct Case {
    json args;
    ToolCallContext context;
    std::string outcome, call;
  } cases[] = {
      {json::object(), call_context("agt_me", "agt_me", std::nullopt),
       "[FAILED_PRECONDITION] trusted teamId is required for team knowledge tools", ""},
      {json{{"teamId", "team_b"}}, kMember, "[PERMISSION_DENIED] cross-team knowledge access is forbidden", ""},
      {json{{"docId", "a.b"}}, kMember,
       "[INVALID_ARGUMENT] invalid knowledge docId 'a.b': must be 1..=64 ASCII [a-zA-Z0-9_-] characters", ""},
      {json{{"docId", "know_a"}, {"version", 0}}, kMember, "[INVALID_ARGUMENT] version must be >= 1", ""},
      {json{{"docId", "know_a"}, {"version", 2}}, kMember,
       "[NOT_FOUND] knowledge doc 'know_a' version 2 not found in team 'team_a'", "version team_a know_a 2"},
      {json{{"docId", "know_zz"}}, kMember, "[NOT_FOUND] knowledge doc 'know_zz' not found in team 'team_a'",
       "get team_a know_zz"},
      {json{{"docId", " know_a "}}, kMember, "ok", "get team_a know_a"},
      {json{{"kind", "charter"}, {"query", " x "}, {"version", 0}}, kMember, "ok", "list team_a charter x"},
  };
  for (const auto& c : cases) {
    store->calls.clear();
    EXPECT_EQ(runner.outcome(family, "@velquine.core:knowledge.read", c.args, c.context), c.outcome) << c.args;
    EXPECT_EQ(store->calls.empty() ? "" : store->calls.front(), c.call) << c.args;
  }
  store->calls.clear();
  runner.run(family, "@velquine.core:knowledge.read", json{{"docId", "know_a"}}, kMember);
  EXPECT_EQ(store->calls, (std::vector<std::string>{"get team_a know_a", "hit team_a know_a"}));
}

TEST(KnowledgeTools, UpsertWritesAgentAuthoredAndAnnounces) {
  auto store = std::make_shared<FakeKnowledge>();
  auto bus = std::make_shared<test::RecordingPublisher>();
  auto family = std::make_shared<KnowledgeToolFamily>(store, bus);
  test::FamilyRunner runner;
  auto context = kMember;
  context.goal_id = " goal_1 ";
  const ToolOutput created = runner.run(family, "@velquine.core:knowledge.upsert",
                                        json{{"title", " T "}, {"contentMd", "body"}, {"triggerSummary", "when"}}, context);
  ASSERT_TRUE(created.ok) << created.message.value_or("");
  EXPECT_EQ(store->created->origin, team::KnowledgeOrigin::AgentAuthored);
  EXPECT_EQ(store->created->actor_id, "agt_me");
  EXPECT_EQ(store->created->source_goal_id, "goal_1");
  EXPECT_EQ(store->created->kind, team::KnowledgeKind::Sop);
  ASSERT_EQ(bus->names(), std::vector<std::string>{"project_changed"});
  EXPECT_EQ(bus->payload(0),
            (json{{"action", "team.knowledge.updated"},
                  {"project",
                   {{"teamId", "team_a"}, {"projectId", "team_a"}, {"docId", "know_1"}, {"version", 1}, {"origin", "agent_authored"}}}}));
  // The store's rule failures come back unchanged and announce nothing.
  EXPECT_EQ(runner.outcome(family, "@velquine.core:knowledge.upsert", json{{"title", "T"}, {"contentMd", "body"}}, context),
            "[INVALID_ARGUMENT] triggerSummary is required for on-demand SOP documents");
  EXPECT_EQ(bus->events.size(), 1u);
  const ToolOutput updated =
      runner.run(family, "@velquine.core:knowledge.upsert", json{{"docId", "know_1"}, {"contentMd", "v2"}}, context);
  ASSERT_TRUE(updated.ok);
  EXPECT_EQ(updated.value.at("currentVersion"), 2);
  EXPECT_FALSE(store->changed->kind);
  EXPECT_EQ(store->changed->origin, team::KnowledgeOrigin::AgentAuthored);
}

}  // namespace
}  // namespace vq::tool
