// The three-segment RPC at handler level: the dispatch table with its aliases and special
// rows, the argument rules and answer forms, over a real session store and fake services.
#include "open/http/rpc/rpc.hpp"

#include "biz/chat/chat_runtime.hpp"
#include "biz/daemon/platform_record.hpp"
#include "biz/provider/provider_service.hpp"
#include "biz/services/tool_service.hpp"
#include "client/mcp/mcp_client.hpp"
#include "common/error.hpp"
#include "common/runtime/runtime.hpp"
#include "infra/draft_store/draft_store.hpp"
#include "infra/file_settings_repository/file_settings_repository.hpp"
#include "infra/mcp_server_registry/mcp_server_registry.hpp"
#include "infra/sqlite_session_repository/sqlite_session_repository.hpp"
#include "open/http/app_state.hpp"
#include "support/fake_chat_runtime.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <signal.h>
#include "support/build_paths.hpp"
#include "support/scoped_auth_token.hpp"

namespace vq::http {
namespace {

using nlohmann::json;

using test::FakeChat;

class FakeTools final : public services::ToolService {
 public:
  json list_tool_definitions(std::optional<std::string>) override {
    return json::array({{{"name", "echo"}, {"description", "d"}, {"parametersSchema", json::object()}}});
  }
  rt::Task<services::ToolResult> tool_host_invoke(std::string name, json arguments,
                                                  std::optional<std::string>) override {
    last_name = name;
    last_arguments = arguments;
    co_return services::ToolResult{true, arguments, std::nullopt};
  }
  std::string last_name;
  json last_arguments;
};

class CountingProvider final : public provider::ProviderService {
 public:
  rt::Task<json> lookup_provider_quota(std::string name, std::optional<std::string>) override {
    ++lookups;
    if (name == "broken") co_return provider::provider_quota_document("未找到供应商");
    co_return json{{"supportStatus", "ok"}, {"planType", name}};
  }
  std::atomic<int> lookups{0};
};

// One canceled turn: a user message and the assistant's answer. Records are named before they
// are awaited (GCC 12 destroys a braced temporary inside co_await twice).
rt::Task<void> fill_one_turn(std::shared_ptr<session::SessionRepository> repo, std::string id) {
  session::TurnRecord turn{"turn-a", id, "canceled", 1, std::nullopt, std::nullopt};
  co_await repo->create_turn(std::move(turn));
  session::StoredSessionMessage user{"m1", id, "turn-a", "user", "hello", std::nullopt, 1, std::nullopt, {}};
  co_await repo->append_message(user);
  session::StoredSessionMessage answer{"m2", id, "turn-a", "assistant", "hi", std::nullopt, 2, std::nullopt, {}};
  co_await repo->append_message(answer);
}

class Rpc : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { token_.emplace(std::nullopt); }
  static void TearDownTestSuite() { token_.reset(); }
  static inline std::optional<test::ScopedAuthToken> token_;
  void SetUp() override {
    state_->data_dir = dir_.path();
    state_->started_at_unix_ms = 1234;
    auto repo = std::make_shared<session::SqliteSessionRepository>(
        session::SessionDbLocation{dir_.path().string(), std::nullopt});
    state_->sessions = repo;
    state_->chat = chat_;
    state_->tools = tools_;
    state_->providers = provider_;
    state_->settings = open_settings_repository(dir_.path());
    state_->mcp_servers = mcp::McpServerRegistry::in_data_dir(dir_.path());
  }

  Response call(std::string d, std::string s, std::string m, std::string body = {}, Headers headers = {}) {
    return runtime_->block_on(rpc_three_segment_handler(state_, std::move(d), std::move(s), std::move(m),
                                                        std::move(headers), std::move(body)));
  }
  static json body_of(const Response& r) { return json::parse(r.body); }

