// A NUL inside a text handed to exec would cut it, so the child would run something other than
// the text that was checked. Every spawn refuses such a text before anything runs, and every
// exec or spawn call in src/ takes its texts from an ExecLine, so a new door cannot forget it.
#include "common/process/exec_line.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/process/child_process.hpp"
#include "support/build_paths.hpp"
#include "support/scratch_dir.hpp"
#include "support/source_text.hpp"

namespace vq::process {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

TEST(ExecLine, ANulInAnyTextRefusesTheSpawnAndNothingRuns) {
  test::ScratchDir dir;
  const fs::path marker = dir / "ran";
  const std::string touch = "touch '" + marker.string() + "'";
  struct Case {
    const char* name;
    SpawnRequest request;
  };
  const std::vector<std::string> env{"PATH=/usr/bin:/bin"};
  const Case cases[] = {
      {"argument cut before a second command", {"sh", {"-c", touch + "\0; exit 7"s}, env, {}, false}},
      {"argument of a group leader", {"sh", {"-c", touch + "\0 && exit 7"s}, env, {}, true}},
      {"program", {"sh\0x"s, {"-c", touch}, env, {}, false}},
      {"program given as a path", {"/bin/sh\0x"s, {"-c", touch}, env, {}, true}},
      {"environment entry", {"sh", {"-c", touch}, {"PATH=/usr/bin:/bin", "A=b\0c"s}, {}, false}},
      {"working directory", {"sh", {"-c", touch}, env, fs::path(dir.path().string() + "\0x"s), true}},
  };
  for (const auto& c : cases) {
    try {
      spawn_child(c.request);
      ADD_FAILURE() << c.name << ": started";
    } catch (const SpawnError& e) {
      EXPECT_EQ(e.code().value(), EINVAL) << c.name;
    }
    EXPECT_FALSE(fs::exists(marker)) << c.name;
  }
  // The same texts without the NUL run.
  auto runtime = rt::Runtime::create({.worker_threads = 2});
  ChildCommand ok;
  ok.spawn = {"sh", {"-c", touch}, env, dir.path(), false};
  EXPECT_EQ(runtime->block_on(run_child(ok)).exit_code, 0);
  EXPECT_TRUE(fs::exists(marker));
}

TEST(ExecLine, RefusesEachKindOfTextAndKeepsTheRest) {
  EXPECT_THROW(ExecLine("/bin/sh\0"s, {"sh"}, {}), SpawnError);
  EXPECT_THROW(ExecLine("/bin/sh", {"sh", "a\0"s}, {}), SpawnError);
  EXPECT_THROW(ExecLine("/bin/sh", {"sh"}, {"\0=x"s}), SpawnError);
  EXPECT_THROW(ExecLine("/bin/sh", {"sh"}, {}, "/tmp\0"s), SpawnError);
  const ExecLine line("/bin/sh", {"sh", "-c", "echo ok"}, {"A=1"});
  EXPECT_STREQ(line.path(), "/bin/sh");
  EXPECT_STREQ(line.argv()[2], "echo ok");
  EXPECT_EQ(line.argv()[3], nullptr);
  EXPECT_STREQ(line.envp()[0], "A=1");
  EXPECT_EQ(line.envp()[1], nullptr);
  EXPECT_EQ(line.working_dir(), nullptr);
}

// The calls that start a program, and whether their argument and environment vectors come from
// an ExecLine (`x.argv()` and `x.envp()`, or `x->…`); calls that take no such vectors (system,
// popen, the execl family) are always reported.
std::vector<std::string> exec_calls_without_line(const std::string& code) {
  std::vector<std::string> found;
  for (const std::string_view fn : {"execve", "execv", "execvp", "execvpe", "fexecve", "posix_spawn", "posix_spawnp",
                                    "execl", "execlp", "execle", "system", "popen"}) {
    for (std::size_t at = code.find(fn); at != std::string::npos; at = code.find(fn, at + 1)) {
      const auto word = [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'; };
      if ((at > 0 && word(code[at - 1])) || (at + fn.size() < code.size() && word(code[at + fn.size()]))) continue;
      std::size_t open = at + fn.size();
      while (open < code.size() && std::isspace(static_cast<unsigned char>(code[open]))) ++open;
      if (open >= code.size() || code[open] != '(') continue;
      // Skip a declaration or member of the same name (`x.system(`, `int system(`).
      if (at > 0 && (code[at - 1] == '.' || (at > 1 && code.compare(at - 2, 2, "->") == 0))) continue;
      int depth = 0;
      std::size_t close = open;
      for (; close < code.size(); ++close) {
        if (code[close] == '(') ++depth;
        if (code[close] == ')' && --depth == 0) break;
      }
      const std::string args = code.substr(open, close - open);
      const bool from_line = fn.starts_with("exec") || fn.starts_with("posix_spawn")
                                 ? (args.find(".argv()") != std::string::npos || args.find("->argv()") != std::string::npos) &&
                                       (args.find(".envp()") != std::string::npos || args.find("->envp()") != std::string::npos)
                                 : false;
      if (!from_line) found.push_back(std::string(fn) + args + ")");
    }
  }
  return found;
}

TEST(ExecLine, FindsSpawnsWhoseTextsAreNotChecked) {
  EXPECT_TRUE(exec_calls_without_line("::execve(line.path(), line.argv(), line.envp());").empty());
  EXPECT_TRUE(exec_calls_without_line("posix_spawn(&pid, l->path(), &fa, nullptr, l->argv(), l->envp());").empty());
  EXPECT_EQ(exec_calls_without_line("::execve(\"/bin/sh\", argv.data(), envp.data());").size(), 1u);
  EXPECT_EQ(exec_calls_without_line("posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ);").size(), 1u);
  EXPECT_EQ(exec_calls_without_line("std::system(cmd.c_str());").size(), 1u);
  EXPECT_EQ(exec_calls_without_line("FILE* f = popen(cmd, \"r\");").size(), 1u);
  EXPECT_TRUE(exec_calls_without_line(test::code_only("// execve(a, b, c)\nint posix_spawn_x(int);")).empty());
}

TEST(ExecLine, EverySpawnInTheDaemonTakesItsTextsFromOne) {
  const fs::path src = fs::path(test::source_dir()) / "src";
  std::size_t files = 0;
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
    ++files;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    for (const auto& call : exec_calls_without_line(test::code_only(text.str())))
      found.push_back(fs::relative(entry.path(), src).string() + ": " + call);
  }
  ASSERT_GT(files, 100u);
  EXPECT_TRUE(found.empty()) << "programs started with texts no ExecLine checked:\n" << testing::PrintToString(found);
}

}  // namespace
}  // namespace vq::process
