// The first Connect dispatch stage at stage level: the method table with its matching rules,
// the settings snapshot, provider, session, steering and approval rows, over a real session
// store and approval registry and fake services.
#include "biz/chat/attachment_store.hpp"
#include "biz/chat/chat_runtime.hpp"
#include "biz/daemon/platform_record.hpp"
#include "biz/provider/provider_model_discovery.hpp"
#include "biz/services/space_capability_service.hpp"
#include "common/error.hpp"
#include "common/runtime/runtime.hpp"
#include "domain/settings/settings_repository.hpp"
#include "domain/tool/approval_registry.hpp"
#include "infra/sqlite_session_repository/sqlite_session_repository.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect/connect.hpp"
#include "open/http/connect/handlers.hpp"
#include "support/fake_chat_runtime.hpp"
#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <thread>

namespace vq::http {
namespace {

using nlohmann::json;

// Model settings and provider instances in memory, with switchable failures.
class FakeSettings final : public ModelSettingsRepository, public ProviderSettingsRepository {
 public:
  json get_model_settings() override {
    std::lock_guard lk(mu);
    ++reads;
    if (read_failure) throw Error(*read_failure);
    return document;
  }
  void save_model_settings(const json& doc) override {
    std::lock_guard lk(mu);
    if (write_failure) throw Error(*write_failure);
    document = doc;
  }
  json update_category_settings(const json& patch) override {
    std::lock_guard lk(mu);
    if (write_failure) throw Error(*write_failure);
    document["categories"][patch.value("category", "")] = patch.value("primary", "");
    document["updatedAtUnixMs"] = 77;
    return document;
  }
  json update_root_settings(const json& patch) override {
    std::lock_guard lk(mu);
    if (write_failure) throw Error(*write_failure);
    return {{"root", patch}};
  }
  json get_user_profile() override { return json::object(); }

  json list_providers() override { return providers; }
  std::string upsert_provider(const json& payload) override {
    const std::string name = payload.is_object() ? payload.value("name", "") : "";
    if (name.empty()) throw Error("[INVALID_ARGUMENT] provider name cannot be empty");
    return name + "-stored";
  }
  bool delete_provider(std::string_view name) override {
    if (name == "locked") throw Error("provider is locked");
    return true;
  }
  bool toggle_provider(std::string_view name, bool enabled) override {
    last_enabled = enabled;
    return name == "known";
  }
  bool update_provider_proxy(std::string_view name, std::optional<std::string> proxy) override {
    last_proxy = proxy;
    if (name == "broken") throw Error("cannot write");
    return true;
  }
  std::uint64_t record_account_usage(std::string_view, std::string_view) override { return 0; }

  std::mutex mu;
  int reads = 0;
  json document = {{"categories", {{"chat", "m1"}}}, {"updatedAtUnixMs", 5}};
  std::optional<std::string> read_failure, write_failure;
  json providers = json::array();
  std::optional<bool> last_enabled;
  std::optional<std::string> last_proxy = "unset";
};

using test::FakeChat;

class FakeAttachments final : public chat::AttachmentStore {
 public:
  chat::LoadedAttachment read_stored_attachment(const std::string& id) override {
    if (id == "missing") throw Error("[NOT_FOUND] attachment not found: missing");
    return {"bytes", std::nullopt};
  }
};

class FakeCapabilities final : public services::SpaceCapabilityService {
 public:
  json snapshot_json(const std::string&) override { return json::object(); }
  services::SpaceCapabilityDetail capability_detail(const std::string& space_id) override {
    if (space_id == "bad") throw Error("[NOT_FOUND] space bad");
    return {
        {{"spaceId", space_id}, {"categories", "overwritten"}}, {"chat", "image"}, json::array({1}), json::array({2})};
  }
};

class FakeDiscovery final : public provider::ProviderModelDiscovery {
 public:
  rt::Task<provider::DiscoveredModels> discover_provider_models(provider::ProviderConnection c) override {
    if (c.base_url.empty()) throw Error("Base URL is empty");
    co_return provider::DiscoveredModels{12, {"m-a"}, {json{{"id", "m-a"}}}};
  }
};

class ConnectEarly : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_settings_snapshot_cache();
    state_->data_dir = dir_.path();
    state_->started_at_unix_ms = 4321;
    state_->sessions = std::make_shared<session::SqliteSessionRepository>(
        session::SessionDbLocation{dir_.path().string(), std::nullopt});
    state_->settings = settings_;
    state_->provider_settings = settings_;
    state_->approvals = approvals_;
  }

