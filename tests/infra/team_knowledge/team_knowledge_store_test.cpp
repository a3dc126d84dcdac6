#include "infra/team_knowledge/team_knowledge_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "domain/fs/layout.hpp"
#include "domain/fs/tombstone.hpp"
#include "infra/sqlite/pool.hpp"
#include "support/error_of.hpp"
#include "support/scratch_dir.hpp"

namespace vq::team_knowledge {
namespace {

using team::KnowledgeKind;
using team::KnowledgeLoadMode;
using team::KnowledgeOrigin;
using team::KnowledgeStatus;
using test::error_of;

class TeamKnowledgeStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { layout::ensure_team_dir(dir_.path(), "team_a"); }

  team::NewKnowledgeDoc doc(KnowledgeKind kind, std::string content, std::optional<KnowledgeLoadMode> mode = {}) {
    team::NewKnowledgeDoc d;
    d.kind = kind;
    d.load_mode = mode;
    d.title = " Title ";
    d.trigger_summary = "when needed";
    d.content_md = std::move(content);
    return d;
  }
  std::filesystem::path mirror(const std::string& doc_id) {
    return layout::team_knowledge_file_path(dir_.path(), "team_a", doc_id);
  }
  std::int64_t version_rows() {
    auto conn = sqlite::open_readonly_sqlite_pool_connection(layout::team_db_path(dir_.path(), "team_a").string());
    return conn->query_value<std::int64_t>("SELECT count(*) FROM team_knowledge_versions");
  }

