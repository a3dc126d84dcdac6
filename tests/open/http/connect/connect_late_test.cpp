// The last Connect dispatch stage through the service handler: tools, MCP servers (over a real
// registry file), skills, tool modules, vault sync, extensions, bundles and browser targets
// over fake services; then the chat stream over a fake chat runtime and a real event bus.
#include "biz/browser/browser_runtime.hpp"
#include "biz/chat/chat_runtime.hpp"
#include "biz/services/extension_service.hpp"
#include "biz/services/skill_service.hpp"
#include "biz/services/tool_service.hpp"
#include "biz/services/vault_sync_service.hpp"
#include "common/error.hpp"
#include "common/log/capture.hpp"
#include "domain/event/event_bus.hpp"
#include "domain/settings/settings_repository.hpp"
#include "infra/mcp_server_registry/mcp_server_registry.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect/connect.hpp"
#include "open/http/connect/connect_chat_request.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "support/fake_chat_runtime.hpp"
#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include "support/scoped_auth_token.hpp"

namespace vq::http {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kToken = "connect-late-token";

json body_json(const Response& r) { return json::parse(r.body); }
json error_body(const char* code, const std::string& message) { return {{"code", code}, {"message", message}}; }

// A failure the fakes throw: a message (vq::Error) or, for "panic", something else.
[[noreturn]] void raise(const std::string& failure) {
  if (failure == "panic") throw std::runtime_error("boom");
  throw Error(failure);
}

class FakeTools : public services::ToolService {
 public:
  json list_tool_definitions(std::optional<std::string> space_id) override {
    seen_space = space_id;
    if (!failure.empty()) raise(failure);
    return definitions;
  }
  rt::Task<services::ToolResult> tool_host_invoke(std::string name, json arguments,
                                                  std::optional<std::string> space_id) override {
    invoked = {{"name", name}, {"arguments", arguments}, {"space", space_id ? json(*space_id) : json(nullptr)}};
    if (!failure.empty()) raise(failure);
    co_return result;
  }
  json definitions = json::array();
  services::ToolResult result;
  std::string failure;
  std::optional<std::string> seen_space;
  json invoked;
};

class FakeVault : public services::VaultSyncService {
 public:
  std::optional<json> read_vault_sync() override { return stored; }
  std::int64_t save_vault_sync(const json& request) override {
    if (!failure.empty()) raise(failure);
    stored = request.at("vault");
    return 42;
  }
  std::optional<json> stored;
  std::string failure;
};

class FakeExtensions : public services::ExtensionService {
 public:
  explicit FakeExtensions(fs::path root) : root_(std::move(root)) {}
  json list_bundle_entries(std::optional<std::string> space_id) override {
    if (!failure.empty()) raise(failure);
    return json::array({{{"space", space_id ? json(*space_id) : json(nullptr)}}});
  }
  json list_extension_summaries() override {
    if (!failure.empty()) raise(failure);
    return json::array({{{"id", "ext.a"}}});
  }
  fs::path extension_dir_for_id(const std::string& id) override {
    if (id.find('/') != std::string::npos) throw Error("[INVALID_ARGUMENT] invalid extension id: " + id);
    return root_ / id;
  }
  json load_extension_dir(const fs::path& dir) override {
    if (!failure.empty()) raise(failure);
    return {{"extension_id", dir.filename().string()}, {"is_active", true}};
  }
  void refresh_extension_registry() override { ++refreshes; }
  void unload_extension(const std::string&) override {
    if (!failure.empty()) raise(failure);
  }
  void delete_extension(const std::string&) override {
    if (!failure.empty()) raise(failure);
  }
  std::string failure;
  int refreshes = 0;