  // The stage's reply, none when it passes the method on.
  std::optional<Response> stage(std::string_view segment, json request = json::object()) {
    const ConnectMethodName name = normalize_connect_method(segment);
    ConnectRequest req{std::move(request), state_, name.key, name.method, ""};
    return runtime_->block_on(connect_dispatch(std::move(req), ConnectStage::early));
  }
  // A call the stage must answer: status and body.
  std::pair<unsigned, json> call(std::string_view segment, json request = json::object()) {
    auto reply = stage(segment, std::move(request));
    if (!reply) {
      ADD_FAILURE() << segment << " was passed on";
      return {0, nullptr};
    }
    return {reply->status, reply->body.empty() ? json() : json::parse(reply->body)};
  }
  static json error(std::string code, std::string message) { return {{"code", code}, {"message", message}}; }

  test::ScratchDir dir_;
  std::shared_ptr<rt::Runtime> runtime_ = rt::Runtime::create();
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::shared_ptr<FakeSettings> settings_ = std::make_shared<FakeSettings>();
  std::shared_ptr<ApprovalRegistry> approvals_ = std::make_shared<ApprovalRegistry>();
};

TEST_F(ConnectEarly, FixedAnswersAndMatchingRules) {
  struct Case {
    const char* method;
    unsigned status;
    json body;
  };
  // The running system, as the platform record reads it (the daemon test checks it against uname).
  const auto platform = daemon::daemon_platform_record(4321);
  const json info{{"daemonVersion", "1.0.0"},
                  {"platform", platform.platform},
                  {"processArchitecture", platform.architecture},
                  {"startedAtUnixMs", 4321}};
  const Case cases[] = {
      {"GetDaemonInfo", 200, info},
      {"daemon_info", 200, info},
      {"ListProjects", 200, {{"projects", json::array()}}},
      {"RegisterProject", 501, error("gone", "[GONE] legacy project model removed")},
      {"StartAssistantChat", 404, error("not_found", "assistant is not a domain; use session and chat")},
      {"GetCurrentTurnContext", 404, error("not_found", "removed with the assistant surface; not a domain capability")},
      {"ListSessionTodosAsync", 404, error("not_found", "removed with the legacy todo surface; use Goal / Task RPCs")},
      {"TeamTodoSnapshot", 404, error("not_found", "removed with the legacy todo surface; use Goal / Task RPCs")},
      {"JudgeProposalAsync", 404, error("not_found", "team proposal RPCs have been removed")},
      {"StopChat", 200, {{"status", "stopped"}, {"success", false}}},
  };
  for (const auto& c : cases) {
    auto [status, body] = call(c.method);
    EXPECT_EQ(status, c.status) << c.method;
    EXPECT_EQ(body, c.body) << c.method;
  }
  // Rows compared with the key alone do not take the suffixed name.
  for (const char* passed : {"GetDaemonInfoAsync", "RegisterProjectAsync", "ListTasks", "GetTask", "ListWidgets"})
    EXPECT_FALSE(stage(passed)) << passed;
  // The session list and creation rows also compare the method.
  EXPECT_EQ(call("ListSessionsAsync").first, 200u);
  EXPECT_EQ(call("CreateSessionAsync").first, 200u);
}

TEST_F(ConnectEarly, SpaceSettingsSnapshotIsServedFor500ms) {
  auto read = [&] { return call("GetSpaceSettings"); };
  auto [status, body] = read();
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(body["categories"], json({{"chat", "m1"}}));
  EXPECT_EQ(json::parse(body["settingsJson"].get<std::string>()), settings_->document);
  read();
  EXPECT_EQ(settings_->reads, 1);

  // A provider toggle leaves the snapshot; a save clears it.
  call("ToggleProvider", {{"name", "known"}});
  read();
  EXPECT_EQ(settings_->reads, 1);
  call("SaveSpaceSettings", {{"settingsJson", R"({"categories":{"chat":"m2"}})"}});
  EXPECT_EQ(read().second["categories"], json({{"chat", "m2"}}));
  EXPECT_EQ(settings_->reads, 2);

  std::this_thread::sleep_for(std::chrono::milliseconds(550));
  read();
  EXPECT_EQ(settings_->reads, 3);

  clear_settings_snapshot_cache();
  settings_->read_failure = "disk gone";
  EXPECT_EQ(read(), std::make_pair(500u, error("settings_read_failed", "disk gone")));
  EXPECT_EQ(call("GetCategorySettings"), std::make_pair(500u, error("settings_read_failed", "disk gone")));
}

