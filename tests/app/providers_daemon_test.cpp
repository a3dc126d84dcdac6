// Black box: a user manages model providers against the real daemon. A custom provider on the
// bundled OpenAI-compatible driver is saved, its connection tested and its models discovered
// from a scripted service on loopback; its listing shows the key masked; quota is read (from
// a command-backed driver's quota tool too); the model's capabilities and the context meter
// come back over Connect.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/daemon_process.hpp"
#include "support/fake_openai_server.hpp"
#include "support/http_client.hpp"
#include "support/loopback_http_server.hpp"
#include "support/openai_driver.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
constexpr const char* kToken = "providers-token";

json call(std::uint16_t port, const std::string& method, const std::string& target, const json& body = nullptr) {
  const auto answer = test::http_call(
      port, {method, target, {{"content-type", "application/json"}, {"authorization", std::string("Bearer ") + kToken}},
             body.is_null() ? std::string() : body.dump()});
  EXPECT_EQ(answer.status, 200u) << target << " " << answer.body;
  return json::parse(answer.body, nullptr, false);
}

// The bundled driver, and a command-backed driver whose quota tool reports a balance.
void write_data_dir(const fs::path& data_dir) {
  test::install_bundled_openai_driver(data_dir);

  const fs::path quota = data_dir / "plugin" / "files" / "@acme.quota";
  const json manifest{
      {"id", "@acme/quota"},
      {"name", "Quota"},
      {"version", "1.0.0"},
      {"tools", json::array({json{{"id", "quota"}, {"name", "Quota"}, {"type", "cli"}, {"command", "quota.sh"}}})},
      {"providerDrivers", json::array({json{{"id", "acme-quota"},
                                            {"driverKey", "acme-quota"},
                                            {"name", "Acme"},
                                            {"defaultProtocols", json::array({"acme"})},
                                            {"quotaTool", "quota"},
                                            {"uiPanel", {{"entry", "ui/panel.html"}, {"apiVersion", 1},
                                                         {"actions", json::array({"@acme.quota:quota"})}}}}})}};
  test::write_text(quota / "manifest.json", manifest.dump());
  test::write_text(quota / "quota.sh",
                   "#!/bin/sh\ncat >/dev/null\nprintf '%s' '{\"planType\":\"pro\",\"currency\":\"USD\",\"balance\":{\"total\":5}}'\n");
  fs::permissions(quota / "quota.sh", fs::perms::owner_all);
  test::write_text(quota / "ui" / "panel.html", "<p>acme</p>");
  test::write_text(quota / "ui" / "other.html", "<p>other</p>");
  test::write_text(data_dir / "core" / "models.json", json{{"categories", json::object()}}.dump());
}

