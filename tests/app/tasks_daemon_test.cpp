// Black box: the daemon takes up the tasks a killed predecessor left behind and serves them
// over the tasks API, the downloads and the Connect task methods.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/daemon_process.hpp"
#include "support/http_client.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
constexpr const char* kToken = "tasks-e2e-token";

test::HttpAnswer get(std::uint16_t port, const std::string& target, std::optional<std::string> range = std::nullopt) {
  test::HttpCall call{"GET", target, {{"authorization", std::string("Bearer ") + kToken}}, ""};
  if (range) call.headers.emplace_back("range", *range);
  return test::http_call(port, call);
}

json task(const std::string& id, const std::string& executor, const std::string& status, std::int64_t created) {
  return {{"taskId", id},     {"spaceId", "sp"},         {"toolId", "@velquine.core:shell"},
          {"executorId", executor}, {"status", status},   {"input", nullptr},
          {"createdAtUnixMs", created}, {"updatedAtUnixMs", created}, {"deadlineUnixMs", 4102444800000},
          {"nextPollUnixMs", created}};
}

json wait_task(std::uint16_t port, const std::string& id, const std::function<bool(const json&)>& pred) {
  json last;
  for (int i = 0; i < 100; ++i) {
    last = json::parse(get(port, "/api/v1/tasks/get?taskId=" + id).body, nullptr, false);
    if (pred(last)) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "task " << id << " stayed " << last.dump();
  return last;
}

TEST(TasksDaemon, RecoversAndServesTasksAcrossAKill) {
  test::ScratchDir dir;
  const fs::path data = dir.path() / "data";
  // A live shell session cut off by the previous daemon, and a finished task whose delivery
  // never happened.
  // Its origin names no context: it is written back with a null one.
  json live_record = task("live-1", "shell.live", "running", 100);
  live_record["origin"] = {{"kind", "session"}, {"id", "ses-x"}};
  test::write_text(data / "tasks/live-1/task.json", live_record.dump());
  json done = task("done-1", "shell", "completed", 200);
  done["result"] = {{"value", "all good"}, {"artifacts", json::array()}};
  done["delivery"] = {{"eventId", "task-event-done-1"}, {"state", "pending"}};
  test::write_text(data / "tasks/done-1/task.json", done.dump());
  std::string log;
  for (int i = 0; i < 2000; ++i) log += "log line " + std::to_string(i) + "\n";
  test::write_text(data / "tasks/done-1/output.log", log);
  // A folder where a stream would be is no stream; a link there is refused.
  fs::create_directories(data / "tasks/done-1/screen.log");
  test::write_text(dir.path() / "secret.txt", "secret");
  fs::create_symlink(dir.path() / "secret.txt", data / "tasks/done-1/stdout.log");

  const test::DaemonProcess::Options options{{"--data-dir", data.string(), "--host", "127.0.0.1", "--port", "0"},
                                             {{"VELQUINE_AUTH_TOKEN", kToken}, {"HOME", dir.path().string()}},
                                             dir.path()};
  for (int generation = 0; generation < 2; ++generation) {
    test::DaemonProcess daemon(options);
    const std::uint16_t port = test::wait_ready_port(daemon);
    ASSERT_NE(port, 0) << daemon.err();

    const json live = wait_task(port, "live-1", [](const json& t) { return t.value("status", "") == "failed"; });
    EXPECT_EQ(live["error"], json({{"code", "DAEMON_RESTARTED"}, {"message", "Shell session ended when the daemon restarted"}}));
    const json finished = wait_task(port, "done-1", [](const json& t) { return t.contains("result"); });
    EXPECT_EQ(finished["result"]["preview"], "all good");

    const json list = json::parse(get(port, "/api/v1/tasks?limit=5").body);
    ASSERT_EQ(list["items"].size(), 2u);
    EXPECT_EQ(list["items"][0]["taskId"], "done-1");  // newest first
    EXPECT_EQ(get(port, "/api/v1/tasks?limit=0").status, 400u);
    EXPECT_EQ(get(port, "/api/v1/tasks/get?taskId=nope").status, 404u);
    EXPECT_EQ(test::http_call(port, {"GET", "/api/v1/tasks", {}, ""}).status, 401u);

    const auto whole = get(port, "/api/v1/tasks/output?taskId=done-1");
    EXPECT_EQ(whole.status, 200u);
    EXPECT_EQ(whole.body, log);
    // Files go out with their length, never in chunks.
    EXPECT_EQ(whole.header("content-length"), std::to_string(log.size()));
    EXPECT_FALSE(whole.has_header("transfer-encoding"));
    const auto part = get(port, "/api/v1/tasks/output?taskId=done-1", "bytes=-9");
    EXPECT_EQ(part.status, 206u);
    EXPECT_EQ(part.body, log.substr(log.size() - 9));
    EXPECT_EQ(part.header("content-range"), "bytes " + std::to_string(log.size() - 9) + "-" +
                                                 std::to_string(log.size() - 1) + "/" + std::to_string(log.size()));
    EXPECT_EQ(part.header("content-length"), "9");
    EXPECT_FALSE(part.has_header("transfer-encoding"));
    EXPECT_EQ(get(port, "/api/v1/tasks/output?taskId=done-1&stream=stderr").status, 404u);
    const auto folder = get(port, "/api/v1/tasks/output?taskId=done-1&stream=screen");
    EXPECT_EQ(folder.status, 404u);
    EXPECT_EQ(json::parse(folder.body)["message"], "[NOT_FOUND] task done-1 has no screen stream");
    const auto link = get(port, "/api/v1/tasks/output?taskId=done-1&stream=stdout");
    EXPECT_EQ(link.status, 500u);
    EXPECT_EQ(json::parse(link.body)["message"],
              "[STORAGE] task record is not a regular file: " + (data / "tasks/done-1/stdout.log").string());
    EXPECT_TRUE(fs::is_symlink(data / "tasks/done-1/stdout.log"));

    const auto connect = test::http_call(
        port, {"POST", "/velquine.v1.HostService/ListTasks",
               {{"authorization", std::string("Bearer ") + kToken}, {"content-type", "application/json"}},
               R"({"status":"failed"})"});
    EXPECT_EQ(connect.status, 200u) << connect.body;
    const json items = json::parse(connect.body)["items"];
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["taskId"], "live-1");

    daemon.send_signal(SIGKILL);
    daemon.wait_exit();
  }
  // The pending delivery of the finished task (no origin session) was settled once.
  const json stored = json::parse(test::read_text(data / "tasks/done-1/task.json"));
  EXPECT_EQ(stored["delivery"]["state"], "accepted");
  const json ended = json::parse(test::read_text(data / "tasks/live-1/task.json"));
  EXPECT_EQ(ended["origin"], json::parse(R"({"kind":"session","id":"ses-x","context":null})")) << ended.dump();
}

