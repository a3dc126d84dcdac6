// The middle Connect stage at handler level: its method table, the provider refresh in front
// of the capability methods, the queue methods over a real session queue, the resumption's
// launch rules, project files, attachments, pairing and memories.
#include "biz/chat/chat_runtime.hpp"
#include "biz/provider/model_catalog_service.hpp"
#include "common/error.hpp"
#include "common/runtime/keyed_mutex.hpp"
#include "common/util/time.hpp"
#include "domain/event/event_bus.hpp"
#include "domain/event/merged_receiver.hpp"
#include "domain/settings/settings_repository.hpp"
#include "infra/agent_memory_store/memory_store.hpp"
#include "infra/session_queue/chat_queue_file_store.hpp"
#include "infra/session_queue/session_queue.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect/connect.hpp"
#include "open/http/connect/methods.hpp"
#include "support/fake_chat_runtime.hpp"
#include "support/scoped_install.hpp"
#include "support/scratch_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include "support/scoped_auth_token.hpp"

namespace vq::http {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class FakeCatalog final : public provider::ModelCatalogService {
 public:
  std::string resolve_provider_key(const std::optional<std::string>&, const std::optional<ModelSelection>& t) override {
    ++resolves;
    return t && t->providerInstanceId ? *t->providerInstanceId : "";
  }
  std::shared_ptr<const json> load_extended_model_settings() override { return settings; }
  rt::Task<json> discover_provider_models(json provider) override {
    ++discoveries;
    if (change_settings_on_discovery) settings = std::make_shared<const json>(*settings);
    if (fail_discovery) throw Error("[CONNECTION_FAILED] Provider model discovery request failed");
    co_return json{{"models", json::array({provider["name"]})}};
  }
  json active_model_capabilities(const json&, const std::optional<ModelSelection>&) override {
    return {{"maxInputTokens", 1000}};
  }
  json model_capabilities(const json&, const std::optional<ModelSelection>& t) override {
    if (t && t->groupId) throw Error("[INVALID_ARGUMENT] GetModelCapabilities 不接受模型组");
    return {{"found", true}};
  }
  json preview_context_stats(const json&, const std::optional<ModelSelection>&) override { return {{"percentage", 0}}; }
  json usage_overview(const provider::UsageQuery& q) override {
    last_query = q;
    return {{"totals", 0}};
  }
  json usage_time_series(const provider::UsageQuery&) override { return {{"points", json::array()}}; }
  json usage_breakdown(const provider::UsageQuery&) override { throw std::runtime_error("boom"); }
  json category_model_catalog(const json&) override { return {{"configuredCategories", json::array()}}; }
  std::optional<std::chrono::steady_clock::time_point> models_discovered_at(const std::string& key) override {
    std::lock_guard lock(mu);
    auto it = discovered.find(key);
    if (it == discovered.end()) return std::nullopt;
    return it->second.first;
  }
  void keep_discovered_models(const std::string& key, const std::shared_ptr<const json>& under, json models) override {
    std::lock_guard lock(mu);
    if (under == settings) discovered[key] = {std::chrono::steady_clock::now(), std::move(models)};
  }

  std::shared_ptr<const json> settings = std::make_shared<const json>(
      json{{"providers", json::array({{{"name", "OpenAI"}, {"id", "p1"}}, {{"id", "slow"}}})}});
  std::mutex mu;
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, json>> discovered;
  std::atomic<int> resolves{0}, discoveries{0};
  bool fail_discovery = false;
  bool change_settings_on_discovery = false;
  provider::UsageQuery last_query;
};

// One provider instance "p" that speaks only "openai".
class FakeProviders final : public ProviderSettingsRepository {
 public:
  json list_providers() override { return json::array({{{"name", "p"}, {"protocols", {"openai"}}}}); }
  std::string upsert_provider(const json&) override { return "p"; }
  bool delete_provider(std::string_view) override { return false; }
  bool toggle_provider(std::string_view, bool) override { return false; }
  bool update_provider_proxy(std::string_view, std::optional<std::string>) override { return false; }
  std::uint64_t record_account_usage(std::string_view, std::string_view) override { return 0; }
};

using test::FakeChat;

class ConnectMiddle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { token_.emplace(std::nullopt); }
  static void TearDownTestSuite() { token_.reset(); }
  static inline std::optional<test::ScopedAuthToken> token_;
  void SetUp() override {
    state_->data_dir = dir_.path();
    state_->events = EventBus::create();
    state_->queue =
        std::make_shared<session::SqliteSessionQueue>(session::SessionDbLocation{dir_.path().string(), std::nullopt});
    state_->agent_memory = std::make_shared<agent_memory::SqliteAgentMemoryStore>(dir_.path());
    state_->model_catalog = catalog_;
    state_->provider_settings = std::make_shared<FakeProviders>();
    state_->provider_refresh_locks = std::make_shared<rt::KeyedMutexes>();
    state_->chat = chat_;
  }