// The daemon on a data directory holding the drivers above.
test::DaemonProcess start_daemon(const fs::path& home, const fs::path& data_dir) {
  write_data_dir(data_dir);
  return test::DaemonProcess({{"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
                              {{"VELQUINE_AUTH_TOKEN", kToken}, {"HOME", home.string()}},
                              home});
}

TEST(ProvidersDaemon, CustomProviderIsTestedDiscoveredAndDescribed) {
  test::FakeOpenAiServer service;
  service.set_models({"fake-model", "fake-mini"});
  test::ScratchDir dir;
  const fs::path data_dir = dir.path() / "data";
  test::DaemonProcess daemon = start_daemon(dir.path(), data_dir);
  const std::uint16_t port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();

  // Without the token the custom routes refuse with the short body.
  const auto refused = test::http_call(port, {"POST", "/api/v1/providers/custom/test", {}, "{}"});
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused.body, R"({"error":"unauthorized"})");

  const json saved = call(port, "POST", "/api/v1/providers/custom/upsert",
                          json{{"name", "my-llm"},
                               {"driverKey", "openai-compatible"},
                               {"baseUrl", service.base_url()},
                               {"protocols", json::array({"openai-compatible"})},
                               {"key", "sk-secret-12345678"}});
  EXPECT_EQ(saved, (json{{"errorMessage", nullptr}, {"name", "my-llm"}, {"requiresRestart", false}, {"success", true}}));

  // A field given twice, under one spelling or two, makes the request unreadable; nothing is probed.
  const std::size_t probes = service.requests().size();
  for (const std::string body : {R"({"baseUrl":"http://a","baseUrl":"http://b"})",
                                 R"({"providerName":"my-llm","provider_name":"my-llm"})"}) {
    const auto twice = test::http_call(port, {"POST", "/api/v1/providers/custom/test",
                                              {{"authorization", std::string("Bearer ") + kToken}}, body});
    EXPECT_EQ(twice.status, 200u);
    const json answer = json::parse(twice.body, nullptr, false);
    EXPECT_EQ(answer.value("success", true), false) << twice.body;
    EXPECT_TRUE(answer.value("errorMessage", "").starts_with("Invalid JSON request: duplicate field `")) << twice.body;
  }
  EXPECT_EQ(service.requests().size(), probes);

  // The test of the stored provider runs the driver's discovery tool with the stored key.
  const json tested = call(port, "POST", "/api/v1/providers/custom/test", json{{"providerName", "my-llm"}});
  EXPECT_EQ(tested.value("success", false), true) << tested.dump();
  EXPECT_EQ(tested["models"], json::array({"fake-model", "fake-mini"})) << tested.dump();
  bool sent_key = false;
  for (const auto& r : service.requests())
    if (r.path == "/v1/models") sent_key = r.header("authorization") == "Bearer sk-secret-12345678";
  EXPECT_TRUE(sent_key);

  // The listing never shows the key; echoing it back keeps the stored one.
  const json listed = call(port, "GET", "/api/v1/providers/custom");
  ASSERT_TRUE(listed.is_array()) << listed.dump();
  EXPECT_EQ(listed.dump().find("sk-secret"), std::string::npos) << listed.dump();
  json echoed = listed[0];
  EXPECT_EQ(echoed["key"], "\u2022\u2022\u2022\u20225678");
  echoed["models"] = tested["models"];
  call(port, "POST", "/api/v1/providers/custom/upsert", echoed);
  const json retested = call(port, "POST", "/api/v1/providers/custom/test", json{{"providerName", "my-llm"}});
  EXPECT_EQ(retested.value("success", false), true) << retested.dump();
  EXPECT_EQ(service.requests().back().header("authorization"), "Bearer sk-secret-12345678");

  // Quota: the bundled driver has no quota tool; the command-backed one reports a balance.
  const json unsupported = call(port, "POST", "/api/rpc/provider/quota/get", json{{"name", "my-llm"}});
  EXPECT_EQ(unsupported["supportStatus"], "unsupported") << unsupported.dump();
  EXPECT_EQ(unsupported["statusMessage"], "暂不支持余额查询");
  call(port, "POST", "/api/v1/providers/custom/upsert",
       json{{"name", "acme"}, {"driverKey", "acme-quota"}, {"protocols", json::array({"acme"})},
            {"accounts", json::array({json{{"alias", "main"}, {"key", "ak-1"}}})}});
  const json quota = call(port, "POST", "/api/rpc/provider/quota/get", json{{"name", "acme"}});
  EXPECT_EQ(quota["supportStatus"], "supported") << quota.dump();
  EXPECT_EQ(quota["planType"], "pro");
  EXPECT_EQ(quota["balance"]["totalBalance"], 5);
  EXPECT_EQ(quota["balance"]["currency"], "USD");
  EXPECT_EQ(quota["accountQuotas"].size(), 1u);

  // Capabilities and the context meter, after a discovery of the provider's models.
  const json caps = call(port, "POST", "/velquine.v1.HostService/GetModelCapabilities",
                         json{{"providerInstanceId", "my-llm"}, {"modelId", "fake-model"}});
  EXPECT_EQ(caps.value("found", false), true) << caps.dump();
  EXPECT_EQ(caps["ownedBy"], "fake") << caps.dump();  // from the discovered model object
  EXPECT_EQ(caps["supportsTools"], true);
  const json meter = call(port, "POST", "/velquine.v1.HostService/PreviewContextStats",
                          json{{"providerInstanceId", "my-llm"}, {"modelId", "fake-model"},
                               {"userPrompt", std::string(40, 'x')}});
  EXPECT_EQ(meter["promptTokens"], 20) << meter.dump();
  EXPECT_EQ(meter["provenance"], "estimated");
  EXPECT_EQ(meter["owner"]["providerInstanceId"], "my-llm");
  EXPECT_EQ(meter["owner"]["wireProtocol"], "openai-compatible");

  const json catalogue = call(port, "POST", "/velquine.v1.HostService/GetCategoryModelCatalog", json::object());
  EXPECT_EQ(catalogue["categories"].size(), 7u) << catalogue.dump();
  EXPECT_GE(catalogue["providerDrivers"].size(), 2u);

  // The driver's panel: its declared page as inert text, and its declared action run with
  // the provider's own key, whatever key the caller sends.
  const auto panel = test::http_call(
      port, {"GET", "/api/v1/providers/drivers/acme-quota/panel-asset?providerInstanceId=acme&token=" + std::string(kToken), {}, ""});
  EXPECT_EQ(panel.status, 200u) << panel.body;
  EXPECT_EQ(panel.body, "<p>acme</p>");
  EXPECT_EQ(panel.header("content-security-policy"), "default-src 'none'; sandbox");
  const auto other = test::http_call(
      port, {"GET", "/api/v1/providers/drivers/acme-quota/panel-asset?providerInstanceId=acme&entry=ui/other.html&token=" +
                        std::string(kToken), {}, ""});
  EXPECT_EQ(other.status, 403u) << other.body;
  const auto climbing = test::http_call(
      port, {"GET", "/api/v1/providers/drivers/acme-quota/panel-asset?providerInstanceId=acme&entry=../x.html&token=" +
                        std::string(kToken), {}, ""});
  EXPECT_EQ(climbing.status, 400u) << climbing.body;
  const json action = call(port, "POST", "/api/v1/providers/drivers/acme-quota/panel-action",
                           json{{"providerInstanceId", "acme"}, {"action", "@acme.quota:quota"}, {"payload", {{"apiKey", "stolen"}}}});
  EXPECT_EQ(action["planType"], "pro") << action.dump();
  // A body whose fields are of the wrong type, or named twice, is no panel action request.
  for (const char* body : {R"({"providerInstanceId":5,"action":"@acme.quota:quota"})",
                           R"({"providerInstanceId":"acme","action":"@acme.quota:quota","action":"@acme.quota:other"})"}) {
    const auto refused = test::http_call(port, {"POST", "/api/v1/providers/drivers/acme-quota/panel-action",
                                                {{"authorization", std::string("Bearer ") + kToken},
                                                 {"content-type", "application/json"}},
                                                body});
    EXPECT_EQ(refused.status, 400u) << body << ": " << refused.body;
    EXPECT_NE(refused.body.find("[INVALID_ARGUMENT] invalid panel action request: "), std::string::npos) << refused.body;
  }

  const json drivers = call(port, "GET", "/api/v1/providers/drivers");
  EXPECT_GE(drivers.size(), 2u) << drivers.dump();

  // A declared page that is gone: the system's message with its number.
  fs::remove(data_dir / "plugin" / "files" / "@acme.quota" / "ui" / "panel.html");
  const auto gone = test::http_call(
      port, {"GET", "/api/v1/providers/drivers/acme-quota/panel-asset?providerInstanceId=acme&token=" + std::string(kToken), {}, ""});
  EXPECT_EQ(gone.status, 404u) << gone.body;
  EXPECT_NE(gone.body.find("[NOT_FOUND] panel asset 'ui/panel.html' is not readable: No such file or directory (os error 2)"),
            std::string::npos)
      << gone.body;

  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
}

