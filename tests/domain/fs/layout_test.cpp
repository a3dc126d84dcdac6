#include "domain/fs/layout.hpp"

#include <gtest/gtest.h>

#include <set>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "common/error.hpp"
#include "common/util/ids.hpp"
#include "domain/fs/data_dir_pin.hpp"

namespace vq::layout {
namespace {

namespace stdfs = std::filesystem;

TEST(DataDirResolution, FirstMatchWins) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Env env;
    std::optional<Path> cwd;
    Path expected;
  };
  const Path cwd = "/work/cwd";
  const Case cases[] = {
      {"data dir trimmed", {{"VELQUINE_DATA_DIR", "  /tmp/x \t"}, {"VELQUINE_HOME", "/v"}}, cwd, "/tmp/x"},
      {"unicode blanks trimmed", {{"VELQUINE_DATA_DIR", "\u3000/tmp/y\u00A0"}}, cwd, "/tmp/y"},
      {"blank data dir skipped", {{"VELQUINE_DATA_DIR", "   "}, {"VELQUINE_HOME", "/v/home"}}, cwd, "/v/home"},
      {"non-UTF-8 skipped", {{"VELQUINE_DATA_DIR", "/tmp/\xff"}, {"VELQUINE_HOME", "/v"}}, cwd, "/v"},
      {"relative made absolute", {{"VELQUINE_DATA_DIR", "rel/dir"}}, cwd, "/work/cwd/rel/dir"},
      {"relative kept without cwd", {{"VELQUINE_DATA_DIR", "rel/dir"}}, std::nullopt, "rel/dir"},
      {"home before projects", {{"VELQUINE_HOME", "/v"}, {"VELQUINE_PROJECTS_DIR", "/a/b/projects"}}, cwd, "/v"},
      {"projects parent", {{"VELQUINE_PROJECTS_DIR", "/a/b/projects"}, {"HOME", "/h"}}, cwd, "/a/b"},
      {"projects trailing slash", {{"VELQUINE_PROJECTS_DIR", "/a/b/projects/"}}, cwd, "/a/b"},
      {"projects relative", {{"VELQUINE_PROJECTS_DIR", "projects"}}, cwd, "/work/cwd"},
      {"projects root skipped", {{"VELQUINE_PROJECTS_DIR", "/"}, {"HOME", "/h"}}, cwd, "/h/.velquine"},
      {"env SIT any case", {{"VELQUINE_ENV", "SIT"}, {"HOME", "/h"}}, cwd, "/h/.velquine-sit"},
      {"env with blank, mode sit", {{"VELQUINE_ENV", " sit"}, {"VELQUINE_MODE", "sit"}, {"HOME", "/h"}}, cwd,
       "/h/.velquine-sit"},
      {"env with blank alone", {{"VELQUINE_ENV", " sit"}, {"HOME", "/h"}}, cwd, "/h/.velquine"},
      {"mode Sit", {{"VELQUINE_MODE", "Sit"}, {"HOME", "/h"}}, cwd, "/h/.velquine-sit"},
      {"home not trimmed", {{"HOME", " /h "}}, cwd, " /h /.velquine"},
      {"empty home", {{"HOME", ""}}, cwd, ".velquine"},
      {"nothing set", {}, cwd, ".velquine"},
      {"nothing set, sit", {{"VELQUINE_ENV", "sit"}}, cwd, ".velquine-sit"},
  };
  for (const auto& c : cases) {
    const EnvReader env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    EXPECT_EQ(resolve_data_dir(env, c.cwd).native(), c.expected.native()) << c.name;
  }
}

TEST(DataDirResolution, PathEqualityByComponents) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"/a/b", "/a/b/", true},  {"/a//b", "/a/b", true},  {"/a/./b", "/a/b", true},
      {"/a/b/..", "/a", false}, {"/a/b", "/a/c", false},  {"a", "/a", false},
      {"./a", "a", false},      {"/work/cwd/", "/work/cwd", true},
  };
  for (const auto& [a, b, same] : cases) EXPECT_EQ(same_path(a, b), same) << a << " vs " << b;
  EXPECT_EQ(path_from_trimmed("  /x/y \n").native(), "/x/y");
}

