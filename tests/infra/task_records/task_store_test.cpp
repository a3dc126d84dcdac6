#include "infra/task_records/task_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/error.hpp"
#include "common/log/capture.hpp"
#include "infra/task_records/task_files.hpp"
#include "support/error_of.hpp"
#include "support/scratch_dir.hpp"

namespace vq::tasks {
namespace {

namespace stdfs = std::filesystem;

TaskRecord record(std::string id, std::int64_t created, TaskStatus status = TaskStatus::queued) {
  TaskRecord r;
  r.task_id = std::move(id);
  r.created_at_unix_ms = created;
  r.updated_at_unix_ms = created;
  r.status = status;
  return r;
}

unsigned mode_of(const stdfs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(TaskPreview, CutsAtTwentyLinesOrFourKilobytes) {
  std::string lines25, lines20;
  for (int i = 0; i < 25; ++i) lines25 += "l" + std::to_string(i) + "\n";
  for (int i = 0; i < 20; ++i) lines20 += "x\n";
  const std::string long_line(5000, 'a');
  const std::string utf8 = std::string(4095, 'a') + "é";  // é straddles byte 4096
  const struct {
    std::string text;
    std::size_t kept;
    bool truncated;
    std::uint64_t lines;
  } cases[] = {
      {"", 0, false, 0},          {"a\n", 2, false, 1},           {"a\n\n", 3, false, 2},
      {"a", 1, false, 1},         {lines20, lines20.size(), false, 20}, {lines25, lines25.find("l20"), true, 25},
      {long_line, 4096, true, 1}, {utf8, 4095, true, 1},
  };
  for (const auto& c : cases) {
    const Preview p = build_text_preview(c.text);
    EXPECT_EQ(p.text, c.text.substr(0, c.kept));
    EXPECT_EQ(p.truncated, c.truncated);
    EXPECT_EQ(p.line_count, c.lines);
    EXPECT_EQ(p.byte_count, c.text.size());
  }
}

TEST(TaskOrigin, SessionRule) {
  auto with = [](std::string kind, std::string id, nlohmann::json ctx) {
    TaskRecord r;
    r.origin = TaskOrigin{std::move(kind), std::move(id), std::move(ctx)};
    return origin_session_id(r);
  };
  EXPECT_EQ(origin_session_id(TaskRecord{}), std::nullopt);
  EXPECT_EQ(with("session", "ses-1", nullptr), "ses-1");
  EXPECT_EQ(with("session", "", nullptr), std::nullopt);
  EXPECT_EQ(with("session", "ses-1", {{"sessionId", ""}}), std::nullopt);
  EXPECT_EQ(with("team", "t", {{"sessionId", "ses-2"}}), "ses-2");
  EXPECT_EQ(with("team", "t", {{"sessionId", 5}}), std::nullopt);
}

TEST(TaskRecordRead, MissingExecutionModeIsAsync) {
  const auto r = json::from_text<TaskRecord>(
      R"({"taskId":"t","spaceId":"","toolId":"x","executorId":"y","status":"queued","input":null,)"
      R"("createdAtUnixMs":1,"updatedAtUnixMs":1,"deadlineUnixMs":0,"nextPollUnixMs":0})");
  EXPECT_EQ(r.execution_mode, ExecutionMode::async);
}

TEST(TaskStoreFiles, PathsAndLinkRefusingReads) {
  test::ScratchDir d;
  EXPECT_EQ(test::error_of([&] { resolve_task_stream_path(d.path(), "a/b", "Output"); }),
            "[INVALID_ARGUMENT] unknown task stream Output");
  EXPECT_EQ(resolve_task_stream_path(d.path(), "t1", "stderr"), d / "tasks/t1/stderr.log");

  stdfs::create_directories(d / "tasks/real");
  std::ofstream(d / "tasks/real/task.json") << json::to_text(record("real", 1));
  stdfs::create_directory_symlink(d / "tasks/real", d / "tasks/linkdir");
  stdfs::create_directories(d / "tasks/linkfile");
  stdfs::create_symlink(d / "tasks/real/task.json", d / "tasks/linkfile/task.json");
  stdfs::create_directories(d / "tasks/folder/task.json");
  // Empty, or white space of any kind: no record yet.
  const std::vector<std::string> blanks = {"", "   ", "\u3000", "\u00a0\n", "\f", " \u2003\t"};
  for (std::size_t i = 0; i < blanks.size(); ++i) {
    stdfs::create_directories(d / ("tasks/blank" + std::to_string(i)));
    std::ofstream(d / ("tasks/blank" + std::to_string(i)) / "task.json") << blanks[i];
  }

  EXPECT_TRUE(read_task_record(d / "tasks/real/task.json"));
  EXPECT_EQ(read_task_record(d / "tasks/none/task.json"), std::nullopt);
  EXPECT_EQ(read_task_record(d / "tasks/folder/task.json"), std::nullopt);
  for (std::size_t i = 0; i < blanks.size(); ++i)
    EXPECT_EQ(read_task_record(d / ("tasks/blank" + std::to_string(i)) / "task.json"), std::nullopt) << i;
  EXPECT_EQ(test::error_of([&] { read_task_record(d / "tasks/linkfile/task.json"); }),
            "task record is not a regular file: " + (d / "tasks/linkfile/task.json").string());
  EXPECT_EQ(test::error_of([&] { read_task_record(d / "tasks/linkdir/task.json"); }),
            "task path is not a directory: " + (d / "tasks/linkdir").string());

  // Records are read whole up to 64 MiB; a larger file is refused as such, not parsed.
  stdfs::create_directories(d / "tasks/huge");
  const auto huge = d / "tasks/huge/task.json";
  const struct {
    std::uintmax_t size;
    std::string error_start;
  } sizes[] = {
      {(64u << 20) + 1, "failed to read " + huge.string() + ": task record is larger than 64 MiB"},
      {64u << 20, "failed to parse " + huge.string() + ": "},
  };
  for (const auto& c : sizes) {
    std::ofstream(huge).close();
    stdfs::resize_file(huge, c.size);  // sparse: cheap to make
    EXPECT_TRUE(test::error_of([&] { read_task_record(huge); }).starts_with(c.error_start)) << c.size;
  }
}

TEST(TaskStoreFiles, AtomicWriteIsPrivateAndReplacesStaleTemporaries) {
  test::ScratchDir d;
  TaskStore store(d / "root");
  const auto path = task_record_path(store.data_root(), "t1");
  store.write(path, record("t1", 1));
  EXPECT_EQ(mode_of(d / "root/tasks"), 0700u);
  EXPECT_EQ(mode_of(d / "root/tasks/t1"), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(slurp(path), encode_task_record(record("t1", 1)));
  EXPECT_EQ(slurp(path).back(), '}');

  std::ofstream(d / "root/tasks/t1/task.json.tmp") << "stale";
  store.write(path, record("t1", 2));
  EXPECT_FALSE(stdfs::exists(d / "root/tasks/t1/task.json.tmp"));
  stdfs::create_directory(d / "root/tasks/t1/task.json.tmp");
  EXPECT_EQ(test::error_of([&] { store.write(path, record("t1", 3)); }),
            "task temp is not a regular file: " + (d / "root/tasks/t1/task.json.tmp").string());
  EXPECT_EQ(store.get("t1")->created_at_unix_ms, 2);  // the failed write left the record alone
}

TEST(TaskStoreFiles, SpillsLongAsyncResults) {
  test::ScratchDir d;
  auto finished = [](nlohmann::json value, ExecutionMode mode = ExecutionMode::async) {
    TaskRecord r = record("t1", 1, TaskStatus::completed);
    r.execution_mode = mode;
    r.result = TaskResult{std::move(value), {}};
    return r;
  };
  TaskRecord small = finished(std::string(16384, 'x'));
  spill_task_output(d.path(), small);
  ASSERT_TRUE(small.output);
  EXPECT_EQ(small.result->value, std::string(16384, 'x'));
  EXPECT_FALSE(stdfs::exists(d / "tasks/t1/output.log"));

  TaskRecord big = finished(std::string(20000, 'y'));
  spill_task_output(d.path(), big);
  EXPECT_EQ(slurp(d / "tasks/t1/output.log"), std::string(20000, 'y'));
  EXPECT_EQ(big.result->value, nlohmann::json::object());
  EXPECT_EQ(big.output->text.size(), 4096u);
  EXPECT_TRUE(big.output->truncated);

  stdfs::remove_all(d / "tasks");
  stdfs::create_directories(d / "tasks/t1");
  std::ofstream(d / "tasks/t1/stdout.log") << "kept";
  TaskRecord streams = finished({{"stdout", std::string(9000, 'o')}, {"stderr", std::string(9000, 'e')},
                                 {"validation", {{"ok", true}}}});
  streams.status = TaskStatus::failed;
  spill_task_output(d.path(), streams);
  EXPECT_EQ(slurp(d / "tasks/t1/stdout.log"), "kept");
  EXPECT_EQ(slurp(d / "tasks/t1/stderr.log"), std::string(9000, 'e'));
  EXPECT_EQ(streams.result->value, (nlohmann::json{{"validation", {{"ok", true}}}}));

  for (TaskRecord untouched : {finished("x", ExecutionMode::sync), finished("x", ExecutionMode::interactive)}) {
    const TaskRecord before = untouched;
    spill_task_output(d.path(), untouched);
    EXPECT_EQ(untouched, before);
  }
}

TEST(TaskArtifactRef, ProvesTheFileStaysInItsRoot) {
  test::ScratchDir d;
  stdfs::create_directories(d / "root/sub");
  stdfs::create_directories(d / "root/media");
  std::ofstream(d / "root/sub/out.log") << "x";
  std::ofstream(d / "root/media/img.png") << "x";
  std::ofstream(d / "secret") << "x";
  stdfs::create_symlink(d / "secret", d / "root/escape");
  const auto ref = build_task_artifact_ref("task-1", 0, d / "root", " \\sub\\out.log", "text/plain");
  EXPECT_EQ(ref.path, "sub/out.log");
  EXPECT_EQ(ref.uri, "task://task-1/artifacts/0/out.log");
  EXPECT_EQ(ref.root, stdfs::canonical(d / "root").string());
  EXPECT_EQ(build_task_artifact_ref("task-1", 2, d / "root", "media/img.png", "image/png").uri,
            "task://task-1/artifacts/2/img.png");
  const struct {
    std::string root, rel, error;
  } refused[] = {
      {"root", "../secret", "[INVALID_ARTIFACT] artifact path must stay inside its authorized root"},
      {"root", "", "[INVALID_ARTIFACT] artifact path must stay inside its authorized root"},
      {"root", "escape", "[INVALID_ARTIFACT] artifact file escaped its authorized root"},
      {"root", "sub", "[INVALID_ARTIFACT] artifact file escaped its authorized root"},
      {"secret", "x", "[INVALID_ARTIFACT] artifact root must be a directory"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(test::error_of([&] { build_task_artifact_ref("t", 0, d / c.root, c.rel, ""); }), c.error) << c.rel;
}

TEST(TaskIndex, ListsNewestFirstWithoutRescans) {
  test::ScratchDir d;
  TaskStore store(d.path());
  EXPECT_TRUE(store.list().empty());
  EXPECT_FALSE(stdfs::exists(d / "tasks"));  // listing never creates the folder

  store.create(record("c", 5));
  store.create(record("b", 9));
  store.create(record("a", 9));
  const auto scans = store.scan_count();
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& r : store.list()) out.push_back(r->task_id);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b", "c"}));
  store.update("c", [](TaskRecord& r) { r.created_at_unix_ms = 10; });
  EXPECT_EQ(ids(), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(store.scan_count(), scans);  // own writes patch the index

  // A folder made by hand changes the fingerprint; the next listing scans and finds it.
  stdfs::create_directories(d / "tasks/z");
  std::ofstream(d / "tasks/z/task.json") << json::to_text(record("z", 20));
  EXPECT_EQ(ids().front(), "z");
  EXPECT_EQ(store.scan_count(), scans + 1);
  EXPECT_EQ(store.get("z")->created_at_unix_ms, 20);
}

TEST(TaskIndex, ScanSkipsWhatIsNotATaskAndLogsBrokenRecords) {
  test::ScratchDir d;
  stdfs::create_directories(d / "tasks/empty");
  stdfs::create_directories(d / "tasks/blank");
  std::ofstream(d / "tasks/blank/task.json") << "";
  std::ofstream(d / "tasks/file") << "x";
  stdfs::create_directories(d / "tasks/broken");
  std::ofstream(d / "tasks/broken/task.json") << "{";
  stdfs::create_directories(d / "tasks/x1");
  stdfs::create_directories(d / "tasks/x2");
  std::ofstream(d / "tasks/x1/task.json") << json::to_text(record("same", 1));
  std::ofstream(d / "tasks/x2/task.json") << json::to_text(record("same", 2));
  stdfs::permissions(d / "tasks/x1", stdfs::perms::all);
  log::ScopedCapture capture("error");
  TaskStore store(d.path());
  const auto all = store.list();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->task_id, "same");
  EXPECT_EQ(capture.find("task record could not be read").size(), 1u);
  EXPECT_EQ(mode_of(d / "tasks/x1"), 0700u);  // hardened before the first scan
  EXPECT_EQ(mode_of(d / "tasks/x1/task.json"), 0600u);
}

TEST(TaskIndex, SessionTasksHoldUnfinishedTasksOnly) {
  test::ScratchDir d;
  TaskStore store(d.path());
  TaskRecord r = record("t1", 1, TaskStatus::running);
  r.origin = TaskOrigin{"session", "ses-1", nullptr};
  store.create(r);
  store.list();
  EXPECT_EQ(store.session_tasks(), (std::map<std::string, std::string>{{"t1", "ses-1"}}));
  store.update("t1", [](TaskRecord& x) { x.status = TaskStatus::completed; });
  EXPECT_TRUE(store.session_tasks().empty());
}

TEST(TaskStore, UpdateRules) {
  test::ScratchDir d;
  TaskStore store(d.path());
  EXPECT_EQ(test::error_of([&] { store.update("nope", [](TaskRecord&) {}); }), "[NOT_FOUND] task nope does not exist");
  store.create(record("t1", 1));
  EXPECT_EQ(test::error_of([&] { store.create(record("t1", 2)); }), "[ALREADY_EXISTS] task t1 already exists");
  EXPECT_EQ(test::error_of([&] { store.update("t1", [](TaskRecord& r) { r.task_id = "t2"; }); }),
            "[INVALID_ARGUMENT] task id is immutable");
  EXPECT_EQ(test::error_of([&] { store.get("../x"); }),
            "[INVALID_ARGUMENT] task id ../x is not a safe directory name");
}

TEST(TaskStats, WritesRefreshAnExistingSnapshot) {
  test::ScratchDir d;
  TaskStore store(d.path());
  store.create(record("t0", 0));
  auto& registry = task_stats_registry();
  const std::string key = stdfs::canonical(d / "tasks").string();
  {
    std::lock_guard lock(registry.mutex);
    registry.folders[key] = TaskStatsFolder{};
  }
  store.create(record("t1", 1));
  {
    std::lock_guard lock(registry.mutex);
    EXPECT_EQ(registry.folders[key].generation, 1u);  // no snapshot: only the generation
    registry.folders[key].snapshot = std::make_shared<std::map<std::string, TaskStatsEntry>>();
  }
  TaskRecord out = record("t2", 2, TaskStatus::completed);
  out.output = Preview{"x", true, 1, 20000};
  store.create(out);
  for (int i = 0; i < 801; ++i) store.create(record("n" + std::to_string(i), 3));
  std::lock_guard lock(registry.mutex);
  const auto& snap = *registry.folders[key].snapshot;
  EXPECT_EQ(snap.size(), kTaskStatsLimit);
  registry.folders.erase(key);
}

}  // namespace
}  // namespace vq::tasks
