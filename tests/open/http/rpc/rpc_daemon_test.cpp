// The three-segment RPC through the real daemon binary: unknown and removed operations,
// session creation on a fresh data directory, history argument errors, walking back through a
// long history, and the token that every operation requires.
#include "support/daemon_process.hpp"
#include "support/http_client.hpp"
#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <thread>

#include <sqlite3.h>

namespace vq::test {
namespace {

using nlohmann::json;
constexpr const char* kToken = "rpc-token-1";
constexpr std::string_view kRpcReady = "VELQUINE_DAEMON_READY http://";

class RpcDaemon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new ScratchDir();
    daemon_ = new DaemonProcess(DaemonProcess::Options{
        {"--data-dir", data_dir().string(), "--host", "127.0.0.1", "--port", "0"},
        {{"VELQUINE_AUTH_TOKEN", kToken}, {"HOME", scratch_->path().string()}},
        {}});
    if (auto line = daemon_->wait_for_line(kRpcReady)) {
      const std::string addr = line->substr(kRpcReady.size());
      port_ = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    }
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete scratch_;
  }
  void SetUp() override { ASSERT_NE(port_, 0) << daemon_->err(); }

  static std::filesystem::path data_dir() { return scratch_->path() / "data"; }
  static HttpAnswer rpc(const std::string& path, std::string body = {}, bool with_token = true) {
    HttpCall c{"POST", "/api/rpc/" + path, {{"content-type", "application/json"}}, std::move(body)};
    if (with_token) c.headers.emplace_back("authorization", std::string("Bearer ") + kToken);
    return http_call(port_, c);
  }

  static inline ScratchDir* scratch_ = nullptr;
  static inline DaemonProcess* daemon_ = nullptr;
  static inline std::uint16_t port_ = 0;
};

// Messages written straight into the session's database (as an earlier daemon left them):
// `count` of them, alternating user and assistant, one turn per pair, every seventh a
// checkpoint that no page shows. Every id carries the session's, so that the rows of one case
// never meet another's, whatever is still left of them.
void fill_history(const std::filesystem::path& db, const std::string& session, int count) {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open(db.c_str(), &raw);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> conn(raw, &sqlite3_close);
  ASSERT_EQ(opened, SQLITE_OK);
  sqlite3_busy_timeout(raw, 30000);
  const std::string sql =
      "BEGIN;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count / 2 + 1) + ")"
      " INSERT INTO turns (id, session_id, status, created_at_unix_ms) SELECT 'turn_' || i || '_" + session + "', '" +
      session + "', CASE i % 3 WHEN 0 THEN 'failed' ELSE 'completed' END, i FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) + ")"
      " INSERT INTO messages (id, session_id, turn_id, role, content, metadata_json, created_at_unix_ms, seq)"
      " SELECT CASE WHEN i % 7 = 0 THEN 'msg-ckpt-' ELSE 'msg_' END || i || '_" + session + "', '" + session +
      "', 'turn_' || ((i + 1) / 2) || '_" + session + "',"
      " CASE i % 2 WHEN 1 THEN 'user' ELSE 'assistant' END, 'message ' || i || ' \"quoted\"\n',"
      " '{\"n\":' || i || '}', i, i FROM n;"
      "COMMIT;";
  char* error = nullptr;
  const int done = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &error);
  const std::string message = error ? error : "";
  sqlite3_free(error);
  ASSERT_EQ(done, SQLITE_OK) << message;
}

// The number of a message fill_history wrote ("msg_<n>_<session>").
int message_number(const std::string& id) {
  const std::size_t end = id.find('_', 4);
  EXPECT_TRUE(id.starts_with("msg_") && end != std::string::npos) << id;
  return std::stoi(id.substr(4, end - 4));
}

