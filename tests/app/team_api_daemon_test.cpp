// Black box: the team routes of the real daemon. A table of every route's token rule and first
// input check; a team's whole life (create, members, a message that runs a member's turn on a
// scripted model, its sessions, deletion); a deletion under a running turn; a deletion refused for
// a corrupt tombstone file, which keeps the team's queued work; the turns a schedule
// trigger and a webhook start; asset folder and knowledge tag rules; the derived keys every save
// drops and the order of a new team; and the team files routes on an asset folder.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "common/util/base64.hpp"
#include "infra/sqlite_session_repository/session_store.hpp"
#include "support/daemon_process.hpp"
#include "support/fake_openai_server.hpp"
#include "support/http_client.hpp"
#include "support/openai_driver.hpp"
#include "support/raw_socket.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"
#include "support/ws_client.hpp"

namespace vq::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
constexpr const char* kToken = "team-api-token";

struct Daemon {
  test::ScratchDir dir;
  fs::path data_dir = dir.path() / "data";
  std::unique_ptr<test::DaemonProcess> process;
  std::uint16_t port = 0;

  void start() {
    process = std::make_unique<test::DaemonProcess>(test::DaemonProcess::Options{
        {"--data-dir", data_dir.string(), "--host", "127.0.0.1", "--port", "0"},
        {{"VELQUINE_AUTH_TOKEN", kToken}, {"HOME", dir.path().string()}},
        dir.path()});
    port = test::wait_ready_port(*process);
    ASSERT_NE(port, 0) << process->err();
  }
  ~Daemon() {
    if (process) {
      process->send_signal(SIGTERM);
      process->wait_exit();
    }
  }
  test::HttpAnswer post(const std::string& path, const json& body) const { return test::post_json(port, kToken, path, body); }
  test::HttpAnswer get(const std::string& target) const {
    return test::http_call(port, {"GET", target, {{"authorization", std::string("Bearer ") + kToken}}, ""});
  }
  void write_agent(const std::string& id) const {
    test::write_text(data_dir / "agents" / id / "agent.json", json{{"id", id}, {"name", id}}.dump());
  }
};

json body_of(const test::HttpAnswer& a) { return json::parse(a.body, nullptr, false); }

// One request from the loopback address `from` (any of 127.0.0.0/8), answered and closed; the
// status of the answer, 0 when there is none.
unsigned status_from(const char* from, std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return 0;
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  const std::string answer = test::read_until_closed(fd, std::chrono::seconds(30));
  ::close(fd);
  return test::status_of(answer);
}

