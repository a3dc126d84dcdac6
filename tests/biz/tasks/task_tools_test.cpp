#include "biz/tasks/task_tools.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <fstream>

#include "biz/tasks/task_view.hpp"
#include "infra/task_records/task_files.hpp"
#include "support/scratch_dir.hpp"

namespace vq::tasks {
namespace {

using nlohmann::json;

TaskStreamPage page_of(const std::string& text, std::uint64_t offset, std::uint64_t limit,
                       std::optional<std::uint64_t> byte_offset = std::nullopt) {
  std::size_t pos = 0;
  return page_task_stream(
      [&](char* buf, std::size_t n) {
        const std::size_t k = std::min(n, text.size() - pos);
        std::copy_n(text.data() + pos, k, buf);
        pos += k;
        return k;
      },
      offset, limit, byte_offset);
}

TEST(TaskStreamPaging, LinesBytesAndCharacters) {
  std::string log100;
  for (int i = 0; i < 100; ++i) log100 += "line " + std::to_string(i) + "\n";
  const TaskStreamPage tail = page_of(log100, 95, 10);
  EXPECT_EQ(tail.content, "line 95\nline 96\nline 97\nline 98\nline 99\n");
  EXPECT_EQ(tail.total_lines, 100u);
  EXPECT_EQ(tail.next_offset, std::nullopt);
  EXPECT_EQ(page_of(log100, 0, 10).next_offset, 10u);

  const std::string long_line(40000, 'x');
  const TaskStreamPage first = page_of(long_line, 0, 10);
  EXPECT_EQ(first.content.size(), 16384u);
  EXPECT_EQ(first.next_byte_offset, 16384u);
  EXPECT_EQ(first.next_offset, std::nullopt);
  const TaskStreamPage second = page_of(long_line, 0, 10, 16384);
  EXPECT_EQ(second.next_byte_offset, 32768u);
  EXPECT_EQ(page_of(long_line, 0, 10, 32768).next_byte_offset, std::nullopt);

  // Never starts or ends inside a character.
  const std::string wide = std::string(16383, 'a') + "é" + "tail";
  const TaskStreamPage cut = page_of(wide, 0, 1);
  EXPECT_EQ(cut.content, std::string(16383, 'a'));
  EXPECT_EQ(cut.next_byte_offset, 16383u);
  EXPECT_EQ(page_of(wide, 0, 1, 16384).content, "tail");
  EXPECT_EQ(page_of("", 0, 5).total_lines, 0u);
  EXPECT_EQ(page_of("a\nb", 0, 5).total_lines, 2u);
}

class TaskToolsTest : public ::testing::Test {
 protected:
  TaskRecord put(std::string id, std::int64_t created, std::optional<std::string> session, std::string space = "sp") {
    TaskRecord r;
    r.task_id = std::move(id);
    r.space_id = std::move(space);
    r.tool_id = "@acme:job";
    r.status = TaskStatus::running;
    r.created_at_unix_ms = r.updated_at_unix_ms = created;
    if (session) r.origin = TaskOrigin{"session", *session, nullptr};
    store_->write(task_record_path(dir_.path(), r.task_id), r);
    return r;
  }
  ToolOutput call(std::string name, json args, std::optional<tool::ToolCallContext> ctx = caller()) {
    auto provider = std::make_shared<TaskToolProvider>(store_);
    auto bound = ctx ? provider->bind(*ctx) : provider;
    return rt_->block_on(bound->execute(std::move(name), std::move(args)));
  }
  static tool::ToolCallContext caller() {
    tool::ToolCallContext ctx;
    ctx.session_id = "ses-me";
    ctx.space_id = "sp";
    return ctx;
  }
  void TearDown() override { rt_->shutdown(); }