// The first column of the first row `sql` reads from the database at `db` (opened read-only),
// once there is one: the daemon may answer before what it wrote is there to read. Nullopt when
// no row came within the deadline.
std::optional<std::string> first_text_when_there(const std::filesystem::path& db, const std::string& sql) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> conn(raw, &sqlite3_close);
    if (opened == SQLITE_OK) {
      sqlite3_busy_timeout(raw, 5000);
      sqlite3_stmt* raw_stmt = nullptr;
      const int prepared = sqlite3_prepare_v2(raw, sql.c_str(), -1, &raw_stmt, nullptr);
      // Finalized before the connection closes, whatever the outcome.
      std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw_stmt, &sqlite3_finalize);
      if (prepared == SQLITE_OK && sqlite3_step(raw_stmt) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw_stmt, 0));
        return std::string(text ? text : "");
      }
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Scrolling up through a long session page by page, on the RPC and the Connect faces: every
// visible message once, newest page first, oldest first within a page, cursors until the end;
// repeated pages read the same; a deleted session is refused and stays gone.
TEST_F(RpcDaemon, WalkingBackThroughALongHistory) {
  auto created = rpc("session/chat/create", R"({"title":"long"})");
  ASSERT_EQ(created.status, 200u) << created.body;
  const std::string id = json::parse(created.body)["sessionId"];
  constexpr int kCount = 450;
  fill_history(data_dir() / "agents" / "agt_default" / "session.db", id, kCount);
  std::vector<int> expected;  // visible messages, newest first
  for (int i = kCount; i >= 1; --i)
    if (i % 7 != 0) expected.push_back(i);

  struct Face {
    const char* path;
    const char* cursor_key;
  };
  for (const Face face : {Face{"/api/rpc/session/chat/history", "beforeCursor"},
                          Face{"/velquine.v1.ChatService/GetSessionHistory", "beforeCursor"}}) {
    SCOPED_TRACE(face.path);
    auto page_at = [&](const std::optional<std::string>& cursor) {
      json request = {{"sessionId", id}, {"limit", 120}};
      if (cursor) request[face.cursor_key] = *cursor;
      HttpCall c{"POST", face.path, {{"content-type", "application/json"}}, request.dump()};
      c.headers.emplace_back("authorization", std::string("Bearer ") + kToken);
      return http_call(port_, c);
    };
    std::vector<int> seen;
    std::optional<std::string> cursor;
    int pages = 0;
    do {
      const auto answer = page_at(cursor);
      ASSERT_EQ(answer.status, 200u) << answer.body;
      EXPECT_EQ(page_at(cursor).body, answer.body);  // a repeat reads the same
      const json page = json::parse(answer.body);
      std::vector<int> ids;
      for (const auto& m : page["messages"]) {
        ids.push_back(message_number(m["id"].get<std::string>()));
        EXPECT_EQ(m["seq"], ids.back());
        EXPECT_EQ(m["content"], "message " + std::to_string(ids.back()) + " \"quoted\"\n");
        if (m["role"] == "assistant") {
          EXPECT_EQ(m["status"], ((ids.back() + 1) / 2) % 3 == 0 ? "failed" : "completed");
        }
      }
      EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
      seen.insert(seen.end(), ids.rbegin(), ids.rend());
      cursor = page.contains("nextCursor") && page["nextCursor"].is_string()
                   ? std::optional<std::string>(page["nextCursor"].get<std::string>())
                   : std::nullopt;
      EXPECT_EQ(page["hasMore"], cursor.has_value());
      ++pages;
    } while (cursor && pages < 10);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(pages, 4);  // 386 visible messages, 120 a page
  }

  ASSERT_EQ(rpc("session/chat/delete", json{{"sessionId", id}}.dump()).status, 200u);
  for (int attempt = 0; attempt < 2; ++attempt) {  // no page kept from before the deletion
    const auto gone = rpc("session/chat/history", json{{"sessionId", id}}.dump());
    EXPECT_EQ(gone.status, 200u) << gone.body;
    EXPECT_EQ(json::parse(gone.body), json::parse(R"({"messages":[],"hasMore":false})"));
  }
  const auto list = json::parse(rpc("session/chat/list", "{}").body);
  for (const auto& s : list) EXPECT_NE(s["sessionId"], id);
}

TEST_F(RpcDaemon, UnknownAndRemovedOperations) {
  auto unknown = rpc("foo/bar/baz");
  EXPECT_EQ(unknown.status, 200u);
  EXPECT_EQ(unknown.body, "{}");
  auto gone = rpc("project/item/register");
  EXPECT_EQ(gone.status, 501u);
  EXPECT_NE(gone.body.find("[GONE]"), std::string::npos) << gone.body;
  EXPECT_EQ(gone.header("connect-protocol-version"), "1");
}

