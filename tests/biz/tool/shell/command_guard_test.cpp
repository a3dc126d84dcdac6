#include "biz/tool/shell/command_guard.hpp"

#include <gtest/gtest.h>

namespace vq::tool::shell {
namespace {

TEST(CommandGuard, RefusesTheListedProgramsAndLetsTheRestRun) {
  struct Case {
    const char* command;
    const char* refused_as;  // nullptr: may run
  };
  const Case cases[] = {
      {"/bin/LS -la", "ls"},
      {"FOO=1 BAR=2 grep x y", "grep"},
      {"env -u HOME LANG=C rg x", "rg"},
      {"sudo nohup rm -rf build", "rm"},
      {"nice -n 5 rm -rf build", nullptr},
      {"env sudo rm x", nullptr},
      {"echo ok; rm x", nullptr},
      {"make && rm x", nullptr},
      {"cat <<EOF\nx\nEOF", nullptr},
      {"cat a > b", nullptr},
      {"cat notes.txt 2>&1", nullptr},
      {"cat notes.txt", "cat"},
      {"cat notes.txt &> out", "cat"},
      {"'rm' x", "rm"},
      {"\\rm x", "rm"},
      {"(ls)", "ls"},
      {"", nullptr},
      {"A=1 B=2", nullptr},
      {"sqlite3 db", "sqlite3"},
      {"pkill velquined", "pkill"},
      {"tree", "tree"},
      {"head -n 3 f", "head"},
      {"unlink f", "unlink"},
      {"exec find .", "find"},
      {"echo \"rm\"", nullptr},
  };
  for (const auto& c : cases) {
    const auto result = check_prohibited_command(c.command);
    if (!c.refused_as) {
      EXPECT_FALSE(result) << c.command << ": " << result.value_or("");
      continue;
    }
    ASSERT_TRUE(result) << c.command;
    EXPECT_EQ(result->rfind(std::string("Error: Prohibited command '") + c.refused_as + "'. ", 0), 0u)
        << c.command << ": " << *result;
  }
}

TEST(CommandGuard, MessagesNameTheNativeTool) {
  EXPECT_EQ(*check_prohibited_command("rm x"),
            "Error: Prohibited command 'rm'. File deletion via shell is forbidden. Please call the dedicated native "
            "tool '@velquine.core:file.delete' with 'path'.");
  EXPECT_EQ(*check_prohibited_command("ps aux"),
            "Error: Prohibited command 'ps'. Inspecting or signaling daemon processes via shell is forbidden. Please "
            "use native status, goal, or session tools to inspect state.");
  EXPECT_NE(check_prohibited_command("grep a b")->find("'@velquine.core:file.grep' with 'path' and 'pattern'."),
            std::string::npos);
  EXPECT_NE(check_prohibited_command("less f")->find("'@velquine.core:file.hash_read'"), std::string::npos);
  EXPECT_NE(check_prohibited_command("ls")->find("'@velquine.core:file.list' for directory contents"),
            std::string::npos);
  EXPECT_NE(check_prohibited_command("sqlite3")->find("internal databases"), std::string::npos);
}

TEST(CommandGuard, EnvAssignments) {
  EXPECT_TRUE(is_env_assignment("A=1"));
  EXPECT_TRUE(is_env_assignment("_x9="));
  EXPECT_FALSE(is_env_assignment("9A=1"));
  EXPECT_FALSE(is_env_assignment("=1"));
  EXPECT_FALSE(is_env_assignment("A-B=1"));
  EXPECT_FALSE(is_env_assignment("plain"));
}

}  // namespace
}  // namespace vq::tool::shell
