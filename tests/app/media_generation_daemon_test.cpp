// Black box: a turn whose model calls the video generation tool. The tool answers at once with a
// task id; the media task then submits to a loopback video service, polls its job (pending,
// pending, done), downloads the video into the session's workspace and wakes the session. A
// daemon killed in the middle of polling resumes from the checkpoint: the job is polled to its
// end and never submitted twice.
#include "client/model/tool_name_codec.hpp"
#include "common/util/base64.hpp"
#include "domain/fs/layout.hpp"
#include "infra/sqlite/sqlite.hpp"
#include "support/daemon_process.hpp"
#include "support/fake_openai_server.hpp"
#include "support/http_client.hpp"
#include "support/loopback_http_server.hpp"
#include "support/openai_driver.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <thread>

namespace vq::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
constexpr const char* kToken = "media-e2e-token";
constexpr const char* kMediaKey = "sk-media-secret-9876";

// An MP4 file as far as the type check reads it: "ftyp" at byte 4.
const std::string kVideoBytes = std::string("\0\0\0\x18", 4) + "ftypisom" + std::string(64, 'v');

// A video service: POST /v1/videos answers job "job-1"; GET /v1/videos/job-1 answers "pending"
// until `finish` is set and `pending_polls` polls have been answered, then "completed" with the
// download address; GET /files/out.mp4 is the video.
struct FakeVideoService {
  test::LoopbackHttpServer server;
  std::atomic<int> polls{0};
  std::atomic<bool> finish{true};
  int pending_polls = 2;

  FakeVideoService() {
    server.on("/v1/videos", [](const test::RecordedRequest&) {
      return test::ScriptedResponse::whole(200, {{"content-type", "application/json"}},
                                           R"({"id":"job-1","status":"queued"})");
    });
    server.on("/v1/videos/job-1", [this](const test::RecordedRequest&) {
      const int n = ++polls;
      json answer{{"status", "pending"}};
      if (finish && n > pending_polls)
        answer = {{"status", "completed"},
                  {"video", {{"url", server.url("/files/out.mp4")}, {"mime_type", "video/mp4"}}}};
      return test::ScriptedResponse::whole(200, {{"content-type", "application/json"}}, answer.dump());
    });
    server.on("/files/out.mp4", test::ScriptedResponse::whole(200, {{"content-type", "video/mp4"}}, kVideoBytes));
  }

  std::size_t count(std::string_view method, std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.method == method && r.path == path;
    return n;
  }
};

// The data directory: the bundled chat driver on the scripted model, and a media provider on
// the video service as the default video route, polled every second.
void write_data_dir(const fs::path& data, const test::FakeOpenAiServer& chat, const FakeVideoService& video) {
  test::write_openai_driver_data_dir(data, chat.base_url());
  const fs::path providers_file = data / "plugin" / "datas" / "@velquine.core" / "config.json";
  json providers = json::parse(test::read_text(providers_file));
  // The chat provider names its protocol, so a turn may ask for its model by name.
  for (auto& p : providers["providers"])
    if (p.value("name", "") == "local-llm") p["protocols"] = {"openai-compatible"};
  providers["providers"].push_back(
      json{{"name", "media-local"},
           {"enabled", true},
           {"baseUrl", video.server.url("/v1")},
           {"protocols", {"openai-compatible"}},
           {"accounts", {{{"id", "acc-m"}, {"key", kMediaKey}, {"enabled", true}}}},
           {"modelObjects", {{{"id", "vid-1"}, {"category", "video"}, {"protocol", "openai-compatible"}}}}});
  test::write_text(providers_file, providers.dump());
  const fs::path models_file = data / "core" / "models.json";
  json models = json::parse(test::read_text(models_file));
  models["categories"]["video"] = {
      {"defaultPrimary",
       {{"providerInstanceId", "media-local"}, {"modelId", "vid-1"}, {"wireProtocol", "openai-compatible"}}}};
  models["mediaPollIntervalMs"] = 1000;
  test::write_text(models_file, models.dump());
}

test::HttpAnswer rpc(std::uint16_t port, const std::string& path, const json& body) {
  return test::post_json(port, kToken, "/api/rpc/" + path, body);
}

// The task as the tasks API shows it; a daemon that went away shows as {"transport": error}.
json get_task(std::uint16_t port, const std::string& id) {
  try {
    const auto answer = test::http_call(
        port, {"GET", "/api/v1/tasks/get?taskId=" + id, {{"authorization", std::string("Bearer ") + kToken}}, ""});
    return json::parse(answer.body, nullptr, false);
  } catch (const std::exception& e) {
    return json{{"transport", e.what()}};
  }
}