  test::ScratchDir dir_;
  TeamKnowledgeStore store_{dir_.path()};
};

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(TeamKnowledgeStoreTest, MissingDatabaseReadsEmptyAndFirstCreateMakesIt) {
  EXPECT_TRUE(store_.list_docs("team_a", {}).empty());
  EXPECT_FALSE(store_.get_doc("team_a", "know_x").has_value());
  EXPECT_TRUE(store_.list_distill_runs("team_a", std::nullopt, 10).empty());
  EXPECT_FALSE(std::filesystem::exists(layout::team_db_path(dir_.path(), "team_a")));

  const auto created = store_.create_doc("team_a", doc(KnowledgeKind::Reference, "body"));
  EXPECT_TRUE(created.doc_id.starts_with("know_"));
  EXPECT_EQ(created.doc_id.size(), 21u);
  EXPECT_EQ(created.title, "Title");
  EXPECT_EQ(created.current_version, 1u);
  EXPECT_EQ(created.latest_change_summary, "初始创建");
  EXPECT_EQ(store_.get_doc("team_a", created.doc_id), created);
  ASSERT_EQ(store_.list_versions("team_a", created.doc_id).size(), 1u);
}

TEST_F(TeamKnowledgeStoreTest, TeamChecks) {
  EXPECT_EQ(error_of([&] { store_.list_docs("team_b", {}); }), "[NOT_FOUND] project group 'team_b' not found");
  mark_team_deleted(dir_.path(), "team_c");
  EXPECT_EQ(error_of([&] { store_.create_doc("team_c", doc(KnowledgeKind::Reference, "x")); }),
            "[NOT_FOUND] project group 'team_c' has been deleted");
  EXPECT_EQ(error_of([&] { store_.get_doc("team_a", "../x"); }),
            "[INVALID_ARGUMENT] invalid knowledge docId '../x': must be 1..=64 ASCII [a-zA-Z0-9_-] characters");
}

TEST_F(TeamKnowledgeStoreTest, DefaultLoadModesAndSopNeedsTrigger) {
  EXPECT_EQ(store_.create_doc("team_a", doc(KnowledgeKind::Charter, "rules")).load_mode, KnowledgeLoadMode::Always);
  auto sop = doc(KnowledgeKind::Sop, "steps");
  sop.trigger_summary = "  ";
  EXPECT_EQ(error_of([&] { store_.create_doc("team_a", sop); }),
            "[INVALID_ARGUMENT] triggerSummary is required for on-demand SOP documents");
  sop.load_mode = KnowledgeLoadMode::Always;
  EXPECT_EQ(store_.create_doc("team_a", sop).load_mode, KnowledgeLoadMode::Always);
}

TEST_F(TeamKnowledgeStoreTest, AlwaysLoadBudgetAcrossArchiveAndReactivate) {
  const auto first = store_.create_doc("team_a", doc(KnowledgeKind::Charter, std::string(9000, 'a')));
  EXPECT_EQ(error_of([&] { store_.create_doc("team_a", doc(KnowledgeKind::Charter, std::string(9000, 'b'))); }),
            "[OVERFLOW] active always-load knowledge size 18000 exceeds limit of 16384 bytes");
  auto second = store_.create_doc("team_a", doc(KnowledgeKind::Charter, std::string(9000, 'b'),
                                                KnowledgeLoadMode::OnDemand));
  store_.set_status("team_a", first.doc_id, KnowledgeStatus::Archived);
  EXPECT_FALSE(std::filesystem::exists(mirror(first.doc_id)));
  team::KnowledgeDocChange to_always;
  to_always.load_mode = KnowledgeLoadMode::Always;
  second = store_.update_doc("team_a", second.doc_id, to_always);
  EXPECT_EQ(second.current_version, 2u);
  EXPECT_EQ(error_of([&] { store_.set_status("team_a", first.doc_id, KnowledgeStatus::Active); }),
            "[OVERFLOW] active always-load knowledge size 18000 exceeds limit of 16384 bytes");
  EXPECT_EQ(store_.get_doc("team_a", first.doc_id)->status, KnowledgeStatus::Archived);
}

TEST_F(TeamKnowledgeStoreTest, UpdateVersionsConflictsAndNoOps) {
  auto created = store_.create_doc("team_a", doc(KnowledgeKind::Reference, "v1"));
  team::KnowledgeDocChange same;
  same.title = "Title";
  same.content_md = "v1";
  EXPECT_EQ(store_.update_doc("team_a", created.doc_id, same), created);
  EXPECT_EQ(version_rows(), 1);

  team::KnowledgeDocChange change;
  change.content_md = "v2";
  change.source_goal_id = " goal_1 ";
  change.expected_version = 1;
  change.role_scope = {team::RoleScopeChange::Mode::Set, " Writer "};
  const auto v2 = store_.update_doc("team_a", created.doc_id, change);
  EXPECT_EQ(v2.current_version, 2u);
  EXPECT_EQ(v2.role_scope, "Writer");
  EXPECT_EQ(v2.latest_change_summary, "更新条目");
  EXPECT_EQ(v2.source_goal_ids, std::vector<std::string>{"goal_1"});
  EXPECT_EQ(error_of([&] { store_.update_doc("team_a", created.doc_id, change); }),
            "[CONFLICT] knowledge doc '" + created.doc_id + "' version mismatch: expected v1, current v2");
  EXPECT_EQ(error_of([&] { store_.update_doc("team_a", "know_missing", change); }),
            "[NOT_FOUND] knowledge doc 'know_missing' not found in team 'team_a'");
  const auto versions = store_.list_versions("team_a", created.doc_id);
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0].version, 2u);
  EXPECT_EQ(versions[0].source_goal_id, "goal_1");
}

