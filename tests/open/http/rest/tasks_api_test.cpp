#include "open/http/rest/tasks_api.hpp"

#include "infra/task_records/task_files.hpp"
#include "infra/task_records/task_store.hpp"
#include "open/http/app_state.hpp"
#include "support/error_of.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace vq::http {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The process has no expected token: every request passes the check.
class TasksApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_->data_dir = dir_.path();
    state_->tasks = std::make_shared<tasks::TaskStore>(dir_.path());
  }
  void TearDown() override { rt_->shutdown(); }

  tasks::TaskRecord put(std::string id, std::int64_t created, tasks::TaskStatus status = tasks::TaskStatus::running,
                        std::string space = "sp") {
    tasks::TaskRecord r;
    r.task_id = std::move(id);
    r.space_id = std::move(space);
    r.status = status;
    r.created_at_unix_ms = r.updated_at_unix_ms = created;
    state_->tasks->write(tasks::task_record_path(dir_.path(), r.task_id), r);
    return r;
  }

  struct Reply {
    unsigned status;
    std::string body;
    Headers headers;
  };
  Reply call(rt::Task<Response> (*handler)(std::shared_ptr<AppState>, Request), std::string target,
             std::optional<std::string> range = std::nullopt) {
    Request req;
    req.method = "GET";
    req.target = std::move(target);
    if (range) req.headers.add("range", *range);
    auto run = [](decltype(handler) h, std::shared_ptr<AppState> s, Request r) -> rt::Task<Reply> {
      Response res = co_await h(std::move(s), std::move(r));
      std::string body = res.body;
      if (res.stream) {
        while (auto chunk = co_await res.stream->recv()) {
          EXPECT_LE(chunk->size(), 4096u);
          body += chunk->view();
        }
      }
      co_return Reply{res.status, std::move(body), std::move(res.headers)};
    };
    return rt_->block_on(run(handler, state_, std::move(req)));
  }

  test::ScratchDir dir_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::shared_ptr<rt::Runtime> rt_ = rt::Runtime::create({.worker_threads = 2});
};