  Response call(std::string method, json body = json::object()) {
    return rt_->block_on(connect_service_handler(state_, std::move(method), {}, {}, body.dump(), nullptr));
  }
  json ok(std::string method, json body = json::object()) {
    Response r = call(method, std::move(body));
    EXPECT_EQ(r.status, 200u) << method << ": " << r.body;
    return json::parse(r.body);
  }
  json enqueue(const std::string& content) {
    return ok("EnqueueQueueItem", {{"projectId", "agt_a"}, {"sessionId", "ses-1"}, {"content", content}});
  }
  std::vector<std::string> events_named(MergedEventReceiver& rx, const std::string& name) {
    std::vector<std::string> out;
    while (auto item = rx.try_recv())
      if (auto* e = std::get_if<DaemonEvent>(&*item); e && e->event == name) out.push_back(e->payloadJson);
    return out;
  }

  test::ScratchDir dir_;
  std::shared_ptr<rt::Runtime> rt_ = rt::Runtime::create({.worker_threads = 2});
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::shared_ptr<FakeCatalog> catalog_ = std::make_shared<FakeCatalog>();
  std::shared_ptr<FakeChat> chat_ = std::make_shared<FakeChat>();
};

TEST_F(ConnectMiddle, MethodTableAndFixedAnswers) {
  // The suffix is dropped before the stage compares; a near name is not its own.
  EXPECT_EQ(ok("GetQueueStateAsync", {{"sessionId", "ses-1"}})["consumptionMode"], "one_by_one");
  ConnectRequest other{json::object(), state_, "getqueuestates", "getqueuestates", ""};
  EXPECT_FALSE(rt_->block_on(connect_dispatch(std::move(other), ConnectStage::middle)).has_value());

  EXPECT_EQ(ok("MigrateLegacySettings"), json({{"success", true}}));
  EXPECT_EQ(ok("GetRecentProjectEvents"),
            json({{"projectId", nullptr}, {"bufferCapacity", 5}, {"events", json::array()}}));
  EXPECT_EQ(ok("team_activity", {{"project_id", "p"}}),
            json({{"sessionId", ""}, {"projectId", "p"}, {"requestId", ""}, {"members", json::array()}}));
  EXPECT_EQ(ok("GetMobilePairingStatus"),
            json({{"paired", false}, {"devices", json::array()}, {"lanEnabled", true}, {"cloudConnected", false}}));
  EXPECT_EQ(ok("GetUsageTimeSeries")["points"], json::array());
  EXPECT_EQ(ok("GetCategoryCatalog")["configuredCategories"], json::array());
}

TEST_F(ConnectMiddle, ModelTargetAndCatalogueFailures) {
  Response r = call("GetActiveModelCapabilities", {{"groupId", "g"}, {"modelId", "m"}});
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(json::parse(r.body)["message"], "[INVALID_ARGUMENT] groupId and a direct modelId are mutually exclusive");
  EXPECT_EQ(catalog_->resolves, 0);  // refused before any refresh

  r = call("GetModelCapabilities", {{"groupId", "g"}});
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(ok("GetModelCapabilities", {{"modelId", "m"}})["found"], true);

  r = call("GetUsageBreakdown");  // a body that throws a non-service failure
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(json::parse(r.body)["code"], "internal");
  EXPECT_EQ(json::parse(r.body)["message"].get<std::string>().rfind("blocking dispatch failed: ", 0), 0u);

  ok("UsageOverview", {{"fromUnixMs", 10}, {"toUnixMs", -1}, {"provider", "x"}, {"agent_id", "agt_a"}});
  EXPECT_EQ(catalog_->last_query.from_unix_ms, 10u);
  EXPECT_FALSE(catalog_->last_query.to_unix_ms);
  EXPECT_EQ(catalog_->last_query.provider, "x");
  EXPECT_EQ(catalog_->last_query.agent, "agt_a");

  state_->model_catalog = nullptr;
  r = call("GetUsageOverview");
  EXPECT_EQ(r.status, 503u);
}

