#include "biz/extension/extension_host.hpp"

#include <gtest/gtest.h>
#include <limits.h>

#include <algorithm>

#include "biz/extension/bundle_service.hpp"
#include "biz/tool/registry_tool_executor.hpp"
#include "domain/extension/extension_storage.hpp"
#include "support/error_of.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::extension {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json driver_manifest(const std::string& id, const std::string& driver_key) {
  return json{{"id", id},
              {"name", id},
              {"version", "1.0.0"},
              {"providerDrivers", json::array({json{{"id", driver_key}, {"driverKey", driver_key}, {"name", "D"}}})}};
}

class ExtensionHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dirs = prepare_extension_storage(scratch / "data");
    auto registry = std::make_shared<tool::CoreToolRegistry>(std::vector<tool::SharedTool>{}, nullptr,
                                                             tool::ProviderToolHandles{}, nullptr);
    loader = std::make_shared<DynamicLoader>(registry, nullptr, nullptr);
    drivers = std::make_shared<provider::ExtensionDriverExecutor>(
        std::make_shared<tool::RegistryToolExecutor>(registry), std::vector<provider::InstalledDriver>{});
    service = std::make_shared<LoaderExtensionService>(loader, dirs.extensions_dir, drivers);
  }
  void install(const std::string& folder, const json& manifest) {
    test::write_text(dirs.extensions_dir / folder / "manifest.json", manifest.dump());
  }

  test::ScratchDir scratch;
  ExtensionDirs dirs;
  std::shared_ptr<DynamicLoader> loader;
  std::shared_ptr<provider::ExtensionDriverExecutor> drivers;
  std::shared_ptr<LoaderExtensionService> service;
};

TEST_F(ExtensionHostTest, CoreDriversWinAndEachKeyIsTakenOnce) {
  install("@aaa.first", driver_manifest("@aaa/first", "Shared"));
  install("@velquine.core", driver_manifest("@velquine.core", "shared"));
  install("@zzz.last", driver_manifest("@zzz/last", "own"));
  install("@bad.one", json{{"id", "@bad/one"}, {"version", "1.0.0"}});  // no name: refused, others load
  load_installed_extensions(*loader, dirs.extensions_dir);
  EXPECT_EQ(loader->list_loaded_extensions().size(), 3u);

  const auto installed = active_installed_drivers(*loader);
  ASSERT_EQ(installed.size(), 2u);
  EXPECT_EQ(installed[0].extension_id, "@velquine.core");
  EXPECT_EQ(installed[0].spec.extension_package, "@velquine.core");
  EXPECT_EQ(installed[1].extension_id, "@zzz/last");

  loader->deactivate_extension("@velquine.core");
  EXPECT_EQ(active_installed_drivers(*loader)[0].extension_id, "@aaa/first");
}

TEST_F(ExtensionHostTest, SuiteRanksSecond) {
  install("@aaa.first", driver_manifest("@aaa/first", "shared"));
  install("@mossfarl.omnipack", driver_manifest("@mossfarl.omnipack", "shared"));
  install("@velquine.core", driver_manifest("@velquine.core", "core"));
  load_installed_extensions(*loader, dirs.extensions_dir);
  const auto installed = active_installed_drivers(*loader);
  ASSERT_EQ(installed.size(), 2u);
  EXPECT_EQ(installed[0].extension_id, "@velquine.core");
  EXPECT_EQ(installed[1].extension_id, "@mossfarl.omnipack");  // takes "shared" before @aaa/first
}

