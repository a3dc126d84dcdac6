// Black box: the resource routes of the real daemon (agents, daemon information and clean-up,
// health and pairing, uploads, the sessions list, project resources, vault, feedback and
// spaces), each with its success, its refusals and its token rule.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>
#include <unistd.h>

#include "support/daemon_process.hpp"
#include "support/http_client.hpp"
#include "support/raw_socket.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
constexpr const char* kToken = "resource-token";
constexpr const char* kTeam = "team_0123456789abcdef0123456789abcdef";

enum class Auth { none, bearer, query, wrong };

struct Call {
  std::string method;
  std::string target;
  std::string body = {};
  Auth auth = Auth::bearer;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers = {};
};

class ResourceApiDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.path() / "studio";
    fs::create_directories(data_ / "workspaces" / "proj1" / "photos");
    test::write_text(data_ / "workspaces" / "proj1" / "notes.MD", "# notes");
    for (const char* name : {"p10.jpg", "p2.JPG", "p3.jpg", ".hidden.png", "notes.txt"})
      test::write_text(data_ / "workspaces" / "proj1" / "photos" / name, name);
    test::write_text(dir_.path() / "secret.txt", "outside");
    // A team whose team.json points its asset folder at the whole machine.
    fs::create_directories(data_ / "teams" / kTeam / "workspace");
    test::write_text(data_ / "teams" / kTeam / "team.json",
                     json{{"id", kTeam}, {"title", "T"}, {"members", json::array()}, {"spaceId", "space_default"},
                          {"assetFolder", "/"}}
                         .dump());
    test::write_text(data_ / "core" / "capability_proposals.json",
                     json::array({{{"feedbackId", "fb-1"}, {"createdAtUnixMs", 5}, {"title", "T"}, {"toolName", "file.read"}},
                                  {{"createdAtUnixMs", "bad"}}})
                         .dump());
    daemon_.emplace(test::DaemonProcess::Options{{"--data-dir", data_.string(), "--host", "127.0.0.1", "--port", "0"},
                                                 {{"VELQUINE_AUTH_TOKEN", kToken}, {"HOME", dir_.path().string()}},
                                                 dir_.path()});
    port_ = test::wait_ready_port(*daemon_);
    ASSERT_NE(port_, 0) << daemon_->err();
  }

  test::HttpAnswer call(const Call& c) {
    test::HttpCall http{c.method, c.target, c.headers, c.body};
    if (!c.body.empty() || c.method == "POST") http.headers.emplace_back("content-type", c.content_type);
    if (c.auth == Auth::bearer) http.headers.emplace_back("authorization", std::string("Bearer ") + kToken);
    if (c.auth == Auth::wrong) http.headers.emplace_back("authorization", "Bearer nope");
    if (c.auth == Auth::query) http.target += (http.target.find('?') == std::string::npos ? "?token=" : "&token=") + std::string(kToken);
    return test::http_call(port_, http);
  }

  json call_json(const Call& c, unsigned expected) {
    const auto answer = call(c);
    EXPECT_EQ(answer.status, expected) << c.method << " " << c.target << " " << answer.body;
    return answer.body.empty() ? json() : json::parse(answer.body, nullptr, false);
  }

  test::ScratchDir dir_;
  fs::path data_;
  std::optional<test::DaemonProcess> daemon_;
  std::uint16_t port_ = 0;
};