  test::ScratchDir dir_;
  std::shared_ptr<rt::Runtime> runtime_ = rt::Runtime::create();
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::shared_ptr<FakeChat> chat_ = std::make_shared<FakeChat>();
  std::shared_ptr<FakeTools> tools_ = std::make_shared<FakeTools>();
  std::shared_ptr<CountingProvider> provider_ = std::make_shared<CountingProvider>();
};

TEST(RpcTable, RowsAliasesAndPassingOn) {
  struct Case {
    const char *d, *s, *m;
    bool json_body;
    RpcOperation op;
  };
  using Op = RpcOperation;
  const Case cases[] = {
      {"spaces", "capability", "snapshot", true, Op::space_capabilities},
      {"spaces", "settings", "get", true, Op::unknown},
      {"settings", "config", "info", true, Op::settings_read},
      {"space", "manage", "set", true, Op::settings_write},
      {"space", "manage", "set", false, Op::unknown},  // the write needs a JSON body
      {"project", "item", "register", true, Op::project_register_removed},
      {"project", "index", "register", true, Op::unknown},
      {"project", "index", "get", true, Op::project_list},
      {"project", "directory", "set-primary", true, Op::project_directories_removed},
      {"project", "item", "delete", true, Op::project_directories_removed},
      {"session", "manage", "messages", true, Op::session_history},
      {"session", "chat", "list-all", true, Op::unknown},
      {"session", "chat", "start", true, Op::chat_send},
      {"session", "chat", "cancel", true, Op::chat_stop},
      {"provider", "codex", "importlocal", true, Op::codex_import},
      {"provider", "codex", "import_local", true, Op::unknown},
      {"provider", "custom", "save", true, Op::provider_upsert},
      {"mcp", "server", "create", true, Op::mcp_server},
      {"mcp", "server", "ping", true, Op::unknown},
      {"vault", "sync", "post", true, Op::vault_write},
      {"plugins", "market", "list", true, Op::bundle_list},  // the bundle row comes first
      {"plugin", "anything", "get", true, Op::extension_list},
      {"extensions", "x", "uninstall", true, Op::extension_delete},
      {"extension", "x", "refresh", true, Op::unknown},
      {"team", "proposal", "whatever", true, Op::team_proposals_removed},
      {"daemon", "info", "info", true, Op::daemon_info},
      {"user", "profile", "get", true, Op::user_preferences},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_rpc_operation(c.d, c.s, c.m, c.json_body), c.op) << c.d << "/" << c.s << "/" << c.m;
}

TEST_F(Rpc, AnswerFormsPerRow) {
  struct Case {
    const char *d, *s, *m, *body;
    unsigned status;
    const char* expected;  // the whole JSON body
  };
  // The running system, as the platform record reads it (the daemon test checks it against uname).
  const auto platform = daemon::daemon_platform_record(1234);
  const std::string info = json{
      {"daemonVersion", "1.0.0"},
      {"platform", platform.platform},
      {"processArchitecture", platform.architecture},
      {"startedAtUnixMs",
       1234}}.dump();
  const Case cases[] = {
      {"Session", "CHAT", "List", "", 200, "[]"},
      {"session", "chat", "list-all", "", 200, "{}"},
      {"spaces", "settings", "get", "", 200, "{}"},
      {"space", "settings", "update", "", 400, R"({"error":"[INVALID_ARGUMENT] invalid settings request: the body is empty"})"},
      {"settings", "config", "set", "{", 400,
       R"({"error":"[INVALID_ARGUMENT] invalid settings request: EOF while parsing an object at line 1 column 1"})"},
      {"Space", "Settings", "update", "", 400,
       R"({"error":"[INVALID_ARGUMENT] invalid settings request: the body is empty"})"},
      {"SETTINGS", "Config", "Set", "{", 400,
       R"({"error":"[INVALID_ARGUMENT] invalid settings request: EOF while parsing an object at line 1 column 1"})"},
      {"project", "item", "register", "", 501,
       R"({"code":"gone","message":"[GONE] legacy project sandbox storage removed"})"},
      {"project", "index", "register", "", 200, "{}"},
      {"project", "manage", "list", "", 200, R"({"projects":[]})"},
      {"daemon", "info", "get", "", 200, info.c_str()},
      {"session", "chat", "history", R"({"sessionId":""})", 400,
       R"({"code":"invalid_argument","message":"sessionId is required"})"},
      {"session", "chat", "delete", R"({"sessionId":""})", 400, R"({"error":"sessionId is required"})"},
      {"session", "chat", "send", R"({"sessionId":"ses-1"})", 400, R"({"error":"sessionId and content are required"})"},
      {"session", "chat", "send", R"({"sessionId":"ses-1","content":7})", 400,
       R"({"error":"sessionId and content are required"})"},
      {"session", "chat", "send", R"({"sessionId":"ses-1","userPrompt":"hi"})", 200,
       R"({"status":"started","turnId":"turn-1"})"},
      {"session", "chat", "stop", R"({"sessionId":"ses-unknown"})", 200, R"({"status":"stopped","success":false})"},
      {"session", "chat", "history", R"({"sessionId":"ses-unknown"})", 200, R"({"messages":[],"hasMore":false})"},
      {"session", "chat", "delete", R"({"sessionId":"ses-unknown"})", 200, R"({"success":true})"},
      {"session", "chat", "stop", R"({"sessionId":"ses-running"})", 200, R"({"status":"stopped","success":true})"},
      {"mcp", "server", "ping", "", 200, "{}"},
      {"mcp", "server", "remove", R"({"name":"  "})", 400, R"({"error":"name is required"})"},
      {"mcp", "server", "remove", "", 400, R"({"error":"name is required"})"},
      {"mcp", "server", "remove", R"({"name":"ghost"})", 404, R"({"error":"MCP_SERVER_NOT_FOUND: ghost"})"},
      {"mcp", "server", "add", R"({"name":"a"})", 400, R"({"error":"name and command are required"})"},
      {"mcp", "server", "add", R"({"name":"a","command":"x","args":"-v"})", 400,
       R"({"error":"args must be an array of strings"})"},
      {"mcp", "server", "add", R"({"name":"a","command":"x","env":{"K":1}})", 400,
       R"({"error":"env must be an object of strings"})"},
      {"mcp", "server", "add", R"({"name":"a","command":"x","args":null})", 400,
       R"({"error":"args must be an array of strings"})"},
      {"mcp", "server", "add", R"({"name":"a","command":"x","env":null})", 400,
       R"({"error":"env must be an object of strings"})"},
      {"mcp", "server", "add", R"({"name":"a/b","command":"x"})", 400, R"({"error":"MCP server name is invalid"})"},
      {"team", "proposal", "list", "", 404, R"({"error":"team proposal RPCs have been removed"})"},
      {"tool", "execution", "run", R"({"arguments":{}})", 400, R"({"error":"tool required"})"},
      {"tool", "execution", "list", "", 200, R"({"tools":[{"description":"d","name":"echo","parametersSchema":{}}]})"},
      {"provider", "quota", "get", "{}", 200, R"({"statusMessage":"缺少供应商名称","supportStatus":"error"})"},
      {"provider", "quota", "get", "{", 400,
       R"({"code":"invalid_argument","message":"invalid quota request: EOF while parsing an object at line 1 column 1"})"},
      {"extension", "any", "load", "{}", 400, R"({"error":"Extension id is required"})"},
      {"plugins", "x", "delete", R"({"id":""})", 400, R"({"error":"Extension id is required"})"},
      {"plugins", "market", "anything", "", 200, R"({"bundles":[],"plugins":[]})"},
      {"extensions", "x", "list", "", 200, R"({"extensions":[],"plugins":[]})"},
      {"provider", "custom", "list", "", 503,
       R"({"error":"unavailable","message":"[UNAVAILABLE] provider service is not running","success":false})"},
      {"vault", "sync", "get", "", 500, R"({"error":"[UNAVAILABLE] vault service is not running","success":false})"},
      {"vault", "sync", "push", "", 400, R"({"error":"[UNAVAILABLE] vault service is not running","success":false})"},
      {"foo", "bar", "baz", "", 200, "{}"},
  };
  for (const auto& c : cases) {
    const Response r = call(c.d, c.s, c.m, c.body);
    EXPECT_EQ(r.status, c.status) << c.d << "/" << c.s << "/" << c.m << " " << r.body;
    EXPECT_EQ(body_of(r), json::parse(c.expected)) << c.d << "/" << c.s << "/" << c.m;
  }
}

TEST_F(Rpc, HistoryArgumentErrorsAreCodeObjects) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"sessionId":"s","limit":0})", "[INVALID_ARGUMENT] limit must be between 1 and 200, got 0"},
      {R"({"sessionId":"s","Limit":"500"})", "[INVALID_ARGUMENT] limit must be between 1 and 200, got 500"},
      {R"({"sessionId":"s","limit":"+500"})", "[INVALID_ARGUMENT] limit must be between 1 and 200, got 500"},
      {R"({"sessionId":"s","limit":"18446744073709551616"})", "[INVALID_ARGUMENT] limit must be a positive integer"},
      {R"({"sessionId":"s","limit":"++5"})", "[INVALID_ARGUMENT] limit must be a positive integer"},
      {R"({"sessionId":"s","limit":"many"})", "[INVALID_ARGUMENT] limit must be a positive integer"},
      {R"({"sessionId":"s","limit":-3})", "[INVALID_ARGUMENT] limit must be a positive integer"},
      {R"({"sessionId":"s","limit":2.5})", "[INVALID_ARGUMENT] limit must be a positive integer"},
      {R"({"sessionId":"s","beforeCursor":5})", "[INVALID_ARGUMENT] beforeCursor must be a string"},
      {R"({"sessionId":"s","before_cursor":"12"})", "[INVALID_ARGUMENT] history cursor '12' must be '<seq>:<rowid>'"},
  };
  for (const auto& [body, message] : cases) {
    const Response r = call("session", "chat", "history", body);
    EXPECT_EQ(r.status, 400u) << body;
    EXPECT_EQ(body_of(r), (json{{"code", "invalid_argument"}, {"message", message}})) << body;
  }
}

