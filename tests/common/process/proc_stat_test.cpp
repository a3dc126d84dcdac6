#include "common/process/proc_stat.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

namespace vq::process {
namespace {

// A command name may hold blanks and parentheses: the fields after it are still found, and a
// process that is gone has none.
TEST(ProcStat, FieldsAfterANameHoldingParenthesesAndBlanks) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::prctl(PR_SET_NAME, "a) 1 (b) x", 0, 0, 0);
    char c = 'r';
    [[maybe_unused]] auto n = ::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);

  std::istringstream fields(proc_stat_after_name(std::to_string(child)));
  std::string state;
  long long parent = 0;
  fields >> state >> parent;
  EXPECT_EQ(state.size(), 1u) << state;
  EXPECT_EQ(parent, ::getpid());
  EXPECT_FALSE(proc_stat_after_name("self").empty());

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(proc_stat_after_name(std::to_string(child)), "");
}

}  // namespace
}  // namespace vq::process