// Every route refuses a wrong token in its own form, or answers without one when it is open.
TEST_F(ResourceApiDaemon, TokenRuleOfEveryRoute) {
  const json short_refusal = {{"error", "unauthorized"}};
  const json daemon_refusal = {{"error", "unauthorized"}, {"success", false}};
  const json rest_refusal = {{"error", "unauthorized"}, {"message", "authorization token invalid or missing"}, {"success", false}};
  const json vault_refusal = {{"error", "unauthorized: invalid or missing authorization token or cookie"}, {"success", false}};
  const json resource_refusal = {{"errorCode", "UNAUTHORIZED"}, {"message", "Resource access requires authentication"}};
  const std::string resource_body = json{{"projectId", "proj1"}, {"path", "notes.MD"}}.dump();
  struct Row {
    Call call;
    unsigned status;
    json body;  // null: not compared
  };
  const Row rows[] = {
      {{"GET", "/api/agents/list", "", Auth::wrong}, 401, short_refusal},
      {{"GET", "/api/agents/list", "", Auth::query}, 200, nullptr},
      {{"POST", "/api/agents/session", R"({"agentId":"agt_x"})", Auth::query}, 401, short_refusal},
      {{"GET", "/api/agents/memory?agentId=agt_x", "", Auth::none}, 401, short_refusal},
      {{"GET", "/api/v1/daemon/diagnostics", "", Auth::query}, 200, nullptr},
      {{"GET", "/api/v1/daemon/diagnostics", "", Auth::wrong}, 401, daemon_refusal},
      {{"POST", "/api/system/gc", "", Auth::wrong}, 401, daemon_refusal},
      {{"POST", "/api/system/gc", "", Auth::query}, 401, daemon_refusal},
      {{"GET", "/api/v1/daemon/info", "", Auth::none}, 401, daemon_refusal},
      {{"GET", "/api/v1/daemon/info", "", Auth::query}, 200, nullptr},
      {{"GET", "/api/v1/settings", "", Auth::none}, 401, daemon_refusal},
      {{"GET", "/api/health", "", Auth::none}, 200, nullptr},
      {{"GET", "/api/v1/mobile/status", "", Auth::none}, 401, rest_refusal},
      {{"GET", "/api/v1/mobile/status", "", Auth::bearer}, 200, nullptr},
      {{"GET", "/api/v1/sessions?limit=5", "", Auth::none}, 401, rest_refusal},
      {{"GET", "/api/v1/sessions?limit=5", "", Auth::bearer}, 200, json::array()},
      {{"GET", "/api/v1/vault/sync", "", Auth::wrong}, 401, vault_refusal},
      {{"GET", "/api/v1/vault/sync", "", Auth::query}, 200, nullptr},
      {{"GET", "/api/v1/feedback/list", "", Auth::none}, 401, rest_refusal},
      {{"POST", "/api/v1/feedback/resolve", R"({"feedbackId":"fb-1","resolution":"x"})", Auth::query}, 401, rest_refusal},
      {{"GET", "/api/v1/space/list", "", Auth::wrong}, 401, rest_refusal},
      {{"POST", "/api/v1/space/ensure", R"({"name":"x"})", Auth::none}, 401, rest_refusal},
      {{"POST", "/api/v1/projects/resources/read", resource_body, Auth::query}, 401, resource_refusal},
      {{"POST", "/api/v1/projects/resources/inspect", resource_body, Auth::wrong}, 401, resource_refusal},
  };
  for (const Row& row : rows) {
    const json body = call_json(row.call, row.status);
    if (!row.body.is_null()) {
      EXPECT_EQ(body, row.body) << row.call.target;
    }
  }
}

TEST_F(ResourceApiDaemon, AgentsSessionsAndMemories) {
  const json profile = {{"id", "agt_alpha"}, {"likeness", "robot"}, {"name", "阿尔法"}, {"model", ""}};
  EXPECT_EQ(call({"POST", "/api/agents/save", json{{"agent", profile}}.dump(), Auth::bearer, "text/plain"}).status, 415u);
  const json saved = call_json({"POST", "/api/agents/save", json{{"agent", profile}}.dump()}, 200);
  EXPECT_EQ(saved["agent"]["id"], "agt_alpha");
  // A model group that does not exist refuses the save with its own message.
  json grouped = profile;
  grouped["model"] = "group:   ";
  EXPECT_EQ(call_json({"POST", "/api/agents/save", json{{"agent", grouped}}.dump()}, 400),
            json({{"error", "模型组标识不能为空"}}));
  EXPECT_EQ(call_json({"POST", "/api/agents/save", R"({"agent":{"id":5}})"}, 400)["error"], "invalid_argument");

  const json list = call_json({"GET", "/api/agents/list"}, 200);
  ASSERT_EQ(list["agents"].size(), 1u);
  EXPECT_EQ(call_json({"GET", "/api/agents/get?agentId=agt_alpha"}, 200)["agent"]["name"], "阿尔法");
  EXPECT_EQ(call_json({"GET", "/api/agents/get?agentId=agt_missing"}, 404)["error"], "not_found");

  const json session = call_json({"POST", "/api/agents/session", R"({"agentId":"agt_alpha"})"}, 200);
  EXPECT_EQ(session["session"]["title"], "智能体会话");
  EXPECT_EQ(session["session"]["projectId"], "agt_alpha");
  EXPECT_EQ(session["session"].size(), 6u) << session.dump();
  EXPECT_EQ(session["sessionId"], session["id"]);
  EXPECT_EQ(session["projectId"], "agt_alpha");
  EXPECT_EQ(session["messages"], json::array());
  EXPECT_EQ(call_json({"POST", "/api/agents/session", R"({"agentId":"agt_missing"})"}, 404)["error"], "not_found");

  const json item = call_json(
      {"POST", "/api/agents/memory/save", R"({"agentId":5,"agent_id":"agt_alpha","tier":"semantic","content":"likes tea"})"}, 200);
  EXPECT_EQ(item["item"]["content"], "likes tea");
  const json items = call_json({"GET", "/api/agents/memory?agent_id=agt_alpha"}, 200);
  ASSERT_EQ(items["items"].size(), 1u);
  EXPECT_EQ(items["items"][0]["id"], item["item"]["id"]);
  // The sessions list stays empty although a session exists.
  EXPECT_EQ(call_json({"GET", "/api/v1/sessions", "", Auth::bearer}, 200), json::array());
}