TEST_F(TeamKnowledgeStoreTest, RollbackMakesANewVersionWithOldContent) {
  auto d = store_.create_doc("team_a", doc(KnowledgeKind::Reference, "one"));
  for (const char* body : {"two", "three"}) {
    team::KnowledgeDocChange c;
    c.content_md = body;
    d = store_.update_doc("team_a", d.doc_id, c);
  }
  EXPECT_EQ(error_of([&] { store_.rollback_doc("team_a", d.doc_id, {0, {}, {}}); }),
            "[INVALID_ARGUMENT] targetVersion must be >= 1");
  EXPECT_EQ(error_of([&] { store_.rollback_doc("team_a", d.doc_id, {9, {}, {}}); }),
            "[NOT_FOUND] knowledge doc '" + d.doc_id + "' version 9 not found in team 'team_a'");
  const auto back = store_.rollback_doc("team_a", d.doc_id, {1, std::nullopt, std::string("agt_1")});
  EXPECT_EQ(back.current_version, 4u);
  EXPECT_EQ(back.content_md, "one");
  EXPECT_EQ(back.last_origin, KnowledgeOrigin::Rollback);
  const auto v4 = store_.get_version("team_a", d.doc_id, 4);
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->change_summary, "回滚至 v1");
  EXPECT_EQ(v4->origin, KnowledgeOrigin::Rollback);
  EXPECT_EQ(v4->rolled_back_from_version, 1u);
  EXPECT_EQ(v4->actor_id, "agt_1");
  EXPECT_NE(read_text(mirror(d.doc_id)).find("version: 4\n"), std::string::npos);
}

TEST_F(TeamKnowledgeStoreTest, HitsCountOncePerIdAndKeepTheLaterTime) {
  const auto a = store_.create_doc("team_a", doc(KnowledgeKind::Reference, "a"));
  const std::string id = a.doc_id;
  store_.record_hits("team_a", {id, id, " " + id + " ", "bad id!"}, 2000);
  auto got = store_.get_doc("team_a", id);
  EXPECT_EQ(got->hit_count, 1u);
  EXPECT_EQ(got->last_hit_at_ms, 2000);
  store_.record_hits("team_a", {id}, 1000);
  got = store_.get_doc("team_a", id);
  EXPECT_EQ(got->hit_count, 2u);
  EXPECT_EQ(got->last_hit_at_ms, 2000);
}

TEST_F(TeamKnowledgeStoreTest, DistillRuns) {
  EXPECT_EQ(error_of([&] { store_.record_distill_run("team_a", {" ", "", "g", team::KnowledgeDistillStatus::Created, {}, {}, "", 1}); }),
            "[INVALID_ARGUMENT] distill runId is required");
  store_.record_distill_run("team_a", {"r1", "", "g1", team::KnowledgeDistillStatus::Failed, {}, {}, "boom", 1});
  EXPECT_FALSE(store_.has_completed_distill_run("team_a", "g1"));
  store_.record_distill_run("team_a", {"r2", "", "g1", team::KnowledgeDistillStatus::Skipped, {}, {}, "", 2});
  store_.record_distill_run("team_a", {"r3", "", "g2", team::KnowledgeDistillStatus::Created, "know_1", 1u, "", 3});
  EXPECT_TRUE(store_.has_completed_distill_run("team_a", "g1"));
  EXPECT_TRUE(store_.list_distill_runs("team_a", std::nullopt, 0).empty());
  const auto all = store_.list_distill_runs("team_a", std::nullopt, 10);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].run_id, "r3");
  EXPECT_EQ(all[0].version, 1u);
  EXPECT_EQ(store_.list_distill_runs("team_a", std::string(" g1 "), 1).at(0).run_id, "r2");
}

