#include "biz/tool/core_tool_registry.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "biz/provider/provider_driver_executor.hpp"
#include "biz/tool/core_tool_set.hpp"
#include "domain/tool/tool_ids.hpp"
#include "support/error_of.hpp"
#include "support/scratch_dir.hpp"

namespace vq::tool {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Sleeps for its delay, then answers {"n": 1}; records whether its work ran to the end or was dropped.
class SlowTool final : public BuiltinTool {
 public:
  struct Trace {
    std::atomic<bool> finished{false};
    std::atomic<bool> dropped{false};
  };
  SlowTool(std::string id, std::chrono::milliseconds delay, std::shared_ptr<Trace> trace)
      : id_(std::move(id)), delay_(delay), trace_(std::move(trace)) {}
  std::string_view name() const override { return id_; }
  ToolDefinition definition() const override { return {id_, "slow", json{{"type", "object"}}}; }
  rt::Task<ToolOutput> execute(json) const override {
    struct Guard {
      Trace* trace;
      ~Guard() {
        if (!trace->finished) trace->dropped = true;
      }
    } guard{trace_.get()};
    co_await rt::sleep(delay_);
    trace_->finished = true;
    co_return ToolOutput{std::nullopt, json{{"n", 1}}, true};
  }

 private:
  std::string id_;
  std::chrono::milliseconds delay_;
  std::shared_ptr<Trace> trace_;
};

// The stand-in executor: no driver installed, no tool runs.
std::shared_ptr<provider::ProviderDriverExecutor> null_executor() {
  return std::make_shared<provider::ExtensionDriverExecutor>(std::make_shared<UnavailableToolExecutor>(),
                                                             std::vector<provider::InstalledDriver>{});
}

std::vector<std::string> drain(ToolTextStream& stream) {
  std::vector<std::string> items;
  while (auto item = stream.next()) items.push_back(*item);
  return items;
}

// A call context naming only the session, the turn and the workspace.
ToolCallContext call_context_in(std::optional<std::string> session_id, std::optional<std::string> turn_id,
                                fs::path workspace_root) {
  ToolCallContext context;
  context.session_id = std::move(session_id);
  context.turn_id = std::move(turn_id);
  context.workspace_root = std::move(workspace_root);
  return context;
}

class CoreToolRegistryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process-wide limits are read from here on first use.
    static test::ScratchDir data_dir;
    ::setenv("VELQUINE_DATA_DIR", data_dir.path().c_str(), 1);
  }

  std::shared_ptr<rt::Runtime> runtime = rt::Runtime::create({.worker_threads = 2});
  test::ScratchDir sandbox;

  std::shared_ptr<CoreToolRegistry> build(std::optional<fs::path> shared_asset_root = std::nullopt) {
    return build_core_tools(sandbox.path(), std::move(shared_asset_root), nullptr, nullptr);
  }
  ToolOutput execute(const std::shared_ptr<CoreToolRegistry>& registry, std::string name,
                     json arguments = json::object()) {
    return runtime->block_on(registry->execute(std::move(name), std::move(arguments)));
  }
};

TEST_F(CoreToolRegistryTest, FourteenToolsInOrder) {
  const auto registry = build();
  std::vector<std::string> names;
  for (const ToolDefinition& def : registry->definitions()) names.push_back(def.name);
  const std::vector<std::string> expected = {
      "@velquine.core:shell.run",       "@velquine.core:http.search",       "@velquine.core:file.hash_read",
      "@velquine.core:file.write",      "@velquine.core:file.hash_patch",   "@velquine.core:file.delete",
      "@velquine.core:file.list",       "@velquine.core:file.grep",         "@velquine.core:feedback",
      "@velquine.core:capability.propose", "@velquine.core:openui.read",    "@velquine.core:skill.read",
      "@velquine.core:skill.reload",    "@velquine.core:jev.decide"};
  EXPECT_EQ(names, expected);
  for (const SharedTool& tool : registry->tools()) EXPECT_EQ(tool->definition().name, tool->name());
  EXPECT_FALSE(registry->bound_workspace_root());
  EXPECT_FALSE(registry->requires_trusted_session("@velquine.core:shell.run"));
}