TEST_F(RpcDaemon, SessionCreateOnAFreshDataDirectory) {
  auto created = rpc("session/chat/create", "{}");
  ASSERT_EQ(created.status, 200u) << created.body;
  const auto body = json::parse(created.body);
  EXPECT_EQ(body["title"], "New Chat");
  EXPECT_TRUE(std::regex_match(body["sessionId"].get<std::string>(), std::regex("^ses-[0-9a-f]{16}$"))) << body;
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "agents" / "agt_default" / "session.db"));
  auto history = rpc("session/chat/history", json{{"sessionId", body["sessionId"]}}.dump());
  EXPECT_EQ(history.status, 200u);
  EXPECT_EQ(json::parse(history.body), json::parse(R"({"messages":[],"hasMore":false})"));
}

// A project id that is no text counts as absent on both faces: the next spelling is tried, then
// the session has no project.
TEST_F(RpcDaemon, SessionCreateSkipsAProjectIdThatIsNoText) {
  struct Case {
    const char* path;
    const char* body;
    json project;
  };
  const Case cases[] = {
      {"/api/rpc/session/chat/create", R"({"projectId":7,"title":"t"})", nullptr},
      {"/api/rpc/session/chat/create", R"({"projectId":7,"project_id":"prj-rpc"})", "prj-rpc"},
      {"/velquine.v1.HostService/CreateSession", R"({"projectId":5,"project_id":"prj-connect"})", "prj-connect"},
      {"/velquine.v1.HostService/CreateSession", R"({"projectId":[5],"title":"c"})", nullptr},
  };
  for (const Case& c : cases) {
    const auto r = http_call(port_, {"POST", c.path,
                                     {{"content-type", "application/json"},
                                      {"authorization", std::string("Bearer ") + kToken}},
                                     c.body});
    ASSERT_EQ(r.status, 200u) << c.path << " " << c.body << " -> " << r.body;
    const json made = json::parse(r.body);
    EXPECT_EQ(made["projectId"], c.project) << c.body;
    if (!c.project.is_null()) {
      const json listed = json::parse(rpc("session/chat/list", json{{"projectId", c.project}}.dump()).body);
      ASSERT_EQ(listed.size(), 1u) << listed;
      EXPECT_EQ(listed[0]["sessionId"], made["sessionId"]);
    }
  }
}

TEST_F(RpcDaemon, HistoryArgumentErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "sessionId is required"},
      {R"({"sessionId":""})", "sessionId is required"},
      {R"({"sessionId":"ses-x","limit":201})", "[INVALID_ARGUMENT] limit must be between 1 and 200, got 201"},
      {R"({"sessionId":"ses-x","limit":true})", "[INVALID_ARGUMENT] limit must be a positive integer"},
      {R"({"sessionId":"ses-x","beforeCursor":[]})", "[INVALID_ARGUMENT] beforeCursor must be a string"},
      {R"({"sessionId":"ses-x","beforeCursor":"x:1"})", "[INVALID_ARGUMENT] history cursor 'x:1' has a non-integer seq"},
  };
  for (const auto& [body, message] : cases) {
    auto r = rpc("session/chat/history", body);
    EXPECT_EQ(r.status, 400u) << body;
    EXPECT_EQ(json::parse(r.body), (json{{"code", "invalid_argument"}, {"message", message}})) << body;
  }
}