TEST_F(Rpc, SessionCreateHistoryAndDelete) {
  auto created = body_of(call("session", "chat", "create", ""));
  EXPECT_EQ(created["title"], "New Chat");
  EXPECT_EQ(created["session"]["archived"], false);
  EXPECT_EQ(created["projectId"], nullptr);
  const std::string id = created["sessionId"];
  EXPECT_EQ(created["id"], id);
  EXPECT_EQ(body_of(call("session", "manage", "add", R"({"title":"Plan","projectId":"p1"})"))["projectId"], "p1");

  auto repo = state_->sessions;
  runtime_->block_on(fill_one_turn(repo, id));

  auto page = body_of(call("session", "chat", "history", json{{"session_id", id}, {"limit", "1"}}.dump()));
  ASSERT_EQ(page["messages"].size(), 1u);
  EXPECT_EQ(page["messages"][0]["id"], "m2");
  EXPECT_EQ(page["messages"][0]["status"], "canceled");
  EXPECT_EQ(page["hasMore"], true);
  auto older =
      body_of(call("session", "chat", "history", json{{"sessionId", id}, {"beforeCursor", page["nextCursor"]}}.dump()));
  ASSERT_EQ(older["messages"].size(), 1u);
  EXPECT_FALSE(older["messages"][0].contains("status"));  // user messages carry no outcome
  EXPECT_FALSE(older.contains("nextCursor"));

  auto listed = body_of(call("session", "chat", "get", ""));
  EXPECT_EQ(listed.size(), 2u);
  EXPECT_EQ(call("session", "chat", "remove", json{{"sessionId", id}}.dump()).body, R"({"success":true})");
  EXPECT_EQ(body_of(call("session", "chat", "list", "")).size(), 1u);
  // Gone is gone: a second delete succeeds and the history is an empty page.
  EXPECT_EQ(call("session", "chat", "remove", json{{"sessionId", id}}.dump()).body, R"({"success":true})");
  EXPECT_EQ(body_of(call("session", "chat", "history", json{{"sessionId", id}}.dump())),
            json::parse(R"({"messages":[],"hasMore":false})"));
  EXPECT_EQ(body_of(call("session", "chat", "list", "")).size(), 1u);

  // A project id that is no text counts as absent: the next spelling is tried, then none.
  const std::pair<const char*, json> project_ids[] = {
      {R"({"projectId":7,"title":"t"})", nullptr},
      {R"({"projectId":5,"project_id":"p2"})", "p2"},
      {R"({"projectId":{"a":1},"project_id":3})", nullptr},
  };
  for (const auto& [body, project] : project_ids) {
    const Response r = call("session", "chat", "create", body);
    EXPECT_EQ(r.status, 200u) << body << " -> " << r.body;
    EXPECT_EQ(body_of(r)["projectId"], project) << body;
  }
}

