// The provider service: how a save merges with the stored instance, what a summary shows,
// the quota records and their cache, and the connection test over HTTP and through a driver.
#include <gtest/gtest.h>

#include <atomic>

#include "biz/provider/provider_summary.hpp"
#include "biz/provider/provider_update.hpp"
#include "biz/provider/settings_provider_service.hpp"
#include "common/runtime/runtime.hpp"
#include "domain/event/event_publisher.hpp"
#include "support/error_of.hpp"
#include "support/given_up_transfer.hpp"
#include "support/loopback_http_server.hpp"
#include "support/provider/fakes.hpp"

namespace vq::provider {
namespace {

using nlohmann::json;
using test::error_of;
const std::string kBullets = "\u2022\u2022\u2022\u2022";

extension::ProviderDriverSpec quota_driver() {
  extension::ProviderDriverSpec s;
  s.id = "acme";
  s.driver_key = "acme";
  s.default_protocols = {"acme-chat"};
  s.quota_tool = "quota";
  s.discover_tool = "discover";
  s.preset_models = {json{{"id", "preset-1"}, {"contextWindow", 1000}}};
  return s;
}

class RecordingEvents final : public EventPublisher {
 public:
  void publish(DaemonEvent event) override { EXPECT_EQ(event.eventType, "model.catalog_invalidated");
    names.push_back(event.payloadJson); }
  std::vector<std::string> names;
};

// ---- saves ----

TEST(MergeProviderUpdate, NamesAndDefaults) {
  const json stored = json::array({json{{"name", "main"}, {"isDefault", true}}});
  EXPECT_EQ(error_of([&] { merge_provider_update(json{{"name", std::string(129, 'a')}}, stored); }),
            "[INVALID_ARGUMENT] provider name is too long");
  EXPECT_EQ(merge_provider_update(json{{"name", "  " + std::string(128, 'a') + " "}}, stored)["name"], std::string(128, 'a'));
  EXPECT_EQ(error_of([&] { merge_provider_update(json{{"name", " "}}, stored); }),
            "[INVALID_ARGUMENT] provider name cannot be empty");
  EXPECT_EQ(error_of([&] { merge_provider_update(json{{"name", "other"}, {"isDefault", true}}, stored); }),
            "[CONFLICT] another provider 'main' is already default");
  EXPECT_NO_THROW(merge_provider_update(json{{"name", "main"}, {"isDefault", true}}, stored));
  EXPECT_EQ(merge_provider_update(json{{"name", "x"}, {"provider_type", "Official"}}, stored).contains("driverKey"), false);
  EXPECT_EQ(merge_provider_update(json{{"name", "x"}, {"provider_type", "deepseek"}}, stored)["driverKey"], "deepseek");
}

TEST(MergeProviderUpdate, MaskedSecretsKeepTheStoredOnes) {
  const json stored = json::array({json{{"name", "p"},
                                        {"key", "sk-stored-9999"},
                                        {"icon", "i.png"},
                                        {"accounts", json::array({json{{"id", "a0"}, {"key", "k-zero"}},
                                                                  json{{"key", "k-one"}, {"oauth", {{"token", "t"}}}}})}}});
  // The echoed summary: keys masked, the positional account named by its summary id.
  json echoed = json{{"name", "p"},
                     {"key", kBullets + "9999"},
                     {"accounts", json::array({json{{"accountId", "a0"}, {"key", kBullets + "zero"}},
                                               json{{"accountId", "account-1"}, {"key", ""}}})}};
  json merged = merge_provider_update(echoed, stored);
  EXPECT_EQ(merged["icon"], "i.png");
  EXPECT_EQ(merged["accounts"][0]["key"], "k-zero");
  EXPECT_EQ(merged["accounts"][1]["key"], "k-one");
  EXPECT_EQ(merged["accounts"][1]["oauth"], (json{{"token", "t"}}));
  EXPECT_EQ(merged["key"], "k-zero");  // mirrored from the selected (first enabled) account

  // A new real key replaces the stored one; no accounts keeps them; an empty list clears them.
  merged = merge_provider_update(json{{"name", "p"}, {"key", "sk-new"}}, stored);
  EXPECT_EQ(merged["accounts"].size(), 2u);
  EXPECT_EQ(merge_provider_update(json{{"name", "p"}, {"accounts", json::array()}}, stored)["accounts"], json::array());

  // A placeholder for an account the store does not know is never stored as a key.
  merged = merge_provider_update(json{{"name", "q"}, {"accounts", json::array({json{{"id", "new"}, {"key", "****"}}})}}, stored);
  EXPECT_FALSE(merged["accounts"][0].contains("key")) << merged.dump();
  EXPECT_FALSE(merge_provider_update(json{{"name", "fresh"}, {"key", kBullets}}, stored).contains("key"));
}

TEST(MergeProviderUpdate, KeyMirrorAndLastingAccountIds) {
  json merged = merge_provider_update(
      json{{"name", "p"}, {"key", "sk-instance"}, {"accounts", json::array({json{{"preferred", true}}, json{{"key", "k2"}}})}},
      json::array());
  EXPECT_EQ(merged["accounts"][0]["key"], "sk-instance");
  EXPECT_EQ(merged["accounts"][0]["id"], "account-0");
  EXPECT_EQ(merged["accounts"][1]["id"], "account-1");
  merged = merge_provider_update(json{{"name", "p"}, {"key", "sk-instance"},
                                      {"accounts", json::array({json{{"preferred", true}, {"key", "k-pref"}}})}},
                                 json::array());
  EXPECT_EQ(merged["key"], "k-pref");
  // An id already taken by another account is not handed out again.
  merged = merge_provider_update(json{{"name", "p"}, {"accounts", json::array({json{{"key", "a"}}, json{{"id", "account-0"}, {"key", "b"}}})}},
                                 json::array());
  EXPECT_NE(merged["accounts"][0]["id"], "account-0");
}

TEST(MergeProviderUpdate, ModelObjectsAreCompletedFromTheStoredOnes) {
  json model{{"id", "m"}, {"contextWindow", 8192}};
  normalize_model_object(model);
  for (const char* key : {"context_window", "contextLength", "context_length", "maxInputTokens", "max_input_tokens"})
    EXPECT_EQ(model[key], 8192) << key;
  const json stored = json::array({json{
      {"name", "p"}, {"modelObjects", json::array({json{{"id", "m"}, {"protocol", "x"}, {"pricing", {{"input", 1}}}, {"ownedBy", "o"}}})}}});
  json merged = merge_provider_update(
      json{{"name", "p"}, {"models", json::array({"m", "n"})}, {"modelObjects", json::array({json{{"id", "m"}, {"pricing", json::object()}}})}},
      stored);
  EXPECT_EQ(merged["modelObjects"][0]["pricing"], (json{{"input", 1}}));
  EXPECT_EQ(merged["modelObjects"][0]["owned_by"], "o");
  EXPECT_EQ(merged["modelObjects"][1]["id"], "n");
}

TEST(PanelAssetPath, Table) {
  EXPECT_EQ(validate_panel_asset_path("ui/Panel.HTML"), "ui/Panel.HTML");
  EXPECT_EQ(validate_panel_asset_path("./ui/p.htm"), "ui/p.htm");
  EXPECT_EQ(error_of([] { validate_panel_asset_path("ui/../x.html"); }),
            "[INVALID_ARGUMENT] panel asset 'ui/../x.html' must stay inside the extension package");
  EXPECT_EQ(error_of([] { validate_panel_asset_path("/x.html"); }),
            "[INVALID_ARGUMENT] panel asset '/x.html' must stay inside the extension package");
  EXPECT_EQ(error_of([] { validate_panel_asset_path("ui\\x.html"); }),
            "[INVALID_ARGUMENT] panel asset path must use forward slashes");
  EXPECT_EQ(error_of([] { validate_panel_asset_path("ui/x.js"); }),
            "[INVALID_ARGUMENT] panel asset 'ui/x.js' must be an .html or .htm file");
  // A NUL would end the path early in the system calls: "x" would be read for "x\0.html".
  EXPECT_EQ(error_of([] { validate_panel_asset_path(std::string("ui/x\0.html", 10)); }),
            "[INVALID_ARGUMENT] panel asset path must not contain NUL");
}

// ---- summaries ----

TEST(ProviderSummary, MasksEveryCredential) {
  EXPECT_EQ(mask_key("abcd"), kBullets);
  EXPECT_EQ(mask_key("abcde"), kBullets + "bcde");
  EXPECT_EQ(mask_key("k"), kBullets);  // short credentials are masked too
  EXPECT_EQ(mask_key("1234567\u00e9"), kBullets + "567\u00e9");
  const json instance{{"name", "p"},
                      {"apiKey", "sk-top-secret"},
                      {"oauth", {{"accessToken", "tok"}}},
                      {"proxy", "http://user:pw@proxy.local:8080"},
                      {"accounts", json::array({json{{"key", "ak"}, {"alias", " "}, {"name", "n"}, {"proxy", "socks5://u:p@h:1"}},
                                                json{{"api_key", "k2-secret"}}})}};
  const json summary = provider_summary(instance, std::nullopt);
  const std::string text = summary.dump();
  for (const char* secret : {"sk-top-secret", "tok", "pw@", "ak\"", "k2-secret", "u:p@"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  EXPECT_EQ(summary["accounts"][0]["alias"], "account-0");
  EXPECT_EQ(summary["accounts"][0]["maskedKey"], kBullets);
  EXPECT_EQ(summary["proxy"], "http://" + kBullets + "@proxy.local:8080");
  EXPECT_EQ(summary["routingStrategy"], "preferred_first");
}

// A base URL carries user information as a credential, at the instance, at each account and
// at the implicit account built from the instance itself.
TEST(ProviderSummary, MasksTheUserInformationOfBaseUrls) {
  const std::string masked = "http://" + kBullets + "@llm.local:8080/v1";
  const json with_accounts{{"name", "p"},
                           {"baseUrl", "http://u:pw@llm.local:8080/v1"},
                           {"accounts", json::array({json{{"key", "k"}, {"base_url", "http://a:b@llm.local:8080/v1"}}})}};
  const json summary = provider_summary(with_accounts, std::nullopt);
  EXPECT_EQ(summary["baseUrl"], masked);
  EXPECT_EQ(summary["accounts"][0]["base_url"], masked);
  const json implicit = provider_summary(json{{"name", "p"}, {"key", "k"}, {"baseUrl", "http://u:pw@llm.local:8080/v1"}},
                                         std::nullopt);
  EXPECT_EQ(implicit["accounts"][0]["baseUrl"], masked);
  for (const json& shown : {summary, implicit})
    EXPECT_EQ(shown.dump().find("pw@"), std::string::npos) << shown;
  // Without user information nothing changes.
  EXPECT_EQ(provider_summary(json{{"name", "p"}, {"baseUrl", "https://api.example/v1?x=a@b"}}, std::nullopt)["baseUrl"],
            "https://api.example/v1?x=a@b");
}

TEST(ProviderSummary, AuthTypeNoneForKeylessLocalAndDeclaredNone) {
  EXPECT_EQ(provider_summary(json{{"name", "l"}, {"baseUrl", "http://127.0.0.1:11434"}}, std::nullopt)["authType"], "none");
  EXPECT_EQ(provider_summary(json{{"name", "l"}, {"baseUrl", "http://localhost"}}, std::nullopt)["isLocal"], true);
  EXPECT_EQ(provider_summary(json{{"name", "r"}, {"authType", "NONE"}}, std::nullopt)["authType"], "none");
  EXPECT_EQ(provider_summary(json{{"name", "r"}, {"authType", "NONE"}, {"accounts", json::array({json{{"key", "real"}}})}},
                             std::nullopt)["authType"],
            "NONE");
}

// Configured: a usable credential of the instance or of an enabled account, or none needed.
TEST(ProviderSummary, ConfiguredOnlyWithACredentialOrWhenNoneIsNeeded) {
  extension::ProviderDriverSpec keyless;
  keyless.id = keyless.driver_key = "keyless";
  keyless.auth_type = "none";
  extension::ProviderDriverSpec keyed;
  keyed.id = keyed.driver_key = "keyed";
  const std::vector<extension::ProviderDriverSpec> drivers{keyless, keyed};
  const json remote{{"name", "r"}, {"driverKey", "keyed"}, {"baseUrl", "https://api.example.invalid"}};
  const auto with = [&](json extra) {
    json instance = remote;
    instance.update(extra);
    return instance;
  };
  struct Case {
    const char* what;
    json instance;
    bool configured;
  };
  const Case cases[] = {
      {"remote, no credential", remote, false},
      {"instance key", with({{"apiKey", "sk-1"}}), true},
      {"placeholder key", with({{"key", "\u2022\u2022\u2022\u2022abcd"}}), false},
      {"asterisks", with({{"key", "****"}}), false},
      {"blank key", with({{"api_key", "  "}}), false},
      {"oauth", with({{"oauth", {{"token", "t"}}}}), true},
      {"empty oauth", with({{"oauth", json::object()}}), false},
      {"enabled account key", with({{"accounts", json::array({7, json{{"key", "ak"}}})}}), true},
      {"disabled account key", with({{"accounts", json::array({json{{"key", "ak"}, {"enabled", false}}})}}), false},
      {"account oauth", with({{"accounts", json::array({json{{"oauth", "tok"}}})}}), true},
      {"local endpoint", with({{"baseUrl", "http://127.0.0.1:11434/v1"}}), true},
      {"isLocal", with({{"isLocal", true}}), true},
      {"driver needs no key", with({{"driverKey", "keyless"}}), true},
      {"own authType none on a keyed driver", with({{"authType", "none"}}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_provider_configured(c.instance, drivers), c.configured) << c.what;
}

TEST(QuotaRecords, WindowsAndStatuses) {
  EXPECT_TRUE(window_limit_reached(json{{"usedPercent", 100}}));
  EXPECT_TRUE(window_limit_reached(json{{"usedPercent", 100.5}}));
  EXPECT_FALSE(window_limit_reached(json{{"usedPercent", 99.9}}));
  EXPECT_FALSE(window_limit_reached(json{{"usedPercent", "100"}}));
  EXPECT_FALSE(window_limit_reached(nullptr));
  EXPECT_EQ(unsupported_quota_status("p", "a", "Supported", std::nullopt, 1)["allowed"], false);
  EXPECT_EQ(quota_status_from_result(json{{"success", false}}, "p", "a", 1)["statusMessage"], "quota query failed");
  const json unsupported = quota_status_from_result(json{{"success", false}, {"supportStatus", "unsupported"}}, "p", "a", 1);
  EXPECT_EQ(unsupported["supportStatus"], "unsupported");
  EXPECT_EQ(unsupported["allowed"], false);
  const json balance = quota_status_from_result(json{{"balance", {{"total", 5}}}, {"currency", "CNY"}}, "p", "a", 1);
  EXPECT_EQ(balance["balance"]["totalBalance"], 5);
  EXPECT_EQ(balance["balance"]["currency"], "CNY");
  EXPECT_EQ(quota_status_from_result(json{{"weeklyWindow", {{"usedPercent", 100}}}}, "p", "a", 1)["allowed"], false);
}

// ---- the service ----

class ProviderServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime = rt::Runtime::create({.worker_threads = 2}); }
  std::shared_ptr<SettingsProviderService> service(json providers, bool with_driver = true) {
    settings = std::make_shared<test::MemoryProviderSettings>(std::move(providers));
    std::vector<extension::ProviderDriverSpec> drivers;
    if (with_driver) drivers.push_back(quota_driver());
    executor = std::make_shared<test::ScriptedDriverExecutor>(std::move(drivers));
    events = std::make_shared<RecordingEvents>();
    return std::make_shared<SettingsProviderService>(settings, executor, events);
  }
  std::shared_ptr<rt::Runtime> runtime;
  std::shared_ptr<test::MemoryProviderSettings> settings;
  std::shared_ptr<test::ScriptedDriverExecutor> executor;
  std::shared_ptr<RecordingEvents> events;
};

TEST_F(ProviderServiceTest, QuotaRunsPerEnabledAccountInOrder) {
  auto s = service(json::array({json{{"name", "Acme"}, {"driverKey", "acme"},
                                     {"accounts", json::array({json{{"id", "a"}, {"key", "ka"}}, json{{"id", "b"}, {"key", "kb"}},
                                                               json{{"id", "c"}, {"key", "kc"}, {"enabled", false}},
                                                               json{{"id", "d"}, {"key", "kd"}}})}}}));
  executor->add(DriverToolKind::quota, json{{"planType", "pro"}});
  const json answer = runtime->block_on(s->lookup_provider_quota("acme", std::nullopt));
  EXPECT_EQ(answer["accountId"], "a");
  ASSERT_EQ(answer["accountQuotas"].size(), 3u);
  EXPECT_EQ(answer["accountQuotas"][2]["accountId"], "d");
  EXPECT_EQ(executor->runs()[0].arguments["apiKey"], "ka");
  EXPECT_EQ(executor->runs()[0].arguments["protocols"], json::array({"acme-chat"}));
  const json missing = runtime->block_on(s->lookup_provider_quota("acme", std::string("zz")));
  EXPECT_EQ(missing["statusMessage"], "未找到账号");
  EXPECT_EQ(missing["accountId"], "zz");
  EXPECT_EQ(runtime->block_on(s->lookup_provider_quota("nobody", std::nullopt))["statusMessage"], "未找到供应商");
}

// Names that differ only in letter case may both be configured: the quota of the one named
// exactly is answered, never that of its look-alike listed first; a name matching none exactly
// finds the first listed one ignoring case.
TEST_F(ProviderServiceTest, QuotaOfTheProviderNamedExactlyBeforeOneIgnoringCase) {
  const auto provider = [](const char* name, const char* account) {
    const json accounts = json::array({json{{"id", account}, {"key", "k"}}});
    return json{{"name", name}, {"driverKey", "acme"}, {"accounts", accounts}};
  };
  auto s = service(json::array({provider("Acme", "upper"), provider("acme", "lower")}));
  executor->add(DriverToolKind::quota, json{{"planType", "pro"}});
  EXPECT_EQ(runtime->block_on(s->lookup_provider_quota("acme", std::nullopt))["accountId"], "lower");
  EXPECT_EQ(runtime->block_on(s->lookup_provider_quota("Acme", std::nullopt))["accountId"], "upper");
  EXPECT_EQ(runtime->block_on(s->lookup_provider_quota("ACME", std::nullopt))["accountId"], "upper");
}

TEST_F(ProviderServiceTest, RefusalsWithoutDriverOrAccount) {
  auto s = service(json::array({json{{"name", "plain"}, {"driverKey", "none"}},
                                json{{"name", "keyless"}, {"driverKey", "acme"}, {"accounts", json::array()}},
                                json{{"name", "local"}, {"driverKey", "acme"}, {"authType", "none"}, {"accounts", json::array()}}}));
  const json plain = runtime->block_on(s->lookup_provider_quota("plain", std::nullopt));
  EXPECT_EQ(plain["supportStatus"], "unsupported");
  EXPECT_EQ(plain["statusMessage"], "暂不支持余额查询");
  EXPECT_EQ(plain["accountQuotas"], json::array());
  EXPECT_EQ(runtime->block_on(s->lookup_provider_quota("keyless", std::nullopt))["supportStatus"], "not_logged_in");
  EXPECT_EQ(runtime->block_on(s->lookup_provider_quota("local", std::nullopt))["statusMessage"], "本地免密端点暂不支持余额查询");
}

// Changing the key drops the cached quota: the next query goes to the driver again.
TEST_F(ProviderServiceTest, ProviderChangeInvalidatesCachedQuota) {
  auto s = service(json::array({json{{"name", "acme"}, {"driverKey", "acme"}, {"key", "k1"}}}));
  executor->add(DriverToolKind::quota, json{{"planType", "pro"}});
  std::shared_ptr<ProviderService> base = s;
  runtime->block_on(cached_provider_quota(base, {"acme", ""}));
  runtime->block_on(cached_provider_quota(base, {"acme", ""}));
  EXPECT_EQ(executor->runs().size(), 1u);
  s->upsert_provider(json{{"name", "acme"}, {"driverKey", "acme"}, {"key", "k2"}});
  runtime->block_on(cached_provider_quota(base, {"acme", ""}));
  ASSERT_EQ(executor->runs().size(), 2u);
  EXPECT_EQ(executor->runs()[1].arguments["apiKey"], "k2");
  ASSERT_EQ(events->names.size(), 1u);
  EXPECT_EQ(json::parse(events->names[0]), (json{{"providerInstanceId", "acme"}, {"reason", "upsert"}}));
  s->toggle_provider("acme", false);
  EXPECT_EQ(json::parse(events->names.back())["reason"], "toggle");
}

// A lookup that started before an invalidation answers its waiters but is not cached.
TEST_F(ProviderServiceTest, LookupOlderThanAnInvalidationIsNotStored) {
  auto s = service(json::array());
  ProviderQuotaCache& cache = s->quota_cache();
  auto slot = std::make_shared<ProviderQuotaCache::Slot>(0);
  cache.invalidate({"acme"});
  store_provider_quota(*s, {"acme", ""}, slot, json{{"supportStatus", "supported"}});
  EXPECT_TRUE(slot->result.has_value());
  executor->add(DriverToolKind::quota, json{{"planType", "x"}});
  settings->upsert_provider(json{{"name", "acme"}, {"driverKey", "acme"}, {"key", "k"}});
  std::shared_ptr<ProviderService> base = s;
  runtime->block_on(cached_provider_quota(base, {"acme", ""}));
  EXPECT_EQ(executor->runs().size(), 1u);  // nothing was cached by the stale lookup
}

// ---- the connection test ----

TEST_F(ProviderServiceTest, HttpProbeOfTheModelsEndpoint) {
  test::LoopbackHttpServer server;
  server.on("/v1/models", test::ScriptedResponse{
                              200, {{"content-type", "application/json"}},
                              json{{"data", json::array({json{{"id", "a"}}, json{{"id", " a "}}, "b", json{{"x", 1}}})}}.dump()});
  auto s = service(json::array({json{{"name", "stored"}, {"baseUrl", server.url("/v1")}, {"key", "sk-stored"}}}), false);
  ProviderConnection c;
  c.base_url = server.url("/v1/");
  json result = runtime->block_on(s->test_provider_connection(c));
  EXPECT_EQ(result["success"], true) << result.dump();
  EXPECT_EQ(result["models"], json::array({"a", "b"}));
  EXPECT_EQ(result["modelObjects"], json::array({json{{"id", "a"}}, json{{"id", "b"}}}));
  EXPECT_EQ(server.requests().back().target, "/v1/models");
  EXPECT_FALSE(server.requests().back().has_header("authorization"));

  // The stored key goes only to the stored base URL.
  c.provider_name = "stored";
  runtime->block_on(s->test_provider_connection(c));
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer sk-stored");
  // The key sent back masked, as listed, stands for the stored key; it is never sent itself.
  c.api_key = kBullets + "ored";
  runtime->block_on(s->test_provider_connection(c));
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer sk-stored");
  c.api_key.clear();
  c.base_url = server.url("/v1/models");
  server.on("/v1/models/models", test::ScriptedResponse{200, {}, "[]"});
  runtime->block_on(s->test_provider_connection(c));
  EXPECT_EQ(server.requests().back().target, "/v1/models");
  EXPECT_FALSE(server.requests().back().has_header("authorization"));
  c.api_key = "****";
  runtime->block_on(s->test_provider_connection(c));
  EXPECT_FALSE(server.requests().back().has_header("authorization"));
}

// A connection test sent with the base URL as listed (its user information masked) is a test
// of the stored provider: the stored URL and key are used.
TEST_F(ProviderServiceTest, HttpProbeOfAMaskedBaseUrlUsesTheStoredOne) {
  test::LoopbackHttpServer server;
  server.on("/v1/models", test::ScriptedResponse{200, {{"content-type", "application/json"}}, R"({"data":[{"id":"a"}]})"});
  const std::string plain = server.url("/v1");
  const std::string stored = "http://u:pw@" + plain.substr(7);
  auto s = service(json::array({json{{"name", "stored"}, {"baseUrl", stored}, {"key", "sk-stored"}}}), false);
  ProviderConnection c;
  c.provider_name = "stored";
  c.base_url = "http://" + kBullets + "@" + plain.substr(7);
  json result = runtime->block_on(s->test_provider_connection(c));
  EXPECT_EQ(result["success"], true) << result.dump();
  ASSERT_FALSE(server.requests().empty());
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer sk-stored");
}

TEST_F(ProviderServiceTest, HttpProbeFailures) {
  test::LoopbackHttpServer server, elsewhere;
  server.on("/empty/models", test::ScriptedResponse{200, {}, "[]"});
  server.on("/denied/models", test::ScriptedResponse{401, {}, "{}"});
  server.on("/text/models", test::ScriptedResponse{200, {}, "not json"});
  // A valid model list, but past the 16 MiB the probe reads: no catalogue.
  server.on("/huge/models",
            test::ScriptedResponse{200, {}, R"({"data":[{"id":"a"}],"pad":")" + std::string(16u << 20, 'x') + "\"}"});
  server.on("/moved/models", test::ScriptedResponse{302, {{"location", elsewhere.url("/models")}}, ""});
  elsewhere.on("/models", test::ScriptedResponse{200, {}, R"(["x"])"});
  auto s = service(json::array(), false);
  auto probe = [&](std::string base, std::optional<std::string> proxy = std::nullopt, std::string key = "sk-caller") {
    ProviderConnection c;
    c.base_url = std::move(base);
    c.proxy = std::move(proxy);
    c.api_key = std::move(key);
    return runtime->block_on(s->test_provider_connection(c));
  };
  EXPECT_EQ(probe(server.url("/empty"))["errorMessage"], "[EMPTY_MODEL_CATALOG] Provider returned no model IDs");
  EXPECT_EQ(probe(server.url("/denied"))["errorMessage"], "[UPSTREAM_ERROR] HTTP 401 Unauthorized");
  EXPECT_EQ(probe(server.url("/text"))["errorMessage"], "[INVALID_MODEL_RESPONSE] Provider did not return valid JSON");
  EXPECT_EQ(probe(server.url("/huge"))["errorMessage"], "[INVALID_MODEL_RESPONSE] Provider did not return valid JSON");
  // A redirect is reported, never followed: the key does not travel to another host.
  EXPECT_EQ(probe(server.url("/moved"))["errorMessage"], "[UPSTREAM_ERROR] HTTP 302 Found");
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_EQ(probe("")["errorMessage"], "Base URL is empty");
  EXPECT_EQ(probe(server.url("/empty"), "ftp://proxy")["errorMessage"], "[INVALID_ARGUMENT] Invalid provider proxy");
  EXPECT_EQ(probe("http://127.0.0.1:1")["errorMessage"], "[CONNECTION_FAILED] Provider model discovery request failed");
  // A key that is no header value is never sent: nothing reaches the server.
  const std::size_t sent = server.requests().size();
  for (const std::string& key : std::vector<std::string>{"sk\r\nX-Evil: 1", "sk\nX", std::string("sk\0x", 4)}) {
    EXPECT_EQ(probe(server.url("/empty"), std::nullopt, key)["errorMessage"],
              "[CONNECTION_FAILED] Provider model discovery request failed");
  }
  EXPECT_EQ(server.requests().size(), sent);
}

rt::Task<void> connection_test(std::shared_ptr<SettingsProviderService> service, ProviderConnection connection) {
  auto testing = service->test_provider_connection(std::move(connection));
  (void)co_await std::move(testing);
}

// A connection test given up by its caller (its request timed out) ends its probe then: the
// endpoint sees the connection closed well before the probe's own 5 s limit.
TEST_F(ProviderServiceTest, HttpProbeGivenUpEndsWithItsCaller) {
  using namespace std::chrono_literals;
  test::LoopbackHttpServer server;
  test::trickle_at(server, "/slow/models");
  ProviderConnection c;
  c.base_url = server.url("/slow");
  EXPECT_EQ(test::given_up_transfer_outcome(*runtime, server, connection_test(service(json::array(), false), c), 1s,
                                            2500ms),
            "");
}

TEST_F(ProviderServiceTest, DriverDiscoveryMergesPresetsAndReportsFailures) {
  auto s = service(json::array());
  ProviderConnection c;
  c.base_url = "http://127.0.0.1:9/v1";
  c.driver_key = "acme";
  c.api_key = "sk-x";
  executor->add(DriverToolKind::discover, json{{"models", json::array({"m1"})}, {"latencyMs", 7}});
  json result = runtime->block_on(s->test_provider_connection(c));
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["models"], json::array({"m1", "preset-1"}));
  EXPECT_EQ(result["latencyMs"], 7);
  EXPECT_EQ(result["errorMessage"], nullptr);
  EXPECT_EQ(result["modelObjects"][0]["protocol"], "acme-chat");
  EXPECT_EQ(executor->runs()[0].arguments["apiKey"], "sk-x");
  EXPECT_EQ(executor->runs()[0].arguments["baseUrl"], "http://127.0.0.1:9/v1");

  auto failing = service(json::array());
  executor->add(DriverToolKind::discover, json{{"ok", false}});
  EXPECT_EQ(runtime->block_on(failing->test_provider_connection(c))["errorMessage"], "DRIVER_DISCOVERY_FAILED");
  auto broken = service(json::array());
  executor->add(DriverToolKind::discover, json("tool crashed"));
  EXPECT_EQ(runtime->block_on(broken->test_provider_connection(c))["errorMessage"], "[DRIVER_UNAVAILABLE] tool crashed");
}

}  // namespace
}  // namespace vq::provider