TEST_F(ConnectEarly, SettingsWrites) {
  // A settingsJson that is no JSON object is refused and nothing is written; without such a text
  // the whole request is the document.
  const json kept = settings_->document;
  for (const json& refused : {json{{"settingsJson", "{not json"}, {"x", 1}}, json{{"settings", "[1]"}}, json::object(),
                              json(nullptr), json::array()}) {
    EXPECT_EQ(call("SaveSpaceSettings", refused).first, 400u) << refused.dump();
    EXPECT_EQ(settings_->document, kept) << refused.dump();
  }
  const json request = {{"categories", {{"chat", "m9"}}}, {"x", 1}};
  EXPECT_EQ(call("SaveSpaceSettings", request), std::make_pair(200u, json{{"success", true}}));
  EXPECT_EQ(settings_->document, request);

  settings_->document = {{"updatedAtUnixMs", -3}};
  EXPECT_EQ(call("GetCategorySettings").second, json({{"categories", json::object()}, {"updatedAtUnixMs", 0}}));
  EXPECT_EQ(call("SaveCategorySettings", {{"category", "chat"}, {"primary", "m3"}}),
            std::make_pair(200u, json{{"categories", {{"chat", "m3"}}}, {"updatedAtUnixMs", 77}}));
  EXPECT_EQ(call("UpdateSpaceSettings", {{"a", 1}}), std::make_pair(200u, json{{"root", {{"a", 1}}}}));

  struct Case {
    const char* method;
    const char* failure;
    unsigned status;
    const char* code;
  };
  const Case cases[] = {
      {"SaveCategorySettings", "CATEGORY_SETTINGS_INVALID_ARGUMENT: bad category", 400, "invalid_argument"},
      {"SaveCategorySettings", "SPACE_SETTINGS_INVALID_ARGUMENT: wrong prefix", 500, "settings_write_failed"},
      {"UpdateSpaceSettings", "SPACE_SETTINGS_INVALID_ARGUMENT: bad root", 400, "invalid_argument"},
      {"UpdateSpaceSettings", "[NOT_FOUND] io", 500, "settings_write_failed"},
      {"SaveSpaceSettings", "SPACE_SETTINGS_INVALID_ARGUMENT: x", 500, "settings_write_failed"},
  };
  for (const auto& c : cases) {
    settings_->write_failure = c.failure;
    EXPECT_EQ(call(c.method, {{"x", 1}}), std::make_pair(c.status, error(c.code, c.failure)))
        << c.method << " " << c.failure;
  }
}