  test::ScratchDir dir_;
  std::shared_ptr<TaskStore> store_ = std::make_shared<TaskStore>(dir_.path());
  std::shared_ptr<rt::Runtime> rt_ = rt::Runtime::create({.worker_threads = 2});
};

TEST_F(TaskToolsTest, ListShowsWhatTheSessionMaySee) {
  put("mine", 3, "ses-me");
  put("other", 2, "ses-other");
  put("space", 1, std::nullopt);
  put("foreign-space", 0, std::nullopt, "elsewhere");
  TaskRecord waiting = put("waiting", 4, "ses-me");
  store_->update("waiting", [](TaskRecord& r) { r.progress = json{{"awaitingInput", true}}; });

  auto ids = [](const ToolOutput& out) {
    std::vector<std::string> v;
    for (const auto& item : out.value["items"]) v.push_back(item["taskId"]);
    return v;
  };
  EXPECT_EQ(ids(call("@velquine.core:task.list", json::object())),
            (std::vector<std::string>{"waiting", "mine", "space"}));
  EXPECT_EQ(ids(call("@velquine.core:task.list", {{"limit", 0}})), (std::vector<std::string>{"waiting"}));
  EXPECT_EQ(ids(call("@velquine.core:task.list", {{"status", "awaiting_input"}})), (std::vector<std::string>{"waiting"}));
  // A present null is a value, not an absent argument; a refused mode names the modes.
  const json modes{{"allowed", {"sync", "async", "interactive"}}};
  const std::string statuses = "; allowed: queued|starting|running|awaiting_input|unknown|completed|failed";
  const struct {
    json args;
    std::string error;
    json details;
  } refused[] = {
      {{{"mode", "Async"}}, "[INVALID_ARGUMENT] invalid mode 'Async'; allowed: sync|async|interactive", modes},
      {{{"mode", 3}}, "[INVALID_ARGUMENT] invalid mode '3'; allowed: sync|async|interactive", modes},
      {{{"mode", nullptr}}, "[INVALID_ARGUMENT] invalid mode 'null'; allowed: sync|async|interactive", modes},
      {{{"status", 5}}, "[INVALID_ARGUMENT] invalid status '5'" + statuses, json::object()},
      {{{"status", nullptr}}, "[INVALID_ARGUMENT] invalid status 'null'" + statuses, json::object()},
  };
  for (const auto& c : refused) {
    const ToolOutput out = call("@velquine.core:task.list", c.args);
    EXPECT_FALSE(out.ok) << c.args.dump();
    EXPECT_EQ(out.message, c.error);
    EXPECT_EQ(out.value, c.details) << c.args.dump();
  }
}

TEST_F(TaskToolsTest, ReadRefusalsAndResult) {
  put("mine", 3, "ses-me");
  put("other", 2, "ses-other");
  put("space", 1, std::nullopt);
  const struct {
    std::string tool;
    json args;
    std::optional<tool::ToolCallContext> ctx;
    std::string error;
  } refused[] = {
      {"@velquine.core:task.read", json::object(), caller(), "[INVALID_ARGUMENT] taskId is required"},
      {"@velquine.core:task.read", {{"taskId", ""}}, caller(), "[INVALID_ARGUMENT] taskId is required"},
      {"@velquine.core:task.read", {{"taskId", "nope"}}, caller(), "[NOT_FOUND] task nope does not exist"},
      {"@velquine.core:task.read", {{"taskId", "other"}}, caller(),
       "[PERMISSION_DENIED] task belongs to another session or space"},
      {"@velquine.core:task.read", {{"taskId", "mine"}, {"stream", "video"}}, caller(),
       "[INVALID_ARGUMENT] unknown task stream"},
      {"@velquine.core:task.read", {{"taskId", "mine"}}, std::nullopt,
       "[UNAUTHENTICATED] task tools require a trusted session"},
      {"@velquine.core:task.other", json::object(), caller(), "[NOT_FOUND] unknown task tool: @velquine.core:task.other"},
  };
  for (const auto& c : refused) EXPECT_EQ(call(c.tool, c.args, c.ctx).message, c.error) << c.args;
  EXPECT_TRUE(call("@velquine.core:task.read", {{"taskId", "space"}}).ok);

  store_->update("mine", [](TaskRecord& r) {
    r.status = TaskStatus::completed;
    r.result = TaskResult{json{{"stdout", "out\n"}, {"validation", {{"ok", true}}}}, {}};
  });
  {
    std::ofstream(dir_ / "tasks/mine/logs.log") << "a\nb\nc\n";
  }
  const ToolOutput logs = call("@velquine.core:task.read", {{"taskId", "mine"}, {"stream", "logs"}, {"limit", 2}});
  EXPECT_EQ(logs.value["content"], "a\nb\n");
  EXPECT_EQ(logs.value["nextOffset"], 2);
  EXPECT_EQ(logs.value["hasMore"], true);
  EXPECT_EQ(logs.value["availableStreams"], json({"output", "stdout", "logs"}));
  EXPECT_EQ(logs.value["validation"], json({{"ok", true}}));
  EXPECT_EQ(logs.value["artifacts"], json::array());
  EXPECT_FALSE(logs.value.contains("waitedMs"));
  EXPECT_EQ(call("@velquine.core:task.read", {{"taskId", "mine"}, {"stream", "stdout"}}).value["content"], "out\n");

  const ToolOutput waited = call("@velquine.core:task.wait", {{"taskId", "mine"}});
  ASSERT_TRUE(waited.value.contains("waitedMs"));
  EXPECT_LT(waited.value["waitedMs"].get<int>(), 30000);
  EXPECT_FALSE(call("@velquine.core:task.wait", {{"taskId", "mine"}, {"timeout_ms", 0}}).value.contains("waitedMs"));

  // Integers of 2^63 and more are large, not absent: each takes its cap or its place.
  constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();
  const ToolOutput capped = call("@velquine.core:task.read", {{"taskId", "mine"}, {"stream", "logs"}, {"limit", kHuge}});
  EXPECT_EQ(capped.value["content"], "a\nb\nc\n");  // the limit, capped at 2000
  const ToolOutput far = call("@velquine.core:task.read",
                              {{"taskId", "mine"}, {"stream", "logs"}, {"offset", std::uint64_t{1} << 63}});
  EXPECT_EQ(far.value["content"], "") << far.value.dump();
  EXPECT_EQ(far.value["hasMore"], false) << far.value.dump();
  // The last offset with a limit of 1 is past the end too, not back at line 0.
  const ToolOutput last = call("@velquine.core:task.read",
                               {{"taskId", "mine"}, {"stream", "logs"}, {"offset", kHuge}, {"limit", 1}});
  EXPECT_EQ(last.value["content"], "") << last.value.dump();
  EXPECT_EQ(last.value["hasMore"], false) << last.value.dump();
  EXPECT_EQ(last.value["nextOffset"], nullptr) << last.value.dump();
}

TEST_F(TaskToolsTest, StreamThatIsALinkIsRefused) {
  put("mine", 3, "ses-me");
  std::ofstream(dir_ / "secret") << "secret";
  std::filesystem::create_symlink(dir_ / "secret", dir_ / "tasks/mine/stdout.log");
  EXPECT_EQ(call("@velquine.core:task.read", {{"taskId", "mine"}, {"stream", "stdout"}}).message,
            "task record is not a regular file: " + (dir_ / "tasks/mine/stdout.log").string());
}

TEST(TaskViews, ShapesOfARecord) {
  TaskRecord r;
  r.task_id = "t1";
  r.tool_id = "@velquine.core:shell";
  r.origin = TaskOrigin{"session", "ses-1", json{{"toolCallId", "call-9"}}};
  json view = task_view_json(r);
  EXPECT_EQ(view["status"], "queued");
  EXPECT_EQ(view["callId"], "call-9");
  EXPECT_EQ(view["toolCallId"], "call-9");
  EXPECT_EQ(view["executionRef"], json({{"kind", "execution"}, {"id", "t1"}}));
  for (const char* absent : {"startedAtUnixMs", "finishedAtUnixMs", "error"}) EXPECT_FALSE(view.contains(absent));
  EXPECT_EQ(view["origin"], json({{"kind", "session"}, {"id", "ses-1"}}));

  std::string thirty;
  for (int i = 0; i < 30; ++i) thirty += "l\n";
  r.result = TaskResult{json{{"stdout", thirty}}, {}};
  json result = task_result_view(r);
  EXPECT_EQ(result["truncated"], true);
  EXPECT_EQ(result["lineCount"], 30);
  EXPECT_EQ(result["resultUri"], "task://t1/result");
  r.tool_id = "@velquine.core:image.generate";
  r.result = TaskResult{json{{"url", "x"}}, {TaskArtifactRef{"task://t1/artifacts/0/a.png", "a.png", "a.png",
                                                              "image/png", "/abs/a.png", "/abs"}}};
  result = task_result_view(r);
  EXPECT_EQ(result["preview"], R"({"url":"x"})");
  EXPECT_EQ(result["artifacts"][0], json({{"uri", "task://t1/artifacts/0/a.png"},
                                          {"path", "a.png"},
                                          {"name", "a.png"},
                                          {"mimeType", "image/png"}}));
}

}  // namespace
}  // namespace vq::tasks
