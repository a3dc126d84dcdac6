// The model catalogue and the services over it: metadata lookup, context windows, capability
// profiles, the context usage meter and the category catalogue.
#include <gtest/gtest.h>

#include "biz/model/model_catalogue.hpp"
#include "biz/model/model_services.hpp"
#include "biz/usage_analytics/dashboard.hpp"
#include "common/error.hpp"
#include "support/scoped_install.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::model {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class ModelServicesTest : public ::testing::Test {
 protected:
  // A catalogue (the core extension's config.json) and the text category's settings.
  void write(const json& providers, const json& categories = json::object()) {
    test::write_text(dir.path() / "plugin" / "datas" / "@velquine.core" / "config.json",
                     json{{"providers", providers}}.dump());
    test::write_text(dir.path() / "core" / "models.json", json{{"categories", categories}}.dump());
  }
  test::ScratchDir dir;
};

TEST_F(ModelServicesTest, ContextWindowsAndReserves) {
  write(json::array({json{{"name", "p"},
                          {"protocols", {"chat"}},
                          {"modelObjects", json::array({json{{"id", "big"}, {"contextWindow", 200000}, {"maxOutputTokens", 100000}},
                                                        json{{"id", "huge"}, {"context_window", 2000000}},
                                                        json{{"id", "small"}, {"contextWindow", 1000}},
                                                        json{{"id", "tiny"}, {"contextWindow", 10}},
                                                        json{{"id", "text"}, {"contextWindow", " 128000 "}},
                                                        json{{"id", "unit"}, {"contextWindow", "128k"}},
                                                        json{{"id", "float"}, {"contextWindow", 1.5}},
                                                        json{{"id", "neg"}, {"contextWindow", -5}},
                                                        json{{"id", "max32"}, {"contextWindow", 4294967295LL}},
                                                        json{{"id", "vast"}, {"contextWindow", 4294967296LL}}})}}}),
        json{{"text", {{"groups", json::array({json{{"id", "g"}, {"primary", {{"providerInstanceId", "p"}, {"modelId", "big"}}}}})},
                       {"defaultPrimary", {{"providerInstanceId", "p"}, {"modelId", "small"}}}}}});
  struct Case {
    const char* reference;
    std::int64_t window, reserve;
  } cases[] = {{"big", 200000, 50000}, {"huge", 2000000, 65536}, {"small", 1000, 62}, {"tiny", 10, 1},
               {"text", 128000, 8000}, {"unit", 0, 0},          {"float", 0, 0},    {"neg", 0, 0},
               {"BIG-HIGH", 200000, 50000}, {"", 1000, 62},     {"group:p:tiny", 10, 1}, {"unknown", 0, 0}};
  for (const auto& c : cases) {
    const auto [window, reserve] = resolve_context_window(dir.path(), std::string("p"), c.reference);
    EXPECT_EQ(window, c.window) << c.reference;
    EXPECT_EQ(reserve, c.reserve) << c.reference;
  }
  // The 32-bit window budgets read: a figure of 2^32 or more is no window.
  const std::pair<const char*, std::optional<std::uint32_t>> windows[] = {
      {"big", 200000}, {"max32", 4294967295U}, {"vast", std::nullopt}, {"unknown", std::nullopt}, {"group:p:tiny", 10}};
  for (const auto& [reference, expected] : windows)
    EXPECT_EQ(read_model_context_window(dir.path(), std::string("p"), reference), expected) << reference;
  EXPECT_EQ(strip_model_variant_suffix("Vendor/Model-High@2024"), "model");
  EXPECT_EQ(strip_model_variant_suffix("m-high-preview"), "m-high");
  EXPECT_EQ(strip_model_decorations("group:p:m", "p"), "m");
}

TEST_F(ModelServicesTest, ProviderEntryIsCompletedFromAnotherProvidersRichEntry) {
  write(json::array({json{{"name", "mine"}, {"id", "ignored"}, {"models", json::array({json{{"id", "shared"}, {"displayName", "Mine"}}})}},
                     json{{"name", "other"}, {"modelObjects", json::array({json{{"id", "shared"}, {"contextWindow", 4096}, {"displayName", "Other"}}})}}}));
  const auto entry = lookup_model_metadata(dir.path(), std::string("mine"), "shared");
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)["contextWindow"], 4096);
  EXPECT_EQ((*entry)["displayName"], "Mine");
  EXPECT_EQ((*entry)["display_name"], "Mine");
  EXPECT_FALSE(lookup_model_metadata(dir.path(), std::string("ignored"), "shared").has_value() &&
               (*lookup_model_metadata(dir.path(), std::string("ignored"), "shared"))["displayName"] == "Mine");
}

