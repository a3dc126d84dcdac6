#include "biz/extension/dynamic_loader.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "biz/provider/provider_driver_executor.hpp"
#include "biz/tool/registry_tool_executor.hpp"
#include "common/runtime/runtime.hpp"
#include "domain/extension/extension_storage.hpp"
#include "domain/extension/source_bundles.hpp"
#include "support/error_of.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::extension {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::error_of;
using test::write_text;

// A driver of provider "acme" whose inference runs the extension's echo tool; the echo tool
// prints back the arguments it got on standard input.
json echo_manifest(std::string id = "@acme/echo") {
  return json{
      {"id", id},
      {"name", "Echo"},
      {"version", "1.0.0"},
      {"tools",
       json::array({json{{"id", "echo"}, {"name", "Echo"}, {"type", "cli"}, {"command", "run.sh"}},
                    json{{"id", "ask"}, {"name", "Ask"}, {"type", "host"}},
                    json{{"id", "pixel"}, {"name", "Pixel"}, {"type", "wasm"}, {"module_path", "pixel.wasm"}}})},
      {"providerDrivers",
       json::array({json{{"id", "acme"}, {"driverKey", "acme"}, {"name", "Acme"}, {"inferTool", "echo"}}})},
      {"renderers", json::array({json{{"id", "view"}, {"title", "View"}, {"surface", "sandbox-frame"}, {"placements", {"sidebar"}}, {"entry", "ui/index.html"}}})}};
}

rt::Task<std::vector<ToolStreamItem>> collect(rt::Task<ToolStream> start) {
  ToolStream stream = co_await std::move(start);
  std::vector<ToolStreamItem> items;
  while (auto item = co_await stream.recv()) items.push_back(std::move(*item));
  co_return items;
}

class DynamicLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VELQUINE_DATA_DIR", (scratch / "data").c_str(), 1);
    storage = prepare_extension_storage(scratch / "data");
    runtime = rt::Runtime::create({.worker_threads = 2});
    registry = std::make_shared<tool::CoreToolRegistry>(std::vector<tool::SharedTool>{}, nullptr,
                                                        tool::ProviderToolHandles{}, nullptr);
    loader = std::make_shared<DynamicLoader>(registry, std::make_shared<UnavailablePluginRuntime>(), nullptr);
    executor = std::make_shared<tool::RegistryToolExecutor>(registry);
  }

  fs::path install(const json& manifest, std::string folder = "@acme.echo") {
    const fs::path dir = storage.extensions_dir / folder;
    write_text(dir / "manifest.json", manifest.dump(2));
    write_text(dir / "run.sh", "#!/bin/sh\ncat\n");
    fs::permissions(dir / "run.sh", fs::perms::owner_all);
    return dir;
  }

  test::ScratchDir scratch;
  ExtensionDirs storage;
  std::shared_ptr<rt::Runtime> runtime;
  std::shared_ptr<tool::CoreToolRegistry> registry;
  std::shared_ptr<DynamicLoader> loader;
  std::shared_ptr<tool::RegistryToolExecutor> executor;
};