TEST(TeamApiDaemon, EveryRouteChecksTokenAndFirstInput) {
  Daemon d;
  d.start();
  struct Case {
    std::string method, target, body;
    unsigned status;
    std::string message;  // the REST error's message; "" for a success
  };
  const std::vector<Case> cases = {
      {"GET", "/api/v1/teams", "", 200, ""},
      {"GET", "/api/v1/teams/get", "", 400, "[INVALID_ARGUMENT] teamId is required"},
      {"GET", "/api/v1/teams/get?teamId=nope", "", 404, "[NOT_FOUND] project group 'nope' not found"},
      {"POST", "/api/v1/teams/create", "", 400, "[INVALID_ARGUMENT] invalid JSON request: "},
      {"POST", "/api/v1/teams/create", R"({"title":"   "})", 400, "[INVALID_ARGUMENT] title is required"},
      {"POST", "/api/v1/teams/create", R"({"title":"t","template":"x"})", 400,
       "[INVALID_ARGUMENT] plugin templates are not available; create a blank group"},
      {"POST", "/api/v1/teams/create", R"({"title":"t","assetFolder":null})", 400,
       "[INVALID_ARGUMENT] assetFolder must be a string"},
      {"POST", "/api/v1/teams/create", R"({"title":"t","assetFolder":"rel/path"})", 400,
       "[INVALID_ARGUMENT] assetFolder must be an absolute path"},
      {"POST", "/api/v1/teams/update", "{}", 400, "[INVALID_ARGUMENT] teamId is required"},
      {"POST", "/api/v1/teams/copy", "{}", 400, "[INVALID_ARGUMENT] teamId is required"},
      {"POST", "/api/v1/teams/delete", "{}", 400, "[INVALID_ARGUMENT] teamId is required"},
      {"POST", "/api/v1/teams/delete", R"({"teamId":"team_gone"})", 404, "[NOT_FOUND] project group 'team_gone' not found"},
      {"POST", "/api/v1/teams/member/add", R"({"teamId":"team_x","agentId":"  "})", 400,
       "[INVALID_ARGUMENT] agentId is required"},
      {"POST", "/api/v1/teams/member/remove", R"({"teamId":"team_x","memberId":" "})", 400,
       "[INVALID_ARGUMENT] memberId or agentId is required"},
      {"POST", "/api/v1/teams/member/lead", R"({"teamId":"team_x"})", 400,
       "[INVALID_ARGUMENT] teamId and memberId are required"},
      {"GET", "/api/v1/teams/files?teamId=%20%20", "", 400, "[INVALID_ARGUMENT] teamId is required"},
      {"POST", "/api/v1/teams/files/mkdir", R"({"path":"a"})", 400, "[INVALID_ARGUMENT] teamId is required"},
      {"POST", "/api/v1/teams/files/rename", R"({"fromPath":"a"})", 400, "[INVALID_ARGUMENT] teamId is required"},
      {"POST", "/api/v1/teams/files/delete", R"({"path":"a"})", 400, "[INVALID_ARGUMENT] teamId is required"},
      {"POST", "/api/v1/teams/conversation", R"({"teamId":"team_nope","memberId":"m"})", 404,
       "[NOT_FOUND] project group 'team_nope' not found"},
      {"POST", "/api/v1/teams/message", R"({"mode":"Queue","message":"hi"})", 400,
       "[INVALID_ARGUMENT] mode must be queue or steer"},
      {"POST", "/api/v1/teams/message", R"({"attachments":null,"message":"hi"})", 400,
       "[INVALID_ARGUMENT] attachments must be an array"},
      {"POST", "/api/v1/teams/message", R"({"message":"  "})", 400, "[INVALID_ARGUMENT] message must not be empty"},
      {"GET", "/api/v1/teams/agent_sessions?teamId=%20", "", 400, "[INVALID_ARGUMENT] teamId is required"},
      {"GET", "/api/v1/teams/schedules", "", 400, "[INVALID_ARGUMENT] teamId is required"},
      {"POST", "/api/v1/teams/schedules/upsert", R"({"teamId":"team_x","scheduleExpr":"0 9 * * *","promptTemplate":"p"})",
       400, "[INVALID_ARGUMENT] invalid request: missing field `name`"},
      {"POST", "/api/v1/teams/schedules/upsert", R"({"teamId":"team_x","id":"  ","name":"n","scheduleExpr":"x","promptTemplate":"p"})",
       400, "[INVALID_ARGUMENT] id is required"},
      {"POST", "/api/v1/teams/schedules/upsert", R"(["team_x",null,"arr6","0 9 * * *",null,"p"])", 400,
       "[INVALID_ARGUMENT] invalid request: invalid length 6, expected struct UpsertScheduleRequest with 7 elements"},
      {"POST", "/api/v1/teams/schedules/remove", R"({"teamId":"team_x"})", 400,
       "[INVALID_ARGUMENT] invalid request: missing field `scheduleId`"},
      {"POST", "/api/v1/teams/schedules/trigger", R"({"teamId":"team_x","scheduleId":"nope"})", 404,
       "[NOT_FOUND] project group 'team_x' not found"},
      {"GET", "/api/v1/teams/schedules/runs?teamId=team_x&scheduleId=s&limit=-1", "", 400,
       "[INVALID_ARGUMENT] limit must be a non-negative integer"},
      {"GET", "/api/v1/teams/connectors?teamId=team_x", "", 404, "[NOT_FOUND] project group 'team_x' not found"},
      {"POST", "/api/v1/teams/connectors/upsert", R"({"teamId":"team_x","id":"a b","pluginId":"p","name":"n","capabilities":[]})",
       400, "[INVALID_ARGUMENT] connector id must contain only ASCII letters, digits, underscores or hyphens"},
      {"POST", "/api/v1/teams/connectors/upsert", R"({"teamId":"team_x","pluginId":"p","name":"n"})", 400,
       "[INVALID_ARGUMENT] invalid request: missing field `capabilities`"},
      {"POST", "/api/v1/teams/connectors/upsert", R"(["team_x",null,"p",null,"n",[],null,null])", 400,
       "[INVALID_ARGUMENT] invalid request: invalid length 8, expected struct UpsertConnectorRequest with 9 elements"},
      {"POST", "/api/v1/teams/connectors/remove", R"({"teamId":"team_x","connectorId":" "})", 400,
       "[INVALID_ARGUMENT] connectorId is required"},
      {"POST", "/api/v1/teams/connectors/session", R"({"teamId":"team_x","connectorId":"c"})", 404,
       "[NOT_FOUND] project group 'team_x' not found"},
      {"GET", "/api/v1/teams/connectors/events?teamId=team_x&connectorId=c&limit=0", "", 200, ""},
      {"GET", "/api/v1/teams/knowledge", "", 400, "[INVALID_ARGUMENT] teamId is required"},
      {"GET", "/api/v1/teams/knowledge/get?teamId=team_x", "", 400, "[INVALID_ARGUMENT] docId is required"},
      {"POST", "/api/v1/teams/knowledge/create", R"({"team_id":"team_x"})", 400, "[INVALID_ARGUMENT] teamId is required"},
      {"POST", "/api/v1/teams/knowledge/update", R"({"teamId":"team_x","docId":"d","expectedVersion":0})", 400,
       "[INVALID_ARGUMENT] expectedVersion must be a positive integer"},
      {"POST", "/api/v1/teams/knowledge/rollback", R"({"teamId":"team_x","docId":"d"})", 400,
       "[INVALID_ARGUMENT] targetVersion must be a positive integer"},
      {"POST", "/api/v1/teams/knowledge/status", R"({"teamId":"team_x","docId":"d","status":"gone"})", 400,
       "[INVALID_ARGUMENT] invalid knowledge status"},
      {"POST", "/api/v1/teams/knowledge/delete", R"({"teamId":"team_x","docId":" "})", 400,
       "[INVALID_ARGUMENT] docId is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    const std::string path = c.target.substr(0, c.target.find('?'));
    // Without a token, every route refuses before it reads anything.
    const auto refused = test::http_call(d.port, {c.method, c.target, {{"content-type", "application/json"}}, c.body});
    EXPECT_EQ(refused.status, 401u);
    EXPECT_EQ(body_of(refused),
              (json{{"success", false}, {"error", "unauthorized"}, {"message", "authorization token invalid or missing"}}));
    const auto answer = test::http_call(
        d.port, {c.method, c.target, {{"content-type", "application/json"}, {"authorization", std::string("Bearer ") + kToken}}, c.body});
    EXPECT_EQ(answer.status, c.status) << answer.body;
    const json body = body_of(answer);
    if (c.message.empty()) continue;
    EXPECT_EQ(body["success"], false);
    EXPECT_TRUE(body["message"].get<std::string>().starts_with(c.message)) << answer.body;
  }
  // POST routes do not take the token from the query string.
  const auto query_token = test::http_call(
      d.port, {"POST", std::string("/api/v1/teams/create?token=") + kToken, {{"content-type", "application/json"}}, R"({"title":"t"})"});
  EXPECT_EQ(query_token.status, 401u);
  // An upload that is no multipart form is refused by its form reader.
  const auto not_form = test::http_call(
      d.port, {"POST", "/api/v1/teams/files/upload",
               {{"content-type", "text/plain"}, {"authorization", std::string("Bearer ") + kToken}}, "x"});
  EXPECT_EQ(not_form.status, 400u);
  EXPECT_EQ(not_form.body, "Invalid `boundary` for `multipart/form-data` request");
}

TEST(TeamApiDaemon, TeamLifeFromCreationToDeletion) {
  test::FakeOpenAiServer service;
  service.push_answer(test::FakeChatAnswer::streamed_text({"收到，", "开始分镜。"}));
  Daemon d;
  test::write_openai_driver_data_dir(d.data_dir, service.base_url());
  d.write_agent("agt_lead");
  d.write_agent("agt_artist");
  d.start();

  EXPECT_EQ(body_of(d.get("/api/v1/teams")), (json{{"spaceAgnostic", true}, {"teams", json::array()}}));
  const auto created = d.post("/api/v1/teams/create", {{"title", " 动画组 "}, {"description", "短片"}});
  ASSERT_EQ(created.status, 200u) << created.body;
  const json team = body_of(created);
  const std::string team_id = team["id"];
  EXPECT_TRUE(team_id.starts_with("team_") && team_id.size() == 37) << team_id;
  EXPECT_EQ(team["title"], "动画组");
  EXPECT_EQ(team["sortOrder"], 0);
  EXPECT_EQ(team["createdAtUnixMs"], team["updatedAtUnixMs"]);
  EXPECT_EQ(team["members"], json::array());

  const auto lead = d.post("/api/v1/teams/member/add", {{"teamId", team_id}, {"agentId", "agt_lead"}, {"title", "导演"}});
  ASSERT_EQ(lead.status, 200u) << lead.body;
  const auto artist = d.post("/api/v1/teams/member/add",
                             {{"teamId", team_id}, {"agentId", "agt_artist"}, {"title", "分镜师"}, {"description", "画分镜"}});
  ASSERT_EQ(artist.status, 200u) << artist.body;
  const std::string artist_member = body_of(artist)["id"];
  EXPECT_TRUE(artist_member.starts_with("mbr_")) << artist.body;
  const auto led = d.post("/api/v1/teams/member/lead", {{"teamId", team_id}, {"memberId", body_of(lead)["id"]}});
  ASSERT_EQ(led.status, 200u) << led.body;
  EXPECT_EQ(body_of(led)["memberCount"], 2);

  // The member's conversation is its main session; asking twice gives the same one.
  const auto conv = d.post("/api/v1/teams/conversation", {{"teamId", team_id}, {"memberId", artist_member}});
  ASSERT_EQ(conv.status, 200u) << conv.body;
  const std::string session_id = body_of(conv)["sessionId"];
  EXPECT_EQ(body_of(d.post("/api/v1/teams/conversation", {{"teamId", team_id}, {"memberId", artist_member}}))["sessionId"],
            session_id);

  // A message starts the member's turn in that session; the model sees the team context.
  const auto sent = d.post("/api/v1/teams/message", {{"teamId", team_id}, {"memberId", artist_member}, {"message", " 画第三场 "}});
  ASSERT_EQ(sent.status, 202u) << sent.body;
  const json accepted = body_of(sent);
  EXPECT_EQ(accepted["status"], "accepted");
  EXPECT_EQ(accepted["sessionId"], session_id);
  EXPECT_FALSE(accepted["turnId"].get<std::string>().empty());
  test::wait_for_assistant(d.port, kToken, session_id, "收到，开始分镜。");
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string prompt = json::parse(requests[0].body).dump();
  EXPECT_NE(prompt.find("画第三场"), std::string::npos);
  EXPECT_NE(prompt.find("分镜师"), std::string::npos) << "the team context names the member's role";

  const auto listed = d.get("/api/v1/teams/agent_sessions?teamId=" + team_id + "&agentId=agt_artist");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  const json sessions = body_of(listed)["sessions"];
  ASSERT_EQ(sessions.size(), 1u) << listed.body;
  EXPECT_EQ(sessions[0]["sessionId"], session_id);
  EXPECT_EQ(sessions[0]["role"], "main");
  EXPECT_EQ(sessions[0]["memberId"], artist_member);
  EXPECT_EQ(sessions[0]["hasMessages"], true);
  EXPECT_EQ(body_of(d.get("/api/v1/teams/agent_sessions?teamId=" + team_id + "&agentId=agt_lead"))["sessions"], json::array());

  // A mistyped "enabled" or "sortOrder" is ignored and the rest still saved (a new time, "team.updated");
  // a "description" that is no text clears it.
  const fs::path team_file = d.data_dir / "teams" / team_id / "team.json";
  test::WsClient events(d.port, std::string("/ws?token=") + kToken);
  struct Ignored {
    json patch;
    std::string description;  // as stored afterwards
  };
  for (const Ignored& r : std::vector<Ignored>{
           {{{"enabled", "true"}}, "短片"},
           {{{"sortOrder", "3"}}, "短片"},
           {{{"enabled", nullptr}, {"sortOrder", 2.5}}, "短片"},
           {{{"sortOrder", 18446744073709551615ull}, {"description", " 新的 "}}, "新的"},
           {{{"description", 5}}, ""},
           {{{"description", "又一次"}}, "又一次"},
           {{{"description", nullptr}}, ""}}) {
    json stored = json::parse(test::read_text(team_file));
    stored["updatedAtUnixMs"] = 1;  // so that the save shows
    test::write_text(team_file, stored.dump());
    json body = r.patch;
    body["teamId"] = team_id;
    const auto saved = d.post("/api/v1/teams/update", body);
    ASSERT_EQ(saved.status, 200u) << body << " -> " << saved.body;
    const json record = body_of(saved);
    EXPECT_EQ(record["enabled"], true) << body;
    EXPECT_EQ(record["sortOrder"], 0) << body;
    EXPECT_EQ(record["description"], r.description) << body;
    EXPECT_GT(record["updatedAtUnixMs"].get<std::int64_t>(), 1) << body;
    EXPECT_EQ(json::parse(test::read_text(team_file)), record) << body;
    bool announced = false;
    while (!announced) {
      const auto frame = events.read();
      ASSERT_TRUE(frame) << "no team.updated for " << body;
      const json envelope = json::parse(*frame, nullptr, false);
      const json payload = json::parse(envelope.value("payloadJson", "null"), nullptr, false);
      announced = envelope.value("event", "") == "team.updated" && payload.is_object() &&
                  payload.value("teamId", "") == team_id && payload["description"] == r.description &&
                  payload["updatedAtUnixMs"] == record["updatedAtUnixMs"];
    }
  }

  const auto updated = d.post("/api/v1/teams/update", {{"teamId", team_id}, {"enabled", false}, {"sortOrder", 7}});
  ASSERT_EQ(updated.status, 200u) << updated.body;
  EXPECT_EQ(body_of(updated)["enabled"], false);
  EXPECT_EQ(body_of(updated)["sortOrder"], 7);
  EXPECT_FALSE(body_of(updated).contains("memberCount"));

  const auto copy = d.post("/api/v1/teams/copy", {{"teamId", team_id}, {"title", " 副本 "}});
  ASSERT_EQ(copy.status, 200u) << copy.body;
  EXPECT_EQ(body_of(copy)["title"], " 副本 ");  // stored as sent
  EXPECT_EQ(body_of(copy)["sortOrder"], 8);
  const json copied = body_of(copy);
  for (const auto& m : copied["members"]) EXPECT_EQ(m["teamId"], copied["id"]);

  const auto deleted = d.post("/api/v1/teams/delete", {{"teamId", team_id}});
  ASSERT_EQ(deleted.status, 200u) << deleted.body;
  EXPECT_EQ(body_of(deleted), (json{{"deleted", true}, {"teamId", team_id}}));
  EXPECT_FALSE(fs::exists(d.data_dir / "teams" / team_id));
  EXPECT_EQ(d.post("/api/v1/teams/delete", {{"teamId", team_id}}).status, 404u);
  const json left = body_of(d.get("/api/v1/teams"))["teams"];
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["title"], " 副本 ");

  // A padded id removes the folder of the trimmed one, and that id is what is recorded.
  const std::string copy_id = copied["id"];
  ASSERT_EQ(d.post("/api/v1/teams/delete", {{"teamId", " " + copy_id + " "}}).status, 200u);
  const std::set<std::string> gone{team_id, copy_id};
  EXPECT_EQ(json::parse(test::read_text(d.data_dir / "core" / "team_tombstones.json"))["deletedTeamIds"], json(gone));
}