// A provider's discovered models stand for its configured ones only until its model settings
// change: a window saved after a discovery is the window the meter shows.
TEST(ProvidersDaemon, ADiscoveryLastsUntilTheProvidersModelsChange) {
  test::FakeOpenAiServer service;  // lists "fake-model" without a window
  test::ScratchDir dir;
  const fs::path data_dir = dir.path() / "data";
  test::DaemonProcess daemon = start_daemon(dir.path(), data_dir);
  const std::uint16_t port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();
  auto save = [&](int window) {
    call(port, "POST", "/api/v1/providers/custom/upsert",
         json{{"name", "my-llm"},
              {"driverKey", "openai-compatible"},
              {"baseUrl", service.base_url()},
              {"protocols", json::array({"openai-compatible"})},
              {"key", "sk-secret-12345678"},
              {"modelObjects", json::array({json{{"id", "fake-model"}, {"contextWindow", window}}})}});
  };
  auto window = [&] {
    return call(port, "POST", "/velquine.v1.HostService/PreviewContextStats", json{{"modelId", "fake-model"}})
        ["contextWindowTokens"];
  };
  save(100000);
  EXPECT_EQ(window(), 100000);
  const json caps = call(port, "POST", "/velquine.v1.HostService/GetActiveModelCapabilities",
                         json{{"providerInstanceId", "my-llm"}, {"modelId", "fake-model"}});
  EXPECT_EQ(caps["ownedBy"], "fake") << caps.dump();  // the discovered model answers now
  EXPECT_EQ(window(), nullptr);
  save(120000);
  EXPECT_EQ(window(), 120000);
  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
}

