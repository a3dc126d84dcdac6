#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "infra/file_settings_repository/file_settings_repository.hpp"
#include "infra/file_settings_repository/settings_fixture.hpp"
#include "support/error_of.hpp"
#include "support/scratch_dir.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using vq::test::read_json;
using vq::test::read_text;
using vq::test::write_json;
using vq::test::write_text;

namespace {

using vq::test::error_of;

class ModelSettings : public ::testing::Test {
 protected:
  fs::path d() const { return dir_.path(); }
  fs::path models() const { return d() / "core/models.json"; }
  fs::path plugin_json() const { return d() / "plugin/plugin.json"; }
  std::shared_ptr<vq::FileSettingsRepository> repo() { return vq::open_settings_repository(d()); }

 private:
  vq::test::ScratchDir dir_;
};

}  // namespace

TEST_F(ModelSettings, FreshDirectoryListsInstalledPackages) {
  write_json(plugin_json(), {{"packages",
                              {{"@org/name", " 1.2.3 "},  // a version with blanks is not a version
                               {"@org/ok", "1.0.0-rc.1+b5"},
                               {"@org.tool", "2.0.0"},
                               {"@plain", "3.0.0"},
                               {"@bad/x", 7}}}});
  auto doc = repo()->get_model_settings();
  EXPECT_EQ(doc, json::parse(R"({"categories":{},"extensionVersions":{"@org/ok":"1.0.0-rc.1+b5","@org/tool":"2.0.0",
                                 "@plain":"3.0.0"}})"));
}

TEST_F(ModelSettings, LegacySettingsFileMustBeMigratedFirst) {
  write_text(d() / "settings.json", "{}");
  const std::string expected = "SETTINGS_MIGRATION_REQUIRED: legacy " + (d() / "settings.json").string() +
                               " must be migrated into core/models.json before model settings can be served";
  auto r = repo();
  EXPECT_EQ(error_of([&] { r->get_model_settings(); }), expected);
  EXPECT_EQ(error_of([&] { r->update_category_settings(json{{"category", "chat"}}); }), expected);
  EXPECT_EQ(error_of([&] { r->update_root_settings(json{{"toolPolicy", json::object()}}); }), expected);
  r->save_model_settings(json{{"categories", {{"chat", {{"voice", "v"}}}}}});
  EXPECT_EQ(r->get_model_settings()["categories"]["chat"]["voice"], "v");
}

TEST_F(ModelSettings, ReadingNormalisesDefaultsAndDropsUnknownKeys) {
  write_json(models(), json::parse(R"({
    "categories": {
      "none":  {"defaultGroupId": "missing", "primaries": [{"id": "p1", "name": "One"}]},
      "blank": {"defaultGroupId": "  "},
      "byName": {"defaultGroupId": " one ", "primaries": [
          {"id": "", "name": "zero"},
          {"id": " p1 ", "name": "ONE", "providerInstanceId": " prov ", "modelId": "m", "wireProtocol": "w"}]},
      "noTarget": {"defaultGroupId": "p2", "defaultPrimary": {"keep": true}, "primaries": [{"id": "p2", "modelId": "m"}]},
      "odd": 5
    },
    "toolPolicy": {"x": 1},
    "somethingElse": true
  })"));
  auto doc = repo()->get_model_settings();
  const json& cats = doc["categories"];
  EXPECT_FALSE(cats["none"].contains("defaultGroupId"));
  EXPECT_FALSE(cats["blank"].contains("defaultGroupId"));
  EXPECT_EQ(cats["byName"]["defaultGroupId"], "p1");
  EXPECT_EQ(cats["byName"]["defaultPrimary"], json::parse(R"({"providerInstanceId":"prov","modelId":"m","wireProtocol":"w"})"));
  EXPECT_EQ(cats["noTarget"]["defaultPrimary"], json::parse(R"({"keep":true})"));
  EXPECT_EQ(cats["odd"], 5);
  EXPECT_EQ(doc["toolPolicy"], json::parse(R"({"x":1})"));
  EXPECT_FALSE(doc.contains("somethingElse"));

  write_text(models(), "{not json");
  EXPECT_EQ(error_of([&] { repo()->get_model_settings(); }).rfind("SETTINGS_INVALID_JSON: models.json: ", 0), 0u);
}

