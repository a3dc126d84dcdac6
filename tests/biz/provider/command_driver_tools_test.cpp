// Every driver tool kind the provider code calls (discover, quota, search, decide), run
// through a real extension: command-backed tools of an installed package, found by the
// extension driver executor, with the credentials of the provider's account.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "biz/extension/dynamic_loader.hpp"
#include "biz/provider/settings_provider_service.hpp"
#include "biz/tool/core_tools.hpp"
#include "biz/tool/registry_tool_executor.hpp"
#include "common/runtime/runtime.hpp"
#include "domain/extension/extension_storage.hpp"
#include "domain/extension/source_bundles.hpp"
#include "support/provider/fakes.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::provider {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class FixedModelSettings final : public ModelSettingsRepository {
 public:
  explicit FixedModelSettings(json document) : document_(std::move(document)) {}
  json get_model_settings() override { return document_; }
  void save_model_settings(const json&) override {}
  json update_category_settings(const json&) override { return document_; }
  json update_root_settings(const json&) override { return document_; }
  json get_user_profile() override { return json::object(); }

 private:
  json document_;
};

// A tool script that saves its arguments beside itself and prints `answer`.
std::string script(const std::string& name, const json& answer) {
  return "#!/bin/sh\ncat > " + name + ".args\nprintf '%s' '" + answer.dump() + "'\n";
}

class CommandDriverToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage = extension::prepare_extension_storage(scratch.path() / "data");
    runtime = rt::Runtime::create({.worker_threads = 2});
    registry = std::make_shared<tool::CoreToolRegistry>(std::vector<tool::SharedTool>{}, nullptr, tool::ProviderToolHandles{},
                                                        nullptr);
    loader = std::make_shared<extension::DynamicLoader>(registry, std::make_shared<extension::UnavailablePluginRuntime>(), nullptr);
    package = storage.extensions_dir / "@acme.kit";
    json tools = json::array();
    const std::map<std::string, json> answers = {
        {"discover", json{{"models", json::array({"m1"})}}},
        {"quota", json{{"planType", "team"}, {"balance", {{"credits", 3}}}}},
        {"search", json{{"results", json::array({json{{"url", "https://example.org/a"}, {"title", "A"}}})}}},
        {"decide", json{{"answers", {{"ok", true}}}, {"usage", {{"tokens", 2}}}}}};
    for (const auto& [name, answer] : answers) {
      tools.push_back(json{{"id", name}, {"name", name}, {"type", "cli"}, {"command", name + ".sh"}});
      test::write_text(package / (name + ".sh"), script(name, answer));
      fs::permissions(package / (name + ".sh"), fs::perms::owner_all);
    }
    const json manifest{{"id", "@acme/kit"},
                        {"name", "Kit"},
                        {"version", "1.0.0"},
                        {"tools", tools},
                        {"providerDrivers", json::array({json{{"id", "kit"},
                                                              {"driverKey", "kit"},
                                                              {"name", "Kit"},
                                                              {"defaultProtocols", json::array({"kit-chat"})},
                                                              {"discoverTool", "discover"},
                                                              {"quotaTool", "quota"},
                                                              {"searchTool", "search"},
                                                              {"decideTool", "decide"}}})}};
    test::write_text(package / "manifest.json", manifest.dump());
    const auto installed = extension::list_installed_extensions(storage.extensions_dir);
    ASSERT_EQ(installed.size(), 1u);
    loader->load_extension_dir(installed[0].second);
    std::vector<extension::ExtensionManifest> manifests;
    for (const auto& r : loader->list_loaded_extensions()) manifests.push_back(r.manifest);
    executor = std::make_shared<ExtensionDriverExecutor>(std::make_shared<tool::RegistryToolExecutor>(registry),
                                                         installed_drivers_of(manifests));
    providers = std::make_shared<test::MemoryProviderSettings>(json::array(
        {json{{"name", "kit-inst"}, {"driverKey", "kit"}, {"protocols", {"kit-chat"}}, {"baseUrl", "http://127.0.0.1:9/v1"}, {"key", "sk-kit"},
              {"accounts", json::array({json{{"id", "acc"}, {"key", "sk-kit"}}})}}}));
  }
  json arguments_of(const std::string& tool) { return json::parse(test::read_text(package / (tool + ".args"))); }

  test::ScratchDir scratch;
  test::ScopedEnv data_dir{"VELQUINE_DATA_DIR", (scratch.path() / "data").string()};
  extension::ExtensionDirs storage;
  fs::path package;
  std::shared_ptr<rt::Runtime> runtime;
  std::shared_ptr<tool::CoreToolRegistry> registry;
  std::shared_ptr<extension::DynamicLoader> loader;
  std::shared_ptr<ExtensionDriverExecutor> executor;
  std::shared_ptr<test::MemoryProviderSettings> providers;
};

TEST_F(CommandDriverToolsTest, DiscoverAndQuota) {
  SettingsProviderService service(providers, executor, nullptr);
  ProviderConnection c;
  c.provider_name = "kit-inst";
  const json found = runtime->block_on(service.test_provider_connection(c));
  EXPECT_EQ(found["success"], true) << found.dump();
  EXPECT_EQ(found["models"], json::array({"m1"}));
  EXPECT_EQ(arguments_of("discover")["apiKey"], "sk-kit");
  EXPECT_EQ(arguments_of("discover")["baseUrl"], "http://127.0.0.1:9/v1");

  const json quota = runtime->block_on(service.lookup_provider_quota("kit-inst", std::nullopt));
  EXPECT_EQ(quota["supportStatus"], "supported") << quota.dump();
  EXPECT_EQ(quota["balance"]["credits"], 3);
  EXPECT_EQ(arguments_of("quota")["accountId"], "acc");
  EXPECT_EQ(arguments_of("quota")["apiKey"], "sk-kit");
}

TEST_F(CommandDriverToolsTest, SearchAndDecide) {
  auto settings_for = [](const char* category) {
    const json primary{{"providerInstanceId", "kit-inst"}, {"modelId", "m1"}, {"wireProtocol", "kit-chat"}};
    json categories = json::object();
    categories[category] = json{{"defaultPrimary", primary}};
    return std::make_shared<FixedModelSettings>(json{{"categories", categories}});
  };
  tool::DriverRoutedTool search(tool::DriverRoutedTool::Kind::search, {settings_for("search"), providers, executor});
  const ToolOutput found = runtime->block_on(search.execute(json{{"query", "kits"}}));
  ASSERT_TRUE(found.ok) << found.message.value_or("");
  EXPECT_EQ(found.value["results"][0]["url"], "https://example.org/a");
  EXPECT_EQ(found.value["backend"], "kit");
  EXPECT_EQ(arguments_of("search")["query"], "kits");
  EXPECT_EQ(arguments_of("search")["apiKey"], "sk-kit");

  tool::DriverRoutedTool decide(tool::DriverRoutedTool::Kind::decision, {settings_for("decision"), providers, executor});
  const ToolOutput decided = runtime->block_on(decide.execute(json{{"state", {{"s", 1}}}, {"questions", {{"ok", "?"}}}}));
  ASSERT_TRUE(decided.ok) << decided.message.value_or("");
  EXPECT_EQ(decided.value, (json{{"answers", {{"ok", true}}}, {"model", "m1"}, {"usage", {{"tokens", 2}}}}));
  EXPECT_EQ(arguments_of("decide")["category"], "decision");
  EXPECT_EQ(providers->uses(), (std::vector<std::string>{"kit-inst:acc", "kit-inst:acc"}));
}

}  // namespace
}  // namespace vq::provider