TEST_F(CoreToolRegistryTest, LookupBySpellingAndMisses) {
  const auto registry = build();
  const std::vector<std::pair<std::string, std::string>> hits = {
      {" shell ", "@velquine.core:shell.run"},
      {"@velquine.core:shell", "@velquine.core:shell.run"},
      {"@velquine.core:file.read", "@velquine.core:file.hash_read"},
      {"@velquine.core:skill.search", "@velquine.core:skill.read"},
      {"skill_load", "@velquine.core:skill.read"},
      {"openui.schema", "@velquine.core:openui.read"},
      {"@velquine.core:jev.decide", "@velquine.core:jev.decide"},
  };
  for (const auto& [name, id] : hits) {
    const ResolvedBuiltinTool resolved = resolve_builtin_tool(*registry, name);
    EXPECT_EQ(resolved.id, id) << name;
    EXPECT_EQ(resolved.tool->name(), id) << name;
    EXPECT_TRUE(registry_has_tool(*registry, name)) << name;
  }
  // Known spellings of tools other providers serve, wrong letter case, blanks, nothing.
  for (std::string name : {"@velquine.core:task.list", "tool_search", "SHELL", " nope ", ""}) {
    EXPECT_EQ(test::error_of([&] { resolve_builtin_tool(*registry, name); }), "unknown tool '" + name + "'");
    EXPECT_FALSE(registry_has_tool(*registry, name)) << name;
    EXPECT_EQ(test::error_of([&] { execute(registry, name); }), "unknown tool '" + name + "'");
    EXPECT_EQ(test::error_of([&] { runtime->block_on(registry->call(name, json::object())); }),
              "unknown tool '" + name + "'");
  }
}

TEST_F(CoreToolRegistryTest, TimedOutToolIsAbortedWithItsMessage) {
  auto trace = std::make_shared<SlowTool::Trace>();
  auto limits = std::make_shared<ToolLimits>();
  limits->tools["@velquine.core:test.slow"] = 1;  // limit: 1 ms + 1 s of grace
  auto registry = std::make_shared<CoreToolRegistry>(
      std::vector<SharedTool>{std::make_shared<SlowTool>("@velquine.core:test.slow", 1h, trace)}, limits,
      ProviderToolHandles{}, nullptr);

  const ToolOutput out = execute(registry, " @velquine.core:test.slow");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.message,
            "Error: Tool ' @velquine.core:test.slow' exceeded the 1.001s execution limit and was aborted.");
  EXPECT_EQ(out.value, (json{{"timed_out", true}, {"timeout_ms", 1001}}));
  EXPECT_TRUE(trace->dropped);
  EXPECT_FALSE(trace->finished);
}

TEST_F(CoreToolRegistryTest, UnlimitedCallAndFastToolsRunToTheEnd) {
  auto trace = std::make_shared<SlowTool::Trace>();
  auto limits = std::make_shared<ToolLimits>();
  limits->tools["@velquine.core:test.slow"] = 1;
  auto registry = std::make_shared<CoreToolRegistry>(
      std::vector<SharedTool>{std::make_shared<SlowTool>("@velquine.core:test.slow", 1200ms, trace),
                              std::make_shared<SlowTool>("@velquine.core:test.fast", 0ms, trace)},
      limits, ProviderToolHandles{}, nullptr);

  // call has no time limit: the tool outlives its execution limit and still answers.
  auto stream = runtime->block_on(registry->call("@velquine.core:test.slow", json::object()));
  EXPECT_EQ(drain(*stream), std::vector<std::string>{"{\"n\":1}"});
  EXPECT_TRUE(trace->finished);

  const ToolOutput out = execute(registry, "@velquine.core:test.fast");
  EXPECT_EQ(out, (ToolOutput{std::nullopt, json{{"n", 1}}, true}));
}