json wait_task(std::uint16_t port, const std::string& id, const std::function<bool(const json&)>& done) {
  json last;
  for (int i = 0; i < 400; ++i) {
    last = get_task(port, id);
    if (done(last)) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "task " << id << " stayed " << last.dump();
  return last;
}

// The tool's answer as the model received it in the next request: the taskId it names.
std::string submitted_task_id(const test::FakeOpenAiServer& chat) {
  for (int i = 0; i < 400; ++i) {
    const auto bodies = chat.chat_bodies();
    if (bodies.size() >= 2) {
      const json tool_message = json::parse(bodies[1]).at("messages").back();
      const json content = json::parse(tool_message.value("content", "{}"), nullptr, false);
      EXPECT_EQ(content.value("mode", ""), "async") << tool_message.dump();
      return content.value("taskId", "");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "the model never saw the tool's answer";
  return "";
}

// Whether usage analytics holds the tool-call record of the task (read from its database,
// without asking the dashboard, whose reads would synchronise the task folders themselves).
bool analytics_has_task_record(const fs::path& data, const std::string& task_id) {
  for (int i = 0; i < 200; ++i) {
    try {
      auto conn = sqlite::Connection::open(layout::analytics_db_path(data).string(), sqlite::OpenFlags{true});
      if (conn.query_value<std::int64_t>("SELECT count(*) FROM task_tool_records WHERE id = ?1", task_id) == 1)
        return true;
    } catch (const std::exception&) {
      // Not created yet.
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

struct Daemon {
  test::DaemonProcess process;
  std::uint16_t port;
  Daemon(const fs::path& dir, const fs::path& data)
      : process({{"--data-dir", data.string(), "--host", "127.0.0.1", "--port", "0"},
                 {{"VELQUINE_AUTH_TOKEN", kToken}, {"HOME", dir.string()}},
                 dir}),
        port(test::wait_ready_port(process)) {}
};

// Starts a session and sends the message whose turn calls the scripted media tool; the session id.
// `extra` joins the send's body (a space, a model).
std::string ask_for_media(std::uint16_t port, const json& extra = json::object()) {
  const auto created = rpc(port, "session/chat/create", json::object());
  const std::string session_id = json::parse(created.body, nullptr, false).value("sessionId", "");
  json body{{"sessionId", session_id}, {"content", "make a video"}};
  body.update(extra);
  const auto sent = rpc(port, "session/chat/send", body);
  EXPECT_EQ(sent.status, 200u) << sent.body;
  return session_id;
}

void script_turn(test::FakeOpenAiServer& chat) {
  const json args{{"prompt", "a cat surfing at dawn"}, {"aspectRatio", "16:9"}};
  chat.push_answer(test::FakeChatAnswer::calling(
      {{"call_v", model::encode_tool_name("@velquine.core:video.generate"), {args.dump()}}}));
  chat.push_answer(test::FakeChatAnswer::streamed_text({"submitted"}));
}

// The stored video of a completed task: its one artifact under the workspace.
void expect_stored_video(const json& task, const fs::path& data) {
  ASSERT_EQ(task.value("status", ""), "completed") << task.dump();
  const std::string id = task.value("taskId", "");
  const json artifacts = task["result"]["artifacts"];
  ASSERT_EQ(artifacts.size(), 1u) << task.dump();
  EXPECT_EQ(artifacts[0].value("path", ""), "media/" + id + "/00.mp4");
  EXPECT_EQ(artifacts[0].value("mimeType", ""), "video/mp4");
  std::optional<fs::path> file;
  for (const auto& entry : fs::recursive_directory_iterator(data))
    if (entry.path().filename() == "00.mp4" && entry.path().parent_path().filename() == id) file = entry.path();
  ASSERT_TRUE(file) << "no stored video";
  EXPECT_EQ(test::read_text(*file), kVideoBytes);
  // The credential is in no task file.
  EXPECT_EQ(test::read_text(data / "tasks" / id / "task.json").find(kMediaKey), std::string::npos);
}

TEST(MediaGenerationDaemon, TurnSubmitsAVideoThatIsPolledDownloadedAndDelivered) {
  test::ScratchDir dir;
  const fs::path data = fs::canonical(dir.path()) / "data";
  test::FakeOpenAiServer chat;
  FakeVideoService video;
  write_data_dir(data, chat, video);
  script_turn(chat);

  Daemon daemon(dir.path(), data);
  ASSERT_NE(daemon.port, 0) << daemon.process.err();
  const std::string session_id = ask_for_media(daemon.port, json{{"spaceId", "space_studio"}, {"model", "fake-model"}});
  const std::string task_id = submitted_task_id(chat);
  ASSERT_FALSE(task_id.empty());

  const json task = wait_task(daemon.port, task_id, [](const json& t) {
    return t.value("status", "") == "completed" || t.value("status", "") == "failed";
  });
  expect_stored_video(task, data);
  // The ended task is in usage analytics before anyone opens the dashboard.
  EXPECT_TRUE(analytics_has_task_record(data, task_id));
  // The task carries the turn it came from: its space and the chat model the turn ran on.
  const json stored = json::parse(test::read_text(data / "tasks" / task_id / "task.json"));
  const json origin = stored["origin"]["context"];
  EXPECT_EQ(origin["spaceId"], "space_studio") << stored.dump();
  EXPECT_EQ(origin["teamId"], nullptr) << stored.dump();
  EXPECT_EQ(origin["projectId"], "space_studio") << stored.dump();
  EXPECT_EQ(origin["textModel"], "fake-model") << stored.dump();
  EXPECT_EQ(origin["textProvider"], nullptr) << stored.dump();
  EXPECT_EQ(video.count("POST", "/v1/videos"), 1u);
  EXPECT_EQ(video.count("GET", "/v1/videos/job-1"), 3u);
  EXPECT_EQ(video.count("GET", "/files/out.mp4"), 1u);
  const auto requests = video.server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().header("authorization"), std::string("Bearer ") + kMediaKey);
  const json submitted = json::parse(requests.front().body);
  EXPECT_EQ(submitted.value("prompt", ""), "a cat surfing at dawn");
  EXPECT_EQ(submitted.value("model", ""), "vid-1");
  EXPECT_EQ(submitted.value("aspect_ratio", ""), "16:9");

  // Delivery wakes the session: a continuation turn asks the model again.
  for (int i = 0; i < 200 && chat.chat_bodies().size() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GE(chat.chat_bodies().size(), 3u);
  // The continuation is an event turn: the model reads the system event on the turn's model, and
  // the session does not keep it as something the user said.
  const json continuation = json::parse(chat.chat_bodies().at(2));
  EXPECT_EQ(continuation.value("model", ""), json::parse(chat.chat_bodies().at(0)).value("model", ""));
  EXPECT_NE(continuation.dump().find("处理系统事件 task-event-" + task_id), std::string::npos) << continuation.dump();
  const json history = json::parse(rpc(daemon.port, "session/chat/history", json{{"sessionId", session_id}}).body);
  for (const auto& m : history["messages"]) {
    if (m.value("role", "") == "user") {
      EXPECT_EQ(m.value("content", "").find("处理系统事件"), std::string::npos) << m.dump();
    }
  }
  daemon.process.send_signal(SIGTERM);
  EXPECT_EQ(daemon.process.wait_exit(), 0) << daemon.process.err();
}

TEST(MediaGenerationDaemon, RestartInTheMiddleOfPollingResumesWithoutSubmittingAgain) {
  test::ScratchDir dir;
  const fs::path data = fs::canonical(dir.path()) / "data";
  test::FakeOpenAiServer chat;
  FakeVideoService video;
  video.finish = false;
  write_data_dir(data, chat, video);
  script_turn(chat);

  std::string task_id;
  {
    Daemon first(dir.path(), data);
    ASSERT_NE(first.port, 0) << first.process.err();
    ask_for_media(first.port);
    task_id = submitted_task_id(chat);
    ASSERT_FALSE(task_id.empty());
    // Killed while the job is being polled, its checkpoint holding the upstream job id.
    wait_task(first.port, task_id,
              [&](const json& t) { return video.polls >= 1 && t.value("status", "") == "running"; });
    first.process.send_signal(SIGKILL);
    first.process.wait_exit();
  }
  const json stored = json::parse(test::read_text(data / "tasks" / task_id / "task.json"));
  EXPECT_EQ(stored["checkpoint"].value("upstreamId", ""), "job-1") << stored.dump();
  // The next poll is due after the interval "mediaPollIntervalMs" of core/models.json sets.
  EXPECT_EQ(stored.value("nextPollUnixMs", std::int64_t{0}) - stored.value("updatedAtUnixMs", std::int64_t{0}), 1000)
      << stored.dump();

  video.finish = true;
  Daemon second(dir.path(), data);
  ASSERT_NE(second.port, 0) << second.process.err();
  const json task = wait_task(second.port, task_id, [](const json& t) {
    return t.value("status", "") == "completed" || t.value("status", "") == "failed";
  });
  expect_stored_video(task, data);
  EXPECT_EQ(video.count("POST", "/v1/videos"), 1u);
  // The restarted daemon delivers the result and wakes the session that asked for it.
  for (int i = 0; i < 200 && chat.chat_bodies().size() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GE(chat.chat_bodies().size(), 3u);
  EXPECT_NE(chat.chat_bodies().back().find(task_id), std::string::npos) << chat.chat_bodies().back();
  second.process.send_signal(SIGTERM);
  EXPECT_EQ(second.process.wait_exit(), 0) << second.process.err();
}

// A submission whose 2xx answer runs far past the bound of a JSON answer: the transfer ends at
// the bound, the task ends as possibly submitted (never resubmitted, never polled), and nothing
// is stored for it.
TEST(MediaGenerationDaemon, AnAnswerPastItsBoundFailsTheSubmissionAsPossiblySubmitted) {
  test::ScratchDir dir;
  const fs::path data = fs::canonical(dir.path()) / "data";
  test::FakeOpenAiServer chat;
  FakeVideoService video;
  // 48 MiB of a JSON text, in 1 MiB chunks: past the 32 MiB a JSON answer may bring.
  std::vector<std::string> chunks{"{\"pad\":\""};
  chunks.resize(49, std::string(1 << 20, 'p'));
  chunks.push_back("\",\"id\":\"job-1\"}");
  video.server.on("/v1/videos",
                  test::ScriptedResponse{.status = 200, .headers = {{"content-type", "application/json"}}, .chunks = chunks});
  write_data_dir(data, chat, video);
  script_turn(chat);

  Daemon daemon(dir.path(), data);
  ASSERT_NE(daemon.port, 0) << daemon.process.err();
  ask_for_media(daemon.port);
  const std::string task_id = submitted_task_id(chat);
  ASSERT_FALSE(task_id.empty());
  const json task = wait_task(daemon.port, task_id, [](const json& t) {
    const std::string status = t.value("status", "");
    return status == "unknown" || status == "failed" || status == "completed";
  });
  EXPECT_EQ(task.value("status", ""), "unknown") << task.dump();
  EXPECT_NE(task.dump().find("RESPONSE_TOO_LARGE"), std::string::npos) << task.dump();
  EXPECT_NE(task.dump().find("the answer passed its bound of 33554432 bytes"), std::string::npos) << task.dump();
  EXPECT_EQ(video.count("POST", "/v1/videos"), 1u);
  EXPECT_EQ(video.count("GET", "/v1/videos/job-1"), 0u);
  for (const auto& entry : fs::recursive_directory_iterator(data))
    EXPECT_FALSE(entry.path().filename() == task_id && entry.path().parent_path().filename() == "media")
        << "stored for the task: " << entry.path();
  daemon.process.send_signal(SIGTERM);
  EXPECT_EQ(daemon.process.wait_exit(), 0) << daemon.process.err();
}

// A provider driver of an installed extension whose media tools are shell scripts: submit
// answers job "j-7", poll answers the finished image; each keeps the arguments it was given.
void install_media_driver(const fs::path& data) {
  const fs::path ext = data / "plugin" / "files" / "@acme.media-driver";
  const json manifest{{"id", "@acme/media-driver"},
                      {"name", "Media Driver"},
                      {"version", "1.0.0"},
                      {"tools",
                       {{{"id", "submit"}, {"name", "Submit"}, {"type", "cli"}, {"command", "submit.sh"}},
                        {{"id", "poll"}, {"name", "Poll"}, {"type", "cli"}, {"command", "poll.sh"}}}},
                      {"providerDrivers",
                       {{{"id", "acme-media"},
                         {"driverKey", "acme-media"},
                         {"name", "Acme Media"},
                         {"defaultProtocols", {"acme-media"}},
                         {"mediaSubmitTool", "submit"},
                         {"mediaPollTool", "poll"}}}}};
  test::write_text(ext / "manifest.json", manifest.dump());
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "fox";
  const json done{{"status", "done"}, {"artifacts", {{{"dataBase64", base64_encode(png)}, {"mimeType", "image/png"}}}}};
  test::write_text(ext / "submit.sh",
                   "#!/bin/sh\ncat > \"$0.args\"\nprintf '%s' '{\"status\":\"queued\",\"jobId\":\"j-7\"}'\n");
  test::write_text(ext / "poll.sh", "#!/bin/sh\ncat > \"$0.args\"\nprintf '%s' '" + done.dump() + "'\n");
  for (const char* script : {"submit.sh", "poll.sh"}) fs::permissions(ext / script, fs::perms::owner_all);
}

// The data directory of the driver tests: the bundled chat driver on the scripted model, and the
// instance "acme-inst" bound to the command-backed driver, holding the image model "img-1" named
// "GPT-4o Mini".
void write_acme_data_dir(const fs::path& data, const test::FakeOpenAiServer& chat) {
  test::write_openai_driver_data_dir(data, chat.base_url());
  install_media_driver(data);
  const fs::path providers_file = data / "plugin" / "datas" / "@velquine.core" / "config.json";
  json providers = json::parse(test::read_text(providers_file));
  // The chat provider names its protocol, so a turn may ask for its model by name.
  for (auto& p : providers["providers"])
    if (p.value("name", "") == "local-llm") p["protocols"] = {"openai-compatible"};
  providers["providers"].push_back(
      json{{"name", "acme-inst"},
           {"enabled", true},
           {"driverKey", "acme-media"},
           {"protocols", {"acme-media"}},
           {"accounts", {{{"id", "acc-a"}, {"key", kMediaKey}, {"enabled", true}}}},
           {"modelObjects",
            {{{"id", "img-1"}, {"name", "GPT-4o Mini"}, {"category", "image"}, {"protocol", "acme-media"}}}}});
  test::write_text(providers_file, providers.dump());
  json models = json::parse(test::read_text(data / "core" / "models.json"));
  models["mediaPollIntervalMs"] = 1000;
  test::write_text(data / "core" / "models.json", models.dump());
}

void script_image_turn(test::FakeOpenAiServer& chat, const std::string& selector) {
  chat.push_answer(test::FakeChatAnswer::calling({{"call_i",
                                                   model::encode_tool_name("@velquine.core:image.generate"),
                                                   {json{{"prompt", "a red fox"}, {"model", selector}}.dump()}}}));
  chat.push_answer(test::FakeChatAnswer::streamed_text({"submitted"}));
}

TEST(MediaGenerationDaemon, ImageThroughACommandBackedProviderDriver) {
  test::ScratchDir dir;
  const fs::path data = fs::canonical(dir.path()) / "data";
  test::FakeOpenAiServer chat;
  write_acme_data_dir(data, chat);
  script_image_turn(chat, "acme-inst/img-1");

  Daemon daemon(dir.path(), data);
  ASSERT_NE(daemon.port, 0) << daemon.process.err();
  ask_for_media(daemon.port);
  const std::string task_id = submitted_task_id(chat);
  ASSERT_FALSE(task_id.empty());
  const json task = wait_task(daemon.port, task_id, [](const json& t) {
    return t.value("status", "") == "completed" || t.value("status", "") == "failed";
  });
  ASSERT_EQ(task.value("status", ""), "completed") << task.dump();
  EXPECT_EQ(task["result"]["artifacts"][0].value("path", ""), "media/" + task_id + "/00.png");

  const fs::path ext = data / "plugin" / "files" / "@acme.media-driver";
  const json submitted = json::parse(test::read_text(ext / "submit.sh.args"));
  EXPECT_EQ(submitted["input"], json({{"prompt", "a red fox"}}));
  EXPECT_EQ(submitted.value("modelId", ""), "img-1");
  const json polled = json::parse(test::read_text(ext / "poll.sh.args"));
  EXPECT_EQ(polled.value("externalTaskId", ""), "j-7");
  daemon.process.send_signal(SIGTERM);
  EXPECT_EQ(daemon.process.wait_exit(), 0) << daemon.process.err();
}

// A selector that names a model only once spaces and punctuation are ignored ("gpt4omini" for the
// model named "GPT-4o Mini") matches nothing: the task fails before anything is submitted, and the
// driver's submission tool never runs.
TEST(MediaGenerationDaemon, ASelectorDifferingInPunctuationSubmitsNothing) {
  test::ScratchDir dir;
  const fs::path data = fs::canonical(dir.path()) / "data";
  test::FakeOpenAiServer chat;
  write_acme_data_dir(data, chat);
  script_image_turn(chat, "gpt4omini");

  Daemon daemon(dir.path(), data);
  ASSERT_NE(daemon.port, 0) << daemon.process.err();
  ask_for_media(daemon.port);
  const std::string task_id = submitted_task_id(chat);
  ASSERT_FALSE(task_id.empty());
  const json task = wait_task(daemon.port, task_id, [](const json& t) {
    return t.value("status", "") == "completed" || t.value("status", "") == "failed";
  });
  ASSERT_EQ(task.value("status", ""), "failed") << task.dump();
  EXPECT_NE(task.dump().find("[INVALID_CONFIG] no image model matches 'gpt4omini'; available: acme-inst/img-1"),
            std::string::npos)
      << task.dump();
  EXPECT_FALSE(fs::exists(data / "plugin" / "files" / "@acme.media-driver" / "submit.sh.args"));
  const json stored = json::parse(test::read_text(data / "tasks" / task_id / "task.json"));
  EXPECT_FALSE(stored.value("checkpoint", json::object()).contains("upstreamId")) << stored.dump();
  daemon.process.send_signal(SIGTERM);
  EXPECT_EQ(daemon.process.wait_exit(), 0) << daemon.process.err();
}

// A model's local media references are read within one bound for the whole input (64 MiB): a
// reference to a 512 MiB workspace file, or a 40 MiB file named as both frames (the input would
// carry it twice), fails its task with [INVALID_ARGUMENT] before anything is read whole or sent.
// The files are sparse: they take no disk.
TEST(MediaGenerationDaemon, LocalReferencesPastTheInputBoundFailTheTaskAndSendNothing) {
  test::ScratchDir dir;
  const fs::path data = fs::canonical(dir.path()) / "data";
  test::FakeOpenAiServer chat;
  FakeVideoService video;
  write_data_dir(data, chat, video);
  const fs::path workspace = data / "workspaces" / "default";
  fs::create_directories(workspace);
  for (const auto& [name, size] : {std::pair{"huge.png", std::uintmax_t{512} << 20}, {"frame.png", std::uintmax_t{40} << 20}}) {
    test::write_text(workspace / name, "");
    fs::resize_file(workspace / name, size);
  }
  const json huge{{"prompt", "a cat"}, {"referenceImages", {"huge.png"}}};
  const json twice{{"prompt", "a dog"}, {"firstFrame", "frame.png"}, {"lastFrame", "frame.png"}};
  const std::string tool = model::encode_tool_name("@velquine.core:video.generate");
  chat.push_answer(test::FakeChatAnswer::calling({{"call_huge", tool, {huge.dump()}}, {"call_twice", tool, {twice.dump()}}}));
  chat.push_answer(test::FakeChatAnswer::streamed_text({"submitted"}));

  Daemon daemon(dir.path(), data);
  ASSERT_NE(daemon.port, 0) << daemon.process.err();
  ask_for_media(daemon.port);
  std::vector<std::string> task_ids;
  for (int i = 0; i < 400 && task_ids.empty(); ++i) {
    const auto bodies = chat.chat_bodies();
    const json second = bodies.size() >= 2 ? json::parse(bodies[1]) : json::object();
    if (second.contains("messages"))
      for (const json& m : second.at("messages"))
        if (m.value("role", "") == "tool")
          task_ids.push_back(json::parse(m.value("content", "{}"), nullptr, false).value("taskId", ""));
    if (task_ids.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(task_ids.size(), 2u);
  for (const std::string& id : task_ids) {
    ASSERT_FALSE(id.empty());
    const json task = wait_task(daemon.port, id, [](const json& t) {
      return t.value("status", "") == "completed" || t.value("status", "") == "failed";
    });
    EXPECT_EQ(task.value("status", ""), "failed") << task.dump();
    EXPECT_NE(task.dump().find("INVALID_ARGUMENT"), std::string::npos) << task.dump();
    EXPECT_NE(task.dump().find("local media references of one request exceed 64 MiB in all"), std::string::npos)
        << task.dump();
  }
  EXPECT_EQ(video.count("POST", "/v1/videos"), 0u);
  daemon.process.send_signal(SIGTERM);
  EXPECT_EQ(daemon.process.wait_exit(), 0) << daemon.process.err();
}

}  // namespace
}  // namespace vq::app
