#include "infra/task_records/task_records.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <limits>

#include "common/error.hpp"
#include "common/fs/regular_file.hpp"
#include "support/error_of.hpp"
#include "support/scratch_dir.hpp"

namespace vq::tasks {
namespace {

namespace stdfs = std::filesystem;

TEST(TaskDirPath, AcceptsOnlyPlainTaskIds) {
  const stdfs::path d = "/data";
  EXPECT_EQ(task_dir_path(d, "task_1-A"), stdfs::path("/data/tasks/task_1-A"));
  EXPECT_EQ(task_dir_path(d, std::string(160, 'a')), d / "tasks" / std::string(160, 'a'));
  for (const std::string& bad : std::vector<std::string>{"", "..", "a/b", "a.b", "a b", "é", std::string(161, 'a')}) {
    try {
      task_dir_path(d, bad);
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "[INVALID_ARGUMENT] task id " + bad + " is not a safe directory name");
    }
  }
}

TaskRecord minimal(std::string id, TaskStatus status, std::optional<std::int64_t> finished, std::int64_t updated) {
  TaskRecord r;
  r.task_id = std::move(id);
  r.status = status;
  r.finished_at_unix_ms = finished;
  r.updated_at_unix_ms = updated;
  return r;
}

TEST(ParseTaskRecord, ReadsTheFieldsTheCleanUpNeeds) {
  EXPECT_EQ(parse_task_record(R"({"taskId":"t","status":"failed","updatedAtUnixMs":5,"extra":[1]})"),
            minimal("t", TaskStatus::failed, std::nullopt, 5));
  EXPECT_EQ(parse_task_record(R"({"taskId":"t","status":"completed","finishedAtUnixMs":-3,"updatedAtUnixMs":5})"),
            minimal("t", TaskStatus::completed, -3, 5));
  EXPECT_EQ(parse_task_record(R"({"taskId":"t","status":"completed","finishedAtUnixMs":null,"updatedAtUnixMs":5})"),
            minimal("t", TaskStatus::completed, std::nullopt, 5));
  for (const char* bad : {"", "[]", R"({"status":"failed","updatedAtUnixMs":5})", R"({"taskId":"t","updatedAtUnixMs":5})",
                          R"({"taskId":"t","status":"failed"})", R"({"taskId":"t","status":"failed","updatedAtUnixMs":1.5})",
                          R"({"taskId":"t","status":"done","updatedAtUnixMs":1})",
                          R"({"taskId":"t","status":"failed","updatedAtUnixMs":5,"finishedAtUnixMs":"x"})"}) {
    EXPECT_EQ(parse_task_record(bad), std::nullopt) << bad;
  }
}

TEST(TaskRecordJson, FullRecordRoundTripsInKeyOrder) {
  const std::string text =
      R"({"taskId":"task-1-1","spaceId":"sp","toolId":"@velquine.core:shell.run","executorId":"shell.live",)"
      R"("executionMode":"async","status":"completed","input":{"command":"ls"},"checkpoint":{"pid":4},)"
      R"("origin":{"kind":"session","id":"ses-1","context":{"turnId":"t1"}},"createdAtUnixMs":1,)"
      R"("updatedAtUnixMs":9,"startedAtUnixMs":2,"finishedAtUnixMs":9,"deadlineUnixMs":100,"nextPollUnixMs":0,)"
      R"("result":{"value":{"exitCode":0},"artifacts":[{"root":"/d/tasks/task-1-1","path":"stdout.log",)"
      R"("mimeType":"text/plain; charset=utf-8","uri":"task://task-1-1/artifacts/0/stdout.log",)"
      R"("absolutePath":"/d/tasks/task-1-1/stdout.log","name":"stdout.log"}]},)"
      R"("output":{"text":"a","truncated":false,"lineCount":1,"byteCount":1},)"
      R"("error":{"code":"X","message":"m"},"progress":{"pct":50},)"
      R"("delivery":{"eventId":"task-event-task-1-1","state":"accepted","turnId":"turn-task-1"}})";
  const TaskRecord r = json::from_text<TaskRecord>(text);
  EXPECT_EQ(r.execution_mode, ExecutionMode::async);
  ASSERT_TRUE(r.delivery);
  EXPECT_EQ(r.delivery->state, DeliveryState::accepted);
  EXPECT_EQ(json::to_text(r), text);

  // Absent optional fields are left out; the required scalars are always written.
  const std::string bare =
      R"({"taskId":"t","spaceId":"","toolId":"","executorId":"","executionMode":"async","status":"queued",)"
      R"("input":null,"createdAtUnixMs":0,"updatedAtUnixMs":3,"deadlineUnixMs":0,"nextPollUnixMs":0})";
  EXPECT_EQ(json::to_text(minimal("t", TaskStatus::queued, std::nullopt, 3)), bare);
  EXPECT_EQ(json::from_text<TaskRecord>(bare), minimal("t", TaskStatus::queued, std::nullopt, 3));
}

// A reference given as an array holds its six values in the written key order; each is required.
TEST(TaskRecordJson, ArtifactReferenceAsAnArrayReadsInKeyOrder) {
  const auto ref = json::from_text<TaskArtifactRef>(
      R"(["/d/tasks/t","out/a.png","image/png","task://t/artifacts/0/a.png","/d/tasks/t/out/a.png","a.png"])");
  EXPECT_EQ(ref.root, "/d/tasks/t");
  EXPECT_EQ(ref.path, "out/a.png");
  EXPECT_EQ(ref.mime_type, "image/png");
  EXPECT_EQ(ref.uri, "task://t/artifacts/0/a.png");
  EXPECT_EQ(ref.absolute_path, "/d/tasks/t/out/a.png");
  EXPECT_EQ(ref.name, "a.png");
  EXPECT_EQ(json::to_text(ref),
            R"({"root":"/d/tasks/t","path":"out/a.png","mimeType":"image/png","uri":"task://t/artifacts/0/a.png",)"
            R"("absolutePath":"/d/tasks/t/out/a.png","name":"a.png"})");
  EXPECT_NE(test::any_error_of([] { json::from_text<TaskArtifactRef>(R"(["/r","a","text/plain","u","/r/a"])"); })
                .find("invalid length 5, expected struct TaskArtifactRef with 6 elements"),
            std::string::npos);
}

// What a record holds as null, or leaves out, reads as absent and is written back in its one form.
TEST(TaskRecordJson, NullAndMissingMembersReadAsAbsent) {
  const std::string head = R"({"taskId":"t","spaceId":"","toolId":"","executorId":"",)";
  const std::string mode = R"("executionMode":"async",)";
  const std::string rest = R"("status":"queued","input":null,)";
  const std::string times = R"("createdAtUnixMs":0,"updatedAtUnixMs":3,"deadlineUnixMs":0,"nextPollUnixMs":0)";
  const struct {
    const char* name;
    std::string read;
    std::string written;
  } rows[] = {
      {"null execution mode", head + R"("executionMode":null,)" + rest + times + "}", head + mode + rest + times + "}"},
      {"null checkpoint and progress", head + mode + rest + R"("checkpoint":null,)" + times + R"(,"progress":null})",
       head + mode + rest + times + "}"},
      {"origin without context", head + mode + rest + R"("origin":{"kind":"session","id":"ses-x"},)" + times + "}",
       head + mode + rest + R"("origin":{"kind":"session","id":"ses-x","context":null},)" + times + "}"},
      {"result without artifacts", head + mode + rest + times + R"(,"result":{"value":1}})",
       head + mode + rest + times + R"(,"result":{"value":1,"artifacts":[]}})"},
      {"delivery with a null turn", head + mode + rest + times + R"(,"delivery":{"eventId":"e","state":"pending","turnId":null}})",
       head + mode + rest + times + R"(,"delivery":{"eventId":"e","state":"pending"}})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(json::to_text(json::from_text<TaskRecord>(row.read)), row.written);
  }
  EXPECT_EQ(json::from_text<TaskRecord>(rows[0].read).execution_mode, ExecutionMode::async);
  EXPECT_TRUE(json::from_text<TaskRecord>(rows[2].read).origin->context.is_null());
}

// Every always-written key but executionMode is required when reading (the lenient clean-up
// reader aside); snake-case keys are skipped, so a record that uses them misses its keys.
TEST(TaskRecordJson, RefusesRecordsWithoutTheirRequiredKeys) {
  const nlohmann::json bare = nlohmann::json::parse(json::to_text(minimal("t", TaskStatus::failed, std::nullopt, 5)));
  for (const char* key : {"taskId", "spaceId", "toolId", "executorId", "status", "input", "createdAtUnixMs",
                          "updatedAtUnixMs", "deadlineUnixMs", "nextPollUnixMs"}) {
    nlohmann::json missing = bare;
    missing.erase(key);
    EXPECT_NE(test::any_error_of([&] { json::from_text<TaskRecord>(missing.dump()); })
                  .find(std::string("missing field `") + key + "`"),
              std::string::npos)
        << key;
  }
  nlohmann::json snake = bare;
  snake.erase("toolId");
  snake["tool_id"] = "x";
  EXPECT_NE(test::any_error_of([&] { json::from_text<TaskRecord>(snake.dump()); }).find("missing field `toolId`"),
            std::string::npos);
  nlohmann::json no_value = bare;
  no_value["result"] = {{"artifacts", nlohmann::json::array()}};
  EXPECT_NE(test::any_error_of([&] { json::from_text<TaskRecord>(no_value.dump()); }).find("missing field `value`"),
            std::string::npos);
  nlohmann::json no_mode = bare;
  no_mode.erase("executionMode");
  EXPECT_EQ(json::from_text<TaskRecord>(no_mode.dump()).execution_mode, ExecutionMode::async);
  // The clean-up still reads what it decides by from such a record.
  nlohmann::json legacy{{"taskId", "t"}, {"status", "failed"}, {"updatedAtUnixMs", 5}};
  EXPECT_EQ(parse_task_record(legacy.dump()), minimal("t", TaskStatus::failed, std::nullopt, 5));
}

TEST(TaskTransitions, ReportsChangeTheRecord) {
  const TaskError err{"E", "boom"};
  const TaskResult res{nlohmann::json{{"ok", true}}, {}};
  const TaskDelivery pending{"task-event-t", DeliveryState::pending, std::nullopt, std::nullopt};

  TaskRecord r = minimal("t", TaskStatus::queued, std::nullopt, 0);
  r.error = err;
  EXPECT_EQ(apply_task_outcome(r, TaskProgress{{{"step", 1}}, nlohmann::json{{"pct", 10}}}, 100), TaskApply::updated);
  EXPECT_EQ(r.status, TaskStatus::running);
  EXPECT_EQ(r.started_at_unix_ms, 100);
  EXPECT_EQ(r.checkpoint, nlohmann::json({{"step", 1}}));
  EXPECT_EQ(r.progress, nlohmann::json({{"pct", 10}}));
  EXPECT_FALSE(r.error);
  // A second report keeps the first start and, without a progress value, the old progress.
  EXPECT_EQ(apply_task_outcome(r, TaskProgress{{{"step", 2}}, std::nullopt}, 200), TaskApply::updated);
  EXPECT_EQ(r.started_at_unix_ms, 100);
  EXPECT_EQ(r.updated_at_unix_ms, 200);
  EXPECT_EQ(r.progress, nlohmann::json({{"pct", 10}}));

  TaskRecord unknown = r;
  EXPECT_EQ(apply_task_outcome(unknown, TaskUnknown{err, std::nullopt}, 250), TaskApply::updated);
  EXPECT_EQ(unknown.status, TaskStatus::unknown);
  EXPECT_EQ(unknown.checkpoint, nlohmann::json({{"step", 2}}));  // kept without a new one
  EXPECT_EQ(unknown.error, err);
  EXPECT_EQ(unknown.delivery, pending);
  EXPECT_FALSE(unknown.finished_at_unix_ms);

  TaskRecord done = r;
  EXPECT_EQ(apply_task_outcome(done, TaskCompleted{res}, 300), TaskApply::finished);
  EXPECT_EQ(done.status, TaskStatus::completed);
  EXPECT_EQ(done.result, res);
  EXPECT_FALSE(done.progress);
  EXPECT_EQ(done.finished_at_unix_ms, 300);
  EXPECT_EQ(done.updated_at_unix_ms, 300);
  EXPECT_EQ(done.delivery, pending);
  // Terminal: every later report is dropped and the record stays as it was.
  const TaskRecord frozen = done;
  for (const TaskOutcome& later : std::vector<TaskOutcome>{TaskCompleted{}, TaskFailed{err, std::nullopt},
                                                           TaskProgress{1, std::nullopt}, TaskUnknown{err, 2}}) {
    EXPECT_EQ(apply_task_outcome(done, later, 999), TaskApply::unchanged);
    EXPECT_EQ(done, frozen);
  }

  TaskRecord failed = r;
  failed.result = res;
  failed.delivery = TaskDelivery{"kept", DeliveryState::accepted, "turn-1", std::nullopt};
  EXPECT_EQ(apply_task_outcome(failed, TaskFailed{err, std::nullopt}, 400), TaskApply::finished);
  EXPECT_EQ(failed.status, TaskStatus::failed);
  EXPECT_FALSE(failed.result);  // no partial result clears the old one
  EXPECT_EQ(failed.error, err);
  EXPECT_EQ(failed.delivery->event_id, "kept");  // an existing delivery is left alone
  EXPECT_EQ(apply_task_outcome(failed, TaskProgress{1, std::nullopt}, 500), TaskApply::unchanged);
}

TEST(TaskDelivery, Acceptance) {
  TaskRecord r = minimal("t", TaskStatus::completed, 1, 1);
  EXPECT_EQ(test::error_of([&] { accept_task_delivery(r, "turn-a", 5); }), "[CONFLICT] task has no delivery to accept");
  EXPECT_EQ(r.updated_at_unix_ms, 1);
  ensure_task_delivery(r);
  r.delivery->error = "busy";
  accept_task_delivery(r, "turn-a", 5);
  EXPECT_EQ(r.delivery, (TaskDelivery{"task-event-t", DeliveryState::accepted, "turn-a", std::nullopt}));
  EXPECT_EQ(r.updated_at_unix_ms, 5);
  accept_task_delivery(r, "turn-b", 6);
  EXPECT_EQ(r.delivery->turn_id, "turn-b");
  r.delivery->state = DeliveryState::failed;
  const TaskRecord before = r;
  EXPECT_EQ(test::error_of([&] { accept_task_delivery(r, "turn-c", 7); }),
            "[CONFLICT] failed delivery cannot be accepted");
  EXPECT_EQ(r, before);
}

TEST(TaskArtifacts, NamesAndResolution) {
  EXPECT_EQ(task_artifact_uri("task-1", 2, "a.png"), "task://task-1/artifacts/2/a.png");
  EXPECT_EQ(task_event_id("task-1"), "task-event-task-1");
  EXPECT_TRUE(is_synthetic_task("probe-1", "x"));
  EXPECT_TRUE(is_synthetic_task("x", "media-ui-2"));
  EXPECT_TRUE(is_synthetic_task("mock-", ""));
  EXPECT_FALSE(is_synthetic_task("task-probe-1", "media-3"));

  vq::test::ScratchDir d;
  const stdfs::path root = d / "root";
  stdfs::create_directories(root / "sub");
  std::ofstream(root / "sub" / "a.txt") << "a";
  std::ofstream(root / "b.txt") << "b";
  std::ofstream(d / "outside.txt") << "o";
  stdfs::create_symlink(d / "outside.txt", root / "link.txt");
  const std::string canon_root = stdfs::canonical(root).string();

  auto record_with = [&](TaskArtifactRef a) {
    TaskRecord r = minimal("t", TaskStatus::completed, 1, 1);
    r.result = TaskResult{nullptr, {std::move(a)}};
    return r;
  };
  auto artifact = [&](std::string rel, stdfs::path abs, stdfs::path art_root) {
    return TaskArtifactRef{"task://t/artifacts/0/x", std::move(rel), "x", "text/plain", abs.string(), art_root.string()};
  };
  const struct {
    TaskRecord record;
    std::size_t index;
    std::string error;
  } cases[] = {
      {minimal("t", TaskStatus::completed, 1, 1), 0, "[NOT_FOUND] task t has no artifact 0"},
      {record_with(artifact("sub/a.txt", root / "sub/a.txt", root)), 1, "[NOT_FOUND] task t has no artifact 1"},
      {record_with(artifact("a", root / "sub/a.txt", d / "gone")), 0,
       "[NOT_FOUND] artifact root is unavailable: No such file or directory (os error 2)"},
      {record_with(artifact("a", root / "nope.txt", root)), 0,
       "[NOT_FOUND] artifact file is unavailable: No such file or directory (os error 2)"},
      {record_with(artifact("link.txt", root / "link.txt", root)), 0,
       "[PERMISSION_DENIED] artifact is outside its authorized root"},
      {record_with(artifact("sub", root / "sub", root)), 0, "[PERMISSION_DENIED] artifact is outside its authorized root"},
      {record_with(artifact("b.txt", root / "sub/a.txt", root)), 0,
       "[PERMISSION_DENIED] artifact path does not match the persisted whitelist"},
      {record_with(artifact("sub/missing.txt", root / "sub/a.txt", root)), 0,
       "[NOT_FOUND] artifact path is unavailable: No such file or directory (os error 2)"},
      {record_with(artifact("sub/../sub/a.txt", root / "sub/./a.txt", root / "sub/..")), 0, ""},
  };
  for (const auto& c : cases) {
    const std::string got = test::error_of([&] { resolve_task_artifact(c.record, c.index); });
    EXPECT_EQ(got, c.error.empty() ? "<no error>" : c.error) << c.error;
  }
  const TaskArtifactRef ok = resolve_task_artifact(cases[8].record, 0);
  EXPECT_EQ(ok.root, canon_root);
  EXPECT_EQ(ok.absolute_path, canon_root + "/sub/a.txt");
  EXPECT_EQ(ok.path, "sub/../sub/a.txt");
}

TEST(TaskExecutions, Summary) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::vector<TaskExecutionEntry> entries;
    TaskExecutionSummary expected;
  } cases[] = {
      {{}, {}},
      {{{"sync", 10, false}, {"async", 5000, true}, {"interactive", 4096, true}, {"other", 1, false}},
       {4, 1, 1, 2, 2, 9107, 904}},
      {{{"sync", max, true}, {"async", max, true}}, {2, 1, 1, 0, 2, max, max}},
  };
  for (const auto& c : cases) EXPECT_EQ(summarize_task_executions(c.entries), c.expected);
  EXPECT_EQ(json::to_text(summarize_task_executions({{"sync", 1, false}})),
            R"({"totalExecutions":1,"syncCount":1,"asyncCount":0,"interactiveCount":0,"truncatedCount":0,)"
            R"("totalBytes":1,"savedContextBytes":0})");
}

TEST(ListTaskFolders, ReadsEveryFolderAndSkipsWhatItCannotRead) {
  vq::test::ScratchDir d;
  EXPECT_TRUE(list_task_folders(d.path()).empty());  // no tasks folder
  auto put = [&](const std::string& folder, const std::string& text) {
    stdfs::create_directories(d / "tasks" / folder);
    std::ofstream(d / "tasks" / folder / "task.json") << text;
  };
  put("b", R"({"taskId":"b","status":"running","updatedAtUnixMs":2})");
  put("a", R"({"taskId":"a","status":"failed","updatedAtUnixMs":1})");
  put("broken", "{");
  stdfs::create_directories(d / "tasks" / "empty");
  std::ofstream(d / "tasks" / "stray.json") << "{}";
  const auto records = list_task_folders(d.path());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].record.task_id, "a");
  EXPECT_EQ(records[0].folder, d / "tasks" / "a");
  EXPECT_EQ(records[1].record.task_id, "b");

  stdfs::remove_all(d / "tasks");
  std::ofstream(d / "tasks") << "not a folder";
  EXPECT_THROW(list_task_folders(d.path()), Error);
}