// The page arguments on both faces: a cursor of blanks and a padded limit text are refused
// and change nothing; a null "limit" is no limit, and "Limit" beside it is not read.
TEST_F(RpcDaemon, HistoryPageArgumentsOnBothFaces) {
  auto created = rpc("session/chat/create", R"({"title":"args"})");
  ASSERT_EQ(created.status, 200u) << created.body;
  const std::string id = json::parse(created.body)["sessionId"];
  const auto db = data_dir() / "agents" / "agt_default" / "session.db";
  fill_history(db, id, 12);  // 11 visible messages
  const auto files_now = [] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(data_dir() / "agents"))
      names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto files_before = files_now();

  for (const char* path : {"/api/rpc/session/chat/history", "/velquine.v1.ChatService/GetSessionHistory"}) {
    SCOPED_TRACE(path);
    const auto call = [&](json request) {
      request["sessionId"] = id;
      HttpCall c{"POST", path, {{"content-type", "application/json"}}, request.dump()};
      c.headers.emplace_back("authorization", std::string("Bearer ") + kToken);
      return http_call(port_, c);
    };
    const auto whole = call(json::object());
    ASSERT_EQ(whole.status, 200u) << whole.body;
    ASSERT_EQ(json::parse(whole.body)["messages"].size(), 11u);

    const std::pair<json, const char*> refused[] = {
        {{{"beforeCursor", "  "}}, "[INVALID_ARGUMENT] history cursor '' must be '<seq>:<rowid>'"},
        {{{"before_cursor", " "}}, "[INVALID_ARGUMENT] history cursor '' must be '<seq>:<rowid>'"},
        {{{"limit", " 5 "}}, "[INVALID_ARGUMENT] limit must be a positive integer"},
    };
    for (const auto& [request, message] : refused) {
      const auto r = call(request);
      EXPECT_EQ(r.status, 400u) << request.dump() << " " << r.body;
      EXPECT_EQ(json::parse(r.body)["message"], message) << request.dump();
      EXPECT_EQ(call(json::object()).body, whole.body);  // the session reads as before
    }

    const auto unlimited =
        call({{"limit", nullptr}, {"Limit", 5}, {"beforeCursor", nullptr}, {"before_cursor", "1:1"}});
    ASSERT_EQ(unlimited.status, 200u) << unlimited.body;
    EXPECT_EQ(unlimited.body, whole.body);
    // A limit given as text may carry one "+".
    const auto plus_limit = call({{"limit", "+5"}});
    ASSERT_EQ(plus_limit.status, 200u) << plus_limit.body;
    EXPECT_EQ(json::parse(plus_limit.body)["messages"].size(), 5u);
    // A cursor's numbers may carry a sign: "+100:+1" is the position 100, row 1 (past every row).
    const auto signed_cursor = call({{"beforeCursor", "+100:+1"}});
    ASSERT_EQ(signed_cursor.status, 200u) << signed_cursor.body;
    EXPECT_EQ(signed_cursor.body, whole.body);
    const auto five = call({{"Limit", "5"}});
    ASSERT_EQ(five.status, 200u) << five.body;
    EXPECT_EQ(json::parse(five.body)["messages"].size(), 5u);
  }
  EXPECT_EQ(files_now(), files_before);
}

// A session that is not there (another window deleted it, or it never was) is an empty, idle
// one on both faces: stopping it stops nothing, its history is an empty page and deleting it
// succeeds. Nothing is created for it.
TEST_F(RpcDaemon, UnknownSessionIsAnEmptyIdleOne) {
  ASSERT_EQ(rpc("session/chat/create", "{}").status, 200u);  // the default agent's database exists
  const auto files_now = [] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(data_dir() / "agents"))
      if (e.path().filename().string().find("-wal") == std::string::npos &&
          e.path().filename().string().find("-shm") == std::string::npos)
        names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto files_before = files_now();
  const std::string sessions_before = rpc("session/chat/list", "{}").body;
  const auto connect = [](const std::string& method, const json& body) {
    return http_call(port_, {"POST", "/velquine.v1." + method,
                             {{"content-type", "application/json"}, {"authorization", std::string("Bearer ") + kToken}},
                             body.dump()});
  };
  for (const char* id : {"ses-unknown0000000", "agt_unknown"}) {
    SCOPED_TRACE(id);
    const json request{{"sessionId", id}};
    const std::pair<HttpAnswer, json> answers[] = {
        {rpc("session/chat/stop", request.dump()), {{"status", "stopped"}, {"success", false}}},
        {rpc("session/chat/history", request.dump()), {{"messages", json::array()}, {"hasMore", false}}},
        {rpc("session/chat/delete", request.dump()), {{"success", true}}},
        {connect("ChatService/StopChat", request), {{"status", "stopped"}, {"success", false}}},
        {connect("ChatService/GetSessionHistory", request),
         {{"messages", json::array()}, {"hasMore", false}, {"nextCursor", nullptr}}},
        {connect("ChatService/DeleteSession", request), {{"success", true}}},
    };
    for (const auto& [answer, wanted] : answers) {
      EXPECT_EQ(answer.status, 200u) << answer.body;
      EXPECT_EQ(json::parse(answer.body, nullptr, false), wanted) << answer.body;
    }
  }
  EXPECT_EQ(files_now(), files_before);
  EXPECT_EQ(rpc("session/chat/list", "{}").body, sessions_before);
}