TEST_F(TeamKnowledgeStoreTest, MirrorFileLifecycle) {
  auto d = doc(KnowledgeKind::Reference, "line \"quoted\"");
  d.tags = {"x", " x ", "y"};
  const auto created = store_.create_doc("team_a", d);
  const std::string expected = "---\ndocId: \"" + created.doc_id +
                               "\"\nkind: reference\nloadMode: on_demand\nversion: 1\ntitle: \"Title\"\n"
                               "triggerSummary: \"when needed\"\nroleScope: null\ntags: [\"x\",\"y\"]\nupdatedAtMs: " +
                               std::to_string(created.updated_at_ms) + "\n---\n\nline \"quoted\"\n";
  EXPECT_EQ(read_text(mirror(created.doc_id)), expected);
  EXPECT_EQ(store_.get_doc("team_a", created.doc_id)->content_md, "line \"quoted\"");
  // Only the mirror is left in the folder: the temporary file was renamed over it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(mirror(created.doc_id).parent_path()), {}), 1);

  EXPECT_TRUE(store_.delete_doc("team_a", created.doc_id));
  EXPECT_FALSE(std::filesystem::exists(mirror(created.doc_id)));
  EXPECT_FALSE(store_.delete_doc("team_a", created.doc_id));
  EXPECT_TRUE(store_.list_versions("team_a", created.doc_id).empty());
}

TEST_F(TeamKnowledgeStoreTest, ListFilters) {
  auto a = doc(KnowledgeKind::Sop, "Deploy steps");
  a.tags = {"Ops"};
  const auto sop = store_.create_doc("team_a", a);
  const auto ref = store_.create_doc("team_a", doc(KnowledgeKind::Reference, "glossary"));
  store_.set_status("team_a", ref.doc_id, KnowledgeStatus::Archived);
  EXPECT_EQ(store_.list_docs("team_a", {}).size(), 1u);
  team::KnowledgeDocFilter all;
  all.include_archived = true;
  EXPECT_EQ(store_.list_docs("team_a", all).size(), 2u);
  team::KnowledgeDocFilter by_query;
  by_query.query = " ops ";
  ASSERT_EQ(store_.list_docs("team_a", by_query).size(), 1u);
  by_query.query = "DEPLOY";
  EXPECT_EQ(store_.list_docs("team_a", by_query).at(0).doc_id, sop.doc_id);
  team::KnowledgeDocFilter archived;
  archived.status = KnowledgeStatus::Archived;
  EXPECT_EQ(store_.list_docs("team_a", archived).at(0).doc_id, ref.doc_id);
}

// The mirror's file-system failures end with the system's message and its number.
TEST_F(TeamKnowledgeStoreTest, MirrorFailuresCarryTheSystemsMessage) {
  auto d = doc(KnowledgeKind::Charter, "c", KnowledgeLoadMode::OnDemand);
  const auto created = store_.create_doc("team_a", d);
  const std::filesystem::path folder = mirror(created.doc_id).parent_path();
  std::filesystem::remove_all(folder);
  std::ofstream(folder) << "a file where the mirror folder belongs";
  EXPECT_EQ(error_of([&] { store_.set_status("team_a", created.doc_id, KnowledgeStatus::Archived); }),
            "failed to remove knowledge mirror " + mirror(created.doc_id).string() + ": Not a directory (os error 20)");
  EXPECT_EQ(error_of([&] { store_.create_doc("team_a", d); }),
            "failed to create knowledge mirror dir " + folder.string() + ": Not a directory (os error 20)");

  // A folder in place of the mirror: the temporary file ".<name>.<uuid>.tmp" cannot be renamed
  // over it, and it does not stay behind.
  std::filesystem::remove(folder);
  const auto active = store_.create_doc("team_a", d);
  std::filesystem::remove(mirror(active.doc_id));
  std::filesystem::create_directories(mirror(active.doc_id));
  team::KnowledgeDocChange change;
  change.content_md = "changed";
  const std::string failure = error_of([&] { store_.update_doc("team_a", active.doc_id, change); });
  const std::string head = "failed to rename " + (folder / ("." + mirror(active.doc_id).filename().string())).string() + ".";
  const std::string tail = ".tmp to " + mirror(active.doc_id).string() + ": Is a directory (os error 21)";
  ASSERT_EQ(failure.size(), head.size() + 36 + tail.size()) << failure;  // the UUID between
  EXPECT_TRUE(failure.starts_with(head) && failure.ends_with(tail)) << failure;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
}

}  // namespace
}  // namespace vq::team_knowledge
