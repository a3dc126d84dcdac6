#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/log/capture.hpp"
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

// Plays the core extension: answers from a script and records the calls.
class FakeCore : public vq::ComponentInvoker {
 public:
  struct Call {
    std::string method;
    json arguments;
  };
  std::function<Result(const std::string& method, const json& args)> answer;
  std::vector<Call> calls;
  fs::path last_data_dir;
  std::map<std::string, std::string> last_env;

  Result invoke_component_method(const fs::path&, std::string_view method, std::string_view arguments_json,
                                 const std::map<std::string, std::string>& env, const fs::path& data_dir) override {
    calls.push_back({std::string(method), json::parse(arguments_json)});
    last_env = env;
    last_data_dir = data_dir;
    return answer(std::string(method), calls.back().arguments);
  }
};

using Kind = vq::ComponentInvoker::Result::Kind;
vq::ComponentInvoker::Result answer(const json& value) { return {Kind::answer, value.dump()}; }

class Providers : public ::testing::Test {
 protected:
  fs::path d() const { return dir_.path(); }
  fs::path config() const { return d() / "plugin/datas/@velquine.core/config.json"; }
  fs::path usage() const { return d() / "core/account_usage.json"; }
  json stored() const { return read_json(config())["providers"]; }
  void install_core_component() const { write_text(d() / "plugin/files/@velquine.core/core.wasm", "\0asm"); }

 private:
  vq::test::ScratchDir dir_;
};

}  // namespace

TEST_F(Providers, SecretsAreNormalisedAndMaskedKeysKeepTheStoredSecret) {
  auto repo = vq::open_settings_repository(d());
  EXPECT_EQ(repo->upsert_provider(json{{"name", " A "}, {"apiKey", "sk-alpha-1234"}, {"api_key", "zzz"}}), "A");
  EXPECT_EQ(repo->upsert_provider(json{{"name", "B"}, {"key", "kb"}, {"api_key", "other"}}), "B");
  EXPECT_EQ(stored()[0], json::parse(R"({"name":" A ","key":"sk-alpha-1234"})"));
  EXPECT_EQ(stored()[1], json::parse(R"({"name":"B","key":"kb"})"));
  struct stat st {};
  ASSERT_EQ(::stat(config().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Masked forms sent back by the desktop keep what is stored.
  for (const char* masked : {"\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2", "sk-***", " Redacted "}) {
    repo->upsert_provider(json{{"name", "A"}, {"key", masked}});
    EXPECT_EQ(stored()[0]["key"], "sk-alpha-1234") << masked;
  }
  repo->upsert_provider(json{{"name", "C"}, {"apiKey", "***"}});
  EXPECT_FALSE(stored()[2].contains("key"));

  // Accounts: matched by identifier, or by position when they have none.
  repo->upsert_provider(json::parse(R"({"name":"A","accounts":[{"id":"a1","key":"s-one"},{"key":"s-two"}]})"));
  repo->upsert_provider(json::parse(R"({"name":"A","accounts":[{"id":"a1","apiKey":"••••"},{"key":"redacted"}]})"));
  EXPECT_EQ(stored()[0]["accounts"], json::parse(R"([{"id":"a1","key":"s-one"},{"key":"s-two"}])"));
  repo->upsert_provider(json::parse(R"({"name":"A","accounts":[{"key":"***"},{"id":"a1","key":"***"}]})"));
  EXPECT_EQ(stored()[0]["accounts"], json::parse(R"([{},{"id":"a1","key":"s-one"}])"));

  EXPECT_EQ(error_of([&] { repo->upsert_provider(json::array()); }),
            "PROVIDER_INVALID_ARGUMENT: provider payload must be an object");
  EXPECT_EQ(error_of([&] { repo->upsert_provider(json{{"name", "A"}, {"accounts", 1}}); }),
            "PROVIDER_INVALID_ARGUMENT: provider accounts must be an array");
  EXPECT_EQ(error_of([&] { repo->upsert_provider(json{{"name", "  "}}); }), "provider name is required");
}

TEST_F(Providers, ListingMaskedForClientsHoldsNoSecret) {
  // What another writer (the core extension itself) may have stored, every alias included.
  write_json(config(), json::parse(R"({"providers":[
      {"name":"A","key":"sk-live-ABCDEFGH","apiKey":"sk-live-IJKLMNOP","api_key":"sk-live-QRSTUVWX",
       "accounts":[{"id":"x","key":"acct-secret-9999","apiKey":"acct-secret-8888"},{"api_key":"acct-secret-7777"}]},
      {"name":"B","key":"abc","apiKey":{"nested":"sk-nested-secret"}}]})"));
  auto repo = vq::open_settings_repository(d());
  auto list = repo->list_providers();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["key"], "sk-live-ABCDEFGH");  // the model calls need the credential

  const std::string shown = vq::mask_provider_secrets(list).dump();
  for (const char* secret : {"sk-live", "acct-secret", "sk-nested-secret", "\"abc\""})
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in " << shown;
  auto masked = vq::mask_provider_secrets(list);
  EXPECT_EQ(masked[0]["key"], "••••EFGH");
  EXPECT_EQ(masked[0]["accounts"][1]["api_key"], "••••7777");
  EXPECT_EQ(masked[1]["key"], "••••");
  EXPECT_TRUE(vq::is_masked_secret(masked[0]["key"]));  // and it round-trips as a placeholder
  EXPECT_EQ(vq::mask_secret("  日本語のキー  "), "••••語のキー");
}