TEST_F(ConnectMiddle, ProviderRefreshDiscoversOncePerInterval) {
  const json request = {{"providerInstanceId", "OPENAI"}, {"modelId", "gpt"}};
  ok("GetActiveModelCapabilities", request);
  ok("PreviewContextStats", request);
  EXPECT_EQ(catalog_->discoveries, 1);
  ASSERT_EQ(catalog_->discovered.count("openai"), 1u);
  EXPECT_EQ(catalog_->discovered["openai"].second["models"], json::array({"OpenAI"}));

  // Older than the interval: discovered again, and a failure is remembered as empty.
  catalog_->discovered["openai"].first = std::chrono::steady_clock::now() - std::chrono::seconds(15);
  catalog_->fail_discovery = true;
  ok("GetModelCapabilities", request);
  EXPECT_EQ(catalog_->discoveries, 2);
  EXPECT_EQ(catalog_->discovered["openai"].second, json::array());
  ok("GetModelCapabilities", request);
  EXPECT_EQ(catalog_->discoveries, 2);

  // Settings that changed while the provider was asked: the discovery is not kept for them.
  catalog_->discovered.clear();
  catalog_->fail_discovery = false;
  catalog_->change_settings_on_discovery = true;
  ok("GetModelCapabilities", request);
  EXPECT_EQ(catalog_->discoveries, 3);
  EXPECT_EQ(catalog_->discovered.count("openai"), 0u);
  catalog_->change_settings_on_discovery = false;

  // A provider that is not configured is never discovered.
  ok("GetModelCapabilities", {{"providerInstanceId", "unknown"}, {"modelId", "m"}});
  EXPECT_EQ(catalog_->discoveries, 3);
}