 private:
  fs::path root_;
};

// Extensions "one" (own skill "alpha") and "two" (own skill "beta", nested skill "gamma").
class FakeSkills : public services::SkillService {
 public:
  json list_local_skills() override { return json::array({{{"id", "local"}}}); }
  std::vector<std::string> skill_lookup_keys(const std::string& id) override {
    if (id.empty() || id == "::") return {};
    return {id, "alias:" + id};
  }
  std::vector<services::ExtensionSkills> load_space_extension_manifests(
      const std::optional<std::string>& space) override {
    seen_space = space;
    if (!failure.empty()) raise(failure);
    return {{{{"id", "one"}}, {{{"name", "alpha"}}}}, {{{"id", "two"}}, {{{"name", "beta"}}, {{"name", "gamma"}}}}};
  }
  std::optional<json> skill_detail_if_match(const std::vector<std::string>& keys, const json& entry,
                                            const json& skill) override {
    walked.push_back(skill["name"]);
    if (skill["name"] == "beta" && broken_beta) throw Error("[STORAGE] cannot read beta");
    for (const auto& k : keys)
      if (k == skill["name"]) return json{{"extension", entry["id"]}, {"skill", skill["name"]}};
    return std::nullopt;
  }
  std::optional<std::string> seen_space;
  std::string failure;
  bool broken_beta = false;
  std::vector<std::string> walked;
};

class FakeBrowser : public browser::BrowserRuntime {
 public:
  rt::Task<std::optional<browser::BrowserTargetRecord>> browser_session_status(
      std::optional<std::string> session_id) override {
    asked.push_back(session_id);
    if (records.empty()) co_return std::nullopt;
    co_return records.front();
  }
  rt::Task<std::vector<browser::BrowserTargetRecord>> list_browser_targets() override { co_return records; }
  std::vector<browser::BrowserTargetRecord> records;
  std::vector<std::optional<std::string>> asked;
};

class ConnectLate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { token_.emplace(kToken); }
  static void TearDownTestSuite() { token_.reset(); }
  static inline std::optional<test::ScopedAuthToken> token_;

  ConnectLate() {
    state_->data_dir = scratch_.path();
    state_->tools = tools_;
    state_->vault = vault_;
    state_->extensions = extensions_;
    state_->skills = skills_;
    state_->browser = browser_;
    state_->mcp_servers = mcp::McpServerRegistry::in_data_dir(scratch_.path());
  }

  Response call(std::string method, std::string body = {}, QueryMap query = {}) {
    Headers headers;
    headers.add("authorization", std::string("Bearer ") + kToken);
    return rt_->block_on(connect_service_handler(state_, std::move(method), std::move(query), std::move(headers),
                                                 std::move(body), nullptr));
  }
  void expect_reply(const Response& r, unsigned status, const json& body, const std::string& what) {
    EXPECT_EQ(r.status, status) << what;
    EXPECT_EQ(body_json(r), body) << what;
  }

  test::ScratchDir scratch_;
  std::shared_ptr<rt::Runtime> rt_ = rt::Runtime::create({.worker_threads = 2});
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::shared_ptr<FakeTools> tools_ = std::make_shared<FakeTools>();
  std::shared_ptr<FakeVault> vault_ = std::make_shared<FakeVault>();
  std::shared_ptr<FakeExtensions> extensions_ = std::make_shared<FakeExtensions>(scratch_ / "extensions");
  std::shared_ptr<FakeSkills> skills_ = std::make_shared<FakeSkills>();
  std::shared_ptr<FakeBrowser> browser_ = std::make_shared<FakeBrowser>();
};

TEST_F(ConnectLate, ListToolsWritesEachSchemaAsCompactText) {
  tools_->definitions =
      json::array({{{"name", "read"}, {"description", "Read"}, {"parametersSchema", {{"z", 1}, {"a", {{"b", 2}}}}}}});
  const Response r = call("ListTools", R"({"spaceId":"sp"})");
  expect_reply(
      r, 200,
      {{"tools", {{{"name", "read"}, {"description", "Read"}, {"parametersSchemaJson", R"({"a":{"b":2},"z":1})"}}}}},
      "list");
  EXPECT_EQ(tools_->seen_space, "sp");
  tools_->failure = "[NOT_FOUND] space 'sp' not found";
  expect_reply(call("get_tools"), 404, error_body("not_found", tools_->failure), "classified");
  tools_->failure = "panic";
  expect_reply(call("ListTools"), 500, error_body("internal", "blocking dispatch failed: boom"), "panic");
  state_->tools.reset();
  expect_reply(call("ListTools"), 200, {{"tools", json::array()}}, "no tool service");
}

