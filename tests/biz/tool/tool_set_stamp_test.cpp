// The stamp of what a turn's tool set is made of changes with every change that alters the set
// (or the folders its file tools may read), stays equal otherwise, and is none when the set
// cannot be kept.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "biz/tool/tool_set_stamp.hpp"
#include "domain/fs/layout.hpp"
#include "support/scratch_dir.hpp"

namespace vq::tool {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ListedTool final : public BuiltinTool {
 public:
  ListedTool(std::string name, std::string description) : name_(std::move(name)), description_(std::move(description)) {}
  std::string_view name() const override { return name_; }
  ToolDefinition definition() const override { return ToolDefinition{name_, description_, json{{"type", "object"}}}; }
  rt::Task<ToolOutput> execute(json) const override { co_return ToolOutput{std::nullopt, json::object(), true}; }

 private:
  std::string name_;
  std::string description_;
};

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class ToolSetStampTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    static test::ScratchDir data_dir;
    ::setenv("VELQUINE_DATA_DIR", data_dir.path().c_str(), 1);
  }

  void SetUp() override {
    data_dir_ = layout::resolve_data_dir();
    fs::create_directories(data_dir_);
    for (const auto& entry : fs::directory_iterator(data_dir_)) fs::remove_all(entry.path());
    workspace_ = data_dir_ / "workspaces" / "space-1";
    fs::create_directories(workspace_);
    parts_.data_dir = data_dir_;
    parts_.extension = {std::make_shared<ListedTool>("@acme.notes:notes.sync", "sync")};
    parts_.mcp = {std::make_shared<ListedTool>("mcp__files__read", "reads")};
  }

  std::optional<std::string> stamp() const { return tool_set_stamp(workspace_, std::nullopt, parts_); }

  fs::path data_dir_;
  fs::path workspace_;
  ToolSetParts parts_;
};

TEST_F(ToolSetStampTest, EveryChangeOfTheSetChangesItAndNothingElseDoes) {
  struct Case {
    const char* change;
    std::function<void(ToolSetStampTest&)> apply;
    bool changes;
  };
  const Case cases[] = {
      {"nothing", [](auto&) {}, false},
      {"the same extension tools again",
       [](auto& t) { t.parts_.extension = std::vector(t.parts_.extension); }, false},
      {"an MCP tool listed again alike",
       [](auto& t) { t.parts_.mcp = {std::make_shared<ListedTool>("mcp__files__read", "reads")}; }, false},
      {"a file written in the workspace", [](auto& t) { write(t.workspace_ / "notes.txt", "x"); }, false},
      {"an extension installed, removed or updated",
       [](auto& t) { t.parts_.extension = {std::make_shared<ListedTool>("@acme.notes:notes.sync", "sync")}; }, true},
      {"an extension tool switched off", [](auto& t) { t.parts_.extension.clear(); }, true},
      {"an MCP server's tool list changed",
       [](auto& t) { t.parts_.mcp = {std::make_shared<ListedTool>("mcp__files__read", "reads files")}; }, true},
      {"an MCP server added",
       [](auto& t) { t.parts_.mcp.push_back(std::make_shared<ListedTool>("mcp__web__fetch", "fetches")); }, true},
      {"a workspace made", [](auto& t) { fs::create_directories(t.data_dir_ / "workspaces" / "space-2"); }, true},
      {"a team made", [](auto& t) { write(t.data_dir_ / "teams" / "team-1" / "team.json", "{}"); }, true},
      {"a team's asset folder set",
       [](auto& t) { write(t.data_dir_ / "teams" / "team-1" / "team.json", R"({"assetFolder":"/tmp/a"})"); }, true},
  };
  for (const auto& c : cases) {
    const auto before = stamp();
    ASSERT_TRUE(before) << c.change;
    c.apply(*this);
    const auto after = stamp();
    ASSERT_TRUE(after) << c.change;
    EXPECT_EQ(*before != *after, c.changes) << c.change;
  }
}

TEST_F(ToolSetStampTest, TheHomeFolderIsPartOfIt) {
  const char* home = std::getenv("HOME");
  const std::string saved = home ? home : "";
  const auto before = stamp();
  ::setenv("HOME", (data_dir_ / "elsewhere").c_str(), 1);
  const auto after = stamp();
  if (home) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  ASSERT_TRUE(before && after);
  EXPECT_NE(*before, *after);
}

TEST_F(ToolSetStampTest, NoneWhenTheSetCannotBeKept) {
  // A connector's agent tool is offered by the team's connectors, which the stamp does not see.
  parts_.is_connector_agent_tool = [](std::string_view name) { return name == "@acme.notes:notes.sync"; };
  EXPECT_FALSE(stamp());
  parts_.is_connector_agent_tool = nullptr;
  // A shared-asset root the sandbox does not accept makes a degraded set, warned about each turn.
  EXPECT_FALSE(tool_set_stamp(workspace_, data_dir_ / "missing", parts_));
  // A workspace root that cannot be made.
  write(data_dir_ / "blocked", "file");
  EXPECT_FALSE(tool_set_stamp(data_dir_ / "blocked" / "root", std::nullopt, parts_));
  // An accepted shared root is part of it.
  const auto shared = data_dir_.parent_path() / (data_dir_.filename().string() + "-shared");
  fs::create_directories(shared);
  const auto with_shared = tool_set_stamp(workspace_, shared, parts_);
  fs::remove_all(shared);
  ASSERT_TRUE(with_shared);
  EXPECT_NE(*with_shared, *stamp());
}

}  // namespace
}  // namespace vq::tool