TEST_F(ConnectEarly, ProviderRows) {
  const json failed = {{"success", false},
                       {"name", ""},
                       {"requiresRestart", false},
                       {"errorMessage", "[INVALID_ARGUMENT] provider name cannot be empty"}};
  EXPECT_EQ(call("UpsertProvider", {{"name", ""}}), std::make_pair(200u, failed));
  EXPECT_EQ(call("SaveProvider", {{"providerJson", R"({"name":"p"})"}, {"name", "ignored"}}).second,
            json({{"success", true}, {"name", "p-stored"}, {"requiresRestart", false}, {"errorMessage", nullptr}}));
  EXPECT_EQ(call("DeleteProvider", {{"name", "locked"}}).second, json({{"success", false},
                                                                       {"name", "locked"},
                                                                       {"requiresRestart", false},
                                                                       {"errorMessage", "provider is locked"}}));
  EXPECT_EQ(call("RemoveProvider", {{"name", "p"}}).second["success"], true);

  // Only the JSON value false disables.
  const std::pair<json, bool> toggles[] = {
      {json::object(), true}, {{{"enabled", "false"}}, true}, {{{"enabled", false}}, false}};
  for (const auto& [extra, enabled] : toggles) {
    json request = extra;
    request["name"] = "known";
    EXPECT_EQ(call("ToggleProvider", request).second, json({{"success", true}}));
    EXPECT_EQ(settings_->last_enabled, enabled) << extra;
  }
  EXPECT_EQ(call("ToggleProvider", {{"name", "other"}}).second, json({{"success", false}}));

  EXPECT_EQ(call("ProxyProvider", {{"name", "p"}}).second, json({{"success", true}}));
  EXPECT_EQ(settings_->last_proxy, std::nullopt);
  EXPECT_EQ(call("UpdateProviderProxy", {{"name", "broken"}, {"proxy", "http://h"}}).second,
            json({{"success", false}}));
  EXPECT_EQ(settings_->last_proxy, "http://h");

  settings_->providers = json::array({{{"name", "a"}, {"apiKey", "sk-secret-value-1234"}}, {{"id", "nameless"}}});
  auto [status, list] = call("ListProviders");
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(list["names"], json::array({"a"}));
  EXPECT_EQ(json::parse(list["providersJson"].get<std::string>()), list["providers"]);
  EXPECT_EQ(list.dump().find("sk-secret-value"), std::string::npos) << "credentials reach the client";

  // The connection test answers 200 either way.
  EXPECT_EQ(call("TestProvider", {{"baseUrl", "http://x"}}).second,
            json({{"success", false},
                  {"latencyMs", 0},
                  {"models", json::array()},
                  {"modelObjects", json::array()},
                  {"errorMessage", "[UNAVAILABLE] provider model discovery is not running"}}));
  state_->provider_models = std::make_shared<FakeDiscovery>();
  EXPECT_EQ(call("TestProvider", {{"base_url", "http://x"}}).second, json({{"success", true},
                                                                           {"latencyMs", 12},
                                                                           {"models", {"m-a"}},
                                                                           {"modelObjects", {{{"id", "m-a"}}}},
                                                                           {"errorMessage", nullptr}}));
  EXPECT_EQ(call("TestProvider").second["errorMessage"], "Base URL is empty");
}

TEST_F(ConnectEarly, SpaceCapabilities) {
  EXPECT_EQ(call("GetCapabilities"),
            std::make_pair(503u, error("unavailable", "[UNAVAILABLE] space capability service is not running")));
  state_->space_capabilities = std::make_shared<FakeCapabilities>();
  const json snapshot = {{"spaceId", "s1"}, {"categories", "overwritten"}};
  // The four members alone: the snapshot's own members stay inside it.
  EXPECT_EQ(call("GetSpaceCapabilities", {{"space_id", "s1"}}).second, json({{"categories", {"chat", "image"}},
                                                                             {"providers", {1}},
                                                                             {"models", {2}},
                                                                             {"snapshot", snapshot}}));
  EXPECT_EQ(call("SpaceCapabilities").second["snapshot"]["spaceId"], "default");
  EXPECT_EQ(call("GetCapabilities", {{"id", "bad"}}).first, 404u);
}