TEST_F(ModelSettings, CategoryUpdates) {
  auto r = repo();
  r->save_model_settings(json::parse(R"({"categories":{"chat":{"voice":"alto","defaultGroupId":"g",
                                          "primaries":[{"id":"g","providerInstanceId":"p","modelId":"m","wireProtocol":"w"}]}}})"));
  auto doc = r->update_category_settings(json{{"category", "chat"}, {"voice", nullptr}});
  EXPECT_EQ(doc["categories"]["chat"]["voice"], "alto");
  EXPECT_TRUE(doc.contains("updatedAtUnixMs"));
  EXPECT_FALSE(read_json(models()).contains("updatedAtUnixMs"));

  doc = r->update_category_settings(json{{"category", "chat"}, {"voice", ""}, {"defaultGroupId", nullptr}});
  EXPECT_FALSE(doc["categories"]["chat"].contains("voice"));
  EXPECT_FALSE(doc["categories"]["chat"].contains("defaultGroupId"));
  EXPECT_EQ(read_json(models())["categories"]["chat"]["primaries"][0]["id"], "g");

  doc = r->update_category_settings(json{{"category", "new"}, {"defaultGroupId", "x"}, {"primaries", json::array()}});
  EXPECT_EQ(doc["categories"]["new"]["defaultGroupId"], "x");  // returned as saved...
  EXPECT_FALSE(read_json(models())["categories"]["new"].contains("defaultGroupId"));  // ...stored normalised

  struct Case {
    json patch;
    const char* detail;
  } cases[] = {
      {json::array(), "expected object"},
      {json{{"voice", "v"}}, "category is required"},
      {json{{"category", ""}}, "category is required"},
      {json{{"category", "c"}, {"primaries", json::object()}}, "primaries must be an array"},
      {json{{"category", "c"}, {"defaultPrimary", "p"}}, "defaultPrimary must be an object or null"},
      {json{{"category", "c"}, {"voice", 3}}, "defaultGroupId and voice must be strings or null"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { r->update_category_settings(c.patch); }),
              std::string("CATEGORY_SETTINGS_INVALID_ARGUMENT: ") + c.detail);

  // A stored category that is no object, null included, is refused and the file left as it was.
  for (const json& stored : {json("not an object"), json(nullptr)}) {
    SCOPED_TRACE(stored.dump());
    write_json(models(), {{"categories", {{"chat", stored}}}});
    const std::string before = read_text(models());
    EXPECT_EQ(error_of([&] { r->update_category_settings(json{{"category", "chat"}, {"voice", "v1"}}); }),
              "CATEGORY_SETTINGS_INVALID_ARGUMENT: stored category must be an object");
    EXPECT_EQ(read_text(models()), before);
  }
  write_json(models(), {{"categories", json::array()}});
  EXPECT_EQ(error_of([&] { r->update_category_settings(json{{"category", "chat"}}); }),
            "CATEGORY_SETTINGS_INVALID_ARGUMENT: stored categories must be an object");
}

TEST_F(ModelSettings, RootUpdates) {
  auto r = repo();
  r->save_model_settings(json{{"categories", {{"chat", json::object()}}}, {"toolPolicy", {{"a", 1}}}});
  auto doc = r->update_root_settings(json{{"categories", nullptr}, {"experts", {{"e1", {{"name", "N"}, {"duty", ""}}}}}});
  EXPECT_FALSE(doc.contains("categories"));  // removed from the document, stored as empty
  EXPECT_EQ(read_json(models())["categories"], json::object());
  EXPECT_EQ(read_json(models())["experts"]["e1"]["name"], "N");
  EXPECT_EQ(read_json(models())["toolPolicy"]["a"], 1);

  struct Case {
    json patch;
    const char* detail;
  } cases[] = {
      {json::array(), "expected object"},
      {json{{"voice", json::object()}}, "unsupported root setting"},
      {json{{"toolPolicy", 1}}, "root settings must be objects or null"},
      {json{{"experts", {{"e", 1}}}}, "expert must be an object"},
      {json{{"experts", {{"e", {{"name", "n"}, {"duty", "d"}, {"extra", 1}}}}}},
       "expert requires a non-empty name and a string duty"},
      {json{{"experts", {{"e", {{"name", " "}, {"duty", "d"}}}}}}, "expert requires a non-empty name and a string duty"},
      {json{{"extensionVersions", {{"@org/x", "1.0"}}}},
       "extensionVersions requires @org/name keys mapped to valid version strings"},
      {json{{"extensionVersions", {{"group", {{"bad name", "1.0.0"}}}}}},
       "extensionVersions requires @org/name keys mapped to valid version strings"},
      {json{{"extensionVersions", {{" ", json::object()}}}},
       "extensionVersions requires @org/name keys mapped to valid version strings"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { r->update_root_settings(c.patch); }), std::string("SPACE_SETTINGS_INVALID_ARGUMENT: ") + c.detail)
        << c.patch;
  EXPECT_EQ(error_of([&] {
              r->update_root_settings(json{{"extensionVersions", {{"@org/x", "1.0.0"}, {"group", {{"@a.b", "2.0.0"}}}}}});
            }),
            "<no error>");
}