// A session id that merely looks like an agent id is not an agent: a refused send leaves no
// folder for it, and a queue item for it goes to the default agent's database.
TEST_F(RpcDaemon, AgentLikeSessionIdsMakeNoAgentFolder) {
  ASSERT_EQ(rpc("session/chat/create", "{}").status, 200u);  // the default agent exists
  const auto agents = data_dir() / "agents";

  const auto sent = rpc("session/chat/send", R"({"sessionId":"agt_zzz","content":"hi"})");
  EXPECT_EQ(sent.status, 404u) << sent.body;
  EXPECT_NE(sent.body.find("session 'agt_zzz' not found"), std::string::npos) << sent.body;
  EXPECT_FALSE(std::filesystem::exists(agents / "agt_zzz"));

  const auto queued =
      http_call(port_, {"POST", "/velquine.v1.ChatService/EnqueueQueueItem",
                        {{"content-type", "application/json"}, {"authorization", std::string("Bearer ") + kToken}},
                        R"({"sessionId":"agt_qqq","content":"later"})"});
  EXPECT_EQ(queued.status, 200u) << queued.body;
  EXPECT_FALSE(std::filesystem::exists(agents / "agt_qqq"));
  EXPECT_EQ(first_text_when_there(agents / "agt_default" / "session.db",
                                  "SELECT content FROM session_queue WHERE session_id = 'agt_qqq'"),
            "later");
}

// A session's queue is kept under its id: deleting the session leaves the queued items (and
// the queue's settings) where they are.
TEST_F(RpcDaemon, DeletingASessionKeepsItsQueue) {
  auto created = rpc("session/chat/create", R"({"title":"queued"})");
  ASSERT_EQ(created.status, 200u) << created.body;
  const std::string id = json::parse(created.body)["sessionId"];
  const auto connect = [](const std::string& method, const json& body) {
    return http_call(port_, {"POST", "/velquine.v1.ChatService/" + method,
                             {{"content-type", "application/json"}, {"authorization", std::string("Bearer ") + kToken}},
                             body.dump()});
  };
  const auto queued = connect("EnqueueQueueItem", {{"sessionId", id}, {"content", "later"}});
  ASSERT_EQ(queued.status, 200u) << queued.body;
  const std::string item = json::parse(queued.body)["queueItemId"];

  ASSERT_EQ(rpc("session/chat/delete", json{{"sessionId", id}}.dump()).status, 200u);
  const auto state = connect("GetQueueState", {{"sessionId", id}});
  ASSERT_EQ(state.status, 200u) << state.body;
  const json items = json::parse(state.body)["items"];
  ASSERT_EQ(items.size(), 1u) << state.body;
  EXPECT_EQ(items[0]["queueItemId"], item);
  EXPECT_EQ(items[0]["content"], "later");
}

// The RPC settings write and Connect's UpdateSpaceSettings merge alike: a write of one root
// setting keeps the model categories; a refused write changes nothing.
TEST_F(RpcDaemon, SettingsUpdateKeepsTheCategories) {
  const auto connect = [](const std::string& method, const json& body) {
    return http_call(port_, {"POST", "/velquine.v1.HostService/" + method,
                             {{"content-type", "application/json"}, {"authorization", std::string("Bearer ") + kToken}},
                             body.dump()});
  };
  const auto settings = [&] {
    const auto read = connect("GetSpaceSettings", json::object());
    EXPECT_EQ(read.status, 200u) << read.body;
    return json::parse(json::parse(read.body)["settingsJson"].get<std::string>());
  };
  const json primary{{"providerInstanceId", "p1"}, {"modelId", "m1"}, {"wireProtocol", "openai-compatible"}};
  ASSERT_EQ(connect("SaveCategorySettings", {{"category", "text"}, {"defaultPrimary", primary}}).status, 200u);
  ASSERT_EQ(settings()["categories"]["text"]["defaultPrimary"], primary);  // the read snapshot is now warm

  auto updated = rpc("space/settings/update", R"({"toolPolicy":{"yoloModeEnabled":false}})");
  ASSERT_EQ(updated.status, 200u) << updated.body;
  json after = settings();
  EXPECT_EQ(after["categories"]["text"]["defaultPrimary"], primary);
  EXPECT_EQ(after["toolPolicy"], json::parse(R"({"yoloModeEnabled":false})"));

  ASSERT_EQ(connect("UpdateSpaceSettings", {{"memoryStrategy", {{"mode", "off"}}}}).status, 200u);
  after = settings();
  EXPECT_EQ(after["categories"]["text"]["defaultPrimary"], primary);
  EXPECT_EQ(after["toolPolicy"], json::parse(R"({"yoloModeEnabled":false})"));
  EXPECT_EQ(json::parse(rpc("space/settings/get", "{}").body), after);

  const std::string models = data_dir().string() + "/core/models.json";
  std::ifstream before_file(models);
  const std::string before((std::istreambuf_iterator<char>(before_file)), {});
  auto refused = rpc("space/settings/update", R"({"toolPolicy":{"yoloModeEnabled":true},"bogus":{}})");
  EXPECT_EQ(refused.status, 400u) << refused.body;
  EXPECT_EQ(json::parse(refused.body)["error"], "SPACE_SETTINGS_INVALID_ARGUMENT: unsupported root setting");
  EXPECT_EQ(settings(), after);
  std::ifstream after_file(models);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after_file)), {}), before);

  // A body that is not JSON is refused, never answered as an empty success.
  const std::string deep = R"({"toolPolicy":)" + std::string(500'000, '[') + std::string(500'000, ']') + "}";
  for (const std::string& body : {deep, std::string("{\"toolPolicy\":"), std::string()}) {
    auto broken = rpc("space/settings/update", body);
    EXPECT_EQ(broken.status, 400u) << body.substr(0, 40);
    EXPECT_TRUE(json::parse(broken.body).value("error", std::string()).starts_with(
        "[INVALID_ARGUMENT] invalid settings request: "))
        << broken.body;
    EXPECT_EQ(settings(), after);
    std::ifstream again(models);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), before);
  }
}