TEST_F(ConnectEarly, SessionsAndHistory) {
  auto [status, created] = call("CreateSession", {{"projectId", "agt_p"}});
  ASSERT_EQ(status, 200u) << created;
  const std::string id = created["sessionId"];
  EXPECT_EQ(created["title"], "New Chat");
  EXPECT_EQ(created["id"], id);
  EXPECT_FALSE(created.contains("archived"));
  EXPECT_EQ(created["session"]["archived"], false);

  auto [list_status, list] = call("GetSessions");
  EXPECT_EQ(list_status, 200u);
  ASSERT_EQ(list["sessions"].size(), 1u);
  EXPECT_EQ(list["sessions"][0]["sessionId"], id);
  EXPECT_EQ(list["sessions"][0]["archived"], false);

  EXPECT_EQ(call("GetSessionHistory", {{"sessionId", id}}).second,
            json({{"messages", json::array()}, {"hasMore", false}, {"nextCursor", nullptr}}));
  const std::pair<json, std::string> refused[] = {
      {json::object(), "sessionId is required"},
      {{{"sessionId", ""}}, "sessionId is required"},
      {{{"sessionId", id}, {"limit", 0}}, "[INVALID_ARGUMENT] limit must be between 1 and 200, got 0"},
      {{{"sessionId", id}, {"limit", "x"}}, "[INVALID_ARGUMENT] limit must be a positive integer"},
      {{{"sessionId", id}, {"limit", 201}}, "[INVALID_ARGUMENT] limit must be between 1 and 200, got 201"},
  };
  for (const auto& [request, message] : refused)
    EXPECT_EQ(call("GetMessages", request), std::make_pair(400u, error("invalid_argument", message))) << request;

  EXPECT_EQ(call("DeleteSession", {{"session_id", ""}}),
            std::make_pair(400u, error("invalid_argument", "sessionId is required")));
  EXPECT_EQ(call("RemoveSession", {{"session_id", id}}), std::make_pair(200u, json{{"success", true}}));
  EXPECT_EQ(call("ListSessions").second, json({{"sessions", json::array()}}));
  // A session that is gone (or never was) is deleted already and has an empty history.
  for (const std::string& gone : {id, std::string("ses-nope")}) {
    EXPECT_EQ(call("DeleteSession", {{"sessionId", gone}}), std::make_pair(200u, json{{"success", true}}));
    EXPECT_EQ(call("GetSessionHistory", {{"sessionId", gone}}),
              std::make_pair(200u, json({{"messages", json::array()}, {"hasMore", false}, {"nextCursor", nullptr}})));
  }
  EXPECT_EQ(call("ListSessions").second, json({{"sessions", json::array()}}));

  // A project id or title that is no text counts as absent: the next spelling is tried, then none;
  // the title then takes the default.
  struct Made {
    json request, project, title;
  };
  const Made made_cases[] = {
      {{{"projectId", 5}, {"project_id", "p"}}, "p", "New Chat"},
      {{{"projectId", 5}}, nullptr, "New Chat"},
      {{{"projectId", json::array({1})}, {"project_id", false}}, nullptr, "New Chat"},
      {{{"title", 123}}, nullptr, "New Chat"},
      {{{"title", json::object()}, {"projectId", "q"}}, "q", "New Chat"},
      {{{"title", nullptr}}, nullptr, "New Chat"},
      {{{"title", "mine"}, {"projectId", 1}}, nullptr, "mine"},
  };
  for (const auto& [request, project, title] : made_cases) {
    auto [made_status, made] = call("CreateSession", request);
    EXPECT_EQ(made_status, 200u) << request << " -> " << made;
    EXPECT_EQ(made["projectId"], project) << request;
    EXPECT_EQ(made["session"]["projectId"], project) << request;
    EXPECT_EQ(made["session"]["title"], title) << request;
  }

  state_->sessions = nullptr;
  EXPECT_EQ(call("ListSessions"),
            std::make_pair(500u, error("internal", "[UNAVAILABLE] session store is not running")));
}

TEST_F(ConnectEarly, StopChat) {
  auto chat = std::make_shared<FakeChat>();
  chat->steer_failure.reset();
  state_->chat = chat;
  EXPECT_EQ(call("CancelChat", {{"sessionId", "ses-running"}}).second,
            json({{"status", "stopped"}, {"success", true}}));
  const std::string idle = call("CreateSession", {{"title", "idle"}}).second.at("sessionId").get<std::string>();
  EXPECT_EQ(call("StopChat", {{"sessionId", idle}}).second, json({{"status", "stopped"}, {"success", false}}));
  // Nor does one that does not exist (another window may have deleted it).
  EXPECT_EQ(call("StopChat", {{"sessionId", "ses-nope"}}),
            std::make_pair(200u, json({{"status", "stopped"}, {"success", false}})));
}