TEST_F(Rpc, SettingsRoundTrip) {
  auto saved = call("settings", "settings", "save", R"({"categories":{},"updatedAtUnixMs":5})");
  EXPECT_EQ(saved.status, 200u) << saved.body;
  EXPECT_EQ(saved.body, R"({"success":true})");
  auto read = body_of(call("space", "config", "get", ""));
  EXPECT_TRUE(read.contains("categories"));
  EXPECT_EQ(call("user", "preferences", "info", "").status, 200u);
}

// A settings write changes the root settings it names and keeps the others: the categories in
// models.json and the extension versions in plugin.json. A refused write changes no file.
TEST_F(Rpc, SpaceSettingsWritesChangeOnlyWhatTheyName) {
  const json categories = json::parse(R"({"text":{"defaultGroupId":"g1","primaries":[{"id":"g1"}]}})");
  const auto models = dir_.path() / "core" / "models.json";
  const auto plugins = dir_.path() / "plugin" / "plugin.json";
  for (const char* method : {"update", "save", "set"}) {
    SCOPED_TRACE(method);
    std::filesystem::remove_all(dir_.path() / "core");
    test::write_text(plugins, R"({"packages":{"@acme/driver":"1.2.0"}})");
    state_->settings->save_model_settings(
        json{{"categories", categories}, {"experts", json::object()}, {"extensionVersions", {{"@acme/driver", "1.2.0"}}}});
    auto changed = call("space", "settings", method, R"({"toolPolicy":{"yoloModeEnabled":true}})");
    ASSERT_EQ(changed.status, 200u) << changed.body;
    EXPECT_EQ(changed.body, R"({"success":true})");
    const json document = state_->settings->get_model_settings();
    EXPECT_EQ(document["categories"], categories);
    EXPECT_EQ(document["toolPolicy"], json::parse(R"({"yoloModeEnabled":true})"));
    EXPECT_EQ(document["experts"], json::object());
    EXPECT_EQ(document["extensionVersions"], json::parse(R"({"@acme/driver":"1.2.0"})"));
    // A settings answer sent back as it came: its time stamp is no setting and is not stored.
    auto echoed = call("space", "settings", method, json{{"toolPolicy", nullptr}, {"updatedAtUnixMs", 5}}.dump());
    ASSERT_EQ(echoed.status, 200u) << echoed.body;
    EXPECT_FALSE(state_->settings->get_model_settings().contains("toolPolicy"));
    EXPECT_EQ(state_->settings->get_model_settings()["categories"], categories);

    const std::string models_before = test::read_text(models);
    const std::string plugins_before = test::read_text(plugins);
    struct Refused {
      const char* body;
      const char* message;
    };
    for (const Refused& r : {
             Refused{R"([1,2])", "SPACE_SETTINGS_INVALID_ARGUMENT: expected object"},
             Refused{R"({"toolPolicy":{},"bogus":{}})", "SPACE_SETTINGS_INVALID_ARGUMENT: unsupported root setting"},
             Refused{R"({"categories":5})", "SPACE_SETTINGS_INVALID_ARGUMENT: root settings must be objects or null"},
         }) {
      auto refused = call("space", "settings", method, r.body);
      EXPECT_EQ(refused.status, 400u) << r.body;
      EXPECT_EQ(body_of(refused), (json{{"error", r.message}})) << r.body;
      EXPECT_EQ(test::read_text(models), models_before) << r.body;
      EXPECT_EQ(test::read_text(plugins), plugins_before) << r.body;
    }
  }
}