TEST_F(ResourceApiDaemon, DaemonInformationDiagnosticsAndCleanUp) {
  const json info = call_json({"GET", "/api/v1/daemon/info", "", Auth::bearer}, 200);
  // The same record the RPC face answers: the build's version and the real platform.
  EXPECT_FALSE(info["daemonVersion"].get<std::string>().empty());
  EXPECT_EQ(info["platform"], "Linux");
  EXPECT_GT(info["startedAtUnixMs"].get<std::int64_t>(), 0);
  EXPECT_TRUE(call_json({"GET", "/api/v1/settings", "", Auth::bearer}, 200).is_object());

  const json diagnostics = call_json({"GET", "/api/v1/daemon/diagnostics"}, 200);
  EXPECT_EQ(diagnostics["managedGoals"], json({{"activeTurns", 0}, {"trippedBreakers", json::array()}}));
  EXPECT_GE(diagnostics["runtime"]["workerThreads"].get<int>(), 2);
  EXPECT_TRUE(diagnostics["sqlitePools"].contains("activePools"));
  // The information and settings reads above are counted in the current window.
  bool seen = false;
  for (const auto& spot : diagnostics["httpHotspots"]) seen = seen || spot["route"] == "/api/v1/daemon/info";
  EXPECT_TRUE(seen) << diagnostics.dump();

  EXPECT_EQ(call_json({"POST", "/api/system/gc", "{"}, 400)["error"].get<std::string>().rfind(
                "[INVALID_ARGUMENT] invalid JSON request: ", 0),
            0u);
  EXPECT_EQ(call({"POST", "/api/system/gc", " "}).status, 400u);
  EXPECT_EQ(call_json({"POST", "/api/system/gc", R"({"dryRun":true})"}, 200)["dryRun"], true);
  EXPECT_EQ(call_json({"POST", "/api/system/gc", R"({"dryRun":"yes"})"}, 200)["dryRun"], false);
}

TEST_F(ResourceApiDaemon, HealthPairingAndUploads) {
  EXPECT_EQ(call_json({"GET", "/health", "", Auth::none}, 200)["status"], "ok");
  EXPECT_EQ(call_json({"POST", "/api/v1/mobile/toggle-lan", "ignored", Auth::bearer}, 200), json({{"success", true}}));
  EXPECT_EQ(call_json({"GET", "/api/v1/mobile/status", "", Auth::bearer}, 200)["lanEnabled"], true);
  const json qr = call_json({"GET", "/api/v1/mobile/pairing-qr", "", Auth::bearer}, 200);
  EXPECT_EQ(qr.size(), 3u) << qr.dump();
  EXPECT_EQ(qr["code"].get<std::string>().size(), 6u);
  EXPECT_EQ(qr["qrPayload"], "velquine://pair?code=" + qr["code"].get<std::string>() +
                                 "&expires=" + std::to_string(qr["expiresAtUnixMs"].get<std::int64_t>()));
  // Connect answers the expiry and the payload only.
  const json connect_qr = call_json({"POST", "/velquine.v1.HostService/GenerateMobilePairingCode", "{}", Auth::bearer}, 200);
  EXPECT_EQ(connect_qr.size(), 2u) << connect_qr.dump();
  EXPECT_TRUE(connect_qr.contains("expiresAtUnixMs") && connect_qr.contains("qrPayload")) << connect_qr.dump();
  EXPECT_EQ(call_json({"GET", "/api/v1/mobile/paired-devices", "", Auth::bearer}, 200), json::array());

  const std::string form =
      "--abc\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
      "--abc\r\nContent-Disposition: form-data; name=\"file\"; filename=\"photo.PNG\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n\x89PNG-bytes\r\n--abc--\r\n";
  const json stored = call_json({"POST", "/api/attachments/upload", form, Auth::bearer, "multipart/form-data; boundary=\"abc\""}, 200);
  EXPECT_EQ(stored["name"], "photo.PNG");
  EXPECT_EQ(stored["mimeType"], "image/png");
  EXPECT_EQ(stored["size"], 10);
  EXPECT_EQ(stored["id"], stored["attachmentId"]);
  EXPECT_EQ(test::read_text(data_ / "attachments" / stored["id"].get<std::string>()), "\x89PNG-bytes");

  const json plain = call_json({"POST", "/api/attachments/upload", R"({"a":1})", Auth::bearer}, 200);
  EXPECT_EQ(plain["name"], "upload.bin");
  EXPECT_EQ(plain["mimeType"], "application/octet-stream");
  EXPECT_EQ(plain["sizeBytes"], 7);
  // No temporary upload file is left behind.
  for (const auto& entry : fs::directory_iterator(data_ / "attachments"))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".upload-")) << entry.path();
}