// A discovered model list stands for the provider's configured models until the catalogue file
// changes; a discovery made under the older file is not kept.
TEST_F(ModelServicesTest, DiscoveredModelListsLastUntilTheCatalogueChanges) {
  auto provider_with_window = [](int window) {
    return json::array({json{{"name", "p"}, {"modelObjects", json::array({json{{"id", "m"}, {"contextWindow", window}}})}}});
  };
  auto window = [&] { return resolve_context_window(dir.path(), std::string("p"), "m").first; };
  write(provider_with_window(100000));
  const auto loaded = load_model_catalogue(dir.path());
  EXPECT_EQ(window(), 100000);
  EXPECT_TRUE(store_live_model_list(dir.path(), "P", loaded, json::array({json{{"id", "m"}}})));
  ASSERT_TRUE(stored_live_model_list(dir.path(), "p"));
  EXPECT_EQ(window(), 0);  // the provider's own list gives no window

  write(provider_with_window(1200000));
  EXPECT_EQ(window(), 1200000);
  EXPECT_FALSE(stored_live_model_list(dir.path(), "p"));
  EXPECT_FALSE(store_live_model_list(dir.path(), "p", loaded, json::array({json{{"id", "m"}}})));
  EXPECT_EQ(window(), 1200000);
}

TEST_F(ModelServicesTest, CapabilityProfiles) {
  write(json::array({json{{"name", "p"}, {"modelObjects", json::array({json{{"id", "plain"}, {"supportsThinking", false}},
                                                                       json{{"id", "seeing"}, {"modalities", {{"input", {"text", "AUDIO"}}}}}})}}}));
  const json unknown = model_capability_profile(dir.path(), "p", "nothing", std::nullopt);
  EXPECT_EQ(unknown["vision"], true);
  EXPECT_EQ(unknown["reasoning"], true);
  EXPECT_EQ(unknown["supportedReasoningEfforts"], json::array({"low", "medium", "high"}));
  EXPECT_EQ(unknown["supportsAudio"], false);
  EXPECT_EQ(unknown["modalities"], (json{{"input", {"text", "image"}}, {"output", {"text"}}}));
  EXPECT_EQ(unknown["contextWindow"], nullptr);
  const json tts = model_capability_profile(dir.path(), "p", "nothing", std::string("tts"));
  EXPECT_EQ(tts["supportsAudio"], true);
  EXPECT_EQ(tts["modalities"]["input"], json::array({"text", "image", "audio"}));
  const json plain = model_capability_profile(dir.path(), "p", "plain", std::nullopt);
  EXPECT_EQ(plain["reasoning"], false);
  EXPECT_EQ(plain["supportedReasoningEfforts"], json::array());
  const json seeing = model_capability_profile(dir.path(), "p", "seeing", std::nullopt);
  EXPECT_EQ(seeing["vision"], false);
  EXPECT_EQ(seeing["supportsAudio"], true);
  EXPECT_EQ(reasoning_levels(json{{"supportedReasoningLevels", json::array({json{{"effort", "low"}}, "low", "", "high"})}}),
            (std::vector<std::string>{"low", "high"}));
}

TEST_F(ModelServicesTest, ContextMeterEstimatedAndMeasured) {
  write(json::array({json{{"name", "p"}, {"protocols", {"chat"}}, {"modelObjects", json::array({json{{"id", "m"}, {"contextWindow", 200000}}})}}}));
  ContextPreviewRequest r;
  r.provider_instance_id = "p";
  r.model_reference = "m";
  r.user_prompt = std::string(40, 'x');
  json estimated = preview_context_stats(dir.path(), r, std::nullopt);
  EXPECT_EQ(estimated["promptTokens"], 20);
  EXPECT_EQ(estimated["usedTokens"], 20);
  EXPECT_EQ(estimated["breakdown"]["system"]["count"], 200);
  EXPECT_EQ(estimated["breakdown"]["tools"]["count"], 100);
  EXPECT_EQ(estimated["calculationMethod"], "heuristic");
  EXPECT_EQ(estimated["contextWindowTokens"], 200000);
  EXPECT_EQ(estimated["owner"]["wireProtocol"], "chat");

  // No session: estimated even with stored figures.
  const json stored{{"systemTokens", 1200}, {"historyTokens", 8000}, {"toolTokens", 3000}, {"referenceTokens", 500},
                    {"completionTokens", 700}, {"currentUserTokens", 300}, {"lastPromptTokens", 13500}};
  EXPECT_EQ(preview_context_stats(dir.path(), r, stored)["provenance"], "estimated");
  r.session_id = "ses-1";
  r.user_prompt = std::string(90, 'y');
  json measured = preview_context_stats(dir.path(), r, stored);
  EXPECT_EQ(measured["promptTokens"], 30);
  EXPECT_EQ(measured["usedTokens"], 14230);
  EXPECT_EQ(measured["breakdown"]["other"], (json{{"count", 500}, {"provenance", "measured"}}));
  EXPECT_DOUBLE_EQ(measured["percentage"].get<double>(), 7.115);
  json without_last = stored;
  without_last.erase("lastPromptTokens");
  measured = preview_context_stats(dir.path(), r, without_last);
  EXPECT_EQ(measured["usedTokens"], 1200 + 8000 + 3000 + 500 + 300 + 700 + 30);
  EXPECT_EQ(measured["breakdown"]["other"], (json{{"count", 0}, {"provenance", "estimated"}}));

  r = ContextPreviewRequest{};
  r.model_reference = "unknown";
  json nothing = preview_context_stats(dir.path(), r, std::nullopt);
  EXPECT_EQ(nothing["percentage"], nullptr);
  EXPECT_EQ(nothing["reservedOutputTokens"], nullptr);
}