// A member's update goes through the member store: its checks, its lookup of the member (by the
// id as sent), and a refusal that leaves team.json as it was.
TEST(TeamApiDaemon, MemberUpdatesGoThroughTheMemberStore) {
  Daemon d;
  for (const char* agent : {"agt_lead", "agt_artist", "agt_other"}) d.write_agent(agent);
  d.start();
  const auto created = d.post("/api/v1/teams/create", {{"title", "组"}});
  ASSERT_EQ(created.status, 200u) << created.body;
  const std::string team_id = body_of(created)["id"];
  ASSERT_EQ(d.post("/api/v1/teams/member/add", {{"teamId", team_id}, {"agentId", "agt_lead"}}).status, 200u);
  const auto added = d.post("/api/v1/teams/member/add",
                            {{"teamId", team_id}, {"agentId", "agt_artist"}, {"title", "分镜师"}, {"description", "画"}});
  ASSERT_EQ(added.status, 200u) << added.body;
  const std::string member_id = body_of(added)["id"];
  const fs::path team_file = d.data_dir / "teams" / team_id / "team.json";
  const std::string stored_before = test::read_text(team_file);

  struct Refused {
    json patch;
    unsigned status;
    std::string message;
  };
  for (const Refused& r : std::vector<Refused>{
           {{{"title", 5}}, 400, "[INVALID_ARGUMENT] title must be a string"},
           {{{"title", nullptr}}, 400, "[INVALID_ARGUMENT] title must be a string"},
           {{{"title", "新"}, {"description", {{"x", 1}}}}, 400, "[INVALID_ARGUMENT] description must be a string"},
           {{{"title", "新"}, {"agentId", 3}}, 404, "[NOT_FOUND] member agent is missing"},
           {{{"title", "新"}, {"agentId", ""}}, 404, "[NOT_FOUND] member agent is missing"},
           {{{"title", "新"}, {"agentId", "bob"}}, 404, "[NOT_FOUND] member agent is missing"},
           {{{"title", "新"}, {"agentId", "agt_ghost"}}, 404, "[NOT_FOUND] agent 'agt_ghost' not found"},
           {{{"memberId", "mbr_nope"}, {"title", "新"}}, 404, "[NOT_FOUND] member 'mbr_nope' not found"},
           {{{"memberId", " " + member_id + " "}, {"title", "新"}}, 404,
            "[NOT_FOUND] member ' " + member_id + " ' not found"}}) {
    json body = {{"teamId", team_id}, {"memberId", member_id}};
    body.update(r.patch);
    const auto refused = d.post("/api/v1/teams/update", body);
    EXPECT_EQ(refused.status, r.status) << refused.body;
    EXPECT_EQ(body_of(refused).value("message", ""), r.message) << refused.body;
    EXPECT_EQ(test::read_text(team_file), stored_before) << r.message;
  }

  const auto updated = d.post("/api/v1/teams/update", {{"teamId", team_id},
                                                       {"memberId", member_id},
                                                       {"title", " 主美 "},
                                                       {"description", " 画场景 "},
                                                       {"agentId", " agt_other "},
                                                       {"position", {{"x", 3}, {"y", 4}}}});
  ASSERT_EQ(updated.status, 200u) << updated.body;
  const json record = body_of(updated);
  EXPECT_EQ(record, json::parse(test::read_text(team_file)));
  EXPECT_FALSE(record.contains("memberCount"));
  ASSERT_EQ(record["members"].size(), 2u);
  const json& member = record["members"][1];
  EXPECT_EQ(member["id"], member_id);
  EXPECT_EQ(member["title"], "主美");
  EXPECT_EQ(member["description"], "画场景");
  EXPECT_EQ(member["agentId"], "agt_other");
  EXPECT_EQ(member["position"], (json{{"x", 3}, {"y", 4}}));
}