TEST_F(ConnectMiddle, QueueChangesAnswerTheItemOrStateAndAnnounceIt) {
  auto rx = state_->events->subscribe();
  auto state = [&] { return ok("GetQueueState", {{"projectId", "agt_a"}, {"sessionId", "ses-1"}}); };
  // Enqueue, edit and cancel answer the item; the queue's state goes out as "queue_updated".
  json first = enqueue("first");
  EXPECT_EQ(first["content"], "first");
  EXPECT_EQ(first["status"], "pending");
  EXPECT_FALSE(first.contains("items"));
  json s = state();
  ASSERT_EQ(s["items"].size(), 1u);
  EXPECT_EQ(s["mode"], "one_by_one");
  EXPECT_EQ(s["frozenReason"], nullptr);
  const std::string a = first["queueItemId"];
  const std::string b = enqueue("second")["queueItemId"];
  const auto announced = events_named(rx, "queue_updated");
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_EQ(json::parse(announced[1])["state"]["items"].size(), 2u);

  // Blank content needs one id that can name an attachment; every id given is kept.
  const struct {
    const char* content;
    json ids;
    bool accepted;
  } inputs[] = {{"   ", {"bad id"}, false},
                {"   ", {"att_", "x"}, false},
                {"   ", {"att_", "x", "att_ab"}, true},
                {"hello", {"x"}, true}};
  std::size_t queued = 0;
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.ids.dump());
    const json where{{"projectId", "agt_a"}, {"sessionId", "ses-att"}};
    json request = where;
    request["content"] = input.content;
    request["attachmentIds"] = input.ids;
    Response r = call("EnqueueQueueItem", request);
    if (input.accepted) {
      ASSERT_EQ(r.status, 200u) << r.body;
      EXPECT_EQ(json::parse(r.body)["attachmentIds"], input.ids);
      ++queued;
    } else {
      EXPECT_EQ(r.status, 400u);
      EXPECT_EQ(json::parse(r.body),
                json({{"code", "invalid_argument"}, {"message", "content or attachment is required"}}));
    }
    EXPECT_EQ(ok("GetQueueState", where)["items"].size(), queued);
  }
  EXPECT_EQ(ok("EnqueueQueueItem",
               {{"projectId", "agt_a"}, {"sessionId", "ses-1"}, {"attachmentIds", {"att_1"}}})["attachmentIds"],
            json({"att_1"}));
  // The target is checked before the content.
  Response r = call("EnqueueQueueItem", {{"sessionId", "ses-1"},
                                         {"content", " "},
                                         {"providerInstanceId", "p"},
                                         {"modelId", "m"},
                                         {"wireProtocol", "zzz"}});
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(json::parse(r.body)["message"], "[INVALID_ARGUMENT] provider instance 'p' does not support protocol 'zzz'");
  EXPECT_EQ(state()["items"].size(), 3u);

  // Reorder and the mode change answer the state.
  s = ok("ReorderQueueItems", {{"sessionId", "ses-1"}, {"orderedIds", {b, a}}});
  EXPECT_EQ(s["items"][0]["queueItemId"], b);
  json edited = ok("EditQueueItem", {{"sessionId", "ses-1"}, {"queueItemId", a}, {"content", "edited"}});
  EXPECT_EQ(edited["queueItemId"], a);
  EXPECT_EQ(edited["content"], "edited");
  EXPECT_EQ(state()["items"][1]["content"], "edited");
  EXPECT_EQ(ok("SetQueueConsumptionMode", {{"sessionId", "ses-1"}, {"mode", "continuous"}})["consumptionMode"],
            "continuous");
  // No mode (or none as text) is the default one.
  EXPECT_EQ(ok("SetQueueConsumptionMode", {{"sessionId", "ses-1"}})["consumptionMode"], "one_by_one");
  EXPECT_EQ(ok("SetQueueConsumptionMode", {{"sessionId", "ses-1"}, {"mode", 5}})["mode"], "one_by_one");
  EXPECT_EQ(ok("SetQueueConsumptionMode", {{"sessionId", "ses-1"}, {"mode", "merge"}})["consumptionMode"], "merge");

  // Store failures are 500 "internal" whatever their code; bad input is 400 and changes nothing.
  r = call("CancelQueueItem", {{"sessionId", "ses-1"}, {"queueItemId", "q_missing"}});
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(json::parse(r.body)["code"], "internal");
  r = call("SetQueueConsumptionMode", {{"sessionId", "ses-1"}, {"mode", "  batch  "}});
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(json::parse(r.body)["code"], "invalid_argument");
  EXPECT_EQ(json::parse(r.body)["message"], "[INVALID_ARGUMENT] unsupported queue consumption mode 'batch'");
  EXPECT_EQ(state()["consumptionMode"], "merge");

  events_named(rx, "queue_updated");
  json res = ok("ReserveNextQueueItem", {{"sessionId", "ses-1"}, {"reservingRequestId", "req-1"}});
  EXPECT_EQ(res["headItem"]["status"], "delivering");
  ASSERT_EQ(res["mergedItems"].size(), 3u);  // merge mode takes every pending item, the head first
  EXPECT_EQ(res["mergedItems"][0]["queueItemId"], res["headItem"]["queueItemId"]);
  // With everything delivering nothing more is reserved: null, and the queue is still announced.
  EXPECT_EQ(ok("ReserveNextQueueItem", {{"sessionId", "ses-1"}}), json(nullptr));
  EXPECT_EQ(events_named(rx, "queue_updated").size(), 2u);

  s = ok("ReleaseQueueItems", {{"sessionId", "ses-1"}, {"queueItemIds", {a}}, {"reason", "user"}});
  for (const auto& item : s["items"])
    if (item["queueItemId"] == a) {
      EXPECT_EQ(item["status"], "pending");
      EXPECT_EQ(item["holdReason"], "user");
      EXPECT_FALSE(item.contains("reservedRequestId"));
    }
  json cancelled = ok("CancelQueueItem", {{"sessionId", "ses-1"}, {"queueItemId", a}});
  EXPECT_EQ(cancelled["queueItemId"], a);
  EXPECT_EQ(cancelled["status"], "cancelled");
  EXPECT_EQ(state()["items"].size(), 2u);
}