// A category stored as null is no category object: the update is refused and the file kept.
TEST_F(RpcDaemon, CategoryStoredAsNullIsRefusedUnchanged) {
  const std::filesystem::path models = data_dir() / "core" / "models.json";
  const auto read = [&] {
    std::ifstream in(models);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  const std::string original = std::filesystem::exists(models) ? read() : std::string();
  std::filesystem::create_directories(models.parent_path());
  const std::string stored = R"({"categories":{"text":null}})";
  std::ofstream(models, std::ios::trunc) << stored;
  const auto refused = http_call(
      port_, {"POST", "/velquine.v1.HostService/SaveCategorySettings",
              {{"content-type", "application/json"}, {"authorization", std::string("Bearer ") + kToken}},
              R"({"category":"text","voice":"v1"})"});
  EXPECT_EQ(refused.status, 400u) << refused.body;
  EXPECT_EQ(json::parse(refused.body)["message"],
            "CATEGORY_SETTINGS_INVALID_ARGUMENT: stored category must be an object");
  EXPECT_EQ(read(), stored);
  if (original.empty()) std::filesystem::remove(models);
  else std::ofstream(models, std::ios::trunc) << original;
}

TEST_F(RpcDaemon, EveryOperationRequiresTheToken) {
  const char* paths[] = {
      "spaces/capability/snapshot", "daemon/info/get",          "project/manage/list",   "project/item/add",
      "settings/config/get",      "space/settings/save",      "user/preferences/get",  "session/manage/list",
      "session/chat/add",         "session/chat/messages",    "session/chat/remove",   "session/chat/send",
      "session/chat/cancel",      "project/directory/unlink", "provider/custom/test",  "provider/custom/upsert",
      "provider/custom/delete",   "provider/custom/toggle",   "provider/custom/proxy", "provider/custom/list",
      "provider/quota/get",       "provider/codex/import-local", "tool/execution/list", "tool/execution/run",
      "mcp/server/list",          "vault/sync/read",          "vault/sync/push",       "plugins/bundles/list",
      "extensions/x/list",        "extension/x/load",         "plugin/x/unload",       "extensions/x/uninstall",
      "team/proposal/list",       "foo/bar/baz",
  };
  for (const char* path : paths) {
    auto refused = rpc(path, "{}", false);
    EXPECT_EQ(refused.status, 401u) << path;
    EXPECT_EQ(json::parse(refused.body)["code"], "unauthenticated") << path;
    auto allowed = rpc(path, "{}", true);
    EXPECT_NE(allowed.status, 401u) << path << " " << allowed.body;
  }
  EXPECT_EQ(json::parse(rpc("provider/quota/get", "{}", false).body)["message"], "missing or invalid auth token");
  EXPECT_EQ(json::parse(rpc("session/chat/send", "{}", false).body)["message"],
            "authorization token invalid or missing");
}

}  // namespace
}  // namespace vq::test
