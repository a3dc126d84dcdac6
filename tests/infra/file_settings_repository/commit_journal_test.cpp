#include "infra/file_settings_repository/commit_journal.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/log/capture.hpp"
#include "common/util/base64.hpp"
#include "infra/file_settings_repository/file_settings_repository.hpp"
#include "infra/file_settings_repository/settings_fixture.hpp"
#include "support/error_of.hpp"
#include "support/scratch_dir.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using vq::test::read_text;
using vq::test::write_text;

namespace {

using vq::test::error_of;

fs::path journal_path(const fs::path& d) { return d / "core/.tx-journal.json"; }

json journal_json(const char* state, json files, int schema = 1) {
  return json{{"schemaVersion", schema}, {"state", state}, {"createdAtUnixMs", 1}, {"files", std::move(files)}};
}

json entry(const std::string& rel, const std::optional<std::string>& previous) {
  json e{{"relativePath", rel}, {"existed", previous.has_value()}};
  if (previous) e["previous"] = vq::base64_encode(*previous);
  return e;
}

}  // namespace

TEST(CommitJournal, WrittenFormKeepsKeyOrderAndOmitsAbsentContents) {
  vq::CommitJournal journal;
  journal.created_at_unix_ms = 42;
  journal.files = {{"core/a.json", true, "YQ=="}, {"core/b.json", false, std::nullopt}};
  EXPECT_EQ(vq::serialize_commit_journal(journal),
            "{\n  \"schemaVersion\": 1,\n  \"state\": \"pending\",\n  \"createdAtUnixMs\": 42,\n  \"files\": [\n"
            "    {\n      \"relativePath\": \"core/a.json\",\n      \"existed\": true,\n      \"previous\": \"YQ==\"\n"
            "    },\n    {\n      \"relativePath\": \"core/b.json\",\n      \"existed\": false\n    }\n  ]\n}");
  auto back = vq::parse_commit_journal(vq::serialize_commit_journal(journal));
  EXPECT_EQ(back.files.size(), 2u);
  EXPECT_EQ(back.files[0].previous, std::optional<std::string>("YQ=="));
  EXPECT_FALSE(back.files[1].previous);
}

TEST(CommitJournal, BeginRefusesPathsOutsideTheDataDirectory) {
  vq::test::ScratchDir dir;
  const fs::path d = dir / "data";
  struct Case {
    fs::path path;
    std::string error;
  } cases[] = {
      {dir / "elsewhere/x.json", "commit journal path " + (dir / "elsewhere/x.json").string() + " is outside the data directory"},
      {d / "core/../x.json", "commit journal path " + (d / "core/../x.json").string() + " must be normalized inside the data directory"},
      {d, "commit journal path must not be the data directory itself"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { vq::begin_settings_transaction(d, {d / "core/ok.json", c.path}); }), c.error);
    EXPECT_FALSE(fs::exists(journal_path(d)));
  }
}

TEST(CommitJournal, RollbackRefusesUnsafeRelativePathsBeforeWriting) {
  vq::test::ScratchDir dir;
  const fs::path d = dir.path();
  write_text(d / "core/keep.json", "current");
  struct Case {
    std::string rel;
    std::string error;
  } cases[] = {
      {"core/../x", "commit journal path 'core/../x' must be a normalized relative path"},
      {"core/./x", "commit journal path 'core/./x' must be a normalized relative path"},
      {"core//x", "commit journal path 'core//x' must be a normalized relative path"},
      {"core/c:x", "commit journal path 'core/c:x' must be a normalized relative path"},
      {"/etc/passwd", "commit journal contains an invalid relative path '/etc/passwd'"},
      {"core\\x", "commit journal contains an invalid relative path 'core\\x'"},
      {"  ", "commit journal contains an invalid relative path '  '"},
  };
  for (const auto& c : cases) {
    // Files are restored last first, so the bad entry is met before the good one.
    std::vector<vq::JournalFile> files{{"core/keep.json", true, vq::base64_encode("old")}, {c.rel, false, std::nullopt}};
    EXPECT_EQ(error_of([&] { vq::rollback_settings_transaction(d, files); }), c.error);
    EXPECT_EQ(read_text(d / "core/keep.json"), "current");
  }
}