// The user information of a provider's URLs is a credential: listed masked, and a masked form
// sent back keeps the stored URL; masked user information that matches nothing stored is dropped.
TEST_F(Providers, UrlUserInformationIsMaskedAndKept) {
  const std::string bullets = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";
  write_json(config(), json::parse(R"({"providers":[
      {"name":"A","baseUrl":"http://u:pw@llm.local:8080/v1","proxy":"socks5://pu:pp@proxy:1080",
       "accounts":[{"id":"x","key":"k1","base_url":"https://ax:ay@other.host/v1"}]},
      {"name":"B","baseUrl":"http://plain.host/v1"}]})"));
  auto repo = vq::open_settings_repository(d());
  const json stored_before = stored();
  const json masked = vq::mask_provider_secrets(repo->list_providers());
  EXPECT_EQ(masked[0]["baseUrl"], "http://" + bullets + "@llm.local:8080/v1");
  EXPECT_EQ(masked[0]["proxy"], "socks5://" + bullets + "@proxy:1080");
  EXPECT_EQ(masked[0]["accounts"][0]["base_url"], "https://" + bullets + "@other.host/v1");
  EXPECT_EQ(masked[1]["baseUrl"], "http://plain.host/v1");
  for (const char* secret : {"pw@", "pp@", "ay@"}) EXPECT_EQ(masked.dump().find(secret), std::string::npos) << secret;
  EXPECT_TRUE(vq::is_masked_url(masked[0]["baseUrl"].get<std::string>()));
  EXPECT_FALSE(vq::is_masked_url("http://u:pw@llm.local"));
  EXPECT_FALSE(vq::is_masked_url("http://llm.local/a@b"));

  // Sent back as listed: nothing stored changes.
  repo->upsert_provider(masked[0]);
  EXPECT_EQ(stored()[0], stored_before[0]);
  EXPECT_TRUE(repo->update_provider_proxy("A", masked[0]["proxy"].get<std::string>()));
  EXPECT_EQ(stored()[0]["proxy"], "socks5://pu:pp@proxy:1080");

  struct Case {
    std::string sent, kept;
  };
  for (const Case& c : std::vector<Case>{
           {"http://" + bullets + "@llm.local:8080/v1", "http://u:pw@llm.local:8080/v1"},
           // Another host or path: the mask stands for nothing stored and is dropped.
           {"http://" + bullets + "@evil.host:8080/v1", "http://evil.host:8080/v1"},
           {"http://" + bullets + "@llm.local:8080/v2", "http://llm.local:8080/v2"},
           {"http://n:new@llm.local:8080/v1", "http://n:new@llm.local:8080/v1"},
       }) {
    write_json(config(), json{{"providers", stored_before}});
    repo->upsert_provider(json{{"name", "A"}, {"baseUrl", c.sent}});
    EXPECT_EQ(stored()[0]["baseUrl"], c.kept) << c.sent;
  }
  // An account listed from an instance without accounts shows the instance's URL.
  write_json(config(), json{{"providers", stored_before}});
  repo->upsert_provider(json{{"name", "B"}, {"baseUrl", "http://u:pw@b.host/v1"}});
  repo->upsert_provider(json{{"name", "B"},
                             {"baseUrl", "http://" + bullets + "@b.host/v1"},
                             {"accounts", json::array({json{{"id", "account-0"}, {"baseUrl", "http://" + bullets + "@b.host/v1"}}})}});
  EXPECT_EQ(stored()[1]["baseUrl"], "http://u:pw@b.host/v1");
  EXPECT_EQ(stored()[1]["accounts"][0]["baseUrl"], "http://u:pw@b.host/v1");
}

