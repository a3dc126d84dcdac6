#include "biz/agent_workspace/resource_roots.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/error.hpp"
#include "support/scratch_dir.hpp"

namespace vq::agent_workspace {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class FakeStores final : public ResourceStores {
 public:
  AgentRecordView load_agent_record(const std::string& agent_id) override {
    if (agent_id == "agt_broken") throw Error("[STORAGE] agent.json unreadable");
    return record;
  }
  std::optional<SessionView> load_agent_session(const std::string&, const std::string& session_id) override {
    auto it = sessions.find(session_id);
    if (it == sessions.end()) return std::nullopt;
    return it->second;
  }
  AgentRecordView record;
  std::map<std::string, SessionView> sessions;
};

class ResourceRootsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::canonical(scratch.path());
    data = base / "data";
    own = base / "own";
    ws = base / "turn_ws";
    shared = base / "turn_shared";
    project = data / "workspaces" / "proj_1";
    skill = data / "skills" / "writer";
    for (const fs::path& d : {own / ".avatars", ws, shared, project, skill / "references", base / "outside"})
      fs::create_directories(d);
    for (const fs::path& f : {own / ".avatars" / "a.png", ws / "notes.md", shared / "pic.png", project / "a.txt",
                              skill / "SKILL.md", skill / "references" / "r.md", skill / "other.md",
                              base / "outside" / "secret.txt"})
      std::ofstream(f) << "x";
    fs::create_directory_symlink(base / "outside", ws / "out");
    fs::create_directory_symlink(ws, base / "ws_link");
    stores->record = {".avatars/a.png", own};
  }

  std::string turn_meta(std::optional<std::string> space = std::nullopt, bool with_shared = true) const {
    json meta{{"resourceWorkspaceRoot", ws.string()}};
    if (with_shared) meta["resourceSharedAssetRoot"] = shared.string();
    if (space) meta["resourceSpaceId"] = *space;
    return meta.dump();
  }

  // The resolved path (with "skill:" in front for skill resources), or the refusal.
  std::string ask(ResourceRequest request) {
    try {
      const AuthorizedResource r = authorizer.authorize_agent_resource(request);
      return (r.skill_resource ? "skill:" : "") + r.path.string();
    } catch (const Error& e) {
      return e.what();
    }
  }
  std::string in_session(std::string path, std::optional<std::string> turn = std::nullopt,
                         std::optional<std::string> space = std::nullopt) {
    return ask({"agt_x", std::move(path), "ses_1", std::move(turn), std::move(space)});
  }

  test::ScratchDir scratch;
  fs::path base, data, own, ws, shared, project, skill;
  std::shared_ptr<FakeStores> stores = std::make_shared<FakeStores>();
  ResourceAuthorizer::Clock::time_point now{};
  ResourceAuthorizer authorizer{stores, [this] { return SkillRootSources{data, std::nullopt}; },
                                [this] { return now; }};
};