TEST(CommitJournal, TransactionCommitsAndRollsBack) {
  vq::test::ScratchDir dir;
  const fs::path d = dir.path();
  write_text(d / "core/a.json", "A0");
  vq::StickyFailure sticky;

  auto journal = vq::begin_settings_transaction(d, {d / "core/a.json", d / "agents/x/agent.json"});
  ASSERT_TRUE(fs::exists(journal_path(d)));
  auto on_disk = vq::parse_commit_journal(read_text(journal_path(d)));
  EXPECT_EQ(on_disk.state, vq::JournalState::pending);
  EXPECT_EQ(on_disk.files[0].relative_path, "core/a.json");
  EXPECT_EQ(on_disk.files[1].relative_path, "agents/x/agent.json");
  EXPECT_FALSE(on_disk.files[1].existed);

  write_text(d / "core/a.json", "A1");
  write_text(d / "agents/x/agent.json", "new");
  vq::rollback_settings_transaction(d, journal.files);
  EXPECT_EQ(read_text(d / "core/a.json"), "A0");
  EXPECT_FALSE(fs::exists(d / "agents/x/agent.json"));
  vq::rollback_settings_transaction(d, journal.files);  // an absent file stays absent
  vq::remove_commit_journal(d);
  vq::remove_commit_journal(d);  // a missing journal is fine

  journal = vq::begin_settings_transaction(d, {d / "core/a.json"});
  write_text(d / "core/a.json", "A2");
  vq::commit_settings_transaction(d, journal, sticky);
  EXPECT_FALSE(fs::exists(journal_path(d)));
  EXPECT_EQ(read_text(d / "core/a.json"), "A2");
  EXPECT_FALSE(sticky.get());
}

TEST(CommitJournal, CommitWhoseMarkFailsIsReportedButNotSticky) {
  vq::test::ScratchDir dir;
  const fs::path d = dir.path();
  vq::StickyFailure sticky;
  auto journal = vq::begin_settings_transaction(d, {d / "core/a.json"});
  write_text(d / "core/a.json", "new");

  // Writes beyond a few bytes now fail, so the committed state cannot be written; removing
  // the journal still works: the change stays, and the caller learns of the failure.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  small.rlim_cur = 8;
  ::setrlimit(RLIMIT_FSIZE, &small);
  std::string error = error_of([&] { vq::commit_settings_transaction(d, journal, sticky); });
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(error.rfind("SETTINGS_JOURNAL_COMMIT_FAILED: failed to write ", 0), 0u) << error;
  EXPECT_FALSE(fs::exists(journal_path(d)));
  EXPECT_EQ(read_text(d / "core/a.json"), "new");
  EXPECT_FALSE(sticky.get());
}

TEST(CommitJournal, CommitThatLeavesAPendingJournalFailsAndIsSticky) {
  vq::test::ScratchDir dir;
  const fs::path d = dir.path();
  vq::StickyFailure sticky;
  auto journal = vq::begin_settings_transaction(d, {d / "core/a.json"});
  // Neither replacing nor deleting the journal can work now.
  fs::remove(journal_path(d));
  fs::create_directories(journal_path(d) / "blocker");
  std::string error = error_of([&] { vq::commit_settings_transaction(d, journal, sticky); });
  EXPECT_EQ(error.rfind("SETTINGS_JOURNAL_COMMIT_FAILED: failed to replace ", 0), 0u) << error;
  EXPECT_EQ(sticky.get(), std::optional<std::string>(error));
}

