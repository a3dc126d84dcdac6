#include <gtest/gtest.h>

#include <fstream>

#include "biz/tool/core_tools.hpp"
#include "biz/tool/files/file_args.hpp"
#include "biz/tool/files/file_ops.hpp"
#include "biz/tool/files/path_locks.hpp"
#include "support/scratch_dir.hpp"

namespace vq::tool {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class FileToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws = fs::canonical(scratch.path());
    std::ofstream(ws / "a.txt") << "alpha\n";
  }
  std::shared_ptr<const FileTool> tool(std::string id) {
    return std::make_shared<const FileTool>(FileToolConfig{ws, {}, std::nullopt, std::move(id), "d"});
  }
  ToolOutput execute(const std::string& id, json args) { return runtime->block_on(tool(id)->execute(std::move(args))); }

  std::shared_ptr<rt::Runtime> runtime = rt::Runtime::create({.worker_threads = 2});
  test::ScratchDir scratch;
  fs::path ws;
};

ToolOutput unsupported(const std::string& id) {
  return tool_output_error("Error: Operator '" + id + "' is not supported for file resource.", json::object());
}

TEST_F(FileToolTest, DispatchByIdRunsOnTheBlockingPool) {
  const ToolOutput read = execute("@velquine.core:file.read", {{"path", "a.txt"}});
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.value["content"], "alpha\n");
  EXPECT_EQ(execute("@velquine.core:file.hash_read", {{"path", "a.txt"}}), read);
  EXPECT_EQ(execute("@velquine.core:file.hash_read", {{"limit", 1}}),
            tool_output_error("Error: Missing required parameter 'path'.", json::object()));
  // Ids outside the table, including other spellings of file ids, are refused.
  for (std::string id : {"@velquine.core:file.copy", "file.read", "@velquine.core:FILE.READ", ""})
    EXPECT_EQ(execute(id, {{"path", "a.txt"}}), unsupported(id)) << id;
  // Every other file id reaches its own operation.
  for (std::string id : {"@velquine.core:file.write", "@velquine.core:file.batch_write", "@velquine.core:file.hash_patch",
                         "@velquine.core:file.patch", "@velquine.core:file.delete", "@velquine.core:file.list",
                         "@velquine.core:file.grep", "@velquine.core:feedback", "@velquine.core:capability.propose"})
    EXPECT_NE(execute(id, json::object()), unsupported(id)) << id;
}

TEST_F(FileToolTest, Definitions) {
  const ToolDefinition read = tool("@velquine.core:file.hash_read")->definition();
  EXPECT_EQ(read.name, "@velquine.core:file.hash_read");
  EXPECT_EQ(read.description, "d");
  EXPECT_EQ(read.parametersSchema["required"], json::array({"path"}));
  EXPECT_EQ(read.parametersSchema["additionalProperties"], false);
  EXPECT_EQ(read.parametersSchema["properties"]["ranges"],
            (json{{"type", "string"}, {"description", "Comma-separated 1-based inclusive ranges such as 1-3,10-12."}}));
  EXPECT_EQ(files::file_tool_parameters_schema("@velquine.core:file.read"), read.parametersSchema);

  const json write = files::file_tool_parameters_schema("@velquine.core:file.batch_write");
  EXPECT_EQ(write["required"], json::array());
  EXPECT_EQ(write["properties"]["files"]["items"],
            (json{{"type", "object"},
                  {"properties", {{"path", {{"type", "string"}}}, {"content", {{"type", "string"}}}}},
                  {"required", {"path", "content"}},
                  {"additionalProperties", false}}));
  EXPECT_EQ(write["properties"]["files"]["description"], "批量写入时的文件列表；每项包含 path 与 content");

  const json patch = files::file_tool_parameters_schema("@velquine.core:file.patch");
  EXPECT_EQ(patch["required"], json::array({"path", "new_text"}));
  EXPECT_EQ(patch["properties"].size(), 9u);
  EXPECT_EQ(patch["properties"]["newText"], (json{{"type", "string"}}));

  EXPECT_EQ(files::file_tool_parameters_schema("@velquine.core:file.delete"),
            (json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}, {"required", {"path"}}}));
  const json list = files::file_tool_parameters_schema("@velquine.core:file.list");
  EXPECT_FALSE(list.contains("required"));
  EXPECT_FALSE(list.contains("additionalProperties"));
  EXPECT_EQ(files::file_tool_parameters_schema("@velquine.core:file.grep")["required"], json::array({"pattern"}));
  EXPECT_EQ(files::file_tool_parameters_schema("@velquine.core:feedback")["required"],
            json::array({"title", "problem"}));
  const json proposal = files::file_tool_parameters_schema("@velquine.core:capability.propose");
  EXPECT_EQ(proposal["properties"]["category"]["enum"],
            json::array({"tool", "skill", "mcp", "connector", "squad", "ui"}));
  EXPECT_EQ(proposal["required"],
            json::array({"capability_id", "category", "title", "problem", "proposed_contract"}));
  EXPECT_EQ(files::file_tool_parameters_schema("@velquine.core:file.copy"), (json{{"type", "object"}}));
}