// Answers which tool ran and under which id; `trusted` tools need a session's context.
class NamedTool final : public BuiltinTool {
 public:
  NamedTool(std::string id, std::string owner, bool trusted = false)
      : id_(std::move(id)), owner_(std::move(owner)), trusted_(trusted) {}
  std::string_view name() const override { return id_; }
  ToolDefinition definition() const override { return {id_, owner_, json{{"type", "object"}}}; }
  rt::Task<ToolOutput> execute(json) const override { co_return ToolOutput{std::nullopt, json{{"ran", owner_}}, true}; }
  bool requires_trusted_session() const override { return trusted_; }

 private:
  std::string id_;
  std::string owner_;
  bool trusted_;
};

// A turn's joined registry: names resolve through the joined provider's forms and the ids of
// the tools it holds, in order.
TEST_F(CoreToolRegistryTest, JoinedRegistryResolvesLegacyFormsInMemberOrder) {
  auto joined = std::make_shared<CoreToolRegistry>(
      std::vector<SharedTool>{std::make_shared<NamedTool>("@velquine.core:shell.run", "core"),
                              std::make_shared<NamedTool>("@velquine.core:agent.list", "agents"),
                              std::make_shared<NamedTool>("@velquine.core:agent.list", "later"),
                              std::make_shared<NamedTool>("@velquine.core:Task.Wait", "tasks", true),
                              std::make_shared<NamedTool>("event_emit", "events")},
      nullptr, ProviderToolHandles{}, nullptr);
  joined->resolve_as_composite();
  const auto bound = joined->bind(ToolCallContext{});
  const std::vector<std::pair<std::string, std::string>> hits = {
      {"shell", "core"},           {"@velquine.core_shell.run", "core"}, {"list_agents", "agents"},
      {"task_wait", "tasks"},      {"@VELQUINE.CORE:TASK.WAIT", "tasks"},               {"event.emit", "events"},
  };
  const std::vector<std::shared_ptr<const CoreToolRegistry>> registries = {joined, bound};
  for (const auto& registry : registries) {
    for (const auto& [name, owner] : hits) {
      EXPECT_EQ(runtime->block_on(registry->execute(name, json::object())).value["ran"], owner) << name;
      auto stream = runtime->block_on(registry->call(name, json::object()));
      const std::vector<std::string> expected = {json{{"ran", owner}}.dump()};
      EXPECT_EQ(drain(*stream), expected) << name;
    }
    // Not a form of any tool here: reported as given, blanks included.
    for (std::string name : {" nope ", "agent.list", "file_read"}) {
      EXPECT_EQ(test::error_of([&] { runtime->block_on(registry->execute(name, json::object())); }),
                "[NOT_FOUND] unknown tool: " + name);
      EXPECT_FALSE(registry->requires_trusted_session(name)) << name;
    }
    EXPECT_TRUE(registry->requires_trusted_session(" task_wait"));
    EXPECT_FALSE(registry->requires_trusted_session("shell"));
  }
}

TEST(ToolTimedOutOutput, SecondsInShortestForm) {
  EXPECT_EQ(tool_timed_out_output("shell", 31000).message,
            "Error: Tool 'shell' exceeded the 31s execution limit and was aborted.");
  EXPECT_EQ(tool_timed_out_output("x", 1500).message,
            "Error: Tool 'x' exceeded the 1.5s execution limit and was aborted.");
  EXPECT_EQ(tool_timed_out_output("x", 601000).value, (json{{"timed_out", true}, {"timeout_ms", 601000}}));
}