TEST_F(Providers, RenameRewritesEveryReference) {
  write_json(config(), json::parse(R"({"providers":[{"name":"A","key":"ka"},{"name":"AB"},{"name":"C"}]})"));
  write_json(d() / "core/models.json", json::parse(R"({
    "categories": {"chat": {"defaultGroupId": "A:m1",
        "defaultPrimary": {"providerInstanceId": "A", "modelId": "m1", "wireProtocol": "w"},
        "primaries": [{"id": "A:m1", "name": "n", "providerInstanceId": "A", "modelId": "m1", "wireProtocol": "w",
                       "fallbacks": [{"providerInstanceId": "A"}, {"providerInstanceId": "AB"}]},
                      {"id": "AB:m2", "providerInstanceId": "AB"}]}},
    "capabilityGroups": {"g": {"members": [{"target": {"provider": "A"}, "fallbacks": [{"providerInstanceId": "A"}]},
                                           {"target": {"provider": "AB"}}]}},
    "capabilitySlots": [{"boundGroupId": "A:g", "fallbackGroupId": "AB:g", "fallbackRequestedGroupId": "A:h"}]
  })"));
  write_json(d() / "agents/agt_1/agent.json", {{"id", "agt_1"}, {"model", "A/x"}});
  write_json(d() / "agents/agt_2/agent.json", {{"id", "agt_2"}, {"model", "group:A:x"}});
  write_json(d() / "agents/agt_3/agent.json", {{"id", "agt_3"}, {"model", "AB/x"}});
  write_text(d() / "agents/agt_4/agent.json", "not json");
  auto repo = vq::open_settings_repository(d());

  const std::string before = read_text(config());
  EXPECT_EQ(error_of([&] { repo->upsert_provider(json{{"originalName", "A"}, {"name", "C"}}); }),
            "[CONFLICT] provider 'C' already exists; cannot rename 'A' onto it");
  EXPECT_EQ(read_text(config()), before);

  EXPECT_EQ(repo->upsert_provider(json{{"originalName", "A"}, {"name", "B"}, {"key", "••••"}}), "B");
  EXPECT_EQ(stored()[0], json::parse(R"({"name":"B","key":"ka"})"));
  auto models = read_json(d() / "core/models.json");
  EXPECT_EQ(models["categories"]["chat"]["defaultGroupId"], "B:m1");
  EXPECT_EQ(models["categories"]["chat"]["defaultPrimary"]["providerInstanceId"], "B");
  EXPECT_EQ(models["categories"]["chat"]["primaries"][0]["providerInstanceId"], "B");
  EXPECT_EQ(models["categories"]["chat"]["primaries"][0]["fallbacks"],
            json::parse(R"([{"providerInstanceId":"B"},{"providerInstanceId":"AB"}])"));
  EXPECT_EQ(models["categories"]["chat"]["primaries"][1]["id"], "AB:m2");
  EXPECT_EQ(models["capabilityGroups"]["g"]["members"][0]["target"]["provider"], "B");
  EXPECT_EQ(models["capabilityGroups"]["g"]["members"][0]["fallbacks"][0]["providerInstanceId"], "B");
  EXPECT_EQ(models["capabilityGroups"]["g"]["members"][1]["target"]["provider"], "AB");
  EXPECT_EQ(models["capabilitySlots"][0],
            json::parse(R"({"boundGroupId":"B:g","fallbackGroupId":"AB:g","fallbackRequestedGroupId":"B:h"})"));
  EXPECT_EQ(read_json(d() / "agents/agt_1/agent.json")["model"], "B/x");
  EXPECT_EQ(read_json(d() / "agents/agt_2/agent.json")["model"], "group:B:x");
  EXPECT_EQ(read_json(d() / "agents/agt_3/agent.json")["model"], "AB/x");
  EXPECT_EQ(read_text(d() / "agents/agt_4/agent.json"), "not json");
  EXPECT_FALSE(fs::exists(d() / "core/.tx-journal.json"));

  // The same name after trimming is no rename.
  EXPECT_EQ(repo->upsert_provider(json{{"originalName", " B "}, {"name", "B"}, {"proxy", "p"}}), "B");
  EXPECT_EQ(read_json(d() / "agents/agt_1/agent.json")["model"], "B/x");
}