TEST(Layout, BuildersComposeUnderTheBase) {
  const Path d = "/d";
  const std::pair<Path, const char*> cases[] = {
      {core_dir(d), "/d/core"},
      {core_file_path(d, "models.json"), "/d/core/models.json"},
      {core_file_path(d, "tools.json"), "/d/core/tools.json"},
      {user_profile_path(d), "/d/core/user.json"},
      {account_usage_path(d), "/d/core/account_usage.json"},
      {commit_journal_path(d), "/d/core/.tx-journal.json"},
      {team_tombstones_path(d), "/d/core/team_tombstones.json"},
      {vault_sync_path(d), "/d/core/vault_sync.json"},
      {chat_queues_path(d), "/d/core/chat_queues.json"},
      {agents_dir(d), "/d/agents"},
      {agent_dir(d, "agt_1"), "/d/agents/agt_1"},
      {agent_json_path(d, "agt_1"), "/d/agents/agt_1/agent.json"},
      {agent_workspace_dir(d, "agt_1"), "/d/agents/agt_1/workspace"},
      {agent_session_db_path(d, "agt_1"), "/d/agents/agt_1/session.db"},
      {named_workspace_dir(d, "agt_\u00e4/x"), "/d/workspaces/agt_%C3%A4%2Fx"},
      {named_workspace_dir(d, "a/b"), "/d/workspaces/a%2Fb"},
      {named_workspace_dir(d, "a_b"), "/d/workspaces/a_b"},
      {named_workspace_dir(d, ""), "/d/workspaces/default"},
      {named_workspace_dir(d, ".."), "/d/workspaces/%2E%2E"},
      {named_workspace_dir(d, "a-B9\xff"), "/d/workspaces/a-B9%FF"},
      {teams_dir(d), "/d/teams"},
      {teams_member_dir(d, "team_a"), "/d/teams/team_a"},
      {team_json_path(d, "team_a"), "/d/teams/team_a/team.json"},
      {team_db_path(d, "team_a"), "/d/teams/team_a/team.db"},
      {team_knowledge_dir(d, "team_a"), "/d/teams/team_a/knowledge"},
      {team_knowledge_file_path(d, "team_a", "charter"), "/d/teams/team_a/knowledge/charter.md"},
      {team_workspace_dir(d, "team_a"), "/d/teams/team_a/workspace"},
      {attachments_dir(d), "/d/attachments"},
      {attachment_metadata_path(d, "att_1"), "/d/attachments/.att_1.json"},
      {browser_dir(d), "/d/browser"},
      {browser_sessions_dir(d), "/d/browser/sessions"},
      {browser_extensions_dir(d), "/d/browser/extensions"},
      {relay_extension_dir(d), "/d/browser/relay-extension"},
      {cache_dir(d), "/d/cache"},
      {analytics_db_path(d), "/d/cache/analytics.db"},
      {plugin_dir(d), "/d/plugin"},
      {plugin_files_dir(d), "/d/plugin/files"},
      {plugin_file_path(d, "@velquine.core"), "/d/plugin/files/@velquine.core"},
      {datas_dir(d), "/d/plugin/datas"},
      {legacy_agent_memory_dir(d, "k"), "/d/memorys/k"},
      {legacy_sessions_dir(d), "/d/sessions"},
      {legacy_session_dir(d, "s1"), "/d/sessions/s1"},
      {legacy_session_sqlite_path(d, "s1"), "/d/sessions/s1/session.sqlite"},
      {bin_dir(d), "/d/bin"},
      {workspaces_dir(d), "/d/workspaces"},
      {logs_dir(d), "/d/logs"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got.native(), want);
}

TEST(Layout, NamedWorkspacesAreOneFolderPerKey) {
  const Path d = "/d";
  const std::string long_a(300, 'a');
  const std::vector<std::string> keys{"a/b", "a_b", "a%2Fb", ".", "..", "_", "__", long_a, long_a + "b",
                                      std::string(100, '/') + "x", std::string(100, '/') + "y"};
  std::set<Path> seen;
  for (const auto& k : keys) {
    const Path p = named_workspace_dir(d, k);
    EXPECT_TRUE(seen.insert(p).second) << k;
    EXPECT_EQ(p.parent_path(), d / "workspaces") << k;
    EXPECT_LE(p.filename().string().size(), 200u) << k;
    EXPECT_NE(p.filename(), ".");
    EXPECT_NE(p.filename(), "..");
  }
}

TEST(Layout, KeysThatAreNotOneSegmentAreRefused) {
  const Path d = "/d";
  using Builder = std::function<Path(std::string_view)>;
  const std::pair<const char*, Builder> builders[] = {
      {"core_file_path", [&](std::string_view k) { return core_file_path(d, k); }},
      {"agent_dir", [&](std::string_view k) { return agent_dir(d, k); }},
      {"agent_json_path", [&](std::string_view k) { return agent_json_path(d, k); }},
      {"agent_workspace_dir", [&](std::string_view k) { return agent_workspace_dir(d, k); }},
      {"agent_session_db_path", [&](std::string_view k) { return agent_session_db_path(d, k); }},
      {"teams_member_dir", [&](std::string_view k) { return teams_member_dir(d, k); }},
      {"team_json_path", [&](std::string_view k) { return team_json_path(d, k); }},
      {"team_knowledge_file_path", [&](std::string_view k) { return team_knowledge_file_path(d, "team_a", k); }},
      {"attachment_metadata_path", [&](std::string_view k) { return attachment_metadata_path(d, k); }},
      {"plugin_file_path", [&](std::string_view k) { return plugin_file_path(d, k); }},
      {"legacy_agent_memory_dir", [&](std::string_view k) { return legacy_agent_memory_dir(d, k); }},
      {"legacy_session_sqlite_path", [&](std::string_view k) { return legacy_session_sqlite_path(d, k); }},
      {"join_key", [&](std::string_view k) { return join_key(d, k); }},
  };
  const std::string_view bad[] = {"", ".", "..", "../etc", "a/b", "/abs", "a\\b", "..\\x", std::string_view("a\0b", 3)};
  for (const auto& [name, build] : builders) {
    for (std::string_view key : bad) {
      try {
        const Path p = build(key);
        ADD_FAILURE() << name << " accepted '" << key << "' as " << p;
      } catch (const Error& e) {
        EXPECT_EQ(e.code(), "INVALID_ARGUMENT") << name;
      }
    }
    EXPECT_NO_THROW(build("..a.b c"));  // dots and blanks inside one segment are fine
  }
}

TEST(Layout, IdRules) {
  const std::pair<std::string, bool> team_ids[] = {
      {"team_abc", true},   {"  team_abc\t", true}, {"team_", true},
      {"abc", false},       {"Team_abc", false},    {"team_a/b", false},
      {"team_a\\b", false}, {"team_..x", false},    {std::string("team_a\0", 7), false},
      {"team_9e81e7b963c71363e2fb3eefcfecfc0e", false},
  };
  for (const auto& [id, ok] : team_ids) EXPECT_EQ(is_team_scope_id(id), ok) << id;

  const std::pair<std::string, bool> attachment_ids[] = {
      {"att_a", true},   {"att_Ab_9", true},  {"att_", false},
      {"att_a-b", false}, {"att_a.b", false}, {"ATT_abc", false},
      {"att_" + std::string(76, 'x'), true}, {"att_" + std::string(77, 'x'), false},
  };
  for (const auto& [id, ok] : attachment_ids) EXPECT_EQ(is_attachment_id(id), ok) << id;
}

class LayoutOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = stdfs::temp_directory_path() / ("vq-layout-" + short_hex(16));
    stdfs::create_directories(d_);
  }
  void TearDown() override { stdfs::remove_all(d_); }
  void touch(const Path& p) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p) << "{}";
  }
  Path d_;
};

