#include "domain/mcp/mcp_server_config.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/json/node.hpp"
#include "support/error_of.hpp"

namespace vq::mcp {
namespace {

std::string problem(std::string name, std::string command, std::vector<std::string> args = {},
                    std::map<std::string, std::string> env = {}) {
  const std::string text = test::error_of([&] { new_mcp_server_config(name, command, args, env); });
  return text == "<no error>" ? "" : text;
}

TEST(McpServerConfig, ValidationRulesInOrder) {
  EXPECT_EQ(problem(std::string(128, 'n'), "c"), "");
  EXPECT_EQ(problem(std::string(129, 'n'), "c"), "MCP server name is invalid");
  EXPECT_EQ(problem("   ", "c"), "MCP server name is invalid");
  EXPECT_EQ(problem("a/b", " "), "MCP server name is invalid");  // the name is reported first
  EXPECT_EQ(problem("a\u0085b", "c"), "MCP server name is invalid");
  EXPECT_EQ(problem("my server é", "c"), "");
  EXPECT_EQ(problem("n", "  "), "MCP server command is invalid");
  EXPECT_EQ(problem("n", "c", {"a\tb"}), "MCP server args are invalid");
  EXPECT_EQ(problem("n", "c", {""}), "");
  EXPECT_EQ(problem("n", "c", {}, {{"A=B", "v"}}), "MCP server env is invalid");
  EXPECT_EQ(problem("n", "c", {}, {{"", "v"}}), "MCP server env is invalid");
  EXPECT_EQ(problem("n", "c", {}, {{"K", "line\nnext"}}), "");
  EXPECT_EQ(problem("n", "c", {}, {{"K", std::string("a\0b", 3)}}), "MCP server env is invalid");
  EXPECT_EQ(new_mcp_server_config(" n ", " run ", {}, {}).command, "run");
}

TEST(McpServerConfig, StoredEntryForms) {
  auto two = read_mcp_server_entry(nlohmann::json::parse(R"(["fs","npx"])"));
  EXPECT_EQ(two, (McpServerConfig{"fs", "npx", {}, {}}));
  auto full = read_mcp_server_entry(nlohmann::json::parse(R"({"name":"fs","command":"npx","note":1,"env":{"K":"v"}})"));
  EXPECT_EQ(full.env.at("K"), "v");
  EXPECT_EQ(read_mcp_server_entry(json::parse(R"({"command":"npx","name":"fs","name2":[]})")).name, "fs");
  EXPECT_EQ(mcp_server_entry_json(two).dump(), R"({"name":"fs","command":"npx","args":[],"env":{}})");
}

// The reader's own texts, without a document position, for the node and the value forms alike.
TEST(McpServerConfig, StoredEntryErrorsAreTheReadersTexts) {
  const struct {
    const char* entry;
    const char* error;
  } cases[] = {
      {R"(["fs"])", "invalid length 1, expected struct McpServerConfigDe with 4 elements"},
      {R"(["fs","npx",[],{},1])", "invalid length 5, expected fewer elements in array"},
      {R"({"name":"fs"})", "missing field `command`"},
      {R"({"args":[]})", "missing field `name`"},
      {R"({"name":5,"command":"npx"})", "invalid type: integer `5`, expected a string"},
      {R"({"name":"fs","command":"npx","args":["a",2]})", "invalid type: integer `2`, expected a string"},
      {R"({"name":"fs","command":"npx","args":"a"})", R"(invalid type: string "a", expected a sequence)"},
      {R"({"name":"fs","command":"npx","env":{"K":true}})", "invalid type: boolean `true`, expected a string"},
      {R"("fs")", R"(invalid type: string "fs", expected struct McpServerConfigDe)"},
      {R"({"name":"a/b","command":"npx"})", "MCP server name is invalid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::error_of([&] { read_mcp_server_entry(json::parse(c.entry)); }), c.error) << c.entry;
    EXPECT_EQ(test::error_of([&] { read_mcp_server_entry(nlohmann::json::parse(c.entry)); }), c.error) << c.entry;
  }
  EXPECT_EQ(test::error_of([&] { read_mcp_server_entry(json::parse(R"({"name":"a","name":"b","command":"x"})")); }),
            "duplicate field `name`");
}

TEST(McpServerConfig, StderrTailKeepsTheLastBytes) {
  McpStderrTail tail;
  for (int i = 0; i < 5; ++i) tail.append(std::string(999, static_cast<char>('a' + i)) + "\n");  // 5000 bytes
  const std::string text = tail.text();
  ASSERT_EQ(text.size(), 2048u);
  EXPECT_EQ(text.substr(text.size() - 4), "eee\n");
  EXPECT_EQ(text.substr(0, 48), std::string(47, 'c') + "\n");

  // A cut inside a character moves past it; a character split between reads is replaced.
  McpStderrTail wide;
  wide.append("x" + std::string(2046, 'y') + "\xC3");
  wide.append("\xA9" + std::string(1, 'z'));
  EXPECT_EQ(wide.text(), std::string(2041, 'y') + "\xEF\xBF\xBD\xEF\xBF\xBDz");
  McpStderrTail boundary;
  boundary.append("\xC3\xA9" + std::string(2047, 'q'));
  EXPECT_EQ(boundary.text(), std::string(2047, 'q'));
}

}  // namespace
}  // namespace vq::mcp