// An upload's file part is what is stored, however long its header block (within the body
// limit), and its extension is that of the name's last component, a trailing "/" ignored.
TEST_F(ResourceApiDaemon, UploadStoresTheFilePartWhateverItsHeaderBlock) {
  struct Row {
    const char* what;
    std::string headers;  // after the file part's content-disposition line
    const char* file_name;
    const char* mime;
  };
  const Row rows[] = {
      {"a header block past 64 KiB", "X-Pad: " + std::string(200 * 1024, 'p') + "\r\n", "photo.png", "image/png"},
      {"a name ending in /", "", "photo.png/", "image/png"},
  };
  const auto entries = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(data_ / "attachments", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::size_t before = entries();
    const std::string form = "--abc\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                             std::string(row.file_name) + "\"\r\n" + row.headers + "\r\nfile bytes\r\n--abc--\r\n";
    const json stored =
        call_json({"POST", "/api/attachments/upload", form, Auth::bearer, "multipart/form-data; boundary=abc"}, 200);
    EXPECT_EQ(stored["name"], row.file_name) << stored.dump();
    EXPECT_EQ(stored["mimeType"], row.mime) << stored.dump();
    EXPECT_EQ(test::read_text(data_ / "attachments" / stored["id"].get<std::string>()), "file bytes");
    // Only the part and its record were added: no copy of the raw body.
    EXPECT_EQ(entries(), before + 2);
  }
}