TEST_F(ConnectEarly, SteeringReadsPartsAndAttachments) {
  const json image_without_id = {{"sessionId", "s"}, {"content", {{{"type", "Image"}}}}};
  const json file_without_id = {{"sessionId", "s"}, {"content", {{{"type", " FILE "}, {"attachmentId", "a/b"}}}}};
  struct Case {
    const char* name;
    json request;
    unsigned status;
    json body;
  };
  const Case refused[] = {
      {"image part without id", image_without_id, 400,
       error("invalid_argument", "[INVALID_ARGUMENT] image attachmentId is required")},
      {"file part with a bad id", file_without_id, 400,
       error("invalid_argument", "[INVALID_ARGUMENT] file attachmentId is required")},
      {"bad extra id",
       {{"sessionId", "s"}, {"text", "hi"}, {"attachmentIds", {"a/b"}}},
       400,
       error("invalid_argument", "[INVALID_ARGUMENT] invalid attachmentId")},
      {"no session", {{"text", "hi"}}, 400, error("invalid_argument", "sessionId and content are required")},
      {"blank content",
       {{"sessionId", "s"}, {"content", "  "}},
       400,
       error("invalid_argument", "sessionId and content are required")},
      {"no runtime",
       {{"sessionId", "s"}, {"text", "hi"}},
       503,
       error("unavailable", "[UNAVAILABLE] chat runtime is not running")},
      {"no attachment store",
       {{"sessionId", "s"}, {"attachmentIds", {"att_1"}}},
       404,
       error("not_found", "[NOT_FOUND] attachment not found: att_1")},
  };
  for (const auto& c : refused) EXPECT_EQ(call("SteerChat", c.request), std::make_pair(c.status, c.body)) << c.name;

  auto chat = std::make_shared<FakeChat>();
  chat->steer_failure.reset();
  state_->chat = chat;
  state_->attachments = std::make_shared<FakeAttachments>();

  // Only an extra attachment, no text: accepted.
  auto [status, body] = call("SteerChat", {{"sessionId", "s"}, {"attachmentIds", {" att_1 "}}});
  ASSERT_EQ(status, 200u) << body;
  const json outcome = {{"status", "steered"}, {"steerId", "steer-1"}, {"sessionId", "s"}, {"turnId", "turn-9"}};
  json expected = outcome;
  expected.update({{"accepted", true}, {"success", true}, {"outcome", outcome}});
  EXPECT_EQ(body, expected);
  ASSERT_TRUE(chat->last_steer);
  EXPECT_TRUE(chat->last_steer->parts.empty());
  ASSERT_EQ(chat->last_steer->files.size(), 1u);
  EXPECT_EQ(chat->last_steer->files[0],
            (chat::FileDescriptor{"att_1", "att_1", "application/octet-stream", 5, "bytes", std::nullopt}));

  // Parts in order; an extra id that repeats a part's is dropped; the text fallback is unused.
  call("SteerChat", {{"sessionId", "s"},
                     {"message", "note"},
                     {"content",
                      {{{"type", "text"}, {"text", "look"}},
                       {{"type", "text"}, {"text", " "}},
                       7,
                       {{"type", "video"}},
                       {{"attachment_id", "att_2"}, {"name", " pic.png "}, {"mime_type", "image/png"}}}},
                     {"attachmentIds", {"att_2", "att_3", "att_3"}}});
  ASSERT_TRUE(chat->last_steer);
  EXPECT_EQ(chat->last_steer->text, "note");
  using Kind = chat::ChatContentPart::Kind;
  ASSERT_EQ(chat->last_steer->parts.size(), 2u);
  EXPECT_EQ(chat->last_steer->parts[0], (chat::ChatContentPart{Kind::text, "look", "", std::nullopt, std::nullopt}));
  EXPECT_EQ(chat->last_steer->parts[1], (chat::ChatContentPart{Kind::image, "", "att_2", "pic.png", "image/png"}));
  ASSERT_EQ(chat->last_steer->files.size(), 2u);
  EXPECT_EQ(chat->last_steer->files[0].name, "pic.png");
  EXPECT_EQ(chat->last_steer->files[1].attachment_id, "att_3");

  EXPECT_EQ(call("SteerChat", {{"sessionId", "s"}, {"attachmentIds", {"missing"}}}).first, 404u);

  // The model target: malformed, or a protocol its instance does not declare.
  settings_->providers = json::array({{{"name", "p1"}, {"protocols", {"openai"}}}});
  EXPECT_EQ(call("SteerChat", {{"sessionId", "s"}, {"text", "x"}, {"wireProtocol", "openai"}}),
            std::make_pair(400u, error("invalid_argument", "[INVALID_ARGUMENT] wireProtocol requires modelId")));
  EXPECT_EQ(
      call("SteerChat",
           {{"sessionId", "s"}, {"text", "x"}, {"provider", "p1"}, {"model", "m"}, {"wireProtocol", "anthropic"}}),
      std::make_pair(400u, error("invalid_argument",
                                 "[INVALID_ARGUMENT] provider instance 'p1' does not support protocol 'anthropic'")));
  EXPECT_EQ(call("SteerChat",
                 {{"sessionId", "s"}, {"text", "x"}, {"provider", "p1"}, {"model", "m"}, {"wireProtocol", "OpenAI"}})
                .first,
            200u);
  EXPECT_EQ(chat->last_steer->target->providerInstanceId, "p1");

  chat->steer_failure = "[CONFLICT] session has no active model turn";
  EXPECT_EQ(call("SteerChat", {{"sessionId", "s"}, {"text", "x"}}),
            std::make_pair(409u, error("conflict", "[CONFLICT] session has no active model turn")));
}