// A task.json without the keys every record carries is not a task: the listing leaves it out,
// the get answers why it cannot be read (also for a file too large to be a record), and the
// file stays as it was. A null execution mode is
// no mode: the record is an asynchronous task.
TEST(TasksDaemon, RecordsWithoutTheirRequiredKeysAreNotServed) {
  test::ScratchDir dir;
  const fs::path data = dir.path() / "data";
  test::write_text(data / "tasks/ok-1/task.json", task("ok-1", "shell", "completed", 100).dump());
  json mode_null = task("modenull-1", "shell", "completed", 50);
  mode_null["executionMode"] = nullptr;
  test::write_text(data / "tasks/modenull-1/task.json", mode_null.dump());
  const json error{{"code", "E"}, {"message", "m"}};
  json snake = task("snake-1", "shell", "failed", 200);
  snake.erase("toolId");
  snake["tool_id"] = "@velquine.core:shell";
  json no_value = task("novalue-1", "shell", "completed", 300);
  no_value["result"] = {{"artifacts", json::array()}};
  const std::map<std::string, std::string> refused = {
      {"lacks-1", json{{"taskId", "lacks-1"}, {"status", "failed"}, {"updatedAtUnixMs", 5}, {"error", error}}.dump()},
      {"snake-1", snake.dump()},
      {"novalue-1", no_value.dump()}};
  for (const auto& [id, text] : refused) test::write_text(data / "tasks" / id / "task.json", text);
  // Larger than any record can be: refused as such (a sparse file, cheap to make).
  const fs::path huge = data / "tasks/huge-1/task.json";
  test::write_text(huge, "");
  fs::resize_file(huge, (64u << 20) + 1);

  test::DaemonProcess daemon({{"--data-dir", data.string(), "--host", "127.0.0.1", "--port", "0"},
                              {{"VELQUINE_AUTH_TOKEN", kToken}, {"HOME", dir.path().string()}},
                              dir.path()});
  const std::uint16_t port = test::wait_ready_port(daemon);
  ASSERT_NE(port, 0) << daemon.err();
  const json list = json::parse(get(port, "/api/v1/tasks").body);
  ASSERT_EQ(list["items"].size(), 2u) << list.dump();
  EXPECT_EQ(list["items"][0]["taskId"], "ok-1");
  EXPECT_EQ(list["items"][1]["taskId"], "modenull-1");
  const std::map<std::string, std::string> missing = {
      {"lacks-1", "spaceId"}, {"snake-1", "toolId"}, {"novalue-1", "value"}};
  for (const auto& [id, key] : missing) {
    const auto got = get(port, "/api/v1/tasks/get?taskId=" + id);
    EXPECT_EQ(got.status, 500u) << id << " " << got.body;
    const std::string message = json::parse(got.body, nullptr, false).value("message", "");
    EXPECT_NE(message.find("[STORAGE] failed to parse " + (data / "tasks" / id / "task.json").string() + ": "),
              std::string::npos)
        << message;
    EXPECT_NE(message.find("missing field `" + key + "`"), std::string::npos) << message;
  }
  const auto too_big = get(port, "/api/v1/tasks/get?taskId=huge-1");
  EXPECT_EQ(too_big.status, 500u) << too_big.body;
  EXPECT_EQ(json::parse(too_big.body, nullptr, false).value("message", ""),
            "[STORAGE] failed to read " + huge.string() + ": task record is larger than 64 MiB");
  EXPECT_EQ(get(port, "/api/v1/tasks/get?taskId=ok-1").status, 200u);
  const auto mode_less = get(port, "/api/v1/tasks/get?taskId=modenull-1");
  EXPECT_EQ(mode_less.status, 200u) << mode_less.body;
  EXPECT_EQ(get(port, "/api/v1/tasks/get?taskId=none-1").status, 404u);
  daemon.send_signal(SIGTERM);
  daemon.wait_exit();
  for (const auto& [id, text] : refused) EXPECT_EQ(test::read_text(data / "tasks" / id / "task.json"), text) << id;
  EXPECT_EQ(fs::file_size(huge), (64u << 20) + 1);
}

}  // namespace
}  // namespace vq::app
