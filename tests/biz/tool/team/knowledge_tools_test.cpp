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

class FakeKnowledge final : public KnowledgeStorePort {
 public:
  std::vector<team::KnowledgeDocument> docs;
  std::vector<std::string> calls;
  std::optional<KnowledgeWrite> last_write;
  std::vector<team::KnowledgeDocument> list_documents(const std::string& t, std::optional<team::KnowledgeKind> k,
                                                      const std::optional<std::string>& q) override {
    calls.push_back("list " + t + " " + (k ? std::string(team::to_string(*k)) : "-") + " " + q.value_or("-"));
    return docs;
  }
  std::optional<team::KnowledgeDocument> get_document(const std::string& t, const std::string& d) override {
    calls.push_back("get " + t + " " + d);
    for (const auto& doc : docs)
      if (doc.doc_id == d) return doc;
    return std::nullopt;
  }
  std::optional<team::KnowledgeVersion> get_version(const std::string& t, const std::string& d, std::uint32_t v) override {
    calls.push_back("version " + t + " " + d + " " + std::to_string(v));
    return std::nullopt;
  }
  team::KnowledgeDocument create_document(const std::string& t, const KnowledgeWrite& w) override {
    last_write = w;
    auto v = team::validate_knowledge_content(*w.kind, w.load_mode, *w.title, w.trigger_summary.value_or(""),
                                              w.role_scope.value_or(std::nullopt), w.tags.value_or(std::vector<std::string>{}),
                                              *w.content_md);
    team::KnowledgeDocument doc;
    doc.doc_id = "know_1";
    doc.team_id = t;
    doc.title = v.title;
    doc.current_version = 1;
    doc.last_origin = w.origin;
    docs.push_back(doc);
    return doc;
  }
  team::KnowledgeDocument update_document(const std::string& t, const std::string& d, const KnowledgeWrite& w) override {
    last_write = w;
    auto doc = *get_document(t, d);
    doc.current_version += 1;
    return doc;
  }
  void record_hits(const std::string& t, const std::vector<std::string>& d, std::int64_t) override {
    calls.push_back("hit " + t + " " + d.at(0));
  }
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
  };
  for (const auto& w : writes) EXPECT_EQ(error_of([&] { read_knowledge_write(w.args, w.create); }), w.error) << w.args;
  const auto cleared = read_knowledge_write(json{{"roleScope", " "}}, false);
  ASSERT_TRUE(cleared.role_scope);
  EXPECT_FALSE(*cleared.role_scope);
  EXPECT_FALSE(read_knowledge_write(json::object(), false).role_scope);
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
  EXPECT_EQ(store->last_write->origin, team::KnowledgeOrigin::AgentAuthored);
  EXPECT_EQ(store->last_write->actor_id, "agt_me");
  EXPECT_EQ(store->last_write->source_goal_id, "goal_1");
  EXPECT_EQ(store->last_write->kind, team::KnowledgeKind::Sop);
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
  EXPECT_FALSE(store->last_write->kind);
}

}  // namespace
}  // namespace vq::tool