// Uploads are read as they arrive, up to the server's body limit, whatever their coding.
TEST_F(ResourceApiDaemon, LargeUploadsStreamWithinTheLimit) {
  constexpr std::size_t kLimit = 16 * 1024 * 1024;
  const std::string content(5 * 1024 * 1024 + 3, 'q');
  const std::string form = "--xyz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.txt\"\r\n\r\n" +
                           content + "\r\n--xyz--\r\n";
  for (bool chunked : {false, true}) {
    test::HttpCall http{"POST",
                        "/api/attachments/upload",
                        {{"content-type", "multipart/form-data; boundary=xyz"}, {"authorization", std::string("Bearer ") + kToken}},
                        form,
                        chunked};
    const auto stored = test::http_call(port_, http);
    ASSERT_EQ(stored.status, 200u) << stored.body;
    const json record = json::parse(stored.body);
    EXPECT_EQ(record["mimeType"], "text/plain; charset=utf-8");
    EXPECT_EQ(record["size"], content.size());
    EXPECT_EQ(test::read_text(data_ / "attachments" / record["id"].get<std::string>()), content);
  }
  const std::vector<std::pair<std::string, std::string>> bearer{{"authorization", std::string("Bearer ") + kToken}};
  const auto whole = test::http_call(port_, {"POST", "/api/attachments/upload", bearer, std::string(kLimit, 'w'), true});
  EXPECT_EQ(whole.status, 200u);
  for (bool chunked : {false, true}) {
    const auto refused =
        test::http_call(port_, {"POST", "/api/attachments/upload", bearer, std::string(kLimit + 1, 'w'), chunked});
    EXPECT_EQ(refused.status, 413u);
    EXPECT_EQ(refused.body, "request body is larger than 16777216 bytes");
  }

  // A client that goes mid-upload leaves no temporary file behind.
  const auto temporaries = [&] {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(data_ / "attachments"))
      n += entry.path().filename().string().starts_with(".upload-");
    return n;
  };
  const auto wait_for = [&](std::size_t n) {
    for (int i = 0; i < 1000 && temporaries() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return temporaries();
  };
  const int fd = test::open_and_send(port_, "POST /api/attachments/upload HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                            "Authorization: Bearer " + std::string(kToken) +
                                                "\r\nContent-Length: 1000000\r\n\r\n" + std::string(300'000, 'p'));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(wait_for(1), 1u);  // the upload is under way, on disk
  ::close(fd);
  EXPECT_EQ(wait_for(0), 0u);
  EXPECT_EQ(call_json({"GET", "/health", "", Auth::none}, 200)["status"], "ok");  // the daemon carries on
}

// A daemon killed mid-upload leaves the upload's temporary file; the next start removes it and
// keeps every stored attachment.
TEST_F(ResourceApiDaemon, UploadCutByAKillIsSweptAtTheNextStart) {
  const json kept = call_json({"POST", "/api/attachments/upload", "kept bytes", Auth::bearer}, 200);
  const fs::path attachments = data_ / "attachments";
  const auto temporaries = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(attachments))
      if (entry.path().filename().string().starts_with(".upload-")) names.push_back(entry.path().filename().string());
    return names;
  };
  const int fd = test::open_and_send(port_, "POST /api/attachments/upload HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                            "Authorization: Bearer " + std::string(kToken) +
                                            "\r\nContent-Length: 4000000\r\n\r\n" + std::string(3'000'000, 'p'));
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 1000 && temporaries().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(temporaries().size(), 1u) << "the upload is under way, on disk";
  daemon_->send_signal(SIGKILL);
  EXPECT_EQ(daemon_->wait_exit(), 128 + SIGKILL);
  ::close(fd);
  ASSERT_EQ(temporaries().size(), 1u);
  // The next start spares what changed in the seconds before it (an upload may have begun just
  // before readiness was reached): date the cut upload as a crash of some time ago.
  fs::last_write_time(attachments / temporaries().front(),
                      fs::file_time_type::clock::now() - std::chrono::minutes(1));
  // Names the upload never makes stay.
  test::write_text(attachments / ".upload-x", "not ours");
  test::write_text(attachments / "upload-abc123", "not ours");

  daemon_.emplace(test::DaemonProcess::Options{{"--data-dir", data_.string(), "--host", "127.0.0.1", "--port", "0"},
                                               {{"VELQUINE_AUTH_TOKEN", kToken}, {"HOME", dir_.path().string()}},
                                               dir_.path()});
  port_ = test::wait_ready_port(*daemon_);
  ASSERT_NE(port_, 0) << daemon_->err();
  // The attachment store is swept just after the readiness line.
  for (int i = 0; i < 500 && temporaries().size() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(temporaries(), std::vector<std::string>{".upload-x"});
  EXPECT_TRUE(fs::exists(attachments / "upload-abc123"));
  EXPECT_EQ(test::read_text(attachments / kept["id"].get<std::string>()), "kept bytes");
}

TEST_F(ResourceApiDaemon, ProjectResources) {
  const auto body = [](const std::string& path) { return json{{"project_id", "proj1"}, {"path", path}}.dump(); };
  const auto read = call({"POST", "/api/v1/projects/resources/read", body("notes.MD")});
  ASSERT_EQ(read.status, 200u) << read.body;
  EXPECT_EQ(read.body, "# notes");
  EXPECT_EQ(read.header("content-type"), "text/markdown; charset=utf-8");
  // The request may be an array of its five fields in order.
  const auto as_array = call({"POST", "/api/v1/projects/resources/read", R"(["proj1","notes.MD",null,null,null])"});
  EXPECT_EQ(as_array.status, 200u) << as_array.body;
  EXPECT_EQ(as_array.body, "# notes");
  const std::string tag = read.header("etag");
  for (const std::string& inm : {tag, std::string("*"), "W/" + tag, "\"x\", " + tag}) {
    const auto again = call({"POST", "/api/v1/projects/resources/read", body("notes.MD"), Auth::bearer,
                             "application/json", {{"if-none-match", inm}}});
    EXPECT_EQ(again.status, 304u) << inm;
    EXPECT_EQ(again.header("etag"), tag);
  }

  const json inspect = call_json({"POST", "/api/v1/projects/resources/inspect", body("photos/p3.jpg")}, 200);
  ASSERT_EQ(inspect["siblings"].size(), 3u) << inspect.dump();
  EXPECT_EQ(inspect["siblings"][0]["path"], "photos/p2.JPG");
  EXPECT_EQ(inspect["siblings"][1]["path"], "photos/p3.jpg");
  EXPECT_EQ(inspect["siblings"][2]["path"], "photos/p10.jpg");

  struct Refusal {
    std::string body;
    unsigned status;
    std::string code;
  };
  const Refusal refusals[] = {
      {"not json", 400, "INVALID_JSON"},
      {R"(["proj1","notes.MD"])", 400, "INVALID_JSON"},
      {R"(["proj1","notes.MD",null,null,null,null])", 400, "INVALID_JSON"},
      {R"({"path":"notes.MD"})", 400, "MISSING_PROJECT_ID"},
      {R"({"projectId":"  "})", 400, "MISSING_PROJECT_ID"},
      {R"({"projectId":"proj1"})", 400, "MISSING_PATH"},
      {body("photos"), 404, "NOT_FOUND"},
      {body("../../secret.txt"), 403, "FORBIDDEN_PATH"},
      {body((dir_.path() / "secret.txt").string()), 403, "FORBIDDEN_PATH"},
      // team.json's asset folder "/" opens nothing outside the team's own folder.
      {json{{"projectId", kTeam}, {"path", (dir_.path() / "secret.txt").string()}}.dump(), 403, "FORBIDDEN_PATH"},
  };
  // Listing the team's files shows the team's own folder, not the machine's root.
  const json listed = call_json({"POST", "/velquine.v1.HostService/ListProjectFiles", json{{"projectId", kTeam}}.dump()}, 200);
  for (const auto& f : listed["files"]) {
    EXPECT_NE(f, "etc") << listed.dump();
    EXPECT_NE(f, "proc") << listed.dump();
  }
  for (const auto& r : refusals) {
    for (const char* route : {"/api/v1/projects/resources/read", "/api/v1/projects/resources/inspect"}) {
      const json answer = call_json({"POST", route, r.body}, r.status);
      EXPECT_EQ(answer["errorCode"], r.code) << route << " " << r.body << " " << answer.dump();
    }
  }
}

// A NUL in a listing's subpath or project id names no folder: the answer is empty at once. (Read
// cut at the NUL, "photos\0zz" was walked as "photos" with every entry under it seen as "photos"
// again: a walk without end that went on after the client left.)
TEST_F(ResourceApiDaemon, ListingRefusesANulInItsSubpathOrProjectId) {
  const auto list = [&](const json& request) {
    return call_json({"POST", "/velquine.v1.HostService/ListProjectFiles", request.dump()}, 200)["files"];
  };
  const json photos = list({{"projectId", "proj1"}, {"subpath", "photos"}});
  EXPECT_EQ(photos.size(), 5u) << photos.dump();
  for (const json& request : {json{{"projectId", "proj1"}, {"subpath", std::string("photos\0zz", 9)}},
                              json{{"projectId", "proj1"}, {"subpath", std::string("a\0zz", 4)}},
                              json{{"projectId", "proj1"}, {"subpath", std::string("photos/\0", 8)}},
                              json{{"projectId", std::string("proj1\0zz", 8)}},
                              json{{"projectId", std::string("proj1\0", 6)}, {"subpath", "photos"}}})
    EXPECT_EQ(list(request), json::array()) << request.dump();
  // The daemon serves as before.
  EXPECT_EQ(list({{"projectId", "proj1"}, {"subpath", "photos"}}), photos);
}

// An escaping relative asset folder is refused as well; one inside the team folder is listed.
TEST_F(ResourceApiDaemon, TeamAssetFolderStaysInsideTheTeam) {
  const fs::path team = data_ / "teams" / kTeam;
  const auto list = [&] {
    const json answer =
        call_json({"POST", "/velquine.v1.HostService/ListProjectFiles", json{{"projectId", kTeam}}.dump()}, 200);
    return answer["files"].dump();
  };
  fs::create_directories(dir_.path() / "elsewhere");
  test::write_text(dir_.path() / "elsewhere" / "leak.txt", "x");
  test::write_text(team / "team.json", json{{"id", kTeam}, {"title", "T"}, {"members", json::array()},
                                            {"assetFolder", "../../../elsewhere"}}.dump());
  EXPECT_EQ(list().find("leak.txt"), std::string::npos) << list();
  fs::create_directories(team / "assets");
  test::write_text(team / "assets" / "logo-inside.txt", "x");
  fs::create_symlink(dir_.path() / "elsewhere", team / "linked");
  test::write_text(team / "team.json",
                   json{{"id", kTeam}, {"title", "T"}, {"members", json::array()}, {"assetFolder", "linked"}}.dump());
  EXPECT_EQ(list().find("leak.txt"), std::string::npos) << list();
  test::write_text(team / "team.json",
                   json{{"id", kTeam}, {"title", "T"}, {"members", json::array()}, {"assetFolder", "assets"}}.dump());
  EXPECT_NE(list().find("logo-inside.txt"), std::string::npos) << list();
}

// A team's asset folder outside the data directory, as the team API stored it, is where the
// resource API reads the team's files; a path that leaves it is refused.
TEST_F(ResourceApiDaemon, TeamFilesAreReadFromItsAssetFolder) {
  const fs::path assets = fs::canonical(dir_.path()) / "deck_assets";
  test::write_text(assets / "deck.md", "# deck");
  fs::create_directory_symlink(fs::canonical(dir_.path()), assets / "up");
  const json team =
      call_json({"POST", "/api/v1/teams/create", json{{"title", "Deck"}, {"assetFolder", assets.string()}}.dump()}, 200);
  ASSERT_EQ(team["assetFolder"], assets.string());
  const auto body = [&](const std::string& path) { return json{{"projectId", team["id"]}, {"path", path}}.dump(); };
  for (const std::string& path : {std::string("deck.md"), (assets / "deck.md").string()}) {
    const auto read = call({"POST", "/api/v1/projects/resources/read", body(path)});
    EXPECT_EQ(read.status, 200u) << path << " " << read.body;
    EXPECT_EQ(read.body, "# deck") << path;
  }
  for (const std::string& path :
       {std::string("../secret.txt"), (dir_.path() / "secret.txt").string(), std::string("up/secret.txt")}) {
    const json refused = call_json({"POST", "/api/v1/projects/resources/read", body(path)}, 403);
    EXPECT_EQ(refused["errorCode"], "FORBIDDEN_PATH") << path << " " << refused.dump();
  }
  // The team's file listing shows the asset folder's files too, without following its link.
  const json listed = call_json(
      {"POST", "/velquine.v1.HostService/ListProjectFiles", json{{"projectId", team["id"]}}.dump()}, 200);
  EXPECT_NE(std::find(listed["files"].begin(), listed["files"].end(), "deck.md"), listed["files"].end())
      << listed.dump();
  EXPECT_EQ(listed.dump().find("secret.txt"), std::string::npos) << listed.dump();

  // A relative asset folder (a hand-edited team.json) is no root: the team's workspace serves.
  const json plain = call_json({"POST", "/api/v1/teams/create", json{{"title", "Plain"}}.dump()}, 200);
  const fs::path team_dir = data_ / "teams" / plain["id"].get<std::string>();
  json stored = json::parse(test::read_text(team_dir / "team.json"));
  stored["assetFolder"] = "sub";
  test::write_text(team_dir / "team.json", stored.dump());
  test::write_text(team_dir / "sub" / "only-in-sub.md", "SUB");
  test::write_text(team_dir / "workspace" / "ws.md", "WS");
  const auto in_plain = [&](const std::string& path) {
    return call({"POST", "/api/v1/projects/resources/read", json{{"projectId", plain["id"]}, {"path", path}}.dump()});
  };
  const auto ws = in_plain("ws.md");
  EXPECT_EQ(ws.status, 200u) << ws.body;
  EXPECT_EQ(ws.body, "WS");
  EXPECT_EQ(in_plain("only-in-sub.md").status, 404u);
}

// A file is served as it reads, also when it holds more than its status said (it grew since,
// or, like a kernel file, it reports no size): only a file past 50 MiB is refused.
TEST_F(ResourceApiDaemon, AFileHoldingMoreThanItsStatusSaidIsServedAsRead) {
  const json team =
      call_json({"POST", "/api/v1/teams/create", json{{"title", "Kernel"}, {"assetFolder", "/proc/sys/kernel"}}.dump()}, 200);
  ASSERT_EQ(team["assetFolder"], "/proc/sys/kernel");
  ASSERT_EQ(fs::file_size("/proc/sys/kernel/ostype"), 0u);
  const auto read = call({"POST", "/api/v1/projects/resources/read",
                          json{{"projectId", team["id"]}, {"path", "ostype"}}.dump()});
  EXPECT_EQ(read.status, 200u) << read.body;
  EXPECT_EQ(read.body, "Linux\n");
}

TEST_F(ResourceApiDaemon, VaultFeedbackAndSpaces) {
  // Vault: nothing stored, then an envelope given as text, read back over REST and Connect.
  EXPECT_EQ(call_json({"GET", "/api/v1/vault/sync"}, 200), json({{"success", true}, {"vault", nullptr}}));
  const json envelope = {{"ciphertextBase64", "Y2lwaGVy"}, {"nonceBase64", "bm9uY2U="}, {"extra", 1}};
  const json saved = call_json({"POST", "/api/v1/vault/sync", json{{"vaultJson", envelope.dump()}}.dump()}, 200);
  EXPECT_EQ(saved["success"], true);
  const json vault = call_json({"GET", "/api/v1/vault/sync"}, 200)["vault"];
  EXPECT_EQ(vault["ciphertextBase64"], "Y2lwaGVy");
  EXPECT_EQ(vault["version"], 1);
  EXPECT_EQ(vault["extra"], 1);
  EXPECT_EQ(vault["updatedAtUnixMs"], saved["updatedAtUnixMs"]);
  struct stat st {};
  ASSERT_EQ(::stat((data_ / "core" / "vault_sync.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(call_json({"POST", "/velquine.v1.HostService/GetVaultSync", "{}"}, 200)["vault"], vault);
  EXPECT_EQ(call_json({"POST", "/api/v1/vault/sync", "[1,2]"}, 400)["error"], "payload must be a JSON object");
  EXPECT_EQ(call_json({"POST", "/api/v1/vault/sync", "{"}, 400)["error"], "invalid json payload");
  EXPECT_EQ(call_json({"POST", "/api/v1/vault/sync", R"({"vault":{"ciphertextBase64":" ","nonceBase64":"n"}})"}, 400)["error"],
            "ciphertextBase64 and nonceBase64 are required");

  // Feedback: the core list (one malformed entry skipped), then a resolution.
  const json listed = call_json({"GET", "/api/v1/feedback/list"}, 200);
  EXPECT_EQ(listed["total"], 1);
  EXPECT_EQ(listed["skippedMalformed"], 1);
  EXPECT_EQ(listed["items"][0], json({{"createdAtUnixMs", 5}, {"feedbackId", "fb-1"}, {"summary", "T"}, {"tool", "file.read"}}));
  const auto receipt = call({"POST", "/api/v1/feedback/resolve", R"({"feedbackId":" fb-1 ","resolution":" done "})"});
  ASSERT_EQ(receipt.status, 200u) << receipt.body;
  EXPECT_EQ(receipt.body.rfind(R"({"feedbackId":"fb-1","status":"resolved","resolvedAtUnixMs":)", 0), 0u) << receipt.body;
  EXPECT_EQ(call_json({"GET", "/api/v1/feedback/list"}, 200)["items"][0]["resolution"], "done");
  EXPECT_EQ(call_json({"POST", "/api/v1/feedback/resolve", R"({"feedbackId":"nope","resolution":"x"})"}, 404)["error"],
            "[NOT_FOUND] feedback entry not found");
  EXPECT_EQ(call_json({"POST", "/api/v1/feedback/resolve", R"({"feedbackId":"fb-1"})"}, 400)["error"].get<std::string>().rfind(
                "[INVALID_ARGUMENT] invalid JSON request: ", 0),
            0u);
  EXPECT_EQ(call_json({"GET", "/api/v1/feedback/list?limit=0"}, 400)["error"],
            "[INVALID_ARGUMENT] limit must be an integer from 1 to 200");

  // Spaces: named after the data folder until renamed.
  EXPECT_EQ(call_json({"GET", "/api/v1/space/list"}, 200),
            json({{"spaces", json::array({{{"id", "space_default"}, {"name", "studio"}}})}}));
  EXPECT_EQ(call_json({"POST", "/api/v1/space/ensure", R"({"name":" studio "})"}, 200)["name"], "studio");
  EXPECT_EQ(call({"POST", "/api/v1/space/ensure", R"({"name":"other"})"}).status, 409u);
  EXPECT_EQ(call_json({"POST", "/api/v1/space/ensure", R"({"spaceId":"s2","name":"x"})"}, 404)["error"],
            "[NOT_FOUND] space does not exist: s2");
  EXPECT_EQ(call_json({"POST", "/api/v1/space/ensure", "[]"}, 400)["error"],
            "[INVALID_ARGUMENT] space ensure body must be an object");
  EXPECT_EQ(call_json({"POST", "/api/v1/space/ensure", R"({"spaceId":"space_default","name":"Home"})"}, 200)["name"], "Home");
  EXPECT_EQ(call_json({"GET", "/api/v1/space/list"}, 200)["spaces"][0]["name"], "Home");
  EXPECT_EQ(json::parse(test::read_text(data_ / "core" / "user.json"))["spaceName"], "Home");
}

}  // namespace
}  // namespace vq::app