TEST_F(ConnectMiddle, QueueWithoutAStore) {
  state_->queue = nullptr;
  test::ScopedInstall document(session::install_chat_queue_document_store, nullptr);
  // No store at all is told by every queue method, the state read included: an empty queue
  // would hide the missing store.
  for (const auto& [method, request] : std::vector<std::pair<std::string, json>>{
           {"GetQueueState", {{"sessionId", "ses-9"}, {"projectId", "p"}}},
           {"ResumeQueue", {{"sessionId", "ses-9"}}},
           {"EnqueueQueueItem", {{"sessionId", "ses-9"}, {"projectId", "p"}, {"content", "a"}}}}) {
    Response r = call(method, request);
    EXPECT_EQ(r.status, 500u) << method;
    EXPECT_EQ(json::parse(r.body)["message"], "[UNSUPPORTED] session queue store not configured") << method;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "core" / "chat_queues.json"));

  // With the data directory's chat_queues.json installed the queue methods keep the session's
  // bucket there.
  const auto queues_file = dir_.path() / "core" / "chat_queues.json";
  document.replace(std::make_shared<session::ChatQueueFileStore>(queues_file));
  const json body{{"sessionId", "ses-9"}, {"projectId", "p"}};
  auto with = [&](json extra) {
    json b = body;
    b.update(extra);
    return b;
  };
  std::vector<std::string> ids;
  for (const char* content : {"a", "b", "c"}) {
    const json item = ok("EnqueueQueueItem", with({{"content", content}}));
    EXPECT_EQ(item["status"], "pending");
    EXPECT_THAT(item["queueItemId"].get<std::string>(), ::testing::StartsWith("item_"));
    ids.push_back(item["queueItemId"]);
  }
  json s = ok("ReorderQueueItems", with({{"orderedIds", {ids[2]}}}));
  ASSERT_EQ(s["items"].size(), 3u);
  EXPECT_EQ(s["items"][0]["content"], "c");
  EXPECT_EQ(s["items"][1]["content"], "a");
  EXPECT_EQ(s["items"][2]["position"], 2);
  EXPECT_EQ(ok("CancelQueueItem", with({{"queueItemId", ids[0]}}))["status"], "canceled");
  EXPECT_EQ(ok("GetQueueState", body)["items"].size(), 2u);
  const json reserved = ok("ReserveNextQueueItem", with({{"reservingRequestId", "r1"}}));
  EXPECT_EQ(reserved["headItem"]["content"], "c");
  EXPECT_EQ(reserved["mergedItems"].size(), 1u);
  EXPECT_EQ(ok("ReserveNextQueueItem", with({{"reservingRequestId", "r2"}}))["headItem"]["content"], "b");
  EXPECT_EQ(ok("ReserveNextQueueItem", body), json(nullptr));
  Response r = call("EditQueueItem", {{"sessionId", "ses-other"}, {"queueItemId", ids[1]}});
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(json::parse(r.body)["message"], "Queue not found for  / ses-other");
  EXPECT_EQ(session::ChatQueueFileStore(queues_file).load_all().at("p::ses-9").items.size(), 3u);
}