// The one read of a task folder's record: at most 64 MiB, refused before a byte is read (a sparse
// file costs no disk), never through a link and never waiting on a FIFO; a task folder that is
// a link is no task folder to the readers of records.
TEST(ReadTaskFolderRecord, BoundNoLinkNoFifo) {
  vq::test::ScratchDir d;
  const auto put = [&](const std::string& folder, const std::string& text) {
    stdfs::create_directories(d / "tasks" / folder);
    std::ofstream(d / "tasks" / folder / "task.json") << text;
  };
  const std::string record = R"({"taskId":"ok","status":"failed","updatedAtUnixMs":1})";
  put("ok", record);
  put("big", "");
  stdfs::resize_file(d / "tasks" / "big" / "task.json", (std::size_t{200} << 20));
  stdfs::create_directories(d / "elsewhere");
  std::ofstream(d / "elsewhere" / "task.json") << R"({"taskId":"linked","status":"failed","updatedAtUnixMs":1})";
  stdfs::create_directories(d / "tasks" / "record_link");
  stdfs::create_symlink(d / "elsewhere" / "task.json", d / "tasks" / "record_link" / "task.json");
  stdfs::create_directory_symlink(d / "elsewhere", d / "tasks" / "folder_link");
  stdfs::create_directories(d / "tasks" / "fifo");
  ASSERT_EQ(::mkfifo((d / "tasks" / "fifo" / "task.json").c_str(), 0600), 0);

  std::error_code ec;
  EXPECT_EQ(task_folder_paths(d.path(), ec),
            (std::vector<stdfs::path>{d / "tasks" / "big", d / "tasks" / "fifo", d / "tasks" / "ok",
                                      d / "tasks" / "record_link"}));
  EXPECT_FALSE(ec);
  EXPECT_EQ(read_task_folder_record(d / "tasks" / "ok", ec), record);
  struct Case {
    const char* folder;
    std::error_code error;
  };
  const Case refused[] = {
      {"big", std::make_error_code(std::errc::file_too_large)},
      {"record_link", std::make_error_code(std::errc::too_many_symbolic_link_levels)},
      {"fifo", vq::not_regular_file_error(S_IFIFO)},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(read_task_folder_record(d / "tasks" / c.folder, ec)) << c.folder;
    EXPECT_EQ(ec, c.error) << c.folder << ": " << ec.message();
  }
  // The clean-up lists a linked task folder (to take the link away), reading its record the same way.
  const auto records = list_task_folders(d.path());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].folder, d / "tasks" / "folder_link");
  EXPECT_EQ(records[0].record.task_id, "linked");
  EXPECT_EQ(records[1].record.task_id, "ok");
}

}  // namespace
}  // namespace vq::tasks
