// Which turns see a task: its session's turns only, or for a task without a session the
// contexts of the same space (no space on both sides being the same space).
#include <gtest/gtest.h>

#include "biz/tasks/task_tools.hpp"

namespace vq::tasks {
namespace {

TEST(TaskVisibility, SessionFirstThenSpace) {
  struct Case {
    std::optional<std::string> origin_session;
    std::string task_space;
    std::string context_session;
    std::optional<std::string> context_space;
    bool visible;
  };
  const Case cases[] = {
      {"ses-a", "s1", "ses-a", std::nullopt, true},
      {"ses-a", "s1", "ses-b", std::string("s1"), false},
      {std::nullopt, "", "ses-x", std::nullopt, true},
      {std::nullopt, "", "ses-x", std::string("s1"), false},
      {std::nullopt, "s1", "ses-x", std::nullopt, false},
      {std::nullopt, "s1", "ses-x", std::string("s1"), true},
      {std::nullopt, "s1", "ses-x", std::string("s2"), false},
  };
  for (const auto& c : cases) {
    TaskRecord record;
    record.task_id = "task-1";
    record.space_id = c.task_space;
    if (c.origin_session) record.origin = TaskOrigin{"session", *c.origin_session, nlohmann::json::object()};
    tool::ToolCallContext context;
    context.session_id = c.context_session;
    context.space_id = c.context_space;
    EXPECT_EQ(task_visible_to_context(context, record), c.visible)
        << c.origin_session.value_or("-") << " " << c.task_space << " " << c.context_space.value_or("-");
  }
}

}  // namespace
}  // namespace vq::tasks