TEST_F(ModelServicesTest, CategoryCatalogue) {
  const json instances = json::array(
      {json{{"name", "p"},
            {"driverKey", "acme"},
            {"key", "sk-p"},
            {"protocols", {"chat", "other"}},
            {"modelObjects", json::array({json{{"id", "t"}, {"category", "text"}, {"protocol", "chat"}, {"reasoning", true}},
                                          json{{"id", "mixed"}, {"modalities", {"image", "video"}}},
                                          json{{"id", "noproto"}, {"category", "text"}},
                                          json{{"id", "qwen-tts"}, {"category", "audio"}, {"protocol", "chat"}}})}},
       json{{"name", "off"}, {"enabled", false}, {"driverKey", "acme"}, {"models", {"x"}}},
       // No credential, and a remote endpoint that needs one: not offered.
       json{{"name", "nokey"}, {"driverKey", "acme"}, {"baseUrl", "https://api.example.invalid"}, {"models", {"y"}}}});
  extension::ProviderDriverSpec driver;
  driver.id = "acme";
  driver.driver_key = "acme";
  driver.default_protocols = {"CHAT"};
  driver.infer_tool = "infer";
  const json answer = category_model_catalogue(dir.path(), instances, {driver, driver}, std::nullopt);
  ASSERT_EQ(answer["items"].size(), 4u) << answer.dump();
  EXPECT_EQ(answer["items"][0]["runtimeStatus"], "ready");
  EXPECT_EQ(answer["items"][0]["supportsThinking"], true);
  EXPECT_EQ(answer["items"][1]["category"], "");
  EXPECT_EQ(answer["items"][1]["configured"], false);
  EXPECT_EQ(answer["items"][2]["wireProtocol"], nullptr);
  EXPECT_EQ(answer["items"][2]["runtimeStatus"], "not_integrated");
  EXPECT_EQ(answer["items"][3]["voices"].size(), 4u);  // the qwen rule comes before the tts rule
  EXPECT_EQ(answer["items"][3]["runtimeStatus"], "not_integrated");  // no media tools
  EXPECT_EQ(answer["configuredCategories"], json::array({"audio", "text"}));
  EXPECT_EQ(answer["providerDrivers"].size(), 1u);
  const json again = category_model_catalogue(dir.path(), instances, {driver}, std::nullopt);
  EXPECT_EQ(again["timestampUnixMs"], answer["timestampUnixMs"]);
  EXPECT_EQ(category_model_catalogue(dir.path(), instances, {driver}, std::string("audio"))["items"].size(), 1u);
}

TEST_F(ModelServicesTest, UsageWithoutAnalyticsIsUnavailable) {
  write(json::array());
  SettingsModelCatalogService service(dir.path(), nullptr, {});
  test::ScopedInstall no_dashboard(analytics::install_usage_dashboard, nullptr);
  EXPECT_THROW(service.usage_overview({}), Error);
  // The time series answers its empty shape instead, with or without a window.
  provider::UsageQuery none;
  EXPECT_EQ(service.usage_time_series(none)["points"], json::array());
  provider::UsageQuery bounded;
  bounded.to_unix_ms = 5;
  const json series = service.usage_time_series(bounded);
  EXPECT_EQ(series["points"], json::array());
  EXPECT_EQ(series["storeStatus"], "ok");
  ModelSelection group;
  group.groupId = "g";
  EXPECT_THROW(service.model_capabilities(json::object(), group), Error);
}

}  // namespace
}  // namespace vq::model