TEST_F(DynamicLoaderTest, InstalledExtensionToolsRunAndItsDriverIsFound) {
  install(echo_manifest());
  write_text(storage.extensions_dir / ".tmp_install_x" / "manifest.json", echo_manifest().dump());
  write_text(storage.extensions_dir / "@other.pkg" / "manifest.json", echo_manifest().dump());  // wrong folder
  const auto installed = list_installed_extensions(storage.extensions_dir);
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0].first, "@acme/echo");

  const LoadedExtension loaded = loader->load_extension_dir(installed[0].second);
  EXPECT_EQ(loaded.extension_id, "@acme/echo");
  EXPECT_EQ(loaded.loaded_tools, (std::vector<std::string>{"@acme.echo:echo", "@acme.echo:pixel"}));
  EXPECT_TRUE(tool::registry_has_tool(*registry, "@acme.echo:echo"));
  EXPECT_FALSE(tool::registry_has_tool(*registry, "@acme.echo:ask"));

  const ToolOutput out =
      runtime->block_on(executor->execute_once("@acme.echo:echo", json{{"q", 1}, {"_velquineCredential", "k"}}));
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.value, (json{{"q", 1}}));

  const ToolOutput wasm = runtime->block_on(executor->execute_once("@acme.echo:pixel", json::object()));
  EXPECT_FALSE(wasm.ok);
  EXPECT_EQ(wasm.message, std::string(kPluginRuntimeUnavailable));

  // The driver's inference tool, streamed: a command tool's output is one frame.
  std::vector<ExtensionManifest> manifests;
  for (const auto& r : loader->list_loaded_extensions()) manifests.push_back(r.manifest);
  provider::ExtensionDriverExecutor drivers(executor, provider::installed_drivers_of(manifests));
  const auto spec = drivers.find_driver(json{{"driverKey", "acme"}}, std::nullopt);
  ASSERT_TRUE(spec.has_value());
  const auto frames = runtime->block_on(collect(
      drivers.run_driver_tool_streaming(*spec, provider::DriverToolKind::infer, json{{"prompt", "hi"}})));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(json::parse(frames[0].text), (json{{"prompt", "hi"}}));

  EXPECT_EQ(error_of([&] { runtime->block_on(executor->execute_once("@acme.echo:none", json::object())); }),
            "unknown tool '@acme.echo:none'");
}

// A command tool bound to a call's context runs in the context's workspace; unbound, or bound
// to a context without one, it runs in its declared working directory.
TEST_F(DynamicLoaderTest, CommandToolsRunInTheWorkspaceOfTheCallsContext) {
  json manifest = echo_manifest();
  manifest["tools"] = json::array(
      {json{{"id", "where"}, {"name", "Where"}, {"type", "cli"}, {"command", "where.sh"}, {"working_dir", "work"}}});
  manifest.erase("providerDrivers");
  const fs::path dir = install(manifest);
  fs::create_directories(dir / "work");
  write_text(dir / "where.sh",
             "#!/bin/sh\necho x > wrote.txt\nprintf '{\"cwd\":\"%s\",\"root\":\"%s\"}' \"$(pwd -P)\" "
             "\"$VELQUINE_PROJECT_ROOT\"\n");
  fs::permissions(dir / "where.sh", fs::perms::owner_all);
  loader->load_extension_dir(dir);
  const fs::path project = scratch / "project";
  fs::create_directories(project);

  struct Case {
    std::string label;
    std::optional<tool::ToolCallContext> context;
    fs::path expected;
  };
  tool::ToolCallContext in_project;
  in_project.session_id = "s1";
  in_project.workspace_root = project;
  tool::ToolCallContext no_root;
  no_root.session_id = "s1";
  tool::ToolCallContext empty_root = no_root;
  empty_root.workspace_root = fs::path();
  const std::vector<Case> cases{{"bound to a project", in_project, project},
                                {"unbound", std::nullopt, dir / "work"},
                                {"no workspace", no_root, dir / "work"},
                                {"empty workspace", empty_root, dir / "work"}};
  for (const Case& c : cases) {
    fs::remove(project / "wrote.txt");
    fs::remove(dir / "work" / "wrote.txt");
    tool::RegistryToolExecutor run(c.context ? registry->bind(*c.context) : registry);
    const ToolOutput out = runtime->block_on(run.execute_once("@acme.echo:where", json::object()));
    ASSERT_TRUE(out.ok) << c.label << ": " << out.message.value_or("");
    EXPECT_EQ(out.value.value("cwd", ""), fs::canonical(c.expected).string()) << c.label;
    EXPECT_EQ(fs::weakly_canonical(out.value.value("root", "")), fs::canonical(c.expected)) << c.label;
    EXPECT_TRUE(fs::exists(c.expected / "wrote.txt")) << c.label;
    EXPECT_EQ(fs::exists(project / "wrote.txt") + fs::exists(dir / "work" / "wrote.txt"), 1) << c.label;
  }
}