TEST_F(TasksApiTest, ListFiltersAndLimits) {
  put("b", 5);
  put("a", 5);
  put("new", 9, tasks::TaskStatus::completed);
  put("other", 1, tasks::TaskStatus::running, "elsewhere");
  auto ids = [&](const std::string& query) {
    const Reply r = call(list_tasks, "/api/v1/tasks" + query);
    EXPECT_EQ(r.status, 200u) << r.body;
    std::vector<std::string> out;
    const json body = json::parse(r.body);
    for (const auto& item : body["items"]) out.push_back(item["taskId"]);
    return out;
  };
  EXPECT_EQ(ids(""), (std::vector<std::string>{"new", "a", "b", "other"}));
  EXPECT_EQ(ids("?limit=%207%20&status=running&spaceId=sp"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids("?spaceId=&space_id=elsewhere").size(), 4u);  // the first name present decides
  EXPECT_EQ(ids("?status="), ids(""));
  EXPECT_EQ(ids("?limit=2"), (std::vector<std::string>{"new", "a"}));
  EXPECT_EQ(ids("?status=failed"), std::vector<std::string>{});
  for (const char* bad : {"0", "201", "-1", "abc", ""}) {
    const Reply r = call(list_tasks, std::string("/api/v1/tasks?limit=") + bad);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(json::parse(r.body)["message"], "[INVALID_ARGUMENT] limit must be an integer from 1 to 200") << bad;
  }
  const Reply status = call(list_tasks, "/api/v1/tasks?status=Running");
  EXPECT_EQ(json::parse(status.body)["message"], "[INVALID_ARGUMENT] status Running is not a task status");
}

TEST_F(TasksApiTest, GetShowsResultAndProgress) {
  put("plain", 1);
  state_->tasks->update("plain", [](tasks::TaskRecord&) {});
  tasks::TaskRecord full = put("full", 2, tasks::TaskStatus::completed);
  state_->tasks->update("full", [](tasks::TaskRecord& r) {
    r.result = tasks::TaskResult{"hello", {}};
    r.progress = json{{"pct", 100}};
  });
  const json plain = json::parse(call(get_task, "/api/v1/tasks/get?execId=plain").body);
  EXPECT_FALSE(plain.contains("result"));
  EXPECT_FALSE(plain.contains("progress"));
  const json got = json::parse(call(get_task, "/api/v1/tasks/get?task_id=full&execId=plain").body);
  EXPECT_EQ(got["taskId"], "full");
  EXPECT_EQ(got["result"]["preview"], "hello");
  EXPECT_EQ(got["progress"]["pct"], 100);
  const struct {
    std::string query;
    unsigned status;
    std::string message;
  } refused[] = {
      {"", 400, "[INVALID_ARGUMENT] taskId is required"},
      {"?taskId=%20", 400, "[INVALID_ARGUMENT] taskId is required"},
      {"?taskId=a.b", 400, "[INVALID_ARGUMENT] task id a.b is not a safe directory name"},
      {"?taskId=nope", 404, "[NOT_FOUND] task nope does not exist"},
  };
  for (const auto& c : refused) {
    const Reply r = call(get_task, "/api/v1/tasks/get" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(json::parse(r.body)["message"], c.message);
  }
  StoreConnectTaskService connect(state_->tasks);
  EXPECT_EQ(connect.get_task(json{{"task_id", "full"}})["taskId"], "full");
  EXPECT_EQ(test::error_of([&] { connect.list_tasks(json{{"limit", 0}}); }),
            "[INVALID_ARGUMENT] limit must be an integer from 1 to 200");
  EXPECT_EQ(connect.list_tasks(json{{"limit", 1}})["items"].size(), 1u);
}

TEST(ByteRanges, ParsingAndRefusals) {
  const struct {
    std::string value;
    std::uint64_t length;
    std::uint64_t start, end;
    std::string error;
  } cases[] = {
      {"bytes=0-9", 100, 0, 9, ""},
      {" bytes=90- ", 100, 90, 99, ""},
      {"bytes=50-500", 100, 50, 99, ""},
      {"bytes=-10", 100, 90, 99, ""},
      {"bytes=-500", 100, 0, 99, ""},
      {"bytes=+1-+2", 100, 1, 2, ""},
      {"bytes=0-1", 0, 0, 0, "[INVALID_ARGUMENT] artifact is empty"},
      {"bytes=0-1\x01", 100, 0, 0, "[INVALID_ARGUMENT] Range header is not valid text"},
      {"Bytes=0-1", 100, 0, 0, "[INVALID_ARGUMENT] Range must use bytes"},
      {"bytes=0-1,3-4", 100, 0, 0, "[INVALID_ARGUMENT] multiple ranges are not supported"},
      {"bytes=5", 100, 0, 0, "[INVALID_ARGUMENT] Range is malformed"},
      {"bytes=x-1", 100, 0, 0, "[INVALID_ARGUMENT] Range start is not an integer"},
      {"bytes=100-", 100, 0, 0, "[INVALID_ARGUMENT] Range starts past the artifact"},
      {"bytes=1-y", 100, 0, 0, "[INVALID_ARGUMENT] Range end is not an integer"},
      {"bytes=5-4", 100, 0, 0, "[INVALID_ARGUMENT] Range end is before its start"},
      {"bytes=-", 100, 0, 0, "[INVALID_ARGUMENT] Range suffix is not an integer"},
      {"bytes=-0", 100, 0, 0, "[INVALID_ARGUMENT] Range suffix must be positive"},
  };
  for (const auto& c : cases) {
    if (c.error.empty()) {
      const ByteRange r = parse_byte_range(c.value, c.length);
      EXPECT_EQ(r.start, c.start) << c.value;
      EXPECT_EQ(r.end, c.end) << c.value;
    } else {
      EXPECT_EQ(test::error_of([&] { parse_byte_range(c.value, c.length); }), c.error) << c.value;
    }
  }
  EXPECT_EQ(mime_for_extension(" .PNG "), "image/png");
  EXPECT_EQ(mime_for_extension(""), "application/octet-stream");
  EXPECT_EQ(file_extension("dir/a.tar.gz"), "gz");
  EXPECT_EQ(file_extension(".bashrc"), "");
  EXPECT_EQ(file_extension(".."), "");
  EXPECT_EQ(file_extension("photo.png/"), "png");
  EXPECT_EQ(file_extension("dir/..//"), "");
}

TEST_F(TasksApiTest, OutputDownloadsStreamRangesAndRefuseLinks) {
  put("t1", 1);
  std::string log;
  for (int i = 0; i < 3000; ++i) log += "line " + std::to_string(i) + "\n";
  std::ofstream(dir_ / "tasks/t1/output.log") << log;
  const Reply whole = call(open_task_output, "/api/v1/tasks/output?taskId=t1");
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(whole.body, log);
  EXPECT_EQ(whole.headers.get("content-type"), "text/plain; charset=utf-8");
  const Reply part = call(open_task_output, "/api/v1/tasks/output?taskId=t1", "bytes=5-9");
  EXPECT_EQ(part.status, 206u);
  EXPECT_EQ(part.body, log.substr(5, 5));
  EXPECT_EQ(part.headers.get("content-range"), "bytes 5-9/" + std::to_string(log.size()));

  EXPECT_EQ(call(open_task_output, "/api/v1/tasks/output?taskId=t1&stream=stderr").status, 404u);
  EXPECT_EQ(call(open_task_output, "/api/v1/tasks/output?taskId=t1&stream=../x").status, 400u);
  std::ofstream(dir_ / "secret") << "secret";
  fs::create_symlink(dir_ / "secret", dir_ / "tasks/t1/stdout.log");
  const Reply link = call(open_task_output, "/api/v1/tasks/output?taskId=t1&stream=stdout");
  EXPECT_EQ(link.status, 500u);
  EXPECT_EQ(json::parse(link.body)["message"],
            "[STORAGE] task record is not a regular file: " + (dir_ / "tasks/t1/stdout.log").string());
  // Something other than a file or a link there is no stream yet.
  fs::create_directory(dir_ / "tasks/t1/stderr.log");
  const Reply folder = call(open_task_output, "/api/v1/tasks/output?taskId=t1&stream=stderr");
  EXPECT_EQ(folder.status, 404u);
  EXPECT_EQ(json::parse(folder.body)["message"], "[NOT_FOUND] task t1 has no stderr stream");
  EXPECT_EQ(call(open_task_output, "/api/v1/tasks/output?taskId=t1", "bytes=99999999-").status, 400u);
}

TEST_F(TasksApiTest, ArtifactsMustStayInTheirRoot) {
  fs::create_directories(dir_ / "work");
  std::ofstream(dir_ / "work/a.png") << "PNGDATA";
  std::ofstream(dir_ / "outside.txt") << "secret";
  fs::create_symlink(dir_ / "outside.txt", dir_ / "work/link.txt");
  put("t1", 1, tasks::TaskStatus::completed);
  const std::string root = fs::canonical(dir_ / "work").string();
  state_->tasks->update("t1", [&](tasks::TaskRecord& r) {
    r.result = tasks::TaskResult{nullptr,
                                 {{"task://t1/artifacts/0/a.png", "a.png", "a.png", "", root + "/a.png", root},
                                  {"task://t1/artifacts/1/link.txt", "link.txt", "link.txt", "text/plain",
                                   root + "/link.txt", root}}};
  });
  const Reply ok = call(get_task_artifact, "/api/v1/tasks/artifact?taskId=t1&index=0", "bytes=-4");
  EXPECT_EQ(ok.status, 206u);
  EXPECT_EQ(ok.body, "DATA");
  EXPECT_EQ(ok.headers.get("content-type"), "image/png");
  const struct {
    std::string query;
    unsigned status;
    std::string message;
  } refused[] = {
      {"?taskId=t1", 400, "[INVALID_ARGUMENT] index is required"},
      {"?taskId=t1&index=x", 400, "[INVALID_ARGUMENT] index must be a non-negative integer"},
      {"?taskId=t1&index=2", 400, "[INVALID_ARGUMENT] artifact index is not registered"},
      {"?taskId=t1&index=1", 403, "[PERMISSION_DENIED] artifact is outside its authorized root"},
  };
  for (const auto& c : refused) {
    const Reply r = call(get_task_artifact, "/api/v1/tasks/artifact" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(json::parse(r.body)["message"], c.message) << c.query;
  }
}

// A stored media type is served only when it can be a header value: one holding CR LF (or another
// control character) would split the head, so it is answered as a response that cannot be built,
// after the refusals that come before it, and the task is left as it was.
TEST_F(TasksApiTest, AStoredMediaTypeThatIsNoHeaderValueIsRefused) {
  fs::create_directories(dir_ / "work");
  std::ofstream(dir_ / "work/a.txt") << "0123456789";
  put("t1", 1, tasks::TaskStatus::completed);
  const std::string root = fs::canonical(dir_ / "work").string();
  const std::string refused = "[STORAGE] artifact response failed: the value of header Content-Type holds a control character";
  const struct {
    const char* what;
    std::string mime;
    std::optional<std::string> range;
    unsigned status;
    std::string outcome;  // the error message, or the content type served
  } cases[] = {
      {"CR LF", "text/plain\r\nX-Injected: 1", std::nullopt, 500, refused},
      {"LF", "text/plain\nX-Injected: 1", "bytes=0-1", 500, refused},
      {"NUL", std::string("text/plain\0x", 12), std::nullopt, 500, refused},
      {"DEL", "text/plain\x7f", std::nullopt, 500, refused},
      {"a refused range comes first", "text/plain\r\nX-Injected: 1", "bytes=5-2", 400,
       "[INVALID_ARGUMENT] Range end is before its start"},
      {"HTAB is kept", "text/plain;\tcharset=utf-8", std::nullopt, 200, "text/plain;\tcharset=utf-8"},
      {"bytes from 0x80 are kept", "text/caf\xc3\xa9", "bytes=8-", 206, "text/caf\xc3\xa9"},
  };
  const fs::path record = tasks::task_record_path(dir_.path(), "t1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    state_->tasks->update("t1", [&](tasks::TaskRecord& r) {
      r.result = tasks::TaskResult{nullptr, {{"task://t1/artifacts/0/a.txt", "a.txt", "a.txt", c.mime, root + "/a.txt", root}}};
    });
    const std::string before = test::read_text(record);
    const Reply r = call(get_task_artifact, "/api/v1/tasks/artifact?taskId=t1&index=0", c.range);
    EXPECT_EQ(r.status, c.status);
    if (c.status >= 400) {
      EXPECT_EQ(json::parse(r.body)["message"], c.outcome);
      EXPECT_EQ(r.headers.get("content-type"), "application/json");
      EXPECT_FALSE(r.headers.contains("x-injected"));
    } else {
      EXPECT_EQ(r.headers.get("content-type"), c.outcome);
      EXPECT_EQ(r.body, c.range ? "89" : "0123456789");
    }
    EXPECT_EQ(test::read_text(record), before);
  }
}

}  // namespace
}  // namespace vq::http
