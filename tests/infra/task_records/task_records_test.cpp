#include "infra/task_records/task_records.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/error.hpp"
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
      EXPECT_EQ(std::string(e.what()), "[INVALID_ARGUMENT] invalid task id '" + bad + "'");
    }
  }
}

TEST(ParseTaskRecord, ReadsTheFieldsTheCleanUpNeeds) {
  EXPECT_EQ(parse_task_record(R"({"taskId":"t","status":"failed","updatedAtUnixMs":5,"extra":[1]})"),
            (TaskRecord{"t", "failed", std::nullopt, 5}));
  EXPECT_EQ(parse_task_record(R"({"taskId":"t","status":"completed","finishedAtUnixMs":-3,"updatedAtUnixMs":5})"),
            (TaskRecord{"t", "completed", -3, 5}));
  EXPECT_EQ(parse_task_record(R"({"taskId":"t","status":"completed","finishedAtUnixMs":null,"updatedAtUnixMs":5})"),
            (TaskRecord{"t", "completed", std::nullopt, 5}));
  for (const char* bad : {"", "[]", R"({"status":"failed","updatedAtUnixMs":5})", R"({"taskId":"t","updatedAtUnixMs":5})",
                          R"({"taskId":"t","status":"failed"})", R"({"taskId":"t","status":"failed","updatedAtUnixMs":1.5})",
                          R"({"taskId":"t","status":"failed","updatedAtUnixMs":5,"finishedAtUnixMs":"x"})"}) {
    EXPECT_EQ(parse_task_record(bad), std::nullopt) << bad;
  }
}

TEST(ListTaskRecords, ReadsEveryFolderAndSkipsWhatItCannotRead) {
  vq::test::ScratchDir d;
  EXPECT_TRUE(list_task_records(d.path()).empty());  // no tasks folder
  auto put = [&](const std::string& folder, const std::string& text) {
    stdfs::create_directories(d / "tasks" / folder);
    std::ofstream(d / "tasks" / folder / "task.json") << text;
  };
  put("b", R"({"taskId":"b","status":"running","updatedAtUnixMs":2})");
  put("a", R"({"taskId":"a","status":"failed","updatedAtUnixMs":1})");
  put("broken", "{");
  stdfs::create_directories(d / "tasks" / "empty");
  std::ofstream(d / "tasks" / "stray.json") << "{}";
  const auto records = list_task_records(d.path());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].task_id, "a");
  EXPECT_EQ(records[1].task_id, "b");

  stdfs::remove_all(d / "tasks");
  std::ofstream(d / "tasks") << "not a folder";
  EXPECT_THROW(list_task_records(d.path()), Error);
}

}  // namespace
}  // namespace vq::tasks