TEST_F(CoreToolRegistryTest, StandInOutputs) {
  const auto registry = build();
  const ToolOutput search = execute(registry, "http_search", json{{"query", "x"}});
  EXPECT_EQ(search, tool_output_error("SEARCH_DRIVER_UNAVAILABLE: provider driver executor is not configured",
                                      json{{"code", "SEARCH_DRIVER_UNAVAILABLE"}}));
  EXPECT_EQ(execute(registry, "@velquine.core:jev.decide", json{{"state", 1}, {"questions", json::object()}}).message,
            "DECISION_DRIVER_UNAVAILABLE: provider driver executor is not configured");
  EXPECT_EQ(execute(registry, "file_write"),
            tool_output_error("Error: Missing required parameter 'path'.", json::object()));
  EXPECT_EQ(execute(registry, "shell"), tool_output_error("Error: Missing required parameter 'command'.", json::object()));
  // A failed output becomes the call's failure text.
  EXPECT_EQ(test::error_of([&] { runtime->block_on(registry->call("file_write", json::object())); }),
            "Error: Missing required parameter 'path'.");
}

TEST_F(CoreToolRegistryTest, AttachingRebuildsToolsInPlace) {
  const auto registry = build();
  const auto before = registry->tools();
  registry->attach_driver_executor(null_executor());
  registry->attach_task_runtime(std::make_shared<TaskRuntimeHandle>());
  const auto after = registry->tools();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    const bool rebuilt = i == 0 || i == 1 || i == 13;  // shell.run, http.search, jev.decide
    EXPECT_EQ(after[i] != before[i], rebuilt) << i;
    EXPECT_EQ(after[i]->name(), before[i]->name()) << i;
  }
  EXPECT_EQ(registry->shell_tool(), after[0]);
  EXPECT_TRUE(registry->shell_tool()->state().task_runtime);
  EXPECT_TRUE(registry->handles().driver_executor);
  // With the executor attached the tool goes on to the settings, which this registry lacks.
  EXPECT_EQ(execute(registry, "http_search", json{{"query", "x"}}).message,
            "SEARCH_CONFIG_INVALID: Authoritative space settings could not be read.");
}

TEST_F(CoreToolRegistryTest, BindingReplacesOnlyTheShellTool) {
  const auto registry = build();
  const auto one = registry->bind(call_context_in("ses-1", "turn-1", "/w/one"));
  const auto two = registry->bind(call_context_in("ses-2", "turn-2", "/w/two"));
  const auto base = registry->tools(), a = one->tools(), b = two->tools();
  ASSERT_EQ(a.size(), 14u);
  EXPECT_NE(a[0], b[0]);
  EXPECT_NE(a[0], base[0]);
  for (std::size_t i = 1; i < a.size(); ++i) {
    EXPECT_EQ(a[i], b[i]) << i;
    EXPECT_EQ(a[i], base[i]) << i;
  }
  EXPECT_EQ(one->bound_workspace_root(), fs::path("/w/one"));
  EXPECT_EQ(one->shell_tool(), a[0]);
  EXPECT_EQ(one->shell_tool()->state().call_context->session_id, "ses-1");
  EXPECT_EQ(two->shell_tool()->state().call_context->turn_id, "turn-2");
  // The registry bound from stays as it was.
  EXPECT_FALSE(registry->bound_workspace_root());
  EXPECT_FALSE(registry->shell_tool()->state().call_context);
  EXPECT_EQ(registry->tools()[0], base[0]);

  // Without a shell tool binding only records the workspace root.
  auto bare = std::make_shared<CoreToolRegistry>(std::vector<SharedTool>{}, nullptr, ProviderToolHandles{}, nullptr);
  EXPECT_EQ(bare->bind(call_context_in(std::nullopt, std::nullopt, "/w"))->bound_workspace_root(),
            fs::path("/w"));
}

TEST_F(CoreToolRegistryTest, SharedAssetRootKeptOnlyWhenADirectory) {
  test::ScratchDir assets;
  std::ofstream(assets / "file.txt") << "x";
  const std::vector<std::pair<fs::path, bool>> cases = {
      {assets.path(), true}, {assets / "missing", false}, {assets / "file.txt", false}};
  for (const auto& [root, kept] : cases) {
    const auto registry = build(root);
    const std::optional<fs::path> expected = kept ? std::optional<fs::path>(root) : std::nullopt;
    EXPECT_EQ(registry->shell_tool()->state().shared_asset_root, expected) << root;
    for (const SharedTool& tool : registry->tools()) {
      if (auto file = std::dynamic_pointer_cast<const FileTool>(tool)) {
        EXPECT_EQ(file->config().shared_asset_dir, expected) << root << " " << file->name();
        EXPECT_EQ(file->config().workspace_root, sandbox.path());
      }
    }
  }
}