TEST_F(ConnectLate, RunToolNamesArgumentsAndFailures) {
  tools_->result = {true, json{{"ok", 1}}, std::nullopt};
  for (const char* method : {"RunTool", "run_tool", "Run-Tool", "ExecuteTool"}) {
    expect_reply(call(method, R"({"tool":7,"name":"fs.read","arguments":[1,"x"]})"), 200,
                 {{"success", true}, {"output", {{"ok", 1}}}, {"outputJson", R"({"ok":1})"}, {"errorMessage", nullptr}},
                 method);
    EXPECT_EQ(tools_->invoked["name"], "fs.read") << method;
    EXPECT_EQ(tools_->invoked["arguments"], json::array({1, "x"})) << method;
  }
  expect_reply(call("RunToolAsync", R"({"tool":"x"})"), 200, {{"success", true}}, "suffix: the default answers");

  call("RunTool", R"({"toolName":"t","argumentsJson":"not json","spaceId":"sp"})");
  EXPECT_EQ(tools_->invoked, json({{"name", "t"}, {"arguments", json::object()}, {"space", "sp"}}));
  call("RunTool", R"({"name":"t","arguments_json":"{\"a\":1}"})");
  EXPECT_EQ(tools_->invoked["arguments"], json({{"a", 1}}));

  expect_reply(call("RunTool", R"({"toolName":""})"), 400, error_body("invalid_argument", "tool required"), "empty");
  expect_reply(call("RunTool", "{}"), 400, error_body("invalid_argument", "tool required"), "absent");

  tools_->result = {false, std::nullopt, "denied"};
  expect_reply(call("RunTool", R"({"tool":"t"})"), 200,
               {{"success", false}, {"output", nullptr}, {"outputJson", "null"}, {"errorMessage", "denied"}},
               "tool failed");

  log::ScopedCapture logs("warn");
  tools_->failure = "[NOT_FOUND] tool 't' not found";
  expect_reply(call("RunTool", R"({"tool":"t","spaceId":"sp"})"), 404, error_body("not_found", tools_->failure),
               "bracketed");
  tools_->failure = "tool exploded";
  expect_reply(call("RunTool", R"({"tool":"t"})"), 400, error_body("invalid_argument", "tool exploded"), "plain");
  const auto warned = logs.find("RunTool failed");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0].field("event"), "tool.rpc.fail");
  EXPECT_EQ(warned[0].field("space_id"), "sp");
  EXPECT_EQ(warned[1].field("tool"), "t");
  EXPECT_EQ(warned[1].field("error"), "tool exploded");
}