TEST_F(DynamicLoaderTest, RefusedFoldersNameTheirReason) {
  const fs::path missing = scratch / "missing";
  const fs::path empty = scratch / "empty";
  fs::create_directories(empty);
  const fs::path manifest_dir = scratch / "manifest_dir";
  fs::create_directories(manifest_dir / "manifest.json");
  const fs::path broken = scratch / "broken";
  write_text(broken / "manifest.json", "{\"id\": \"@acme/echo\", \"name\": \"Echo\"}");
  const fs::path bad_tool = scratch / "bad_tool";
  json manifest = echo_manifest();
  manifest["tools"] = json::array({json{{"id", "x"}, {"name", "X"}, {"type", "cli"}, {"command", ""}}});
  write_text(bad_tool / "manifest.json", manifest.dump());

  struct Case {
    fs::path dir;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {missing, "extension directory does not exist: " + missing.string()},
      {empty, "manifest.json not found in " + empty.string()},
      {manifest_dir, "manifest.json not found in " + manifest_dir.string()},
      {broken, "failed to parse manifest: "},
      {bad_tool, "failed to parse manifest: "},
  };
  for (const Case& c : cases) {
    const std::string error = error_of([&] { loader->load_extension_dir(c.dir); });
    EXPECT_TRUE(error.starts_with(c.prefix)) << c.dir << ": " << error;
  }
  EXPECT_TRUE(loader->list_loaded_extensions().empty());
  EXPECT_TRUE(registry->tools().empty());
}

TEST_F(DynamicLoaderTest, ReloadReplacesAndConflictsChangeNothing) {
  const fs::path dir = install(echo_manifest());
  loader->load_extension_dir(dir);
  EXPECT_EQ(loader->load_extension_dir(dir).loaded_tools.size(), 2u);  // its own tools are no conflict
  EXPECT_EQ(registry->tools().size(), 2u);

  // The same package under its other spelling is another extension whose tools collide.
  json rival = echo_manifest("@acme.echo");
  rival.erase("renderers");
  EXPECT_EQ(error_of([&] { loader->load_extension_dir(install(rival, "@acme.rival")); }),
            "[CONFLICT] tool '@acme.echo:echo' is already registered");
  EXPECT_FALSE(loader->get_loaded_extension("@acme.echo").has_value());
  rival["tools"] = json::array();
  rival["renderers"] = echo_manifest()["renderers"];
  EXPECT_EQ(error_of([&] { loader->load_extension_dir(install(rival, "@acme.rival")); }),
            "[CONFLICT] renderer '@acme.echo:view' is already registered by '@acme/echo'");

  json renderer_rival = echo_manifest("@acme/other");
  renderer_rival["tools"] = json::array();
  renderer_rival.erase("providerDrivers");
  loader->load_extension_dir(install(renderer_rival, "@acme.other"));
  EXPECT_TRUE(loader->find_renderer_registration("@ACME/Echo", "view").has_value());
  EXPECT_TRUE(loader->find_renderer_registration("@acme.other", "view").has_value());
  EXPECT_FALSE(loader->find_renderer_registration("@acme.other", "@acme.echo:view").has_value());
  EXPECT_EQ(registry->tools().size(), 2u);
  EXPECT_EQ(loader->get_loaded_extension("@acme/echo")->loaded_tools.size(), 2u);
}

TEST_F(DynamicLoaderTest, DeactivateKeepsTheRecordAndUnloadDropsIt) {
  loader->load_extension_dir(install(echo_manifest()));
  loader->deactivate_extension("@acme/echo");
  EXPECT_FALSE(loader->get_loaded_extension("@acme/echo")->is_active);
  EXPECT_FALSE(tool::registry_has_tool(*registry, "@acme.echo:echo"));
  EXPECT_TRUE(loader->list_renderer_registrations().empty());

  loader->load_extension_dir(storage.extensions_dir / "@acme.echo");
  EXPECT_TRUE(tool::registry_has_tool(*registry, "@acme.echo:echo"));
  loader->unload_extension("@acme/echo");
  EXPECT_FALSE(loader->get_loaded_extension("@acme/echo").has_value());
  EXPECT_TRUE(registry->tools().empty());
  EXPECT_EQ(error_of([&] { loader->unload_extension("@acme/echo"); }), "extension '@acme/echo' not found");
}