TEST(ReadableRoots, CollectedSortedWithoutDuplicates) {
  test::ScratchDir scratch;
  const fs::path base = fs::canonical(scratch.path());
  const fs::path data = base / "data";
  const fs::path assets = base / "assets";
  fs::create_directories(assets);
  fs::create_directories(data / "workspaces" / "default");
  std::ofstream(data / "workspaces" / "notes.txt") << "x";
  const auto team = [&](const std::string& id, const std::string& file, const std::string& text) {
    fs::create_directories(data / "teams" / id);
    std::ofstream(data / "teams" / id / file) << text;
  };
  team("team_a", "team.json", json{{"assetFolder", " " + assets.string() + " "}}.dump());
  team("team_b", "team.json", R"({"assetFolder":""})");
  team("team_c", "other.json", json{{"assetFolder", (base / "c").string()}}.dump());

  const std::vector<fs::path> skills = {"/ext/pkg/skills/one", data / "skills"};
  const auto without_home = collect_readable_roots({data, std::nullopt, skills});
  const std::set<fs::path> expected = {"/ext/pkg/skills/one", data / "skills", data / "workspaces" / "default",
                                       data / "workspaces" / "notes.txt", assets};
  EXPECT_EQ(without_home, expected);

  auto with_home = collect_readable_roots({data, std::string("/home/u"), {}});
  EXPECT_EQ(with_home.count("/home/u/.agents/skills"), 1u);
  EXPECT_EQ(with_home.count("/home/u/.omp/agent/skills"), 1u);
  EXPECT_EQ(with_home.size(), 6u);
}

// A team folder is a root only where a call may reach: never one that holds the data directory
// (the home folder with the default data directory), nor one inside it, nor one that is gone;
// and no other root that holds it either (a workspace entry linked to "/").
TEST(ReadableRoots, NoRootHoldsTheDataDirectory) {
  test::ScratchDir scratch;
  const fs::path base = fs::canonical(scratch.path());
  const fs::path data = base / "data";
  fs::create_directories(data / "core");
  fs::create_directories(base / "outside");
  fs::create_directories(data / "workspaces");
  fs::create_directory_symlink("/", data / "workspaces" / "to_root");
  struct Row {
    const char* team;
    fs::path folder;
    bool root;
  };
  const Row rows[] = {
      {"team_home", base, false},          {"team_root", "/", false},   {"team_data", data, false},
      {"team_inside", data / "core", false}, {"team_gone", base / "gone", false},
      {"team_out", base / "outside", true},
  };
  for (const Row& r : rows) {
    fs::create_directories(data / "teams" / r.team);
    std::ofstream(data / "teams" / r.team / "team.json") << json{{"assetFolder", r.folder.string()}}.dump();
  }
  const auto roots = collect_readable_roots({data, base.string(), {base, data / "skills"}});
  for (const Row& r : rows) EXPECT_EQ(roots.count(r.folder), r.root ? 1u : 0u) << r.team;
  EXPECT_EQ(roots.count(data / "workspaces" / "to_root"), 0u);
  EXPECT_EQ(roots.count(data / "skills"), 1u);  // inside the data directory, a root of its own
}

TEST_F(CoreToolRegistryTest, ReadingFileToolsGetTheReadableRoots) {
  const auto registry = build();
  for (const SharedTool& tool : registry->tools()) {
    auto file = std::dynamic_pointer_cast<const FileTool>(tool);
    if (!file) continue;
    const std::string_view id = file->name();
    const bool reads = id == core_tool_id::kFileHashRead || id == core_tool_id::kFileList ||
                       id == core_tool_id::kFileGrep;
    EXPECT_EQ(!file->config().read_roots.empty(), reads) << id;
  }
}

}  // namespace
}  // namespace vq::tool