TEST_F(ConnectLate, McpServersOverTheRegistryFile) {
  json listed = body_json(call("ListMcpServers"));
  EXPECT_EQ(listed, json({{"servers", json::array()}, {"serversJson", R"({"servers":[]})"}}));

  Response r = call("RegisterMcpServer", R"({"name":"files","command":"npx","args":["-y"]})");
  ASSERT_EQ(r.status, 200u) << r.body;
  json registered = body_json(r);
  EXPECT_EQ(registered["server"]["name"], "files");
  EXPECT_EQ(json::parse(registered["serverJson"].get<std::string>())["success"], true);

  // With query parameters only, the object built from them is the payload.
  r = call("AddMcpServer", {}, {{"name", "q"}, {"command", "run"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  listed = body_json(call("get_mcp_servers"));
  ASSERT_EQ(listed["servers"].size(), 2u);

  expect_reply(call("RegisterMcpServer", R"({"name":"x"})"), 400,
               error_body("invalid_argument", "name and command are required"), "invalid");
  expect_reply(call("RemoveMcpServer", R"({"name":"files"})"), 200, {{"success", true}, {"name", "files"}}, "removed");
  expect_reply(call("DeleteMcpServer", R"({"name":"files"})"), 404,
               error_body("invalid_argument", "MCP_SERVER_NOT_FOUND: files"), "not registered");

  // A registry that fails answers the list with its error object.
  state_->mcp_servers.reset();
  listed = body_json(call("ListMcpServers"));
  EXPECT_TRUE(listed["servers"].is_null());
  EXPECT_EQ(listed["serversJson"], R"({"error":"[UNAVAILABLE] MCP server registry is not running"})");
  expect_reply(call("RegisterMcpServer", R"({"name":"a","command":"b"})"), 500,
               error_body("invalid_argument", "[UNAVAILABLE] MCP server registry is not running"), "register fails");
}

TEST_F(ConnectLate, SkillsAndToolModules) {
  expect_reply(call("ListSkills"), 200, json::array({{{"id", "local"}}}), "list");
  expect_reply(call("RefreshSkills"), 200, json::array({{{"id", "local"}}}), "refresh");

  expect_reply(call("GetSkillDetail", R"({"id":"gamma","space_id":"sp"})"), 200,
               {{"extension", "two"}, {"skill", "gamma"}}, "nested skill");
  EXPECT_EQ(skills_->seen_space, "sp");
  EXPECT_EQ(skills_->walked, (std::vector<std::string>{"alpha", "beta", "gamma"}));
  expect_reply(call("GetSkillDetail", R"({"id":"delta"})"), 404,
               error_body("not_found", "[NOT_FOUND] skill 'delta' not found"), "no match");
  expect_reply(call("GetSkillDetail", R"({"id":"::"})"), 404,
               error_body("not_found", "[NOT_FOUND] skill '::' not found"), "no keys");
  skills_->broken_beta = true;
  expect_reply(call("GetSkillDetail", R"({"id":"gamma"})"), 500,
               error_body("storage_error", "[STORAGE] cannot read beta"), "match failure ends the walk");
  skills_->failure = "[PERMISSION_DENIED] space hidden";
  expect_reply(call("GetSkillDetail", R"({"id":"alpha"})"), 403, error_body("permission_denied", skills_->failure),
               "manifests");

  expect_reply(call("InstallSkill"), 200,
               {{"summary",
                 {{"id", ""},
                  {"name", ""},
                  {"description", ""},
                  {"targetRoot", "agents"},
                  {"rootPath", ""},
                  {"isSymlink", false},
                  {"isProtected", false}}},
                {"content", ""}},
               "install without source");
  EXPECT_EQ(body_json(call("InstallSkill", R"({"source":"s/x"})"))["summary"]["id"], "s/x");
  expect_reply(call("RemoveSkill"), 200, {{"success", true}}, "remove");
  for (const char* m : {"ListToolModules", "RemoveToolModule", "SetToolModuleEnabled"})
    expect_reply(call(m), 200, {{"modules", json::array()}, {"loadedToolModules", json::array()}}, m);
  const json module = {
      {"name", "src"},  {"description", ""}, {"entry", ""}, {"moduleRoot", ""}, {"parametersJsonSchema", "{}"},
      {"enabled", true}};
  expect_reply(call("InstallToolModule", R"({"name":3,"source":"src"})"), 200, module, "source");
  json fallback = module;
  fallback["name"] = "module";
  expect_reply(call("InstallToolModule"), 200, fallback, "neither");
}

TEST_F(ConnectLate, VaultSync) {
  expect_reply(call("GetVaultSync"), 200, {{"success", true}, {"vault", nullptr}, {"vaultJson", ""}}, "nothing stored");
  expect_reply(call("PushVaultSync", R"({"vault":{"nonceBase64":"n","ciphertextBase64":"c"}})"), 200,
               {{"success", true}, {"updatedAtUnixMs", 42}}, "push");
  expect_reply(call("vault_sync"), 200,
               {{"success", true},
                {"vault", {{"nonceBase64", "n"}, {"ciphertextBase64", "c"}}},
                {"vaultJson", R"({"ciphertextBase64":"c","nonceBase64":"n"})"}},
               "stored");
  vault_->failure = "[NOT_FOUND] ciphertextBase64 and nonceBase64 are required";
  expect_reply(call("SaveVaultSync", "{}"), 400, error_body("invalid_argument", vault_->failure), "not classified");
  state_->vault.reset();
  expect_reply(call("UpdateVaultSync", "{}"), 400,
               error_body("invalid_argument", "[UNAVAILABLE] vault service is not running"), "no vault service");
}

TEST_F(ConnectLate, ExtensionsAndBundles) {
  const json summaries = json::array({{{"id", "ext.a"}}});
  expect_reply(call("ListPlugins"), 200, {{"extensions", summaries}, {"plugins", summaries}}, "extensions");
  const json entries = json::array({{{"space", "sp"}}});
  expect_reply(call("GetPluginMarket", R"({"spaceId":"sp"})"), 200, {{"bundles", entries}, {"plugins", entries}},
               "bundles");

  for (const char* m : {"LoadExtension", "UnloadExtension", "UninstallExtension"})
    expect_reply(call(m, R"({"id":""})"), 400, error_body("invalid_argument", "Extension id is required"), m);
  expect_reply(call("LoadExtension", R"({"extension_id":"ghost"})"), 404,
               error_body("not_found", "Extension 'ghost' not found"), "missing folder");
  expect_reply(call("LoadExtension", R"({"id":"a/b"})"), 400,
               error_body("invalid_argument", "[INVALID_ARGUMENT] invalid extension id: a/b"), "bad id");
  fs::create_directories(scratch_ / "extensions" / "ext.a");
  expect_reply(call("LoadExtension", R"({"extensionId":"ext.a"})"), 200,
               {{"success", true}, {"id", "ext.a"}, {"record", {{"extension_id", "ext.a"}, {"is_active", true}}}},
               "load");
  EXPECT_EQ(extensions_->refreshes, 1);
  expect_reply(call("UnloadExtension", R"({"id":"ext.a"})"), 200, {{"success", true}, {"id", "ext.a"}}, "unload");

  extensions_->failure = "[CONFLICT] extension busy";
  expect_reply(call("LoadExtension", R"({"id":"ext.a"})"), 400, error_body("invalid_argument", extensions_->failure),
               "load");
  expect_reply(call("UnloadExtension", R"({"id":"ext.a"})"), 400, error_body("invalid_argument", extensions_->failure),
               "unload");
  expect_reply(call("RemoveExtension", R"({"id":"ext.a"})"), 500, error_body("internal", extensions_->failure),
               "delete");
  expect_reply(call("ListBundles"), 409, error_body("conflict", extensions_->failure), "bundles classified");
  extensions_->failure = "panic";
  expect_reply(call("ListExtensions"), 500, error_body("internal", "blocking dispatch failed: boom"), "panic");

  state_->extensions.reset();
  expect_reply(call("ListExtensions"), 200, {{"extensions", json::array()}, {"plugins", json::array()}}, "none");
  expect_reply(call("ListPluginBundles"), 200, {{"bundles", json::array()}, {"plugins", json::array()}}, "none");
}

TEST_F(ConnectLate, BrowserStatusAndTargets) {
  const json none = {
      {"running", false},      {"url", nullptr},    {"title", nullptr},          {"tabId", nullptr},
      {"proxyLabel", nullptr}, {"driver", nullptr}, {"connectionId", nullptr},   {"browserName", nullptr},
      {"sessionId", nullptr},  {"profilePath", ""}, {"passkeySupported", false}, {"timeline", json::array()}};
  expect_reply(call("GetBrowserSessionStatusAsync", R"({"sessionId":"  "})"), 200, none, "suffix, blank id");
  expect_reply(call("get_browser_session_status", R"({"session_id":" s1"})"), 200, none, "untrimmed id");
  EXPECT_EQ(browser_->asked, (std::vector<std::optional<std::string>>{std::nullopt, " s1"}));

  browser::BrowserTargetRecord a{"s1", "https://a", "A", std::nullopt, "proxy", std::nullopt, "c1", "Chrome", true, 77};
  browser::BrowserTargetRecord b{"s2",  "https://b",  "B",          "tab-9", std::nullopt,
                                 "cdp", std::nullopt, std::nullopt, false,   std::nullopt};
  browser_->records = {a, b};
  expect_reply(call("GetBrowserSessionStatus"), 200,
               {{"running", true},
                {"url", "https://a"},
                {"title", "A"},
                {"sessionId", "s1"},
                {"tabId", nullptr},
                {"proxyLabel", "proxy"},
                {"driver", nullptr},
                {"connectionId", "c1"},
                {"browserName", "Chrome"},
                {"passkeySupported", true},
                {"profilePath", ""},
                {"updatedAtUnixMs", 77},
                {"timeline", json::array()}},
               "current target");
  const json targets = body_json(call("ListBrowserTargetsAsync"));
  ASSERT_EQ(targets["targets"].size(), 2u);
  EXPECT_EQ(targets["items"], targets["targets"]);
  EXPECT_EQ(targets["targets"][0]["targetId"], "s1");  // no tab id: the session id
  EXPECT_EQ(targets["targets"][1]["targetId"], "tab-9");
  EXPECT_EQ(targets["targets"][1]["type"], "page");
  EXPECT_EQ(targets["targets"][1]["attached"], true);
  EXPECT_FALSE(targets["targets"][1].contains("running"));

  state_->browser.reset();
  expect_reply(call("ListBrowserTargets"), 200, {{"items", json::array()}, {"targets", json::array()}}, "no browser");
}

// ---- the chat stream ----

TEST(ChatStreamContent, PartsAttachmentsAndPrompt) {
  const std::string id81(81, 'a');
  const std::string name201(201, 'n');
  const json request = {
      {"content",
       {{{"type", "text"}, {"text", "hello"}},
        {{"type", " IMAGE "}, {"attachmentId", " att_1 "}, {"name", name201}, {"mime_type", "image/png"}},
        {{"type", "file"}, {"attachment_id", "att_2"}, {"name", " doc.txt "}},
        {{"text", "no type: an attachment part without id"}},
        {{"type", "image"}, {"attachmentId", id81}},
        {{"type", "audio"}, {"attachmentId", "att_3"}},
        {{"type", "text"}, {"text", "  "}},
        "not an object",
        {{"type", "text"}, {"text", " world "}}}},
      {"attachmentIds", {"att_2", "att 4", "a.b", "att_5", "att_5", 6}},
      {"userPrompt", "ignored: text parts exist"}};
  const ChatStreamContent c = read_chat_stream_content(request);
  EXPECT_EQ(c.prompt, "hello\n\n world ");
  ASSERT_EQ(c.parts.size(), 4u);
  EXPECT_EQ(c.parts[1].kind, chat::ChatContentPart::Kind::image);
  EXPECT_EQ(c.parts[1].attachment_id, "att_1");
  EXPECT_EQ(c.parts[1].name, std::nullopt);  // 201 bytes: dropped, not cut
  EXPECT_EQ(c.parts[1].mime_type, "image/png");
  EXPECT_EQ(c.parts[2].kind, chat::ChatContentPart::Kind::file);
  EXPECT_EQ(c.parts[2].name, "doc.txt");
  EXPECT_EQ(c.parts[3].text, " world ");
  EXPECT_EQ(c.attachments, (std::vector<StreamAttachment>{{"att_1", std::nullopt, "image/png"},
                                                          {"att_2", "doc.txt", std::nullopt},
                                                          {"att_5", std::nullopt, std::nullopt}}));

  struct Case {
    json request;
    std::string prompt;
  };
  const Case prompts[] = {
      {{{"content", {{{"type", "text"}, {"text", " "}}}}, {"userPrompt", "fallback"}}, "fallback"},
      {{{"content", "  "}, {"userPrompt", "later"}}, ""},  // the first string decides
      {{{"prompt", " spaced "}}, " spaced "},
      {{{"message", 5}}, ""},
  };
  for (const auto& p : prompts) EXPECT_EQ(read_chat_stream_content(p.request).prompt, p.prompt) << p.request.dump();
  EXPECT_EQ(trimmed_string_field(" x ", 1), "x");
  EXPECT_EQ(attachment_id_field(std::string(80, 'z')), std::string(80, 'z'));
  EXPECT_EQ(attachment_id_field(id81), std::nullopt);
}

using test::FakeChat;

class FakeAttachments : public chat::AttachmentStore {
 public:
  chat::LoadedAttachment read_stored_attachment(const std::string& id) override {
    if (id == "att_img") return {"PNG", chat::StoredAttachment{id, "", "image/png", 3, "h", 1}};
    if (id == "att_raw") return {"raw bytes", std::nullopt};
    throw Error("[NOT_FOUND] attachment not found: " + id);
  }
};

class FakeProviders : public ProviderSettingsRepository {
 public:
  json list_providers() override { return json::array({{{"name", "oa"}, {"protocols", {"responses"}}}}); }
  std::string upsert_provider(const json&) override { return {}; }
  bool delete_provider(std::string_view) override { return false; }
  bool toggle_provider(std::string_view, bool) override { return false; }
  bool update_provider_proxy(std::string_view, std::optional<std::string>) override { return false; }
  std::uint64_t record_account_usage(std::string_view, std::string_view) override { return 0; }
};

json frame_payload(const std::string& frame) {
  EXPECT_GE(frame.size(), 5u);
  EXPECT_EQ(frame[0], '\x00');
  return json::parse(frame.substr(5));
}
const std::string kEndFrame("\x02\x00\x00\x00\x02{}", 7);

class ConnectChatStream : public ConnectLate {
 protected:
  ConnectChatStream() {
    state_->events = bus_;
    state_->chat = chat_;
    state_->attachments = std::make_shared<FakeAttachments>();
    state_->provider_settings = std::make_shared<FakeProviders>();
    chat_->bus = bus_;
  }
  std::optional<std::string> next_frame(Response& r) {
    std::optional<SharedText> frame = rt_->block_on(r.stream->recv());
    if (!frame) return std::nullopt;
    return std::string(frame->view());
  }
  json next_payload(Response& r) {
    auto frame = next_frame(r);
    EXPECT_TRUE(frame.has_value());
    return frame ? frame_payload(*frame) : json();
  }
  void publish(std::string_view name, json payload) { bus_->publish(new_daemon_event(name, payload)); }

  std::shared_ptr<EventBus> bus_ = EventBus::create();
  std::shared_ptr<FakeChat> chat_ = std::make_shared<FakeChat>();
};

TEST_F(ConnectChatStream, StartsTheTurnAndForwardsItsEventsUntilCompleted) {
  const json request = {
      {"sessionId", "s1"},
      {"content", {{{"type", "text"}, {"text", "hi there"}}, {{"type", "IMAGE"}, {"attachmentId", "att_img"}}}},
      {"attachmentIds", {"att_raw"}},
      {"queueItemIds", {"q_1", 2, "q_2"}},
      {"providerInstanceId", "oa"},
      {"modelId", "gpt"},
      {"wireProtocol", "RESPONSES"},
      {"spaceId", "sp"}};
  Response r = call("StreamChat", request.dump());
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.headers.get("content-type"), "application/connect+json");
  ASSERT_EQ(chat_->chat_starts.size(), 1u);
  const chat::ChatStartRequest& start = chat_->chat_starts[0];
  EXPECT_EQ(start.session_id, "s1");
  EXPECT_EQ(start.prompt, "hi there");
  ASSERT_EQ(start.parts.size(), 2u);
  EXPECT_EQ(start.parts[1].kind, chat::ChatContentPart::Kind::image);
  ASSERT_EQ(start.files.size(), 2u);
  EXPECT_EQ(start.files[0], (chat::FileDescriptor{"att_img", "att_img", "image/png", 3, "PNG", std::nullopt}));
  EXPECT_EQ(start.files[1].name, "att_raw");
  EXPECT_EQ(start.files[1].mime_type, "application/octet-stream");
  EXPECT_EQ(start.queue_item_ids, (std::vector<std::string>{"q_1", "q_2"}));
  EXPECT_EQ(start.model, "gpt");
  EXPECT_EQ(start.provider_instance, "oa");
  EXPECT_EQ(start.wire_protocol, "RESPONSES");
  EXPECT_EQ(start.space_id, "sp");

  const json first = next_payload(r);
  EXPECT_EQ(first["type"], "RUN_STARTED");
  EXPECT_EQ(first["eventType"], "start");
  EXPECT_EQ(first["turnId"], "turn-1");
  EXPECT_EQ(first["runId"], "turn-1");
  EXPECT_EQ(first["threadId"], "s1");
  EXPECT_EQ(first["stepIndex"], 0);
  EXPECT_EQ(first["ordinal"], first["seq"]);
  EXPECT_EQ(first["payloadJson"],
            R"({"runId":"turn-1","sessionId":"s1","stepIndex":0,"threadId":"s1","turnId":"turn-1"})");

  const json started = next_payload(r);  // published while the turn started
  EXPECT_EQ(started["type"], "RUN_STARTED");
  EXPECT_EQ(started["eventType"], "turn_started");
  EXPECT_EQ(started["ordinal"], started["seq"]);
  EXPECT_NE(started["seq"], first["seq"]);

  publish("chat_stream_delta", {{"sessionId", "s1"}, {"turnId", "turn-1"}, {"delta", "x"}});
  publish("chat_stream_done", {{"sessionId", "s1"}, {"turnId", "turn-1"}});
  publish("tool_started", {{"sessionId", "other"}, {"turnId", "turn-1"}});
  publish("tool_started", {{"sessionId", "s1"}, {"turnId", "turn-0"}});
  publish("no_session", {{"turnId", "turn-1"}});
  publish("queue_updated", {{"sessionId", "s1"}, {"n", 1}});  // no turn id: kept
  publish("turn_completed", {{"sessionId", "s1"}, {"turnId", "turn-1"}});
  publish("tool_started", {{"sessionId", "s1"}, {"turnId", "turn-1"}});

  const json queued = next_payload(r);
  EXPECT_EQ(queued["eventType"], "queue_updated");
  EXPECT_EQ(queued["n"], 1);
  const json completed = next_payload(r);
  EXPECT_EQ(completed["type"], "RUN_FINISHED");
  EXPECT_EQ(completed["eventType"], "turn_completed");
  EXPECT_EQ(next_frame(r), kEndFrame);
  EXPECT_EQ(next_frame(r), std::nullopt);
}

TEST_F(ConnectChatStream, FailedTurnEndsWithThePlainEndFrame) {
  Response r = call("chat_stream_async", R"({"session_id":"s2","attachmentIds":["att_raw"]})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(chat_->chat_starts.at(0).prompt, "");  // an attachment alone is content enough
  EXPECT_EQ(next_payload(r)["eventType"], "start");
  EXPECT_EQ(next_payload(r)["eventType"], "turn_started");
  publish("turn_failed", {{"sessionId", "s2"}, {"turnId", "turn-1"}, {"error", "x"}});
  EXPECT_EQ(next_payload(r)["type"], "RUN_ERROR");
  EXPECT_EQ(next_frame(r), kEndFrame);
  EXPECT_EQ(next_frame(r), std::nullopt);
}

TEST_F(ConnectChatStream, ErrorsBeforeStreamingAreUnaryReplies) {
  struct Case {
    json request;
    unsigned status;
    const char* code;
    std::string message;
  };
  const Case cases[] = {
      {{{"groupId", "g"}, {"modelId", "m"}},
       400,
       "invalid_argument",
       "[INVALID_ARGUMENT] groupId and a direct modelId are mutually exclusive"},
      {{{"sessionId", "s"}, {"content", "hi"}, {"provider", "oa"}, {"model", "m"}, {"wire_protocol", "chat"}},
       400,
       "invalid_argument",
       "[INVALID_ARGUMENT] provider instance 'oa' does not support protocol 'chat'"},
      {{{"content", "hi"}}, 400, "invalid_argument", "sessionId and content are required"},
      {{{"sessionId", "s"}, {"content", {{{"text", "typeless: an attachment part"}}}}},
       400,
       "invalid_argument",
       "sessionId and content are required"},
      {{{"sessionId", "s"}, {"content", "   "}}, 400, "invalid_argument", "sessionId and content are required"},
      {{{"sessionId", "s"}, {"content", "hi"}, {"attachmentIds", {"att_gone"}}},
       404,
       "not_found",
       "[NOT_FOUND] attachment not found: att_gone"},
  };
  for (const auto& c : cases) {
    const Response r = call("StreamChat", c.request.dump());
    EXPECT_FALSE(r.stream.has_value()) << c.request.dump();
    expect_reply(r, c.status, error_body(c.code, c.message), c.request.dump());
  }
  EXPECT_TRUE(chat_->chat_starts.empty());

  chat_->start_failure = "[CONFLICT] session already has an active turn";
  const Response busy = call("ChatStream", R"({"sessionId":"s","content":"hi"})");
  expect_reply(busy, 409, error_body("conflict", *chat_->start_failure), "start refused");
  EXPECT_EQ(bus_->control_sender().receiver_count(), 0u);  // the subscription went with the call

  state_->chat.reset();
  expect_reply(call("StreamChat", R"({"sessionId":"s","content":"hi"})"), 503,
               error_body("unavailable", "[UNAVAILABLE] chat runtime is not running"), "no runtime");
  state_->attachments.reset();
  expect_reply(call("StreamChat", R"({"sessionId":"s","attachmentIds":["att_img"]})"), 404,
               error_body("not_found", "[NOT_FOUND] attachment not found: att_img"), "no attachment store");
}

}  // namespace
}  // namespace vq::http