TEST_F(Providers, DirectEditsOfNamedProviders) {
  write_json(config(), json::parse(R"({"providers":[{"name":"A"},{"name":" A"},{"name":"B","proxy":"old"}]})"));
  auto repo = vq::open_settings_repository(d());
  const std::string before = read_text(config());
  EXPECT_FALSE(repo->delete_provider("nobody"));
  EXPECT_FALSE(repo->toggle_provider("nobody", false));
  EXPECT_FALSE(repo->update_provider_proxy("nobody", "p"));
  EXPECT_EQ(read_text(config()), before);

  EXPECT_TRUE(repo->toggle_provider("A", false));
  EXPECT_EQ(stored()[0]["enabled"], false);
  EXPECT_FALSE(stored()[1].contains("enabled"));
  EXPECT_TRUE(repo->update_provider_proxy("B", std::nullopt));
  EXPECT_FALSE(stored()[2].contains("proxy"));
  EXPECT_TRUE(repo->update_provider_proxy("B", "http://127.0.0.1:8080"));
  EXPECT_EQ(stored()[2]["proxy"], "http://127.0.0.1:8080");
  EXPECT_TRUE(repo->delete_provider("A"));
  EXPECT_EQ(stored(), json::parse(R"([{"name":"B","proxy":"http://127.0.0.1:8080"}])"));
}

TEST_F(Providers, CoreExtensionAnswers) {
  install_core_component();
  auto core = std::make_shared<FakeCore>();
  core->answer = [](const std::string& method, const json& args) -> vq::ComponentInvoker::Result {
    if (method == "list_providers") return answer({{"providers", {{{"name", "P"}, {"accounts", {{{"id", "a"}}}}}}}});
    if (method == "upsert_provider" && args["name"] == "bad") return answer({{"ok", false}});
    if (method == "upsert_provider" && args["name"] == "text") return {Kind::answer, R"({"key":"sk-leaky-secret)"};
    if (method == "upsert_provider" && args["name"] == "fails") return {Kind::failure, "trap: unreachable"};
    if (method == "upsert_provider") return answer({{"name", " Stored "}});
    if (method == "delete_provider") return {Kind::answer, "  "};  // empty answer: {}
    if (method == "toggle_provider") return answer(json::object());
    return answer({{"found", true}});
  };
  auto repo = vq::open_settings_repository(d(), core);

  EXPECT_EQ(repo->list_providers()[0]["name"], "P");
  EXPECT_EQ(core->last_env, (std::map<std::string, std::string>{{"VELQUINE_EXTENSION_CONFIG_DIR", "."}}));
  EXPECT_EQ(core->last_data_dir, d() / "plugin/datas/@velquine.core");
  repo->record_account_usage("P", "a");
  auto again = repo->list_providers();
  EXPECT_EQ(core->calls.size(), 1u);  // served from the cache
  EXPECT_EQ(again[0]["accounts"][0]["useCount"], 1u);  // with fresh counts
  write_json(config(), {{"providers", json::array()}});  // another writer: the stamp changes
  repo->list_providers();
  EXPECT_EQ(core->calls.size(), 2u);

  EXPECT_EQ(repo->upsert_provider(json{{"name", "x"}, {"originalName", "x"}}), "Stored");
  EXPECT_EQ(core->calls.back().arguments, json::parse(R"({"name":"x","originalName":"x"})"));
  EXPECT_EQ(error_of([&] { repo->upsert_provider(json{{"name", "bad"}}); }), "core plugin upsert failed");
  const std::string non_json = error_of([&] { repo->upsert_provider(json{{"name", "text"}}); });
  EXPECT_EQ(non_json.rfind("core plugin returned non-json: ", 0), 0u) << non_json;
  EXPECT_EQ(non_json.find("sk-leaky"), std::string::npos) << non_json;
  EXPECT_EQ(error_of([&] { repo->upsert_provider(json{{"name", "fails"}}); }), "trap: unreachable");
  EXPECT_TRUE(repo->delete_provider("x"));   // no "found": found
  EXPECT_FALSE(repo->toggle_provider("x", true));  // no "found": not found
  EXPECT_TRUE(repo->update_provider_proxy("x", std::nullopt));
  EXPECT_EQ(core->calls.back().arguments, json::parse(R"({"name":"x","proxy":null})"));
  EXPECT_FALSE(fs::exists(d() / "core/.tx-journal.json"));

  vq::log::ScopedCapture logs;
  core->answer = [](const std::string&, const json&) { return answer({{"ok", false}, {"error", "locked"}}); };
  write_json(config(), {{"providers", json::array({json{{"name", "changed"}}})}});
  EXPECT_EQ(repo->list_providers(), json::array());
  EXPECT_EQ(logs.find("@velquine.core list_providers wasm failed: locked").size(), 1u);
}

TEST_F(Providers, FailedChangeRestoresEveryFile) {
  install_core_component();
  write_json(config(), json::parse(R"({"providers":[{"name":"A"}]})"));
  write_json(d() / "agents/agt_1/agent.json", {{"model", "A/x"}});
  auto core = std::make_shared<FakeCore>();
  auto repo = vq::open_settings_repository(d(), core);
  const std::string config_before = read_text(config());

  // The extension changes its file, then refuses: the change is rolled back.
  core->answer = [&](const std::string&, const json&) {
    write_text(config(), R"({"providers":[{"name":"half"}]})");
    return answer({{"ok", false}, {"error", "quota"}});
  };
  EXPECT_EQ(error_of([&] { repo->upsert_provider(json{{"originalName", "A"}, {"name", "B"}}); }), "quota");
  EXPECT_EQ(read_text(config()), config_before);
  EXPECT_EQ(read_json(d() / "agents/agt_1/agent.json")["model"], "A/x");
  EXPECT_FALSE(fs::exists(d() / "core/.tx-journal.json"));
  EXPECT_FALSE(repo->sticky_failure());

  // A cascade file that can be neither written nor restored: the failure becomes sticky and
  // the journal stays for the next start.
  core->answer = [&](const std::string&, const json&) {
    fs::remove(d() / "agents/agt_1/agent.json");
    fs::create_directories(d() / "agents/agt_1/agent.json/blocker");
    return answer({{"name", "B"}});
  };
  std::string error = error_of([&] { repo->upsert_provider(json{{"originalName", "A"}, {"name", "B"}}); });
  EXPECT_EQ(error.rfind("SETTINGS_ROLLBACK_FAILED: failed to replace ", 0), 0u) << error;
  EXPECT_NE(error.find("; commit journal restore failed: failed to replace "), std::string::npos) << error;
  EXPECT_EQ(repo->sticky_failure(), std::optional<std::string>(error));
  EXPECT_TRUE(fs::exists(d() / "core/.tx-journal.json"));
  EXPECT_EQ(error_of([&] { repo->toggle_provider("A", true); }), error);
}

TEST_F(Providers, CrashInsideAChangeIsRolledBackAtTheNextStart) {
  install_core_component();
  write_json(config(), json::parse(R"({"providers":[{"name":"A"}]})"));
  write_json(d() / "agents/agt_1/agent.json", {{"model", "A/x"}});
  const std::string config_before = read_text(config());

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto core = std::make_shared<FakeCore>();
    core->answer = [&](const std::string&, const json&) -> vq::ComponentInvoker::Result {
      write_text(config(), R"({"providers":[{"name":"B"}]})");
      ::_exit(0);  // killed after the extension wrote its file, before the cascade
    };
    vq::open_settings_repository(d(), core)->upsert_provider(json{{"originalName", "A"}, {"name", "B"}});
    ::_exit(1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(fs::exists(d() / "core/.tx-journal.json"));

  vq::log::ScopedCapture logs;
  auto repo = vq::open_settings_repository(d());
  EXPECT_FALSE(repo->sticky_failure());
  EXPECT_EQ(read_text(config()), config_before);
  EXPECT_EQ(read_json(d() / "agents/agt_1/agent.json")["model"], "A/x");
  EXPECT_FALSE(fs::exists(d() / "core/.tx-journal.json"));
  EXPECT_EQ(logs.find("rolled back an uncommitted provider settings transaction").size(), 1u);
}

// As the model settings document: at once only while the stored list is as it was read.
TEST_F(Providers, TheListIsHandedOutAtOnceOnlyWhileItsFileIsAsRead) {
  auto repo = vq::open_settings_repository(d());
  EXPECT_EQ(repo->shared_providers_at_once(), nullptr);
  const auto read = repo->shared_providers();
  EXPECT_EQ(repo->shared_providers_at_once(), read);
  write_json(config(), json::parse(R"({"providers":[{"name":"P"}]})"));
  EXPECT_EQ(repo->shared_providers_at_once(), nullptr);
  EXPECT_EQ((*repo->shared_providers())[0]["name"], "P");
  EXPECT_EQ(repo->shared_providers_at_once(), nullptr);
}

TEST_F(Providers, AccountUsageCounts) {
  write_json(config(), json::parse(R"({"providers":[{"name":"P","accounts":[{"alias":" al ","useCount":5},{"name":""}]}]})"));
  auto repo = vq::open_settings_repository(d());
  EXPECT_EQ(repo->record_account_usage(" P ", "al"), 1u);
  EXPECT_EQ(repo->record_account_usage("P", "account-1"), 1u);
  EXPECT_EQ(repo->record_account_usage("P", "account-1"), 2u);
  auto list = repo->list_providers();
  EXPECT_EQ(list[0]["accounts"][0]["useCount"], 5u);  // its own count is larger
  EXPECT_EQ(list[0]["accounts"][1]["useCount"], 2u);
  EXPECT_FALSE(read_json(config())["providers"][0]["accounts"][1].contains("useCount"));  // counts stay out of config
  // The shared list is the stored one: no fresh counts, and unchanged by the listing above.
  const auto shared = repo->shared_providers();
  EXPECT_EQ((*shared)[0]["accounts"][0]["useCount"], 5u);
  EXPECT_FALSE((*shared)[0]["accounts"][1].contains("useCount"));

  write_json(usage(), {{"providers", {{"P", {{"al", UINT64_MAX}}}}}});
  EXPECT_EQ(repo->record_account_usage("P", "al"), UINT64_MAX);

  EXPECT_EQ(error_of([&] { repo->record_account_usage(" ", "a"); }),
            "ACCOUNT_USAGE_INVALID_ARGUMENT: providerName and accountId are required");
  write_json(usage(), {{"providers", {{"P", 3}}}});
  EXPECT_EQ(error_of([&] { repo->record_account_usage("P", "a"); }),
            "ACCOUNT_USAGE_INVALID: stored provider 'P' must be an object");
  write_json(usage(), {{"providers", json::array()}});
  EXPECT_EQ(error_of([&] { repo->record_account_usage("P", "a"); }),
            "ACCOUNT_USAGE_INVALID: stored providers must be an object");
  write_text(usage(), "garbage");
  EXPECT_EQ(repo->record_account_usage("P", "a"), 1u);
}

TEST(CorePluginRuntime, BuiltOnceAndAFailureIsLoggedOnce) {
  vq::log::ScopedCapture logs;
  int builds = 0;
  auto failing = [&]() -> std::shared_ptr<vq::ComponentInvoker> {
    ++builds;
    throw std::runtime_error("no engine");
  };
  EXPECT_EQ(vq::core_plugin_runtime(failing), nullptr);
  EXPECT_EQ(vq::core_plugin_runtime(failing), nullptr);
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(logs.find("wasm plugin runtime unavailable: no engine").size(), 1u);
}