TEST_F(ConnectMiddle, ResumeLaunchesOnlyWithPendingInputAndAContext) {
  // Nothing pending: the unfrozen state, nothing launched.
  json s = ok("ResumeQueue", {{"sessionId", "ses-1"}, {"projectId", "agt_a"}});
  EXPECT_FALSE(s["frozen"]);
  EXPECT_EQ(chat_->queued_started, 0);

  enqueue("hello");
  Response r = call("ResumeQueue", {{"sessionId", "ses-1"}, {"projectId", "agt_a"}});
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(json::parse(r.body)["message"], "[CONFLICT] no execution context available to launch queued turn");
  s = ok("GetQueueState", {{"sessionId", "ses-1"}, {"projectId", "agt_a"}});
  EXPECT_EQ(s["items"][0]["status"], "pending");

  // The runtime continues a marked session itself.
  chat_->known_context = true;
  chat_->marked = "ses-1";
  ok("ResumeQueue", {{"sessionId", "ses-1"}, {"projectId", "agt_a"}});
  EXPECT_EQ(chat_->queued_started, 0);
  chat_->marked.clear();

  // A start that fails holds the items and freezes the queue.
  chat_->queued_failure = "[INTERNAL] attachment loader is not configured";
  r = call("ResumeQueue", {{"sessionId", "ses-1"}, {"projectId", "agt_a"}});
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(json::parse(r.body)["message"], "[INTERNAL] attachment loader is not configured");
  s = ok("GetQueueState", {{"sessionId", "ses-1"}, {"projectId", "agt_a"}});
  EXPECT_TRUE(s["frozen"]);
  EXPECT_EQ(s["frozenReason"], "turn_failed");
  EXPECT_EQ(s["items"][0]["status"], "pending");

  // A request override is a context of its own; a successful start leaves the item delivering.
  chat_->queued_failure.reset();
  chat_->known_context = false;
  s = ok("ResumeQueue", {{"sessionId", "ses-1"}, {"projectId", "agt_a"}, {"workspaceRoot", "/tmp"}});
  EXPECT_FALSE(s["frozen"]);
  EXPECT_EQ(s["items"][0]["status"], "delivering");
  EXPECT_EQ(s["items"][0]["reservedRequestId"].get<std::string>().substr(0, 5), "qreq-");
  EXPECT_EQ(s["items"][0]["reservedRequestId"].get<std::string>().size(), 21u);
}

TEST_F(ConnectMiddle, ProjectFilesStayInsideTheirFolders) {
  const fs::path agent = dir_ / "agents" / "agt_a";
  fs::create_directories(agent / "workspace" / "src");
  fs::create_directories(agent / "workspace" / "node_modules");
  fs::create_directories(agent / "notes");
  fs::create_directories(agent / "drafts");
  std::ofstream(agent / "workspace" / "src" / "main.cpp") << "x";
  std::ofstream(agent / "workspace" / "README.md") << "x";
  std::ofstream(agent / "workspace" / "node_modules" / "dep.js") << "x";
  std::ofstream(agent / "session.db") << "x";
  std::ofstream(dir_ / "secret.txt") << "x";

  const json all = {"README.md", "notes", "src/main.cpp", "workspace"};  // the agent folder's own folders too
  EXPECT_EQ(ok("ListProjectFiles", {{"projectId", "agt_a"}})["files"], all);
  EXPECT_EQ(ok("ListProjectFiles", {{"projectId", "agt_a"}, {"q", "MAIN"}})["items"], json({"src/main.cpp"}));
  EXPECT_EQ(ok("ListProjectFiles", {{"projectId", "agt_a"}, {"subpath", "src"}})["files"], json({"src/main.cpp"}));

  for (const json& request :
       {json{{"projectId", "../agents"}}, json{{"projectId", "/etc"}}, json{{"projectId", ""}},
        json{{"projectId", "agt_a"}, {"subpath", "../.."}}, json{{"projectId", "agt_a"}, {"subpath", "/etc"}}}) {
    json r = ok("ListProjectFiles", request);
    EXPECT_EQ(r, json({{"files", json::array()}, {"items", json::array()}})) << request;
  }

  // A team lists its workspace and folder; a plain id its named workspace.
  fs::create_directories(dir_ / "teams" / "team_x" / "workspace");
  std::ofstream(dir_ / "teams" / "team_x" / "workspace" / "plan.md") << "x";
  EXPECT_EQ(ok("ListProjectFiles", {{"projectId", "team_x"}})["files"], json({"plan.md", "workspace/plan.md"}));
  fs::create_directories(dir_ / "workspaces" / "proj");
  std::ofstream(dir_ / "workspaces" / "proj" / "a.txt") << "x";
  EXPECT_EQ(ok("ListProjectFiles", {{"projectId", "proj"}})["files"], json({"a.txt"}));
}