TEST_F(ExtensionHostTest, ServiceLoadsListsAndUnloads) {
  install("@acme.one", driver_manifest("@acme/one", "one"));
  const fs::path dir = service->extension_dir_for_id("@acme/one");
  EXPECT_EQ(dir, dirs.extensions_dir / "@acme.one");
  EXPECT_EQ(test::error_of([&] { service->extension_dir_for_id("../x"); }),
            "plugin id '../x' must match @org/name or @org.name");

  const json record = service->load_extension_dir(dir);
  EXPECT_EQ(record["extension_id"], "@acme/one");
  EXPECT_EQ(record["is_active"], true);
  service->refresh_extension_registry();
  EXPECT_TRUE(drivers->find_driver(json{{"driverKey", "one"}}, std::nullopt).has_value());

  json summaries = service->list_extension_summaries();
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0]["id"], "@acme/one");
  EXPECT_EQ(summaries[0]["active"], true);

  // A coordinate names one version: another one unloads nothing.
  EXPECT_EQ(test::error_of([&] { service->unload_extension("@acme/one@9.9.9"); }),
            "Extension '@acme/one@9.9.9' is not loaded");
  EXPECT_EQ(service->list_extension_summaries()[0]["active"], true);
  EXPECT_TRUE(drivers->find_driver(json{{"driverKey", "one"}}, std::nullopt).has_value());
  service->unload_extension("@acme/one@1.0.0");
  EXPECT_FALSE(drivers->find_driver(json{{"driverKey", "one"}}, std::nullopt).has_value());
  EXPECT_EQ(service->list_extension_summaries()[0]["active"], false);
}

TEST_F(ExtensionHostTest, ADeleteByCoordinateUnloadsOnlyTheLoadedVersion) {
  install("@acme.one", driver_manifest("@acme/one", "one"));
  install("@acme.two", driver_manifest("@acme/two", "two"));
  load_installed_extensions(*loader, dirs.extensions_dir);
  const auto loaded = [&](const std::string& id) {
    for (const auto& e : loader->list_loaded_extensions())
      if (e.extension_id == id) return true;
    return false;
  };
  service->delete_extension("@acme/one@2.0.0");  // the package goes, the loaded 1.0.0 stays
  EXPECT_TRUE(loaded("@acme/one"));
  EXPECT_FALSE(fs::exists(dirs.extensions_dir / "@acme.one"));
  service->delete_extension("@acme/two@1.0.0");
  EXPECT_FALSE(loaded("@acme/two"));
  EXPECT_FALSE(fs::exists(dirs.extensions_dir / "@acme.two"));
}

}  // namespace
}  // namespace vq::extension