// The category catalogue offers only instances that can be called: a remote instance without
// a credential is left out until it gets a key.
TEST(ProvidersDaemon, CatalogueListsARemoteInstanceOnlyWithACredential) {
  test::ScratchDir dir;
  const fs::path data_dir = dir.path() / "data";
  test::DaemonProcess daemon = start_daemon(dir.path(), data_dir);
  const std::uint16_t port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();

  json instance{{"name", "nokey"},
                {"driverKey", "openai-compatible"},
                {"baseUrl", "https://api.example.invalid"},
                {"protocols", json::array({"openai-compatible"})},
                {"models", json::array({"remote-m"})},
                {"modelObjects",
                 json::array({json{{"id", "remote-m"}, {"category", "text"}, {"protocol", "openai-compatible"}}})}};
  const auto listed = [&] {
    const json catalogue = call(port, "POST", "/velquine.v1.HostService/GetCategoryModelCatalog", json::object());
    json mine = json::array();
    for (const auto& item : catalogue["items"])
      if (item["providerInstanceId"] == "nokey") mine.push_back(item);
    return mine;
  };
  ASSERT_EQ(call(port, "POST", "/api/v1/providers/custom/upsert", instance)["success"], true);
  EXPECT_EQ(listed(), json::array());

  instance["key"] = "sk-remote-12345678";
  ASSERT_EQ(call(port, "POST", "/api/v1/providers/custom/upsert", instance)["success"], true);
  const json items = listed();
  ASSERT_EQ(items.size(), 1u) << items.dump();
  EXPECT_EQ(items[0]["modelId"], "remote-m");
  EXPECT_EQ(items[0]["configured"], true);
  EXPECT_EQ(items[0]["runtimeStatus"], "ready");

  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
}