TEST(CommitJournal, RecoveryAtStart) {
  struct Case {
    const char* name;
    json journal;                  // written as the journal (a string is written as is)
    std::optional<std::string> failure;  // expected text after "could not be rolled back: "
    bool journal_kept;
    bool rolled_back_logged;
  } cases[] = {
      {"pending half applied",
       journal_json("pending", {entry("core/a.json", "A0"), entry("agents/x/agent.json", std::nullopt)}),
       std::nullopt, false, true},
      {"pending with no files", journal_json("pending", json::array()), std::nullopt, false, true},
      {"committed", journal_json("committed", {entry("core/a.json", "A0")}), std::nullopt, false, false},
      {"listed twice: first snapshot wins",
       journal_json("pending", {entry("core/a.json", "A0"), entry("core/a.json", "later")}), std::nullopt, false, true},
      {"schema 2", journal_json("committed", json::array(), 2), "unsupported commit journal schema version 2", true,
       false},
      {"missing previous", journal_json("pending", {json{{"relativePath", "core/a.json"}, {"existed", true}}}),
       "commit journal is missing the previous contents of core/a.json", true, false},
      {"invalid previous",
       journal_json("pending", {json{{"relativePath", "core/a.json"}, {"existed", true}, {"previous", "@@@@"}}}),
       "commit journal previous contents of core/a.json are invalid: not valid Base64", true, false},
      {"unknown state", journal_json("done", json::array()),
       "commit journal is not valid JSON: unknown variant `done`, expected `pending` or `committed`", true, false},
      {"missing state", json{{"schemaVersion", 1}, {"createdAtUnixMs", 1}, {"files", json::array()}},
       "commit journal is not valid JSON: missing field `state`", true, false},
      {"duplicate key",
       R"({"schemaVersion":1,"state":"pending","state":"committed","createdAtUnixMs":1,"files":[]})",
       "commit journal is not valid JSON: duplicate field `state`", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vq::test::ScratchDir dir;
    const fs::path d = dir.path();
    write_text(d / "core/a.json", "A1");
    write_text(d / "agents/x/agent.json", "created by the change");
    write_text(journal_path(d), c.journal.is_string() ? c.journal.get<std::string>() : c.journal.dump(2));

    vq::log::ScopedCapture logs;
    auto failure = vq::recover_commit_journal(d);
    if (c.failure) {
      ASSERT_TRUE(failure);
      // Reading errors go on with the place where they were found.
      EXPECT_EQ(failure->rfind("SETTINGS_RECOVERY_FAILED: commit journal " + journal_path(d).string() +
                                   " could not be rolled back: " + *c.failure,
                               0),
                0u)
          << *failure;
    } else {
      EXPECT_FALSE(failure) << *failure;
    }
    EXPECT_EQ(fs::exists(journal_path(d)), c.journal_kept);
    auto rolled_back = logs.find("rolled back an uncommitted provider settings transaction");
    EXPECT_EQ(rolled_back.size(), c.rolled_back_logged ? 1u : 0u);
    if (!rolled_back.empty()) {
      EXPECT_EQ(rolled_back[0].level, vq::log::Level::warn);
      EXPECT_EQ(rolled_back[0].target, "velquined_infra::file_settings_repository");
      EXPECT_EQ(rolled_back[0].field("journal"), journal_path(d).string());
    }
    const bool restored = c.rolled_back_logged && !c.journal["files"].empty();
    const bool agent_listed = c.journal.is_object() && c.journal["files"].size() == 2 &&
                              c.journal["files"][1]["relativePath"] == "agents/x/agent.json";
    EXPECT_EQ(read_text(d / "core/a.json"), restored ? "A0" : "A1");
    EXPECT_EQ(fs::exists(d / "agents/x/agent.json"), !(restored && agent_listed));
  }
}

TEST(CommitJournal, FailedRecoveryBlocksTheRepositoryButNotTheUserProfile) {
  vq::test::ScratchDir dir;
  const fs::path d = dir.path();
  write_text(journal_path(d), journal_json("pending", json::array(), 2).dump());
  write_text(d / "plugin/datas/@velquine.core/config.json", R"({"providers":[{"name":"A","key":"sk-secret"}]})");

  vq::log::ScopedCapture logs;
  auto repo = vq::open_settings_repository(d);
  const std::string sticky = "SETTINGS_RECOVERY_FAILED: commit journal " + journal_path(d).string() +
                             " could not be rolled back: unsupported commit journal schema version 2";
  EXPECT_EQ(repo->sticky_failure(), std::optional<std::string>(sticky));
  EXPECT_EQ(repo->list_providers(), json::array());
  EXPECT_EQ(logs.find("refusing to read providers: " + sticky).size(), 1u);
  EXPECT_EQ(logs.find(sticky).size(), 1u);  // the sticky failure itself is logged once
  EXPECT_EQ(error_of([&] { repo->upsert_provider(json{{"name", "B"}}); }), sticky);
  EXPECT_EQ(error_of([&] { repo->delete_provider("A"); }), sticky);
  EXPECT_EQ(error_of([&] { repo->record_account_usage("A", "x"); }), sticky);
  EXPECT_EQ(error_of([&] { repo->get_model_settings(); }), sticky);
  EXPECT_EQ(error_of([&] { repo->save_model_settings(json::object()); }), sticky);
  EXPECT_EQ(repo->get_user_profile()["nickname"], "VornPilot");
  EXPECT_TRUE(fs::exists(journal_path(d)));
}