TEST_F(LayoutOnDisk, TeamFolders) {
  EXPECT_EQ(team_dir_if_exists(d_, "team_abc"), std::nullopt);
  EXPECT_TRUE(list_team_ids(d_).empty());  // no teams folder yet

  const Path made = ensure_team_dir(d_, "  team_abc ");
  EXPECT_EQ(made, d_ / "teams" / "team_abc");
  EXPECT_TRUE(stdfs::is_directory(made));
  EXPECT_EQ(team_dir_if_exists(d_, " team_abc"), made);

  try {
    ensure_team_dir(d_, "team_../x");
    ADD_FAILURE() << "escaping id accepted";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "[INVALID_ARGUMENT] invalid teamId 'team_../x'");
  }
  EXPECT_THROW(ensure_team_dir(d_, "abc"), Error);

  stdfs::create_directories(d_ / "teams" / "team_def");
  stdfs::create_directories(d_ / "teams" / "other");
  stdfs::create_directories(d_ / "teams" / "team_9e81e7b963c71363e2fb3eefcfecfc0e");
  touch(d_ / "teams" / "team_file");
  auto listed = list_team_ids(d_);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<Path>{d_ / "teams" / "team_abc", d_ / "teams" / "team_def"}));
  EXPECT_EQ(team_dir_if_exists(d_, "team_file"), std::nullopt);

  touch(d_ / "blocked");
  EXPECT_THROW(ensure_team_dir(d_ / "blocked", "team_x"), Error);
}

TEST_F(LayoutOnDisk, AttachmentMetadataRemoval) {
  EXPECT_NO_THROW(remove_attachment_metadata(d_, "att_never"));
  touch(attachment_metadata_path(d_, "att_1"));
  remove_attachment_metadata(d_, "att_1");
  EXPECT_FALSE(stdfs::exists(attachment_metadata_path(d_, "att_1")));
  try {
    remove_attachment_metadata(d_, "att_../../x");
    ADD_FAILURE() << "bad id accepted";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "[INVALID_ARGUMENT] invalid attachment id");
  }
  touch(attachment_metadata_path(d_, "att_2") / "inside");  // a non-empty folder cannot be removed
  try {
    remove_attachment_metadata(d_, "att_2");
    ADD_FAILURE() << "removal of a non-empty folder reported success";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("[IO_ERROR] cannot remove attachment metadata: ", 0), 0u) << e.what();
  }
}