namespace vq::extension {
namespace {

TEST(RemovedExtensionRecord, ARemovalIsRecordedOnceAndRemovingAgainChangesNothing) {
  test::ScratchDir scratch;
  const ExtensionDirs dirs = prepare_extension_storage(scratch / "data");
  const fs::path record = dirs.extensions_dir / ".removed.json";
  test::write_text(dirs.extensions_dir / "@acme.tools" / "manifest.json",
                   R"({"id":"@acme/tools","name":"T","version":"1.0.0"})");
  test::write_text(record, R"({"not":"an array"})");  // read as no record, replaced by the next write

  EXPECT_TRUE(remove_installed_extension(dirs.extensions_dir, "@acme/tools"));
  EXPECT_FALSE(fs::exists(dirs.extensions_dir / "@acme.tools"));
  EXPECT_EQ(json::parse(test::read_text(record)), json::array({"@acme.tools"}));

  const std::string before = test::read_text(record);
  EXPECT_FALSE(remove_installed_extension(dirs.extensions_dir, "@acme.tools"));
  EXPECT_EQ(test::read_text(record), before);

  // Neither installed nor recorded: not found, and the record stays as it was.
  EXPECT_EQ(test::error_of([&] { remove_installed_extension(dirs.extensions_dir, "@other/pkg"); }),
            "[NOT_FOUND] extension '@other.pkg' is not installed");
  EXPECT_EQ(test::read_text(record), before);

  // A package folder without a readable manifest is removed all the same, also when recorded.
  for (const char* manifest : {"", "not json"}) {
    SCOPED_TRACE(manifest);
    test::write_text(dirs.extensions_dir / "@acme.tools" / "manifest.json", manifest);
    EXPECT_TRUE(remove_installed_extension(dirs.extensions_dir, "@acme/tools"));
    EXPECT_FALSE(fs::exists(dirs.extensions_dir / "@acme.tools"));
    EXPECT_EQ(test::read_text(record), before);
  }
  fs::create_directories(dirs.extensions_dir / "@acme.bare");
  EXPECT_TRUE(remove_installed_extension(dirs.extensions_dir, "@acme.bare"));
  EXPECT_FALSE(fs::exists(dirs.extensions_dir / "@acme.bare"));
  EXPECT_EQ(json::parse(test::read_text(record)), json::array({"@acme.tools", "@acme.bare"}));
}

// A record with one entry that is not a text is no record: its texts count for nothing, and the
// next removal writes a fresh list.
TEST(RemovedExtensionRecord, ARecordWithAnEntryThatIsNoTextIsReadAsEmpty) {
  test::ScratchDir scratch;
  const ExtensionDirs dirs = prepare_extension_storage(scratch / "data");
  const fs::path record = dirs.extensions_dir / ".removed.json";
  test::write_text(record, R"(["@acme.gone", 7])");
  EXPECT_EQ(test::error_of([&] { remove_installed_extension(dirs.extensions_dir, "@acme/gone"); }),
            "[NOT_FOUND] extension '@acme.gone' is not installed");
  EXPECT_EQ(test::read_text(record), R"(["@acme.gone", 7])");

  fs::create_directories(dirs.extensions_dir / "@acme.next");
  EXPECT_TRUE(remove_installed_extension(dirs.extensions_dir, "@acme/next"));
  EXPECT_EQ(json::parse(test::read_text(record)), json::array({"@acme.next"}));
}

// A failed removal answers the status of its failure's kind, with its text as the error message.
TEST(RemovedExtensionRecord, RemoveAnswersCarryTheStatusOfTheFailuresKind) {
  const struct {
    std::optional<std::string> error;
    unsigned status;
  } cases[] = {{std::nullopt, 200},
               {"[NOT_FOUND] extension '@a.b' is not installed", 404},
               {"[PERMISSION_DENIED] official packages cannot be removed", 403},
               {"[CONFLICT] invalid extension versions: x", 409},
               {"[UNAVAILABLE] busy", 503},
               {"failed to remove extension '@a.b': File name too long", 500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.value_or("none"));
    const auto [status, body] = bundle_remove_answer("@a/b", c.error);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(body, (json{{"bundleId", "@a/b"},
                          {"errorMessage", c.error ? json(*c.error) : json()},
                          {"success", !c.error}}));
  }
}

TEST(RemovedExtensionRecord, AFolderThatCannotBeMovedAwayFailsNamingThePackageAndStays) {
  // An extensions folder so deep that the package's files can be reached but the name it is moved
  // to before deletion is one byte over the system's path limit: the move fails, even for root.
  test::ScratchDir scratch;
  fs::path extensions_dir = scratch.path();
  const std::string move_name = ".remove_" + std::string(32, '0');
  const std::size_t wanted = PATH_MAX - 1 - move_name.size();  // + "/" + move_name is PATH_MAX bytes
  while (extensions_dir.native().size() + 1 < wanted) {
    extensions_dir /= std::string(std::min<std::size_t>(200, wanted - extensions_dir.native().size() - 1), 'd');
  }
  ASSERT_EQ(extensions_dir.native().size(), wanted);
  test::write_text(extensions_dir / "@acme.tools" / "manifest.json",
                   R"({"id":"@acme/tools","name":"T","version":"1.0.0"})");

  const std::string error = test::error_of([&] { remove_installed_extension(extensions_dir, "@acme/tools"); });
  EXPECT_TRUE(error.starts_with("failed to remove extension '@acme.tools': ")) << error;
  EXPECT_GT(error.size(), std::string("failed to remove extension '@acme.tools': ").size());
  EXPECT_TRUE(fs::exists(extensions_dir / "@acme.tools" / "manifest.json"));
  EXPECT_FALSE(fs::exists(extensions_dir / ".removed.json"));
  EXPECT_EQ(std::distance(fs::directory_iterator(extensions_dir), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace vq::extension
