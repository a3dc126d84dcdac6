#include "infra/mcp_server_registry/mcp_server_registry.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "support/error_of.hpp"
#include "support/scratch_dir.hpp"

namespace vq::mcp {
namespace {

void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

TEST(McpServerRegistry, MissingFileIsEmptyAndStaysMissing) {
  test::ScratchDir dir;
  McpServerRegistry registry(dir / "mcp_servers.json");
  EXPECT_TRUE(registry.list_servers().empty());
  EXPECT_FALSE(registry.remove_server("x"));
  EXPECT_FALSE(std::filesystem::exists(registry.path()));
}

TEST(McpServerRegistry, BareArrayIsRewrittenAsDocument) {
  test::ScratchDir dir;
  const auto path = dir / "mcp_servers.json";
  write(path, R"([{"name":"a","command":"x"},["b","y"]])");
  McpServerRegistry registry(path);
  registry.register_server(new_mcp_server_config("a", "z", {}, {}));
  const auto servers = registry.list_servers();
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].command, "z");  // kept its place
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(text.starts_with("{\n  \"schemaVersion\": 1,\n  \"servers\": [")) << text;
}

TEST(McpServerRegistry, ReadFailuresNameThePath) {
  test::ScratchDir dir;
  const auto path = dir / "mcp_servers.json";
  write(path, R"({"servers":{}})");
  EXPECT_EQ(test::error_of([&] { load_mcp_servers(path); }), path.string() + ": expected a servers array");
  write(path, R"({"servers":[{"name":"a/b","command":"x"}]})");
  EXPECT_EQ(test::error_of([&] { load_mcp_servers(path); }), path.string() + ": MCP server name is invalid");
  write(path, "{\"servers\":[\n{\"name\":\"a\",\"command\":7}]}");
  EXPECT_EQ(test::error_of([&] { load_mcp_servers(path); }),
            path.string() + ": invalid type: integer `7`, expected a string");
  write(path, R"({"servers":[{"name":"a","command":"x","command":"y"}]})");
  EXPECT_EQ(test::error_of([&] { load_mcp_servers(path); }), path.string() + ": duplicate field `command`");
}

TEST(McpServerRegistry, InvalidEntryLeavesTheFileUntouched) {
  test::ScratchDir dir;
  McpServerRegistry registry(dir / "mcp_servers.json");
  registry.register_server(new_mcp_server_config("ok", "x", {}, {}));
  EXPECT_EQ(test::error_of([&] { registry.register_server(McpServerConfig{"a/b", "x", {}, {}}); }),
            "MCP server name is invalid");
  EXPECT_EQ(registry.list_servers().size(), 1u);
}

TEST(McpServerRegistry, FileSystemFailuresCarryTheSystemsMessage) {
  test::ScratchDir dir;
  std::filesystem::create_directories(dir / "folder.json");
  write(dir / "plain", "x");
  const struct {
    const char* what;
    std::function<void()> run;
    std::string message;
  } rows[] = {
      {"read", [&] { load_mcp_servers(dir / "folder.json"); },
       (dir / "folder.json").string() + ": failed to read config: Is a directory (os error 21)"},
      {"create folder", [&] { save_mcp_servers(dir / "plain" / "sub" / "mcp_servers.json", {}); },
       "failed to create MCP data dir: Not a directory (os error 20)"},
      // The step, then the system's message: the writer's own wording and path are not repeated.
      {"replace", [&] { save_mcp_servers(dir / "folder.json", {}); },
       "failed to replace MCP servers: Is a directory (os error 21)"},
  };
  for (const auto& row : rows) EXPECT_EQ(test::error_of(row.run), row.message) << row.what;
}

}  // namespace
}  // namespace vq::mcp