TEST_F(LayoutOnDisk, ScopedExtensionFoldersAreFlattened) {
  const Path files = plugin_files_dir(d_);
  touch(files / "@demo" / "tool" / "manifest.json");
  touch(files / "@demo" / "notes" / "readme.md");  // no manifest: stays
  touch(files / "@kept" / "tool" / "manifest.json");
  touch(files / "@kept.tool" / "manifest.json");    // target exists: both stay
  touch(files / "@a.b" / "c" / "manifest.json");    // outer name with a dot: not a scope folder
  touch(files / "@solo" / "x" / "manifest.json");
  flatten_scoped_extension_dirs(d_);

  EXPECT_TRUE(stdfs::exists(files / "@demo.tool" / "manifest.json"));
  EXPECT_FALSE(stdfs::exists(files / "@demo" / "tool"));
  EXPECT_TRUE(stdfs::exists(files / "@demo" / "notes" / "readme.md"));
  EXPECT_TRUE(stdfs::exists(files / "@kept" / "tool" / "manifest.json"));
  EXPECT_TRUE(stdfs::exists(files / "@kept.tool" / "manifest.json"));
  EXPECT_TRUE(stdfs::exists(files / "@a.b" / "c" / "manifest.json"));
  EXPECT_TRUE(stdfs::exists(files / "@solo.x" / "manifest.json"));
  EXPECT_FALSE(stdfs::exists(files / "@solo"));  // emptied scope folder removed

  EXPECT_NO_THROW(flatten_scoped_extension_dirs(d_ / "missing"));
}

// Pinning writes the process environment and may change directory: restore both.
class Pinning : public LayoutOnDisk {
 protected:
  void SetUp() override {
    LayoutOnDisk::SetUp();
    for (const char* name : kVars) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
    cwd_ = stdfs::current_path();
  }
  void TearDown() override {
    stdfs::current_path(cwd_);
    for (const auto& [name, v] : saved_) {
      if (v) setenv(name, v->c_str(), 1);
      else unsetenv(name);
    }
    LayoutOnDisk::TearDown();
  }
  static constexpr const char* kVars[] = {"VELQUINE_DATA_DIR", "VELQUINE_HOME", "VELQUINE_PROJECTS_DIR",
                                          "VELQUINE_ENV",      "VELQUINE_MODE", "HOME"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
  Path cwd_;
};

TEST_F(Pinning, OptionWinsAndIsVerified) {
  setenv("VELQUINE_HOME", "/elsewhere", 1);
  const Path pinned = pin_data_dir(d_ / "data/");
  EXPECT_EQ(pinned, d_ / "data/");
  EXPECT_EQ(std::string(std::getenv("VELQUINE_DATA_DIR")), pinned.native());
  EXPECT_EQ(verify_pinned_data_dir(d_ / "data"), pinned);
  EXPECT_EQ(verify_pinned_data_dir(std::nullopt), pinned);
  try {
    verify_pinned_data_dir(d_ / "other");
    ADD_FAILURE() << "mismatch accepted";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "data dir " + (d_ / "other").native() +
                                         " does not match pinned VELQUINE_DATA_DIR " + pinned.native());
  }
}

TEST_F(Pinning, BlankVariableIsReplacedByTheDefault) {
  setenv("VELQUINE_DATA_DIR", "  \t ", 1);
  setenv("HOME", d_.c_str(), 1);
  EXPECT_EQ(pin_data_dir(std::nullopt), d_ / ".velquine");
  EXPECT_EQ(verify_pinned_data_dir(std::nullopt), d_ / ".velquine");
}

TEST_F(Pinning, RelativeOptionIsJoinedToTheWorkingDirectory) {
  stdfs::current_path(d_);
  const Path cwd = stdfs::current_path();
  EXPECT_EQ(pin_data_dir(Path("rel/dir")), cwd / "rel/dir");
  EXPECT_EQ(verify_pinned_data_dir(Path("rel/dir")), cwd / "rel/dir");
  EXPECT_EQ(verify_pinned_data_dir(Path("./rel/dir/")), cwd / "rel/dir");
}

TEST_F(Pinning, UnpinnedIsRefused) {
  for (const char* value : {static_cast<const char*>(nullptr), "", " \u3000 ", "/tmp/\xff"}) {
    if (value) setenv("VELQUINE_DATA_DIR", value, 1);
    else unsetenv("VELQUINE_DATA_DIR");
    try {
      verify_pinned_data_dir(std::nullopt);
      ADD_FAILURE() << "accepted " << (value ? value : "(unset)");
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "VELQUINE_DATA_DIR is not pinned; call install_process_env before the async runtime starts");
    }
  }
}

}  // namespace
}  // namespace vq::layout