TEST_F(ModelSettings, ExtensionVersionsGoToPluginJson) {
  write_json(plugin_json(), {{"packages", {{"@old/pkg", "0.1.0"}}}, {"other", 1}});
  auto r = repo();
  r->save_model_settings(json{{"categories", json::object()},
                              {"extensionVersions", {{"@org/kept", "1.0.0"}, {"dropped", "1.0.0"}}}});
  EXPECT_EQ(read_json(plugin_json()), json::parse(R"({"packages":{"@org/kept":"1.0.0"},"other":1})"));
  EXPECT_FALSE(read_json(models()).contains("extensionVersions"));
  EXPECT_EQ(r->get_model_settings()["extensionVersions"], json::parse(R"({"@org/kept":"1.0.0"})"));

  // A document that carries no versions at all must not forget the installed packages.
  r->save_model_settings(json{{"categories", json::object()}});
  EXPECT_EQ(read_json(plugin_json())["packages"], json::parse(R"({"@org/kept":"1.0.0"})"));
  EXPECT_FALSE(fs::exists(d() / "plugin/plugin.json.tmp"));
  EXPECT_FALSE(fs::exists(d() / "core/models.json.tmp"));

  // An install records its version under the dotted id after that save wrote the slashed key:
  // the install's version is shown and is what the next save keeps.
  write_json(plugin_json(), {{"packages", {{"@org/kept", "1.0.0"}, {"@org.kept", "1.1.0"}}}});
  EXPECT_EQ(r->get_model_settings()["extensionVersions"], json::parse(R"({"@org/kept":"1.1.0"})"));
  r->update_root_settings(json{{"toolPolicy", json::object()}});
  EXPECT_EQ(read_json(plugin_json())["packages"], json::parse(R"({"@org/kept":"1.1.0"})"));
}

TEST_F(ModelSettings, UserProfile) {
  const json fallback{{"nickname", "VornPilot"}, {"avatar", "default"}, {"assistantName", ""}};
  EXPECT_EQ(repo()->get_user_profile(), fallback);
  write_text(d() / "core/user.json", "42");
  EXPECT_EQ(repo()->get_user_profile(), 42);
  write_text(d() / "core/user.json", "{broken");
  EXPECT_EQ(repo()->get_user_profile(), fallback);
}

// Handed out at once only while known current: kept from a read of files that have settled (here:
// of none), and never once a file changed until a read keeps the new document.
TEST_F(ModelSettings, TheDocumentIsHandedOutAtOnceOnlyWhileItsFilesAreAsRead) {
  auto r = repo();
  const auto read = r->shared_model_settings();
  EXPECT_EQ(r->shared_model_settings_at_once(), read);
  write_json(models(), json::parse(R"({"toolPolicy":{"v":"a"}})"));
  EXPECT_EQ(r->shared_model_settings_at_once(), nullptr);
  EXPECT_EQ((*r->shared_model_settings())["toolPolicy"]["v"], "a");
  EXPECT_EQ(r->shared_model_settings_at_once(), nullptr) << "a file written just now is not kept";
  // Back as they were first read, the files give that document again.
  fs::remove(models());
  EXPECT_EQ(r->shared_model_settings_at_once(), read);
  EXPECT_FALSE(read->contains("toolPolicy"));
}

// Reads are kept between calls while their files stay as they were; a file rewritten in place at
// the same size right after a read (within one tick of the file clock) is still read afresh.
// The shared document follows the same rule and is never changed once handed out.
TEST_F(ModelSettings, RewrittenFilesAreReadAgain) {
  auto r = repo();
  write_json(models(), json::parse(R"({"toolPolicy":{"v":"a"}})"));
  write_json(plugin_json(), {{"packages", {{"@plain", "1.0.0"}}}});
  EXPECT_EQ(r->get_model_settings()["toolPolicy"]["v"], "a");
  EXPECT_EQ(r->get_model_settings()["toolPolicy"]["v"], "a");
  write_json(models(), json::parse(R"({"toolPolicy":{"v":"b"}})"));
  write_json(plugin_json(), {{"packages", {{"@plain", "2.0.0"}}}});
  const json doc = r->get_model_settings();
  EXPECT_EQ(doc["toolPolicy"]["v"], "b");
  EXPECT_EQ(doc["extensionVersions"]["@plain"], "2.0.0");
  // The shared document is the same one: it follows every rewrite and a save, while a document
  // handed out before keeps what it held.
  const auto shared = r->shared_model_settings();
  EXPECT_EQ(*shared, doc);
  r->update_root_settings(json::parse(R"({"toolPolicy":{"v":"c"}})"));
  EXPECT_EQ((*r->shared_model_settings())["toolPolicy"]["v"], "c");
  EXPECT_EQ((*shared)["toolPolicy"]["v"], "b");
  fs::remove(models());
  EXPECT_FALSE(r->get_model_settings().contains("toolPolicy"));
  EXPECT_FALSE(r->shared_model_settings()->contains("toolPolicy"));
}