TEST(TeamApiDaemon, SchedulesConnectorsKnowledgeAndTheWebhook) {
  test::FakeOpenAiServer service;  // an accepted post starts its turn
  Daemon d;
  test::write_openai_driver_data_dir(d.data_dir, service.base_url());
  d.write_agent("agt_lead");
  // An installed channel extension whose tools a "tools" connector mounts.
  test::write_text(d.data_dir / "plugin/files/@acme.chat/manifest.json",
                   json{{"id", "@acme/chat"},
                        {"name", "Chat"},
                        {"version", "1.0.0"},
                        {"tools", {{{"id", "say"}, {"name", "Say"}, {"description", "Post to the chat"}, {"type", "cli"}, {"command", "cat"}},
                                   {{"id", "ping"}, {"name", "Ping"}, {"type", "cli"}, {"command", "true"}}}}}
                       .dump());
  d.start();
  const std::string team_id = body_of(d.post("/api/v1/teams/create", {{"title", "ops"}}))["id"];
  ASSERT_EQ(d.post("/api/v1/teams/member/add", {{"teamId", team_id}, {"agentId", "agt_lead"}}).status, 200u);

  const auto schedule = d.post("/api/v1/teams/schedules/upsert", {{"teamId", team_id},
                                                                  {"name", " daily "},
                                                                  {"scheduleExpr", "0 9 * * *"},
                                                                  {"promptTemplate", "report"},
                                                                  {"enabled", false}});
  ASSERT_EQ(schedule.status, 200u) << schedule.body;
  const json s = body_of(schedule)["schedule"];
  EXPECT_TRUE(s["id"].get<std::string>().starts_with("sched_"));
  EXPECT_EQ(s["name"], "daily");
  EXPECT_EQ(s["timezone"], "UTC");
  EXPECT_EQ(s["nextRunAtMs"], nullptr);
  // Cron fields may be parted by any Unicode white space (an ideographic space here).
  const auto wide = d.post("/api/v1/teams/schedules/upsert", {{"teamId", team_id},
                                                              {"id", s["id"]},
                                                              {"name", "daily"},
                                                              {"scheduleExpr", "0\u30009 * * *"},
                                                              {"promptTemplate", "report"},
                                                              {"enabled", false}});
  ASSERT_EQ(wide.status, 200u) << wide.body;
  EXPECT_EQ(body_of(wide)["schedule"]["scheduleExpr"], "0\u30009 * * *");
  // The system's "localtime" link is no IANA zone name; the refusal stores nothing.
  const auto local = d.post("/api/v1/teams/schedules/upsert", {{"teamId", team_id},
                                                               {"name", "local"},
                                                               {"scheduleExpr", "0 9 * * *"},
                                                               {"timezone", "localtime"},
                                                               {"promptTemplate", "report"}});
  EXPECT_EQ(local.status, 400u);
  EXPECT_EQ(body_of(local)["message"], "[INVALID_ARGUMENT] unknown IANA timezone 'localtime'");
  // Given as an array, the request needs all seven values: six store nothing, seven are read.
  const auto six = d.post("/api/v1/teams/schedules/upsert", json{team_id, nullptr, "arr6", "0 9 * * *", nullptr, "p"});
  EXPECT_EQ(six.status, 400u);
  EXPECT_TRUE(body_of(six)["message"].get<std::string>().starts_with(
      "[INVALID_ARGUMENT] invalid request: invalid length 6, expected struct UpsertScheduleRequest with 7 elements"))
      << six.body;
  EXPECT_EQ(body_of(d.get("/api/v1/teams/schedules?teamId=" + team_id))["schedules"].size(), 1u);
  const auto seven =
      d.post("/api/v1/teams/schedules/upsert", json{team_id, s["id"], "daily", "0 9 * * *", nullptr, "report", false});
  ASSERT_EQ(seven.status, 200u) << seven.body;
  EXPECT_EQ(body_of(seven)["schedule"]["id"], s["id"]);
  EXPECT_EQ(body_of(d.get("/api/v1/teams/schedules?teamId=" + team_id))["schedules"].size(), 1u);
  const auto disabled = d.post("/api/v1/teams/schedules/trigger", {{"teamId", team_id}, {"scheduleId", s["id"]}});
  EXPECT_EQ(disabled.status, 400u);
  EXPECT_EQ(body_of(disabled)["message"], "[FAILED_PRECONDITION] schedule is disabled");

  const auto hook = d.post("/api/v1/teams/connectors/upsert",
                           {{"teamId", team_id}, {"pluginId", "@velquine.webhook"}, {"name", "hook"}, {"capabilities", {"ingress"}}});
  ASSERT_EQ(hook.status, 200u) << hook.body;
  const json c = body_of(hook)["connector"];
  const std::string connector_id = c["id"];
  const std::string secret = c["webhookSecret"];
  EXPECT_EQ(c["webhookUrl"], "/api/v1/webhooks/" + connector_id);
  EXPECT_EQ(c["scopeConfig"], json::object()) << "the secret's digest is never shown";
  EXPECT_EQ(c["identityId"], nullptr);
  const auto listed = body_of(d.get("/api/v1/teams/connectors?teamId=" + team_id))["connectors"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].contains("webhookSecret"));
  // A webhook connector may take its id from the client; its secret, not its id, guards its URL,
  // also when the id was first saved for another plugin.
  const auto other = d.post("/api/v1/teams/connectors/upsert",
                            {{"teamId", team_id}, {"id", "myhook"}, {"pluginId", "@acme.chat"}, {"name", "chat"}, {"capabilities", {"reply"}}});
  ASSERT_EQ(other.status, 200u) << other.body;
  EXPECT_FALSE(body_of(other)["connector"].contains("webhookSecret"));
  const auto chosen = d.post("/api/v1/teams/connectors/upsert", {{"teamId", team_id},
                                                                 {"id", "myhook"},
                                                                 {"pluginId", "@velquine.webhook"},
                                                                 {"name", "hook"},
                                                                 {"capabilities", {"ingress"}}});
  ASSERT_EQ(chosen.status, 200u) << chosen.body;
  EXPECT_EQ(body_of(chosen)["connector"]["webhookUrl"], "/api/v1/webhooks/myhook");
  const std::string chosen_secret = body_of(chosen)["connector"].value("webhookSecret", "");
  EXPECT_EQ(chosen_secret.size(), 64u) << chosen.body;

  const auto mounted = [&](const json& enabled) {
    const auto answer = d.post("/api/v1/teams/connectors/upsert", {{"teamId", team_id},
                                                                   {"id", "chat-1"},
                                                                   {"pluginId", "@acme.chat"},
                                                                   {"name", "chat"},
                                                                   {"capabilities", {"tools", "reply"}},
                                                                   {"enabled", enabled}});
    EXPECT_EQ(answer.status, 200u) << answer.body;
    return body_of(answer)["connector"];
  };
  EXPECT_EQ(mounted(true)["mountedTools"],
            json::parse(R"([{"description":"Post to the chat","id":"say","name":"Say"},)"
                        R"({"description":null,"id":"ping","name":"Ping"}])"));
  EXPECT_FALSE(mounted(false).contains("mountedTools"));
  ASSERT_EQ(d.post("/api/v1/teams/connectors/remove", {{"teamId", team_id}, {"connectorId", "chat-1"}}).status, 200u);

  const auto post_hook = [&](const std::string& id, const std::string& with_secret, const std::string& body,
                             const std::string& delivery) {
    test::HttpCall call{"POST", "/api/v1/webhooks/" + id, {{"content-type", "application/json"}}, body};
    if (!with_secret.empty()) call.headers.push_back({"x-webhook-secret", with_secret});
    if (!delivery.empty()) call.headers.push_back({"x-webhook-id", delivery});
    return test::http_call(d.port, call);
  };
  const auto unknown = post_hook("conn_nope", secret, R"({"text":"hi"})", "");
  const auto wrong = post_hook(connector_id, "not-the-secret", R"({"text":"hi"})", "");
  const auto missing = post_hook(connector_id, "", R"({"text":"hi"})", "");
  EXPECT_EQ(post_hook("myhook", "", R"({"text":"hi"})", "").body, unknown.body);
  EXPECT_EQ(post_hook("myhook", secret, R"({"text":"hi"})", "").body, unknown.body)
      << "another connector's secret opens nothing";
  ASSERT_EQ(d.post("/api/v1/teams/connectors/remove", {{"teamId", team_id}, {"connectorId", "myhook"}}).status, 200u);
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(wrong.status, 404u);
  EXPECT_EQ(wrong.body, unknown.body) << "a wrong secret answers like an unknown connector";
  EXPECT_EQ(missing.body, unknown.body);
  EXPECT_EQ(post_hook(connector_id, secret, std::string(262'145, 'x'), "").status, 400u);

  const auto accepted = post_hook(connector_id, secret, R"({"text":"build failed","eventType":"ci"})", "d-1");
  ASSERT_EQ(accepted.status, 202u) << accepted.body;
  const json a = body_of(accepted);
  EXPECT_EQ(a["deduplicated"], false);
  EXPECT_EQ(a["teamId"], team_id);
  EXPECT_FALSE(a["sessionId"].get<std::string>().empty());
  const auto again = body_of(post_hook(connector_id, secret, R"({"text":"build failed"})", "d-1"));
  EXPECT_EQ(again["deduplicated"], true);
  EXPECT_EQ(again["eventId"], a["eventId"]);
  const json events = body_of(d.get("/api/v1/teams/connectors/events?teamId=" + team_id + "&connectorId=" + connector_id))["events"];
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["summary"], "build failed");
  EXPECT_EQ(events[0]["eventType"], "ci");

  const auto doc = d.post("/api/v1/teams/knowledge/create", {{"teamId", team_id},
                                                             {"kind", "Charter"},
                                                             {"title", "规则"},
                                                             {"contentMd", "先测试后合并"}});
  ASSERT_EQ(doc.status, 200u) << doc.body;
  const std::string doc_id = body_of(doc)["doc"]["docId"];
  EXPECT_EQ(body_of(doc)["doc"]["loadMode"], "always");
  const auto updated = d.post("/api/v1/teams/knowledge/update",
                              {{"teamId", team_id}, {"docId", doc_id}, {"contentMd", "v2"}, {"expectedVersion", 1}});
  ASSERT_EQ(updated.status, 200u) << updated.body;
  EXPECT_EQ(body_of(updated)["doc"]["currentVersion"], 2);
  EXPECT_EQ(d.post("/api/v1/teams/knowledge/update", {{"teamId", team_id}, {"docId", doc_id}, {"contentMd", "v3"}, {"expectedVersion", 1}})
                .status,
            409u);
  const auto rolled = d.post("/api/v1/teams/knowledge/rollback", {{"teamId", team_id}, {"docId", doc_id}, {"targetVersion", 1}});
  ASSERT_EQ(rolled.status, 200u) << rolled.body;
  EXPECT_EQ(body_of(rolled)["doc"]["contentMd"], "先测试后合并");
  EXPECT_EQ(body_of(d.get("/api/v1/teams/knowledge/get?teamId=" + team_id + "&docId=" + doc_id))["versions"].size(), 3u);
  EXPECT_EQ(body_of(d.get("/api/v1/teams/knowledge?teamId=" + team_id))["docs"].size(), 1u);
  EXPECT_EQ(d.post("/api/v1/teams/knowledge/delete", {{"teamId", team_id}, {"docId", doc_id}}).status, 200u);
}

// A webhook post carrying a file: checked against the connector's scope, the file stored and
// copied into the lead's workspace, and the lead's prompt told where it is.
TEST(TeamApiDaemon, WebhookAttachmentReachesTheLeadsTurn) {
  test::FakeOpenAiServer service;
  service.push_answer(test::FakeChatAnswer::streamed_text({"已读附件。"}));
  Daemon d;
  test::write_openai_driver_data_dir(d.data_dir, service.base_url());
  d.write_agent("agt_lead");
  d.start();
  const std::string team_id = body_of(d.post("/api/v1/teams/create", {{"title", "ops"}}))["id"];
  ASSERT_EQ(d.post("/api/v1/teams/member/add", {{"teamId", team_id}, {"agentId", "agt_lead"}}).status, 200u);
  const json hook = body_of(d.post("/api/v1/teams/connectors/upsert", {{"teamId", team_id},
                                                                       {"pluginId", "@velquine.webhook"},
                                                                       {"name", "ci"},
                                                                       {"capabilities", {"ingress"}},
                                                                       {"scopeConfig", {{"repo", "acme/app"}}}}))["connector"];
  const auto post = [&](const json& body) {
    return test::http_call(d.port, {"POST", "/api/v1/webhooks/" + hook["id"].get<std::string>(),
                                    {{"content-type", "application/json"}, {"x-webhook-secret", hook["webhookSecret"]}},
                                    body.dump()});
  };
  const json file = {{"name", "notes.txt"}, {"dataBase64", base64_encode("第一行笔记")}};
  for (const json& outside : {json{{"text", "x"}, {"repo", "acme/other"}}, json{{"text", "x"}}}) {
    const auto refused = post(outside);
    EXPECT_EQ(refused.status, 400u) << outside.dump();
    EXPECT_EQ(body_of(refused)["message"], "[FAILED_PRECONDITION] event is outside the connector scope");
  }

  const auto accepted = post({{"text", "看附件"}, {"repo", "acme/app"}, {"attachments", {file}}});
  ASSERT_EQ(accepted.status, 202u) << accepted.body;
  test::wait_for_assistant(d.port, kToken, body_of(accepted)["sessionId"], "已读附件。");
  EXPECT_EQ(test::read_text(d.data_dir / "agents/agt_lead/workspace/incoming/01-notes.txt"), "第一行笔记");
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string prompt = json::parse(requests[0].body).dump();
  EXPECT_NE(prompt.find("workspaceAttachments: [incoming/01-notes.txt]\\n入站附件原图已自动无损保存至当前工作目录: "
                        "incoming/01-notes.txt，可直接读取或传给脚本"),
            std::string::npos)
      << prompt;
  EXPECT_NE(prompt.find("第一行笔记"), std::string::npos) << "a small text file is shown whole";
  const json events = body_of(d.get("/api/v1/teams/connectors/events?teamId=" + team_id + "&connectorId=" +
                                    hook["id"].get<std::string>()))["events"];
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0]["externalMeta"]["attachments"][0].contains("dataBase64"));
  EXPECT_EQ(events[0]["externalMeta"]["attachments"][0]["mimeType"], "application/octet-stream");
}