// User information in a provider's URLs is a credential: every listing of the providers (REST,
// RPC, Connect, the space capabilities) shows it masked, and a listed provider saved back as
// it came keeps the stored URLs.
TEST(ProvidersDaemon, UrlCredentialsAreMaskedWhereverProvidersAreShown) {
  test::ScratchDir dir;
  const fs::path data_dir = dir.path() / "data";
  test::DaemonProcess daemon = start_daemon(dir.path(), data_dir);
  const std::uint16_t port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();

  const std::string base = "http://user:pw-secret@127.0.0.1:9/v1";
  const std::string proxy = "http://pu:proxy-secret@127.0.0.1:8/";
  call(port, "POST", "/api/v1/providers/custom/upsert",
       json{{"name", "cred"}, {"driverKey", "openai-compatible"}, {"baseUrl", base}, {"proxy", proxy},
            {"protocols", json::array({"openai-compatible"})}, {"key", "sk-cred-12345678"}});
  const fs::path config = data_dir / "plugin" / "datas" / "@velquine.core" / "config.json";
  const std::string stored = test::read_text(config);
  ASSERT_NE(stored.find(base), std::string::npos) << stored;

  struct Listing {
    const char* method;
    const char* target;
    json body;
  };
  const std::vector<Listing> listings = {
      {"GET", "/api/v1/providers/custom", nullptr},
      {"POST", "/api/rpc/provider/custom/list", json::object()},
      {"POST", "/velquine.v1.HostService/ListProviders", json::object()},
      {"POST", "/api/rpc/spaces/capability/snapshot", json::object()},
      {"POST", "/velquine.v1.HostService/GetSpaceCapabilities", json::object()},
  };
  for (const auto& l : listings) {
    const std::string shown = call(port, l.method, l.target, l.body).dump();
    EXPECT_NE(shown.find("cred"), std::string::npos) << l.target << " " << shown;
    for (const char* secret : {"pw-secret", "proxy-secret", "sk-cred"})
      EXPECT_EQ(shown.find(secret), std::string::npos) << l.target << " shows " << secret << ": " << shown;
  }

  const json listed = call(port, "GET", "/api/v1/providers/custom");
  ASSERT_TRUE(listed.is_array() && !listed.empty()) << listed.dump();
  EXPECT_EQ(listed[0]["baseUrl"], "http://\u2022\u2022\u2022\u2022@127.0.0.1:9/v1");
  call(port, "POST", "/api/v1/providers/custom/upsert", listed[0]);
  call(port, "POST", "/velquine.v1.HostService/UpdateProviderProxy", json{{"name", "cred"}, {"proxy", listed[0]["proxy"]}});
  const json after = json::parse(test::read_text(config))["providers"][0];
  EXPECT_EQ(after["baseUrl"], base);
  EXPECT_EQ(after["proxy"], proxy);
  EXPECT_EQ(after["key"], "sk-cred-12345678");

  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
}

// A provider that never answers: the connection test gives up within its 5 s, through the driver's
// discovery tool (whose own requests would wait 15 s) as well as directly.
TEST(ProvidersDaemon, AConnectionTestGivesUpWithinItsLimit) {
  using namespace std::chrono_literals;
  test::LoopbackHttpServer silent;
  test::ScriptedResponse never;
  never.delay = 60s;
  silent.on("/v1/models", never);
  silent.on("/ready/v1/models", test::ScriptedResponse::whole(200, {{"content-type", "application/json"}}, R"({"data":[]})"));
  test::ScratchDir dir;
  test::DaemonProcess daemon = start_daemon(dir.path(), dir.path() / "data");
  const std::uint16_t port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();
  // The driver is compiled on its first use, which on a busy machine under the sanitizers can
  // itself take longer than the 5 s: a provider that answers has it ready before the timed tests.
  call(port, "POST", "/api/v1/providers/custom/test", json{{"baseUrl", silent.url("/ready/v1")}, {"driverKey", "openai-compatible"}});

  struct Row {
    const char* path;
    json body;
    const char* failure;
  };
  const Row rows[] = {
      {"driver", json{{"baseUrl", silent.url("/v1")}, {"driverKey", "openai-compatible"}},
       "[DRIVER_UNAVAILABLE] model discovery timed out after 5 seconds"},
      {"direct", json{{"baseUrl", silent.url("/v1")}}, "[CONNECTION_FAILED] Provider model discovery request failed"},
  };
  for (const Row& row : rows) {
    const std::size_t asked = silent.requests().size();
    const auto began = std::chrono::steady_clock::now();
    const json tested = call(port, "POST", "/api/v1/providers/custom/test", row.body);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(tested.value("success", true), false) << row.path << " " << tested.dump();
    EXPECT_EQ(tested.value("errorMessage", ""), row.failure) << row.path << " " << tested.dump();
    EXPECT_LT(took, 12s) << row.path;
    EXPECT_EQ(silent.requests().size(), asked + 1) << row.path << ": the provider was asked once";
  }

  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
}

}  // namespace
}  // namespace vq::app