TEST_F(ConnectMiddle, DeleteAttachment) {
  json r = ok("DeleteAttachment", {{"id", "file_1"}});
  EXPECT_EQ(r, json({{"success", false}, {"error", "[INVALID_ARGUMENT] invalid attachment id"}}));
  EXPECT_EQ(ok("DeleteAttachment", {{"id", "att_1"}})["success"], true);  // no store yet

  fs::create_directories(dir_ / "attachments");
  std::ofstream(dir_ / "attachments" / "att_1") << "data";
  std::ofstream(dir_ / "attachments" / ".att_1.json") << "{}";
  EXPECT_EQ(ok("DeleteAttachment", {{"attachmentId", "att_1"}})["success"], true);
  EXPECT_FALSE(fs::exists(dir_ / "attachments" / "att_1"));
  EXPECT_FALSE(fs::exists(dir_ / "attachments" / ".att_1.json"));
  EXPECT_EQ(ok("DeleteAttachment", {{"attachmentId", "att_1"}})["success"], true);

  // A link out of the store is refused and its target kept.
  std::ofstream(dir_ / "outside.txt") << "keep";
  fs::create_symlink(dir_ / "outside.txt", dir_ / "attachments" / "att_link");
  r = ok("DeleteAttachment", {{"attachment_id", "att_link"}});
  EXPECT_EQ(r, json({{"success", false}, {"error", "[PERMISSION_DENIED] attachment escapes its store"}}));
  EXPECT_TRUE(fs::exists(dir_ / "outside.txt"));
}

TEST_F(ConnectMiddle, PairingCode) {
  const std::int64_t before = unix_ms();
  const json live = ok("GeneratePairingCode");
  ASSERT_EQ(live.size(), 2u) << live.dump();  // the expiry and the payload, no bare code
  const std::int64_t expires = live["expiresAtUnixMs"];
  EXPECT_GE(expires, before + 300000);
  const std::string payload = live["qrPayload"];
  const std::string head = "velquine://pair?code=";
  ASSERT_EQ(payload.rfind(head, 0), 0u) << payload;
  const std::string code = payload.substr(head.size(), 6);
  EXPECT_TRUE(code >= "100000" && code <= "999999" &&
              code.find_first_not_of("0123456789") == std::string::npos) << payload;
  EXPECT_EQ(payload, head + code + "&expires=" + std::to_string(expires));
}

TEST_F(ConnectMiddle, SaveAgentMemory) {
  json item = ok("SaveAgentMemory", {{"agentId", "agt_a"}, {"content", "remember this"}})["item"];
  EXPECT_EQ(item["tier"], "episodic");
  EXPECT_EQ(item["content"], "remember this");
  EXPECT_EQ(item["id"].get<std::string>().substr(0, 4), "mem_");

  item = ok("SaveAgentMemory",
            {{"agent_id", "agt_a"},
             {"tier", "procedural"},
             {"content", "deploy"},
             {"keySteps", {{{"step", "build"}, {"contribution", 0.9}, {"rationale", "r"}}, 7}}})["item"];
  EXPECT_EQ(item["contributionScore"], 0.5);
  EXPECT_EQ(item["keySteps"].size(), 1u);
  const std::string id = item["id"];
  EXPECT_EQ(id.size(), 36u);

  // The same id again updates the stored row.
  item = ok("SaveAgentMemory", {{"agentId", "agt_a"},
                                {"id", id},
                                {"content", "deploy v2"},
                                {"contributionScore", 0.8},
                                {"taskCategory", "ops"}})["item"];
  EXPECT_EQ(item["content"], "deploy v2");
  EXPECT_EQ(item["tier"], "procedural");
  EXPECT_EQ(agent_memory::list_memories(dir_ / "agents", "agt_a").size(), 2u);

  Response r = call("SaveAgentMemory", {{"agentId", "agt_a"}, {"tier", "bogus"}, {"content", "x"}});
  EXPECT_EQ(r.status, 400u);
  state_->agent_memory = nullptr;
  EXPECT_EQ(call("SaveAgentMemory", {{"agentId", "agt_a"}, {"content", "x"}}).status, 503u);
}

}  // namespace
}  // namespace vq::http