// Polls `done` for 30 s at most.
template <class P>
bool eventually(P done) {
  for (int i = 0; i < 300; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// A team of one lead agent; its id.
std::string team_with_lead(const Daemon& d, const std::string& title, const std::string& agent_id) {
  d.write_agent(agent_id);
  const std::string team_id = body_of(d.post("/api/v1/teams/create", {{"title", title}}))["id"];
  EXPECT_EQ(d.post("/api/v1/teams/member/add", {{"teamId", team_id}, {"agentId", agent_id}}).status, 200u);
  return team_id;
}

// Deleting a team cancels the turn its member is running, whose answer is still streaming.
TEST(TeamApiDaemon, DeletionCancelsTheTeamsRunningTurn) {
  test::FakeOpenAiServer service;
  auto slow = test::FakeChatAnswer::streamed_text({"one ", "two ", "three ", "four ", "five"});
  slow.chunk_delay = std::chrono::milliseconds(400);
  service.push_answer(slow);
  Daemon d;
  test::write_openai_driver_data_dir(d.data_dir, service.base_url());
  d.write_agent("agt_lead");
  d.start();
  const std::string team_id = body_of(d.post("/api/v1/teams/create", {{"title", "slow"}}))["id"];
  const std::string member_id = body_of(d.post("/api/v1/teams/member/add", {{"teamId", team_id}, {"agentId", "agt_lead"}}))["id"];
  const auto sent = d.post("/api/v1/teams/message", {{"teamId", team_id}, {"memberId", member_id}, {"message", "go"}});
  ASSERT_EQ(sent.status, 202u) << sent.body;
  const std::string session_id = body_of(sent)["sessionId"];
  const std::string turn_id = body_of(sent)["turnId"];
  ASSERT_TRUE(eventually([&] { return service.requests().size() == 1; }));

  const auto deleted = d.post("/api/v1/teams/delete", {{"teamId", team_id}});
  ASSERT_EQ(deleted.status, 200u) << deleted.body;
  EXPECT_FALSE(fs::exists(d.data_dir / "teams" / team_id));
  const session::SqliteSessionStore sessions(session::SessionDbLocation{d.data_dir.string(), std::nullopt});
  std::string status;
  ASSERT_TRUE(eventually([&] {
    const auto turn = sessions.get_turn(session_id, turn_id);
    status = turn ? turn->status : "";
    return !status.empty() && status != "in_progress";
  })) << status;
  EXPECT_EQ(status, "stopped") << "the team's turn is cancelled, not run to its end";
  for (const auto& m : sessions.list_session_messages(session_id)) EXPECT_EQ(m.content.find("five"), std::string::npos);
}

// A deletion refused because the tombstone file is corrupt changes nothing: the team stays, and
// the schedule run queued behind the lead's running turn still runs once that turn ends.
TEST(TeamApiDaemon, ADeletionRefusedForACorruptTombstoneFileKeepsQueuedWork) {
  test::FakeOpenAiServer service;
  auto slow = test::FakeChatAnswer::streamed_text({"one ", "two ", "three"});
  slow.chunk_delay = std::chrono::milliseconds(1000);
  service.push_answer(slow);
  service.push_answer(test::FakeChatAnswer::streamed_text({"report done"}));
  Daemon d;
  test::write_openai_driver_data_dir(d.data_dir, service.base_url());
  d.start();
  d.write_agent("agt_lead");
  const std::string team_id = body_of(d.post("/api/v1/teams/create", {{"title", "queued"}}))["id"];
  const std::string member_id =
      body_of(d.post("/api/v1/teams/member/add", {{"teamId", team_id}, {"agentId", "agt_lead"}}))["id"];
  const auto sent = d.post("/api/v1/teams/message", {{"teamId", team_id}, {"memberId", member_id}, {"message", "go"}});
  ASSERT_EQ(sent.status, 202u) << sent.body;
  ASSERT_TRUE(eventually([&] { return service.requests().size() == 1; }));
  const auto schedule = d.post("/api/v1/teams/schedules/upsert", {{"teamId", team_id},
                                                                  {"name", "daily"},
                                                                  {"scheduleExpr", "0 9 * * *"},
                                                                  {"promptTemplate", "report"}});
  ASSERT_EQ(schedule.status, 200u) << schedule.body;
  const std::string schedule_id = body_of(schedule)["schedule"]["id"];
  const auto triggered = d.post("/api/v1/teams/schedules/trigger", {{"teamId", team_id}, {"scheduleId", schedule_id}});
  ASSERT_EQ(triggered.status, 200u) << triggered.body;
  ASSERT_TRUE(body_of(triggered)["run"]["traceTurnId"].is_null()) << triggered.body << " (queued behind the turn)";

  const fs::path tombstones = d.data_dir / "core" / "team_tombstones.json";
  test::write_text(tombstones, "{corrupt");
  const auto refused = d.post("/api/v1/teams/delete", {{"teamId", team_id}});
  EXPECT_EQ(refused.status, 500u) << refused.body;
  EXPECT_TRUE(fs::exists(d.data_dir / "teams" / team_id / "team.json"));
  EXPECT_EQ(test::read_text(tombstones), "{corrupt");

  const auto run = [&] {
    return body_of(d.get("/api/v1/teams/schedules/runs?teamId=" + team_id + "&scheduleId=" + schedule_id))["runs"][0];
  };
  EXPECT_TRUE(eventually([&] { return run()["status"] == "succeeded"; })) << run().dump();
  EXPECT_EQ(service.requests().size(), 2u);
}

// On an idle lead session the schedule trigger and the webhook answer the turn they started;
// without a model the trigger answers the run finished "failed" with the start's error.
TEST(TeamApiDaemon, TriggersAndWebhooksAnswerTheTurnTheyStarted) {
  for (const bool configured : {true, false}) {
    SCOPED_TRACE(configured ? "model configured" : "no model");
    test::FakeOpenAiServer service;
    Daemon d;
    if (configured) test::write_openai_driver_data_dir(d.data_dir, service.base_url());
    d.start();
    const std::string team_id = team_with_lead(d, "reports", "agt_lead");
    const auto schedule = d.post("/api/v1/teams/schedules/upsert", {{"teamId", team_id},
                                                                    {"name", "daily"},
                                                                    {"scheduleExpr", "0 9 * * *"},
                                                                    {"promptTemplate", "report"}});
    ASSERT_EQ(schedule.status, 200u) << schedule.body;
    const std::string schedule_id = body_of(schedule)["schedule"]["id"];
    const auto triggered = d.post("/api/v1/teams/schedules/trigger", {{"teamId", team_id}, {"scheduleId", schedule_id}});
    ASSERT_EQ(triggered.status, 200u) << triggered.body;
    const json run = body_of(triggered)["run"];
    const auto stored_run = [&] {
      return body_of(d.get("/api/v1/teams/schedules/runs?teamId=" + team_id + "&scheduleId=" + schedule_id))["runs"][0];
    };
    if (configured) {
      EXPECT_EQ(run["status"], "running");
      ASSERT_TRUE(run["traceTurnId"].is_string()) << run.dump();
      EXPECT_TRUE(eventually([&] { return stored_run()["status"] == "succeeded"; })) << stored_run().dump();
      EXPECT_EQ(stored_run()["traceTurnId"], run["traceTurnId"]);
      // A run whose turn fails records the turn's error, not only its status.
      service.push_answer(test::FakeChatAnswer::http_error(400, R"({"error":{"message":"prompt refused upstream"}})"));
      const auto failing = d.post("/api/v1/teams/schedules/trigger", {{"teamId", team_id}, {"scheduleId", schedule_id}});
      ASSERT_EQ(failing.status, 200u) << failing.body;
      const std::string failing_id = body_of(failing)["run"]["id"];
      const auto run_of = [&](const std::string& id) {
        const json runs =
            body_of(d.get("/api/v1/teams/schedules/runs?teamId=" + team_id + "&scheduleId=" + schedule_id))["runs"];
        for (const auto& r : runs)
          if (r["id"] == id) return r;
        return json();
      };
      ASSERT_TRUE(eventually([&] { return run_of(failing_id)["status"] == "failed"; })) << run_of(failing_id).dump();
      const std::string error = run_of(failing_id)["errorMessage"];
      EXPECT_NE(error.find("prompt refused upstream"), std::string::npos) << error;
    } else {
      EXPECT_EQ(run["status"], "failed");
      EXPECT_TRUE(run["errorMessage"].get<std::string>().starts_with("[MODEL_NOT_CONFIGURED] ")) << run.dump();
      EXPECT_TRUE(run["finishedAtMs"].is_number());
      EXPECT_EQ(run["traceTurnId"], nullptr);
      EXPECT_EQ(stored_run(), run);
    }

    // Another team's idle lead takes the webhook's event.
    const std::string hook_team = team_with_lead(d, "hooks", "agt_hook");
    const json c = body_of(d.post("/api/v1/teams/connectors/upsert", {{"teamId", hook_team},
                                                                      {"pluginId", "@velquine.webhook"},
                                                                      {"name", "hook"},
                                                                      {"capabilities", {"ingress"}}}))["connector"];
    const std::string connector_id = c["id"];
    const auto posted = test::http_call(d.port, {"POST", "/api/v1/webhooks/" + connector_id,
                                                 {{"content-type", "application/json"}, {"x-webhook-secret", c["webhookSecret"]}},
                                                 R"({"text":"deploy done"})"});
    const json events =
        body_of(d.get("/api/v1/teams/connectors/events?teamId=" + hook_team + "&connectorId=" + connector_id))["events"];
    ASSERT_EQ(events.size(), 1u);
    if (!configured) {
      // A turn that could not start is the caller's answer, not "accepted"; the event keeps the error.
      EXPECT_EQ(posted.status, 412u) << posted.body;
      EXPECT_TRUE(body_of(posted)["message"].get<std::string>().starts_with("[MODEL_NOT_CONFIGURED] ")) << posted.body;
      EXPECT_EQ(events[0]["payload"]["errorMessage"], body_of(posted)["message"]) << events[0].dump();
      EXPECT_EQ(events[0]["traceTurnId"], nullptr);
      continue;
    }
    ASSERT_EQ(posted.status, 202u) << posted.body;
    const json accepted = body_of(posted);
    ASSERT_TRUE(accepted["turnId"].is_string()) << posted.body;
    EXPECT_EQ(events[0]["traceTurnId"], accepted["turnId"]);

  }
}

// An update clears the asset folder with null, a number, an object or a blank text; a create
// still refuses null and makes no team.
TEST(TeamApiDaemon, AnUpdateClearsTheAssetFolderWithAnythingButAFolder) {
  Daemon d;
  const fs::path assets = d.dir.path() / "assets";
  fs::create_directories(assets);
  d.start();
  const auto refused = d.post("/api/v1/teams/create", {{"title", "t"}, {"assetFolder", nullptr}});
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(body_of(refused)["message"], "[INVALID_ARGUMENT] assetFolder must be a string");
  EXPECT_EQ(body_of(d.get("/api/v1/teams"))["teams"], json::array());
  const std::string team_id = body_of(d.post("/api/v1/teams/create", {{"title", "t"}, {"assetFolder", assets.string()}}))["id"];
  const fs::path team_file = d.data_dir / "teams" / team_id / "team.json";
  for (const json& clearing : {json(nullptr), json(5), json::object(), json("  ")}) {
    SCOPED_TRACE(clearing.dump());
    ASSERT_EQ(d.post("/api/v1/teams/update", {{"teamId", team_id}, {"assetFolder", assets.string()}}).status, 200u);
    EXPECT_EQ(json::parse(test::read_text(team_file))["assetFolder"], fs::canonical(assets).string());
    const auto cleared = d.post("/api/v1/teams/update", {{"teamId", team_id}, {"assetFolder", clearing}});
    ASSERT_EQ(cleared.status, 200u) << cleared.body;
    EXPECT_EQ(body_of(cleared)["assetFolder"], "");
    EXPECT_EQ(json::parse(test::read_text(team_file))["assetFolder"], "");
  }
}

// The keys a summary derives from the record never stay in team.json: every save of the teams API
// (a team update, a member update, a copy) drops stale stored ones, in its answer and in the file.
TEST(TeamApiDaemon, EverySaveDropsTheDerivedKeys) {
  Daemon d;
  d.write_agent("agt_artist");
  d.start();
  const std::string team_id = body_of(d.post("/api/v1/teams/create", {{"title", "组"}}))["id"];
  const auto added = d.post("/api/v1/teams/member/add", {{"teamId", team_id}, {"agentId", "agt_artist"}});
  ASSERT_EQ(added.status, 200u) << added.body;
  const std::string member_id = body_of(added)["id"];
  const fs::path team_file = d.data_dir / "teams" / team_id / "team.json";
  const json stale = {{"activeTaskCount", 3}, {"pendingTaskCount", 4}, {"blockedTaskCount", 5}, {"busyMemberCount", 6},
                      {"memberCount", 99},    {"goals", {"old goal"}},  {"playbook", "old plan"}};
  struct Save {
    const char* name;
    const char* route;
    json body;  // teamId added
  } saves[] = {{"team update", "/api/v1/teams/update", {{"description", "新"}}},
               {"member update", "/api/v1/teams/update", {{"memberId", member_id}, {"title", "画师"}}},
               {"copy", "/api/v1/teams/copy", json::object()}};
  for (const auto& save : saves) {
    SCOPED_TRACE(save.name);
    json stored = json::parse(test::read_text(team_file));
    stored.update(stale);
    test::write_text(team_file, stored.dump());
    json body = save.body;
    body["teamId"] = team_id;
    const auto saved = d.post(save.route, body);
    ASSERT_EQ(saved.status, 200u) << saved.body;
    const json record = body_of(saved);
    const fs::path saved_file = d.data_dir / "teams" / record["id"].get<std::string>() / "team.json";
    const json file = json::parse(test::read_text(saved_file));
    for (const auto& [key, value] : stale.items()) {
      EXPECT_FALSE(record.contains(key)) << key << " answered: " << saved.body;
      EXPECT_FALSE(file.contains(key)) << key << " stored: " << file.dump();
    }
  }
}

// A new or copied team comes after the teams the listing shows: a folder whose record has no id is
// not counted, and while a record the listing refuses is there, the order starts again at 0.
TEST(TeamApiDaemon, ANewTeamsOrderCountsOnlyTheListedTeams) {
  struct Row {
    const char* name;
    json other;  // the record of another team folder
    std::int64_t created, copied;
  } rows[] = {{"a folder the listing skips", {{"title", "无名"}, {"members", json::array()}, {"sortOrder", 50}}, 1, 2},
              {"a record the listing refuses",
               {{"id", "team_00000000000000000000000000000070"},
                {"title", ""},
                {"members", json::array()},
                {"sortOrder", 70}},
               0,
               0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Daemon d;
    d.start();
    const auto first = d.post("/api/v1/teams/create", {{"title", "一"}});
    ASSERT_EQ(first.status, 200u) << first.body;
    EXPECT_EQ(body_of(first)["sortOrder"], 0);
    test::write_text(d.data_dir / "teams" / "team_00000000000000000000000000000070" / "team.json", row.other.dump());
    const auto created = d.post("/api/v1/teams/create", {{"title", "二"}});
    ASSERT_EQ(created.status, 200u) << created.body;
    EXPECT_EQ(body_of(created)["sortOrder"], row.created);
    const auto copied = d.post("/api/v1/teams/copy", {{"teamId", body_of(first)["id"]}});
    ASSERT_EQ(copied.status, 200u) << copied.body;
    EXPECT_EQ(body_of(copied)["sortOrder"], row.copied);
    for (const auto* answer : {&created, &copied}) {
      const json record = body_of(*answer);
      const fs::path file = d.data_dir / "teams" / record["id"].get<std::string>() / "team.json";
      EXPECT_EQ(json::parse(test::read_text(file))["sortOrder"], record["sortOrder"]);
    }
  }
}

// Knowledge tags through the routes: blanks dropped, duplicates compared without regard to case,
// the first spelling kept.
TEST(TeamApiDaemon, KnowledgeTagsDifferingOnlyInCaseAreOne) {
  Daemon d;
  d.start();
  const std::string team_id = body_of(d.post("/api/v1/teams/create", {{"title", "kb"}}))["id"];
  const auto created = d.post("/api/v1/teams/knowledge/create", {{"teamId", team_id},
                                                                 {"kind", "reference"},
                                                                 {"title", "规则"},
                                                                 {"contentMd", "c"},
                                                                 {"tags", {"x", "X", " "}}});
  ASSERT_EQ(created.status, 200u) << created.body;
  const std::string doc_id = body_of(created)["doc"]["docId"];
  const auto stored = [&] {
    return body_of(d.get("/api/v1/teams/knowledge/get?teamId=" + team_id + "&docId=" + doc_id))["doc"]["tags"];
  };
  EXPECT_EQ(stored(), json::array({"x"}));
  const auto updated = d.post("/api/v1/teams/knowledge/update",
                              {{"teamId", team_id}, {"docId", doc_id}, {"tags", {"Ops", " b ", "OPS", "B", "ops"}}});
  ASSERT_EQ(updated.status, 200u) << updated.body;
  EXPECT_EQ(stored(), json::array({"Ops", "b"}));
}

std::string form(const std::string& boundary, const std::vector<std::tuple<std::string, std::string, std::string>>& parts) {
  std::string out;
  for (const auto& [name, file_name, value] : parts) {
    out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (!file_name.empty()) out += "; filename=\"" + file_name + "\"";
    out += "\r\n\r\n" + value + "\r\n";
  }
  return out + "--" + boundary + "--\r\n";
}

// Team uploads are read as they arrive: several files per form, each kept to 50 MiB, the form
// itself to 50 MiB + 256 KiB.
TEST(TeamApiDaemon, LargeFileUploadsStreamToTheTeamFolder) {
  Daemon d;
  const fs::path assets = d.dir.path() / "assets";
  fs::create_directories(assets);
  d.start();
  const auto created = d.post("/api/v1/teams/create", {{"title", "big"}, {"assetFolder", assets.string()}});
  ASSERT_EQ(created.status, 200u) << created.body;
  const std::string team_id = body_of(created)["id"];
  const auto upload = [&](const std::vector<std::tuple<std::string, std::string, std::string>>& parts, bool chunked) {
    return test::http_call(d.port, {"POST", "/api/v1/teams/files/upload",
                                    {{"content-type", "multipart/form-data; boundary=b0undary"},
                                     {"authorization", std::string("Bearer ") + kToken}},
                                    form("b0undary", parts), chunked});
  };
  std::string big(20 * 1024 * 1024, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
  const auto stored = upload({{"file", "big.bin", big}, {"teamId", "", team_id}, {"file", "small.txt", "s"}}, true);
  ASSERT_EQ(stored.status, 200u) << stored.body;
  EXPECT_EQ(body_of(stored)["entries"][0]["sizeBytes"], big.size());
  EXPECT_TRUE(test::read_text(assets / "big.bin") == big);
  EXPECT_EQ(test::read_text(assets / "small.txt"), "s");

  const std::string mib30(30 * 1024 * 1024, 'o');
  struct Refusal {
    std::vector<std::tuple<std::string, std::string, std::string>> parts;
    std::string message;
  };
  const Refusal refusals[] = {
      {{{"teamId", "", team_id}, {"file", "over.bin", std::string(52'428'801, 'o')}},
       "[INVALID_ARGUMENT] file 'over.bin' exceeds 50 MiB"},
      {{{"teamId", "", team_id}, {"file", "a.bin", mib30}, {"file", "over.bin", mib30}},
       "[INVALID_ARGUMENT] cannot read 'over.bin': request body is larger than 52690944 bytes"},
  };
  for (const Refusal& r : refusals) {
    const auto refused = upload(r.parts, true);
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(body_of(refused)["message"], r.message);
  }
  EXPECT_FALSE(fs::exists(assets / "a.bin"));  // nothing is stored from a form that failed
  EXPECT_FALSE(fs::exists(assets / "over.bin"));
}

// Upload text fields are read in the charset their part declares (UTF-8 when none) and kept to
// 64 KiB; the listing's root keeps a backslash of a folder name as it is.
TEST(TeamApiDaemon, UploadFieldsFollowTheirCharsetAndTheRootKeepsItsName) {
  Daemon d;
  const fs::path assets = fs::weakly_canonical(d.dir.path()) / "as\\dir";
  fs::create_directories(assets);
  d.start();
  const auto created = d.post("/api/v1/teams/create", {{"title", "charsets"}, {"assetFolder", assets.string()}});
  ASSERT_EQ(created.status, 200u) << created.body;
  const std::string team_id = body_of(created)["id"];
  // One form: teamId, dirPath (with the head given), one file.
  const auto upload = [&](const std::string& dir_head, const std::string& dir_path) {
    const std::string b = "Xb0undary";
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"teamId\"\r\n\r\n" + team_id + "\r\n";
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"dirPath\"\r\n" + dir_head + "\r\n" + dir_path + "\r\n";
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.txt\"\r\n\r\nx\r\n";
    body += "--" + b + "--\r\n";
    return test::http_call(d.port, {"POST", "/api/v1/teams/files/upload",
                                    {{"content-type", "multipart/form-data; boundary=" + b},
                                     {"authorization", std::string("Bearer ") + kToken}},
                                    body});
  };
  const auto latin1 = upload("Content-Type: text/plain; charset=ISO-8859-1\r\n", "caf\xe9");
  ASSERT_EQ(latin1.status, 200u) << latin1.body;
  EXPECT_EQ(body_of(latin1)["entries"][0]["path"], "caf\u00e9/x.txt");
  EXPECT_TRUE(fs::is_regular_file(assets / "caf\u00e9" / "x.txt"));

  struct Refusal {
    std::string head, dir_path, message;
  };
  const Refusal refusals[] = {
      {"", "caf\xe9", "[INVALID_ARGUMENT] invalid dirPath: stream did not contain valid UTF-8"},
      {"Content-Type: text/plain; charset=x-none\r\n", "d", "[INVALID_ARGUMENT] invalid dirPath: unsupported charset 'x-none'"},
      {"Content-Type: text/plain; charset=\"UTF-8//IGNORE\"\r\n", "d",
       "[INVALID_ARGUMENT] invalid dirPath: unsupported charset 'UTF-8//IGNORE'"},
      {"", std::string(65537, 'a'), "[INVALID_ARGUMENT] invalid dirPath: field is longer than 65536 bytes"},
  };
  for (const Refusal& r : refusals) {
    const auto refused = upload(r.head, r.dir_path);
    EXPECT_EQ(refused.status, 400u) << refused.body;
    EXPECT_EQ(body_of(refused)["message"], r.message);
  }
  EXPECT_TRUE(fs::is_regular_file(assets / "caf\u00e9" / "x.txt"));
  // The bound itself is allowed (the path is trimmed to "d" afterwards).
  const auto at_bound = upload("", std::string(65535, ' ') + "d");
  EXPECT_EQ(at_bound.status, 200u) << at_bound.body;

  const json listing = body_of(d.get("/api/v1/teams/files?teamId=" + team_id));
  EXPECT_EQ(listing["rootPath"], fs::canonical(assets).string());
  std::vector<std::string> paths;
  for (const auto& e : listing["entries"]) paths.push_back(e["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"caf\u00e9", "caf\u00e9/x.txt", "d", "d/x.txt"}));
}

TEST(TeamApiDaemon, FilesStayInsideTheTeamFolder) {
  Daemon d;
  const fs::path assets = d.dir.path() / "assets";
  const fs::path outside = d.dir.path() / "outside";
  fs::create_directories(assets / "node_modules" / "x");
  fs::create_directories(outside);
  test::write_text(outside / "secret.txt", "s");
  fs::create_symlink(outside, assets / "leak");
  d.start();
  const auto created = d.post("/api/v1/teams/create", {{"title", "files"}, {"assetFolder", assets.string()}});
  ASSERT_EQ(created.status, 200u) << created.body;
  const std::string team_id = body_of(created)["id"];

  ASSERT_EQ(d.post("/api/v1/teams/files/mkdir", {{"teamId", team_id}, {"path", "docs\\drafts/./"}}).status, 200u);
  EXPECT_EQ(d.post("/api/v1/teams/files/mkdir", {{"teamId", team_id}, {"path", "docs/drafts"}}).status, 409u);
  const std::string boundary = "XyZ";
  const auto upload = [&](const std::string& overwrite) {
    std::vector<std::tuple<std::string, std::string, std::string>> parts = {
        {"teamId", "", team_id}, {"dirPath", "", "docs"}, {"file", "C:\\tmp\\a.tar.gz", "one"}};
    if (!overwrite.empty()) parts.push_back({"overwrite", "", overwrite});
    return test::http_call(d.port, {"POST", "/api/v1/teams/files/upload",
                                    {{"content-type", "multipart/form-data; boundary=" + boundary},
                                     {"authorization", std::string("Bearer ") + kToken}},
                                    form(boundary, parts)});
  };
  const auto first = upload("");
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(body_of(first)["entries"][0]["path"], "docs/a.tar.gz");
  EXPECT_EQ(body_of(upload("No"))["entries"][0]["path"], "docs/a.tar_1.gz");
  EXPECT_EQ(body_of(upload("yes"))["entries"][0]["path"], "docs/a.tar.gz");

  const json listing = body_of(d.get("/api/v1/teams/files?teamId=" + team_id));
  std::vector<std::string> paths;
  for (const auto& e : listing["entries"]) paths.push_back(e["path"]);
  // The link that leads out and node_modules are left out; folders come before files.
  EXPECT_EQ(paths, (std::vector<std::string>{"docs", "docs/drafts", "docs/a.tar.gz", "docs/a.tar_1.gz"}));
  EXPECT_EQ(listing["truncated"], false);
  EXPECT_EQ(listing["entries"][2]["mimeType"], "application/octet-stream");

  struct Refusal {
    std::string route;
    json body;
    unsigned status;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {"mkdir", {{"path", "a/../../b"}}, 403, "[FORBIDDEN] path must not contain '..'"},
      {"mkdir", {{"path", "/etc/x"}}, 403, "[FORBIDDEN] path must be relative"},
      {"mkdir", {{"path", "leak/x"}}, 403, "[FORBIDDEN] path escapes the workspace"},
      {"delete", {{"path", "leak/secret.txt"}}, 403, "[FORBIDDEN] path escapes the workspace"},
      {"delete", {{"path", "."}}, 400, "[INVALID_ARGUMENT] path is required"},
      {"rename", {{"fromPath", "docs/a.tar.gz"}, {"newName", "x/y"}}, 400, "[INVALID_ARGUMENT] invalid name 'x/y'"},
      {"rename", {{"fromPath", "docs/a.tar.gz"}, {"newName", "a.tar_1.gz"}}, 409, "[ALREADY_EXISTS] 同名文件或文件夹已存在"},
      {"rename", {{"fromPath", "docs/a.tar.gz"}, {"toPath", "leak/stolen"}}, 403, "[FORBIDDEN] path escapes the workspace"},
      {"rename", {{"fromPath", "leak"}, {"newName", "moved"}}, 403, "[FORBIDDEN] path escapes the workspace"},
      {"rename", {{"fromPath", "leak"}, {"toPath", "docs/moved"}}, 403, "[FORBIDDEN] path escapes the workspace"},
  };
  for (const auto& r : refusals) {
    json body = r.body;
    body["teamId"] = team_id;
    SCOPED_TRACE(r.route + " " + body.dump());
    const auto answer = d.post("/api/v1/teams/files/" + r.route, body);
    EXPECT_EQ(answer.status, r.status) << answer.body;
    EXPECT_EQ(body_of(answer)["message"], r.message);
  }
  EXPECT_TRUE(fs::exists(outside / "secret.txt"));
  // The refused renames moved nothing: the link is where it was planted.
  EXPECT_TRUE(fs::is_symlink(assets / "leak"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(assets / "moved")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(assets / "docs" / "moved")));
  EXPECT_TRUE(fs::exists(assets / "docs" / "a.tar.gz"));

  const auto renamed = d.post("/api/v1/teams/files/rename", {{"teamId", team_id}, {"fromPath", "docs/a.tar.gz"}, {"toPath", "b.gz"}});
  ASSERT_EQ(renamed.status, 200u) << renamed.body;
  EXPECT_EQ(body_of(renamed)["entry"]["path"], "b.gz");
  const auto removed = d.post("/api/v1/teams/files/delete", {{"teamId", team_id}, {"path", "leak"}});
  ASSERT_EQ(removed.status, 200u) << removed.body;
  EXPECT_EQ(body_of(removed), (json{{"deletedPath", "leak"}, {"ok", true}}));
  EXPECT_TRUE(fs::exists(outside / "secret.txt")) << "deleting a link removes only the link";
}

// Posts with a wrong secret are limited per client address and never count against the
// connector: a stranger who knows the id cannot lock its real sender out, not even from the
// sender's own address. Authenticated posts have their own 60 a minute.
TEST(TeamApiDaemon, WebhookFailuresDoNotLockTheSenderOut) {
  test::FakeOpenAiServer service;  // an accepted post starts its turn
  Daemon d;
  test::write_openai_driver_data_dir(d.data_dir, service.base_url());
  d.write_agent("agt_lead");
  d.start();
  const std::string team_id = body_of(d.post("/api/v1/teams/create", {{"title", "hooks"}}))["id"];
  ASSERT_EQ(d.post("/api/v1/teams/member/add", {{"teamId", team_id}, {"agentId", "agt_lead"}}).status, 200u);
  const json c = body_of(d.post("/api/v1/teams/connectors/upsert", {{"teamId", team_id},
                                                                    {"pluginId", "@velquine.webhook"},
                                                                    {"name", "hook"},
                                                                    {"capabilities", {"ingress"}}}))["connector"];
  const std::string id = c["id"];
  const std::string secret = c["webhookSecret"];
  const auto post = [&](const char* from, const std::string& with_secret) {
    const std::string body = R"({"text":"deploy done"})";
    return status_from(from, d.port,
                       "POST /api/v1/webhooks/" + id + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                       "Content-Type: application/json\r\nx-webhook-id: delivery-1\r\nx-webhook-secret: " + with_secret +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  const auto events = [&] {
    return body_of(d.get("/api/v1/teams/connectors/events?teamId=" + team_id + "&connectorId=" + id))["events"].size();
  };

  for (int i = 0; i < 60; ++i) ASSERT_EQ(post("127.0.0.2", "guess-" + std::to_string(i)), 404u) << i;
  EXPECT_EQ(post("127.0.0.2", "one-guess-more"), 429u);
  EXPECT_EQ(post("127.0.0.2", ""), 429u);
  EXPECT_EQ(events(), 0u);
  // Behind a tunnel every sender shares one address: the right secret is heard from it all the same.
  EXPECT_EQ(post("127.0.0.2", secret), 202u);
  EXPECT_EQ(post("127.0.0.2", "guess-after"), 429u) << "a right post does not clear the failures";
  EXPECT_EQ(post("127.0.0.1", secret), 202u);
  EXPECT_EQ(post("127.0.0.3", "another-guess"), 404u);
  EXPECT_EQ(events(), 1u);

  // Its own posts count: 60 a minute, repeated deliveries included.
  for (int i = 2; i < 60; ++i) ASSERT_EQ(post("127.0.0.1", secret), 202u) << i;
  EXPECT_EQ(post("127.0.0.1", secret), 429u);
  EXPECT_EQ(post("127.0.0.4", secret), 429u);
  EXPECT_EQ(events(), 1u) << "a refused post records nothing";
}

}  // namespace
}  // namespace vq::app