TEST_F(ConnectEarly, ApprovalRows) {
  auto pending = [](std::string id, std::string session, std::string call_id, std::int64_t at) {
    PendingApproval p;
    p.approvalId = std::move(id);
    p.sessionId = std::move(session);
    p.turnId = "t";
    p.callId = std::move(call_id);
    p.toolName = "shell";
    p.argumentsJson = "{}";
    p.argumentsHash = "h";
    p.createdAtUnixMs = at;
    return p;
  };
  auto rx1 = approvals_->insert(pending("ap-1", "s1", "call-1", 2));
  auto rx2 = approvals_->insert(pending("ap-2", "s2", "call-2", 1));

  auto [status, all] = call("GetPendingApprovals");
  EXPECT_EQ(status, 200u);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["approvalId"], "ap-2");
  EXPECT_EQ(all[0], json({{"approvalId", "ap-2"},
                          {"sessionId", "s2"},
                          {"turnId", "t"},
                          {"callId", "call-2"},
                          {"toolName", "shell"},
                          {"argumentsJson", "{}"},
                          {"argumentsHash", "h"},
                          {"createdAtUnixMs", 1}}));
  auto listed = call("ListPendingApprovals", {{"sessionId", " s1 "}}).second;
  EXPECT_EQ(listed["items"].size(), 1u);
  EXPECT_EQ(listed["items"], listed["approvals"]);

  const std::pair<json, std::string> refused[] = {
      {{{"approvalId", "ap-1"}, {"decision", "maybe"}}, "[INVALID_ARGUMENT] unsupported approval decision 'maybe'"},
      {{{"approvalId", "ap-1"}}, "[INVALID_ARGUMENT] approved or decision is required"},
      {{{"approved", true}, {"approvalId", " "}}, "[INVALID_ARGUMENT] approvalId or callId is required"},
  };
  for (const auto& [request, message] : refused)
    EXPECT_EQ(call("ResolveApproval", request), std::make_pair(400u, error("invalid_argument", message))) << request;

  // A call id that matches nothing: 200 without success.
  EXPECT_EQ(call("ResolveApproval", {{"callId", "call-x"}, {"approved", true}}).second,
            json({{"success", false}, {"resolved", false}, {"approvalId", ""}, {"decision", "approved"}}));

  // By call id, with a decision in any case: approved, and the waiting call resumes.
  EXPECT_EQ(call("ResolveApproval", {{"call_id", "call-1"}, {"decision", " Allow_Once "}, {"reason", "ok"}}).second,
            json({{"success", true},
                  {"resolved", true},
                  {"approvalId", "ap-1"},
                  {"decision", "approved"},
                  {"reason", "ok"},
                  {"executionStatus", "resumed"}}));
  EXPECT_EQ(rx1.try_recv(), std::optional<bool>(false));

  // A denial by `approved` false wins over the decision text.
  EXPECT_EQ(call("ResolveApproval", {{"approvalId", "ap-2"}, {"approved", false}, {"decision", "allow"}}).second,
            json({{"success", true}, {"resolved", true}, {"approvalId", "ap-2"}, {"decision", "denied"}}));
  EXPECT_EQ(rx2.try_recv(), std::optional<bool>(true));
  // Resolved once: a second decision is rejected.
  EXPECT_EQ(call("ResolveApproval", {{"approvalId", "ap-2"}, {"decision", "deny"}}).second["success"], false);
  EXPECT_EQ(call("GetPendingApprovals").second, json::array());
}

}  // namespace
}  // namespace vq::http