TEST(FileArgs, Conventions) {
  using files::bounded_integer;
  const auto number = [](json v, std::uint64_t max) -> std::string {
    const auto r = bounded_integer(json{{"limit", v}}, "limit", max, 200);
    if (const auto* n = std::get_if<std::uint64_t>(&r)) return std::to_string(*n);
    return *std::get<ToolOutput>(r).message;
  };
  EXPECT_EQ(number(nullptr, 500), "200");
  EXPECT_EQ(number(500, 500), "500");
  EXPECT_EQ(number(501, 500), "Error: numeric parameter must be in 1..500.");
  EXPECT_EQ(number(true, 500), "Error: numeric parameter must be an integer.");
  EXPECT_EQ(files::optional_bool(json{{"case_sensitive", "false"}}, "case_sensitive"), std::nullopt);
  EXPECT_EQ(files::optional_bool(json{{"case_sensitive", false}}, "case_sensitive"), false);
  EXPECT_EQ(files::optional_path(json{{"path", "   "}}), ".");
  EXPECT_EQ(files::optional_path(json{{"path", 3}}), ".");
  EXPECT_EQ(files::optional_path(json{{"path", " sub "}}), " sub ");
  EXPECT_EQ(files::dual_key_text(json{{"old_text", 1}, {"oldText", "b"}}, "old_text", "oldText"), "b");
  EXPECT_EQ(files::dual_key_text(json{{"old_text", "a"}, {"oldText", "b"}}, "old_text", "oldText"), "a");
  EXPECT_EQ(files::dual_key_text(json{{"oldText", nullptr}}, "old_text", "oldText"), std::nullopt);
}

TEST(FileArgs, MutationTargets) {
  using files::mutation_targets;
  const json batch{{"path", "ignored"},
                   {"files", json::array({{{"path", " b.txt "}}, {{"path", "a.txt"}}, {{"path", 4}},
                                          {{"path", "  "}}, "x", {{"content", "c"}}, {{"path", "a.txt"}}})}};
  EXPECT_EQ(mutation_targets("@velquine.core:file.batch_write", batch),
            (std::vector<std::string>{"b.txt", "a.txt", "a.txt"}));
  EXPECT_EQ(mutation_targets("@velquine.core:file.write", json{{"path", " a "}, {"files", "no"}}),
            std::vector<std::string>{"a"});
  EXPECT_EQ(mutation_targets("@velquine.core:file.patch", json{{"path", "p"}}), std::vector<std::string>{"p"});
  EXPECT_EQ(mutation_targets("@velquine.core:file.delete", json{{"path", "d"}}), std::vector<std::string>{"d"});
  EXPECT_TRUE(mutation_targets("@velquine.core:file.hash_read", json{{"path", "r"}}).empty());
  EXPECT_TRUE(mutation_targets("@velquine.core:file.write", json::array()).empty());
}

TEST_F(FileToolTest, ChangesOfOneFileWaitForItsLock) {
  // Hold the lock of a.txt: a write naming it (twice, and through another spelling of the path)
  // waits, a write to another file does not.
  auto held_task = files::lock_paths({ws / "a.txt"});
  files::PathLocks held = runtime->block_on(std::move(held_task));
  const auto write = tool("@velquine.core:file.write");  // a tool outlives its calls
  auto other = rt::spawn(write->execute({{"path", "b.txt"}}));
  EXPECT_FALSE(runtime->block_on(other.join()).ok);  // finished despite the held lock

  const json args{{"files", json::array({{{"path", "a.txt"}}, {{"path", ws.string() + "/a.txt"}}, {{"path", "c.txt"}}})}};
  const auto batch = tool("@velquine.core:file.batch_write");
  auto waiting = rt::spawn(batch->execute(args));
  runtime->block_on(rt::sleep(50ms));
  EXPECT_FALSE(waiting.is_finished());
  held.held.clear();
  EXPECT_EQ(runtime->block_on(waiting.join()),
            tool_output_error("Error: Missing required parameter 'content'.", json::object()));
}

TEST_F(FileToolTest, OverlappingBatchesInOppositeOrderBothComplete) {
  const json ab{{"files", json::array({{{"path", "a.txt"}}, {{"path", "b.txt"}}})}};
  const json ba{{"files", json::array({{{"path", "b.txt"}}, {{"path", "a.txt"}}})}};
  auto run_both = [](std::shared_ptr<const FileTool> t, json x, json y) -> rt::Task<int> {
    int done = 0;
    for (int round = 0; round < 20; ++round) {
      auto first = rt::spawn(t->execute(x));
      auto second = rt::spawn(t->execute(y));
      co_await first.join();
      co_await second.join();
      done += 2;
    }
    co_return done;
  };
  auto task = run_both(tool("@velquine.core:file.write"), ab, ba);
  EXPECT_EQ(runtime->block_on(std::move(task)), 40);
}

}  // namespace
}  // namespace vq::tool