// Counts how often the loader lets go of what the runtime made ahead for the next calls.
class PreparedCounter final : public PluginRuntime {
 public:
  rt::Task<PluginInvokeOutput> invoke_plugin(PluginInvocation invocation) override {
    return unavailable_.invoke_plugin(std::move(invocation));
  }
  rt::Task<std::unique_ptr<PluginFrameStream>> invoke_plugin_stream(PluginInvocation invocation) override {
    return unavailable_.invoke_plugin_stream(std::move(invocation));
  }
  void release_prepared_instances() override { ++releases; }
  int releases = 0;

 private:
  UnavailablePluginRuntime unavailable_;
};

// Instances made ahead for an extension's components go when it is switched off, removed or
// loaded again (its files may have changed); a refused load keeps them.
TEST_F(DynamicLoaderTest, SwitchingOffRemovingOrReloadingLetsPreparedInstancesGo) {
  auto counter = std::make_shared<PreparedCounter>();
  loader = std::make_shared<DynamicLoader>(registry, counter, nullptr);
  const fs::path dir = install(echo_manifest());
  loader->load_extension_dir(dir);
  EXPECT_EQ(counter->releases, 1);
  loader->load_extension_dir(dir);
  EXPECT_EQ(counter->releases, 2);
  json broken = echo_manifest();
  broken.erase("version");
  EXPECT_FALSE(error_of([&] { loader->load_extension_dir(install(broken, "@acme.broken")); }).empty());
  EXPECT_EQ(counter->releases, 2);
  loader->deactivate_extension("@acme/echo");
  EXPECT_EQ(counter->releases, 3);
  loader->unload_extension("@acme/echo");
  EXPECT_EQ(counter->releases, 4);
}

TEST_F(DynamicLoaderTest, ConnectorToolsAreFoundByAnySpellingOfTheirIds) {
  json manifest = echo_manifest();
  manifest["connectors"] = json::array({json{
      {"id", "chat"},
      {"name", "Chat"},
      {"provider", "acme"},
      {"host", {{"tools", json::array({json{{"id", "send"}, {"name", "Send"}, {"type", "cli"}, {"command", "run.sh"}}})}}},
      {"agent", {{"tools", json::array({json{{"id", "reply"}, {"name", "Reply"}, {"type", "cli"}, {"command", "run.sh"}}})}}}}});
  const LoadedExtension loaded = loader->load_extension_dir(install(manifest));
  EXPECT_EQ(loaded.loaded_tools.back(), "@acme.echo:reply");
  EXPECT_TRUE(tool::registry_has_tool(*registry, "@acme.echo:reply"));
  EXPECT_FALSE(tool::registry_has_tool(*registry, "@acme.echo:send"));
  for (const char* name : {"@acme.echo:reply", "@acme/echo:reply", "  @acme.echo:reply "}) {
    EXPECT_TRUE(loader->is_connector_agent_tool(name)) << name;
  }
  EXPECT_FALSE(loader->is_connector_agent_tool("@acme.echo:echo"));
  ASSERT_NE(loader->find_connector_host_tool("@acme/echo:send"), nullptr);
  EXPECT_EQ(loader->find_connector_host_tool("@acme/echo:send")->name(), "@acme.echo:send");

  loader->deactivate_extension("@acme/echo");
  EXPECT_FALSE(loader->is_connector_agent_tool("@acme.echo:reply"));
  EXPECT_EQ(loader->find_connector_host_tool("@acme.echo:send"), nullptr);
}

TEST(CompareVersions, SemanticOrderThenText) {
  struct Case {
    std::string a, b;
    std::strong_ordering expected;
  };
  const std::vector<Case> cases = {
      {"1.10.0", "1.2.0", std::strong_ordering::greater},
      {"2.0.0-beta.1", "2.0.0", std::strong_ordering::less},
      {"2.0.0-beta.2", "2.0.0-beta.11", std::strong_ordering::less},
      {"2.0.0-alpha", "2.0.0-1", std::strong_ordering::greater},
      {"1.2.0+build.7", "1.2.0", std::strong_ordering::equal},
      {"1.0.0", "banana", std::strong_ordering::greater},
      {"1.0", "1.0.1x", std::strong_ordering::less},
  };
  for (const Case& c : cases) EXPECT_TRUE(compare_versions(c.a, c.b) == c.expected) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace vq::extension