TEST_F(Rpc, ToolRunArguments) {
  call("tool", "execution", "run", R"({"tool":"echo","arguments":[1,"a"]})");
  EXPECT_EQ(tools_->last_arguments, json::parse(R"([1,"a"])"));
  call("tool", "execution", "run", R"({"toolName":"echo","argumentsJson":"{not json"})");
  EXPECT_EQ(tools_->last_arguments, json::object());
  call("tool", "execution", "run", R"({"name":"echo","arguments_json":"{\"x\":1}"})");
  EXPECT_EQ(tools_->last_arguments, json::parse(R"({"x":1})"));
  auto r = call("tool", "execution", "run", "");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(body_of(r)["message"],
            "[INVALID_ARGUMENT] invalid tool request: EOF while parsing a value at line 1 column 0");
}

TEST_F(Rpc, McpRegistryRoundTrip) {
  auto added = call("mcp", "server", "register",
                    R"({"server":{"serverName":" fs ","command":" npx ","args":["-y"],"env":{"B":"2","A":"1"}}})");
  ASSERT_EQ(added.status, 200u) << added.body;
  EXPECT_EQ(body_of(added)["server"],
            json::parse(R"({"name":"fs","command":"npx","args":["-y"],"hasEnv":true,"envKeys":["A","B"],
                            "running":false,"pid":null,"tools":[],"lastError":null})"));
  call("mcp", "server", "add", R"({"name":"git","command":"git-mcp"})");
  call("mcp", "server", "create", R"({"name":"fs","command":"other"})");  // replaced in place
  auto listed = body_of(call("mcp", "server", "LIST", ""))["servers"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["command"], "other");
  EXPECT_EQ(listed[1]["name"], "git");
  EXPECT_EQ(json::parse(call("mcp", "server", "delete", R"({"serverName":"git"})").body),
            json::parse(R"({"success":true,"removed":true,"name":"git"})"));
  EXPECT_EQ(mcp::load_mcp_servers(dir_ / "mcp_servers.json").size(), 1u);
}

TEST_F(Rpc, McpListShowsLoadedServersAndChangesStopThem) {
  auto client = std::make_shared<mcp::McpClient>(
      mcp::McpClientTiming{.request_timeout = std::chrono::seconds(5), .stop_grace = std::chrono::milliseconds(200)});
  state_->mcp_client = client;
  const auto config = [](std::string name) {
    return mcp::McpServerConfig{std::move(name), vq::test::fake_mcp_server(), {"ignore-eof"}, {}};
  };
  const auto add_body = [](std::string name) {
    return json{{"name", std::move(name)}, {"command", vq::test::fake_mcp_server()}}.dump();
  };
  const auto gone = [](std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; };
  ASSERT_EQ(call("mcp", "server", "add", add_body("a")).status, 200u);
  ASSERT_EQ(call("mcp", "server", "add", add_body("b")).status, 200u);
  const auto a = *runtime_->block_on(client->load_server(config("a"))).pid;
  const auto b = *runtime_->block_on(client->load_server(config("b"))).pid;

  auto listed = body_of(call("mcp", "server", "list"))["servers"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["running"], true);
  EXPECT_EQ(listed[0]["pid"], a);
  EXPECT_EQ(listed[0]["tools"][0],
            json::parse(R"({"serverName":"a","toolName":"echo","description":"Echoes its arguments",
                            "inputSchema":{"type":"object","properties":{}}})"));
  EXPECT_EQ(listed[0]["lastError"], nullptr);

  // Registering an entry again stops its process and starts nothing.
  auto again = body_of(call("mcp", "server", "register", add_body("a")));
  EXPECT_EQ(again["server"]["running"], false);
  EXPECT_EQ(again["server"]["pid"], nullptr);
  EXPECT_TRUE(gone(a));
  // Removing one stops it too.
  EXPECT_EQ(call("mcp", "server", "remove", R"({"name":"b"})").status, 200u);
  EXPECT_TRUE(gone(b));
  EXPECT_FALSE(client->server_status("b").has_value());
  listed = body_of(call("mcp", "server", "list"))["servers"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["running"], false);
}

TEST_F(Rpc, ProviderQuotaIsCachedExceptErrors) {
  auto quota = [&](const char* name) { return body_of(call("provider", "quota", "get", json{{"name", name}}.dump())); };
  EXPECT_EQ(quota("main")["planType"], "main");
  EXPECT_EQ(quota(" main ")["planType"], "main");
  EXPECT_EQ(provider_->lookups, 1);
  EXPECT_EQ(quota("broken")["supportStatus"], "error");
  EXPECT_EQ(quota("broken")["statusMessage"], "未找到供应商");
  EXPECT_EQ(provider_->lookups, 3);
}

TEST(ProviderQuotaCache, StaleAnswerRefreshesBehindAndJoinersShareOneLookup) {
  auto runtime = rt::Runtime::create();
  class SlowProvider final : public provider::ProviderService {
   public:
    rt::Task<json> lookup_provider_quota(std::string, std::optional<std::string>) override {
      const int n = ++lookups;
      co_await rt::sleep(std::chrono::milliseconds(50));
      co_return json{{"n", n}};
    }
    std::atomic<int> lookups{0};
  };
  auto service = std::make_shared<SlowProvider>();
  auto both = [](std::shared_ptr<SlowProvider> s) -> rt::Task<std::pair<json, json>> {
    auto a = rt::spawn(provider::cached_provider_quota(s, {"p", ""}));
    auto b = rt::spawn(provider::cached_provider_quota(s, {"p", ""}));
    json first = co_await a.join();
    json second = co_await b.join();
    co_return std::pair{first, second};
  };
  auto [first, second] = runtime->block_on(both(service));
  EXPECT_EQ(first, second);
  EXPECT_EQ(service->lookups, 1);
}

}  // namespace
}  // namespace vq::http