TEST(LineReferences, Stripping) {
  const struct {
    std::string path;
    std::optional<std::string> expected;
  } cases[] = {
      {"a.txt:12", "a.txt"}, {"a.txt:3-5", "a.txt"}, {"a.txt:10:5", "a.txt"}, {"/x/a.txt:1:2-3", "/x/a.txt"},
      {"a.txt", std::nullopt}, {"a:b", std::nullopt}, {"a.txt:", std::nullopt}, {"a.txt:1-", std::nullopt},
      {"a.txt:1-2-3", std::nullopt}, {"a.txt:x:5", "a.txt:x"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_line_reference(c.path), c.expected) << c.path;
}

TEST(RecordedRoots, ReadingAndMetadata) {
  const auto refusal = [](json v) {
    try {
      return read_resource_root(v);
    } catch (const Error& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(refusal(5), "[FORBIDDEN] invalid resource root");
  EXPECT_EQ(refusal(nullptr), "[FORBIDDEN] invalid resource root");
  EXPECT_EQ(refusal(""), "[FORBIDDEN] resource root must be canonical");
  EXPECT_EQ(refusal("rel/dir"), "[FORBIDDEN] resource root must be canonical");
  EXPECT_EQ(refusal("/abs"), "/abs");
  EXPECT_EQ(turn_resource_workspace_root(R"({"resourceWorkspaceRoot":"/w"})"), "/w");
  EXPECT_EQ(turn_resource_workspace_root(R"({"resourceWorkspaceRoot":""})"), std::nullopt);
  EXPECT_EQ(turn_resource_workspace_root("not json"), std::nullopt);
}

TEST_F(ResourceRootsTest, SkillResources) {
  EXPECT_EQ(ask({"agt_x", (skill / "SKILL.md").string(), std::nullopt, std::nullopt, std::nullopt}),
            "skill:" + (skill / "SKILL.md").string());
  EXPECT_EQ(ask({"proj_1", (skill / "references" / "r.md").string() + ":4", std::nullopt, std::nullopt, std::nullopt}),
            "skill:" + (skill / "references" / "r.md").string());
  // A file in the skill folder's root other than SKILL.md is not a skill resource.
  EXPECT_EQ(ask({"proj_1", (skill / "other.md").string(), std::nullopt, std::nullopt, std::nullopt}),
            "Path is outside the authorized workspace");
  // A path holding NUL names no skill file, though a system call would read it cut at the NUL.
  EXPECT_EQ(ask({"proj_1", (skill / "SKILL.md").string() + std::string("\0x", 2), std::nullopt, std::nullopt,
                 std::nullopt})
                .rfind("skill:", 0),
            std::string::npos);
}

TEST_F(ResourceRootsTest, ProjectWorkspace) {
  const auto project_ask = [&](std::string path) {
    return ask({"proj_1", std::move(path), std::nullopt, std::nullopt, std::nullopt});
  };
  // Relative and absolute, with and without a line range.
  EXPECT_EQ(project_ask("a.txt"), (project / "a.txt").string());
  EXPECT_EQ(project_ask("a.txt:2-4"), (project / "a.txt").string());
  EXPECT_EQ(project_ask((project / "a.txt").string()), (project / "a.txt").string());
  EXPECT_EQ(project_ask((base / "outside" / "secret.txt").string()), "Path is outside the authorized workspace");
  EXPECT_EQ(project_ask("../../outside/secret.txt"), "Error: path '../../outside/secret.txt' escapes the sandbox.");
  // Missing but under the workspace: admitted as written.
  EXPECT_EQ(project_ask((project / "later.txt").string()), (project / "later.txt").string());
  // A relative path that is the workspace's own absolute path without its leading slash.
  EXPECT_EQ(project_ask((project / "a.txt").string().substr(1)), (project / "a.txt").string());
  // Missing relative path: what the sandbox resolver answers.
  EXPECT_EQ(project_ask("new/b.txt"), (project / "new" / "b.txt").string());
}

TEST_F(ResourceRootsTest, TeamWorkspaceUsesItsStoredAssetFolder) {
  const fs::path team = data / "teams" / "team_alpha";
  const fs::path outside = base / "team_assets";
  fs::create_directories(team / "workspace");
  fs::create_directories(team / "assets");
  fs::create_directories(outside);
  std::ofstream(outside / "deck.md") << "x";
  std::ofstream(team / "assets" / "deck.md") << "x";
  std::ofstream(team / "workspace" / "w.md") << "x";
  std::ofstream(team / "team.json") << json{{"assetFolder", "  assets "}}.dump();
  // A relative folder, even one inside the team folder, is no root: the team's workspace serves.
  EXPECT_EQ(ask({"team_alpha", "deck.md", std::nullopt, std::nullopt, std::nullopt}),
            (fs::canonical(team / "workspace") / "deck.md").string());
  EXPECT_EQ(ask({"team_alpha", (team / "workspace" / "w.md").string(), std::nullopt, std::nullopt, std::nullopt}),
            (fs::canonical(team / "workspace") / "w.md").string());
  // An absolute folder outside the data directory, as the team API stores it, is the root;
  // a path that climbs out of it is still refused.
  std::ofstream(team / "team.json") << json{{"assetFolder", outside.string()}}.dump();
  EXPECT_EQ(ask({"team_alpha", "deck.md", std::nullopt, std::nullopt, std::nullopt}), (outside / "deck.md").string());
  EXPECT_EQ(ask({"team_alpha", (outside / "deck.md").string(), std::nullopt, std::nullopt, std::nullopt}),
            (outside / "deck.md").string());
  EXPECT_EQ(ask({"team_alpha", "../outside/secret.txt", std::nullopt, std::nullopt, std::nullopt}),
            "Error: path '../outside/secret.txt' escapes the sandbox.");
  EXPECT_EQ(ask({"team_alpha", (base / "outside" / "secret.txt").string(), std::nullopt, std::nullopt, std::nullopt}),
            "Path is outside the authorized workspace");
  // Anything else opens nothing outside, and the workspace serves: a relative folder that climbs
  // out or leads out through a link; an absolute one that is a link, not canonical, inside the
  // data directory or holding it.
  fs::create_symlink(outside, team / "linked");
  fs::create_symlink(outside, base / "assets_link");
  for (const std::string& folder :
       {std::string("../../../team_assets"), std::string("linked"), (base / "assets_link").string(),
        (base / "outside" / ".." / "team_assets").string(), (team / "assets").string(), base.string(), std::string("/")}) {
    std::ofstream(team / "team.json") << json{{"assetFolder", folder}}.dump();
    EXPECT_EQ(ask({"team_alpha", "deck.md", std::nullopt, std::nullopt, std::nullopt}),
              (fs::canonical(team / "workspace") / "deck.md").string())
        << folder;
  }
  std::ofstream(team / "team.json") << "{}";
  EXPECT_EQ(ask({"team_alpha", "w.md", std::nullopt, std::nullopt, std::nullopt}),
            (fs::canonical(team / "workspace") / "w.md").string());
}

TEST_F(ResourceRootsTest, AvatarWithoutSession) {
  const fs::path avatar = own / ".avatars" / "a.png";
  EXPECT_EQ(ask({"agt_x", ".avatars/a.png", std::nullopt, std::nullopt, std::nullopt}), avatar.string());
  EXPECT_EQ(ask({"agt_x", ".avatars/a.png", std::nullopt, "t1", std::nullopt}),
            "[FORBIDDEN] turnId requires sessionId");
  EXPECT_EQ(ask({"agt_x", "notes.md", std::nullopt, std::nullopt, std::nullopt}),
            "[FORBIDDEN] only the current published avatar is accessible without a session");
  EXPECT_EQ(ask({"agt_broken", "x", std::nullopt, std::nullopt, std::nullopt}), "[STORAGE] agent.json unreadable");
  stores->record.avatar = "https://cdn/a.png";
  EXPECT_EQ(ask({"agt_x", "https://cdn/a.png", std::nullopt, std::nullopt, std::nullopt}),
            "[FORBIDDEN] no published local avatar");
  stores->record.avatar.reset();
  EXPECT_EQ(ask({"agt_x", ".avatars/a.png", std::nullopt, std::nullopt, std::nullopt}),
            "[FORBIDDEN] no published local avatar");
}

TEST_F(ResourceRootsTest, SessionRefusalsBeforeTheTurns) {
  stores->sessions["ses_other"] = {"agt_y", {{"t1", turn_meta(), std::nullopt, std::nullopt}}};
  stores->sessions["ses_empty"] = {"agt_x", {}};
  stores->sessions["ses_1"] = {"agt_x", {{"t1", turn_meta(), std::nullopt, std::nullopt}}};
  const auto with_session = [&](std::string session, std::optional<std::string> turn = std::nullopt) {
    return ask({"agt_x", "notes.md", std::move(session), std::move(turn), std::nullopt});
  };
  EXPECT_EQ(with_session(""), "[FORBIDDEN] invalid sessionId");
  EXPECT_EQ(with_session("a/b"), "[FORBIDDEN] invalid sessionId");
  EXPECT_EQ(with_session("ses_none"), "[FORBIDDEN] agent session not found");
  EXPECT_EQ(with_session("ses_other"), "[FORBIDDEN] session owner mismatch");
  EXPECT_EQ(with_session("ses_empty"), "[FORBIDDEN] session has no trusted resource context");
  EXPECT_EQ(with_session("ses_1", "t9"), "[FORBIDDEN] turn does not belong to session");
}

TEST_F(ResourceRootsTest, RecordedTurnRoots) {
  stores->sessions["ses_1"] = {"agt_x", {{"t1", turn_meta(), std::nullopt, std::nullopt}}};
  EXPECT_EQ(in_session("notes.md"), (ws / "notes.md").string());
  EXPECT_EQ(in_session("notes.md:3-9", " t1 "), (ws / "notes.md").string());
  EXPECT_EQ(in_session((ws / "notes.md").string() + ":7"), (ws / "notes.md").string());
  // A link out of the workspace: the sandbox walk refuses it, the canonical check catches it
  // when named by its absolute path.
  EXPECT_EQ(in_session("out/secret.txt"), "Error: path 'out/secret.txt' escapes the sandbox.");
  EXPECT_EQ(in_session((ws / "out" / "secret.txt").string()), "[FORBIDDEN] resource outside authorized workspace");
  EXPECT_EQ(in_session("missing.md"), "No such file or directory (os error 2)");
  // The shared-asset root: by its absolute path, or that path without the leading slash.
  EXPECT_EQ(in_session((shared / "pic.png").string()), (shared / "pic.png").string());
  EXPECT_EQ(in_session((shared / "pic.png").string().substr(1) + ":1"), (shared / "pic.png").string());
  EXPECT_EQ(in_session((base / "outside" / "secret.txt").string()), "[FORBIDDEN] resource outside authorized workspace");
}

TEST_F(ResourceRootsTest, TurnSelection) {
  const std::string team_meta = json{{"resourceSpaceId", "team_alpha"}}.dump();
  stores->sessions["ses_1"] = {"agt_x",
                               {{"t1", turn_meta(), std::nullopt, std::nullopt},
                                {"t2", std::nullopt, std::nullopt, std::nullopt},
                                {"t3", turn_meta("space_a"), std::nullopt, std::nullopt}}};
  now += 10s;  // past the cached roots
  EXPECT_EQ(in_session("notes.md"), "[FORBIDDEN] legacy review turn has no trusted root");
  EXPECT_EQ(in_session("notes.md", "t3"), (ws / "notes.md").string());
  EXPECT_EQ(in_session("notes.md", "t3", "space_b"), "[FORBIDDEN] resource space mismatch");
  EXPECT_EQ(in_session("notes.md", "t3", " space_a "), (ws / "notes.md").string());

  stores->sessions["ses_1"] = {"agt_x",
                               {{"t1", team_meta, std::nullopt, std::nullopt},
                                {"t2", std::nullopt, std::nullopt, "team_alpha"}}};
  now += 10s;  // past the cached roots
  EXPECT_EQ(in_session("notes.md"), "[FORBIDDEN] ambiguous session resource roots; turnId required");
  EXPECT_EQ(in_session("notes.md", "t1"), "[FORBIDDEN] incomplete resource context");

  // Null metadata is no metadata: the first turn falls back to the agent's own folder.
  stores->sessions["ses_1"] = {"agt_x", {{"t1", "null", std::nullopt, std::nullopt}}};
  now += 10s;  // past the cached roots
  EXPECT_EQ(in_session(".avatars/a.png", "t1"), (own / ".avatars" / "a.png").string());
  stores->sessions["ses_1"] = {"agt_x", {{"t1", "{not json", std::nullopt, std::nullopt}}};
  now += 10s;  // past the cached roots
  EXPECT_EQ(in_session("notes.md", "t1"), "[FORBIDDEN] invalid turn metadata");
  // A workspace root recorded with the turn itself.
  stores->sessions["ses_1"] = {"agt_x", {{"t1", std::nullopt, ws.string(), std::nullopt}}};
  now += 10s;  // past the cached roots
  EXPECT_EQ(in_session("notes.md", "t1"), (ws / "notes.md").string());
  stores->sessions["ses_1"] = {"agt_x", {{"t1", std::nullopt, "relative", std::nullopt}}};
  now += 10s;  // past the cached roots
  EXPECT_EQ(in_session("notes.md", "t1"), "[FORBIDDEN] resource root must be canonical");
  stores->sessions["ses_1"] = {"agt_x", {{"t1", json{{"resourceWorkspaceRoot", 4}}.dump(), std::nullopt, std::nullopt}}};
  now += 10s;  // past the cached roots
  EXPECT_EQ(in_session("notes.md", "t1"), "[FORBIDDEN] invalid resource root");
  // A shared root member that is present but null is read like any other value: refused.
  stores->sessions["ses_1"] = {
      "agt_x",
      {{"t1", json{{"resourceWorkspaceRoot", ws.string()}, {"resourceSharedAssetRoot", nullptr}}.dump(), std::nullopt,
        std::nullopt}}};
  now += 10s;  // past the cached roots
  EXPECT_EQ(in_session("notes.md", "t1"), "[FORBIDDEN] invalid resource root");
}

TEST_F(ResourceRootsTest, RootsNoLongerCanonicalAndCache) {
  const std::string linked = json{{"resourceWorkspaceRoot", (base / "ws_link").string()}}.dump();
  stores->sessions["ses_1"] = {"agt_x", {{"t1", linked, std::nullopt, std::nullopt}}};
  EXPECT_EQ(in_session("notes.md", "t1"), "[FORBIDDEN] recorded workspace is no longer canonical");

  stores->sessions["ses_2"] = {"agt_x", {{"t1", turn_meta(), std::nullopt, std::nullopt}}};
  const auto ask2 = [&] { return ask({"agt_x", "notes.md", "ses_2", "t1", std::nullopt}); };
  EXPECT_EQ(ask2(), (ws / "notes.md").string());
  // Within 4 whole seconds the cached roots are used even though the metadata changed.
  stores->sessions["ses_2"].turns[0].metadata_json = "{not json";
  now += 4999ms;
  EXPECT_EQ(ask2(), (ws / "notes.md").string());
  now += 1ms;
  EXPECT_EQ(ask2(), "[FORBIDDEN] invalid turn metadata");
}

TEST_F(ResourceRootsTest, CachedRootsAreBoundedByTrimmedKeysAgeAndCount) {
  stores->sessions["ses_1"] = {"agt_x", {{"t1", turn_meta("space_a"), std::nullopt, std::nullopt}}};
  // Padded ids select the same turn and space: one entry, however many paddings are sent.
  for (int i = 0; i < 100; ++i) {
    const std::string pad(static_cast<std::size_t>(i), ' ');
    ASSERT_EQ(in_session("notes.md", pad + "t1" + pad, pad + "space_a"), (ws / "notes.md").string());
  }
  EXPECT_EQ(authorizer.cached_roots(), 1u);

  // Past the lifetime an entry can never serve again: the next insert lets it go.
  stores->sessions["ses_2"] = {"agt_x", {{"t1", turn_meta(), std::nullopt, std::nullopt}}};
  now += 5s;
  EXPECT_EQ(ask({"agt_x", "notes.md", "ses_2", "t1", std::nullopt}), (ws / "notes.md").string());
  EXPECT_EQ(authorizer.cached_roots(), 1u);

  // Within the lifetime, at most the capacity; the oldest goes first.
  const std::size_t sessions = ResourceAuthorizer::kCacheCapacity + 50;
  for (std::size_t i = 0; i < sessions; ++i)
    stores->sessions["ses_n" + std::to_string(i)] = {"agt_x", {{"t1", turn_meta(), std::nullopt, std::nullopt}}};
  for (std::size_t i = 0; i < sessions; ++i) {
    now += 1ms;
    ASSERT_EQ(ask({"agt_x", "notes.md", "ses_n" + std::to_string(i), "t1", std::nullopt}), (ws / "notes.md").string());
  }
  EXPECT_EQ(authorizer.cached_roots(), ResourceAuthorizer::kCacheCapacity);
  stores->sessions["ses_n0"].turns[0].metadata_json = "{not json";
  stores->sessions["ses_n" + std::to_string(sessions - 1)].turns[0].metadata_json = "{not json";
  EXPECT_EQ(ask({"agt_x", "notes.md", "ses_n0", "t1", std::nullopt}), "[FORBIDDEN] invalid turn metadata");
  EXPECT_EQ(ask({"agt_x", "notes.md", "ses_n" + std::to_string(sessions - 1), "t1", std::nullopt}),
            (ws / "notes.md").string());
}

}  // namespace
}  // namespace vq::agent_workspace
