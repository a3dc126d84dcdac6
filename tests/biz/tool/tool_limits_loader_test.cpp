#include "biz/tool/tool_limits_loader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/fs/read_file.hpp"
#include "support/scratch_dir.hpp"

namespace vq::tool {
namespace {

namespace fs = std::filesystem;

class ToolLimitsLoaderTest : public ::testing::Test {
 protected:
  test::ScratchDir dir;
  fs::path file = dir / "core" / "tools.json";
  std::vector<std::string> lines;

  void write(const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  ToolLimits load(std::optional<std::string> env = std::nullopt) {
    lines.clear();
    return load_tool_limits(dir.path(), env, [this](const std::string& line) { lines.push_back(line); });
  }
  std::string effective(std::uint64_t def, std::uint64_t max, bool created = false) const {
    return "[tool_limits] effective default=" + std::to_string(def) + "ms max=" + std::to_string(max) +
           "ms source=" + file.string() + (created ? " (created with defaults)" : "");
  }
};

TEST_F(ToolLimitsLoaderTest, MissingFileIsCreatedWithDefaults) {
  EXPECT_EQ(load(), ToolLimits{});
  EXPECT_EQ(lines, std::vector<std::string>{effective(120000, 600000, true)});
  std::error_code ec;
  EXPECT_EQ(read_file(file, ec, kConfigReadBound, Links::follow).value_or("<unread>"),
            "{\n  \"default_timeout_ms\": 120000,\n  \"max_timeout_ms\": 600000,\n  \"tools\": {}\n}");
  EXPECT_FALSE(fs::exists(file.string() + ".tmp." + std::to_string(::getpid())));

  // The second load reads the file it created.
  EXPECT_EQ(load(), ToolLimits{});
  EXPECT_EQ(lines, std::vector<std::string>{effective(120000, 600000)});
}

TEST_F(ToolLimitsLoaderTest, FileValuesAndProblems) {
  struct Case {
    const char* text;
    ToolLimits expected;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"  \n\t ", ToolLimits{}, {}},
      {R"({"default_timeout_ms":30000,"max_timeout_ms":60000,"tools":{"a":5}})",
       ToolLimits{30000, 60000, {{"a", 5}}, 20, 4096},
       {}},
      {"{not json", ToolLimits{}, {"[tool_limits] ignoring unparsable " + file.string() + ": "}},
      {"[]", ToolLimits{}, {"[tool_limits] ignoring " + file.string() + ": expected a JSON object"}},
  };
  for (const auto& c : cases) {
    write(c.text);
    const ToolLimits limits = load();
    EXPECT_EQ(limits, c.expected) << c.text;
    ASSERT_EQ(lines.size(), c.warnings.size() + 1) << c.text;
    for (std::size_t i = 0; i < c.warnings.size(); ++i) {
      EXPECT_EQ(lines[i].rfind(c.warnings[i], 0), 0u) << lines[i];
    }
    EXPECT_EQ(lines.back(), effective(limits.default_timeout_ms, limits.max_timeout_ms)) << c.text;
  }
  // A file that holds only blanks is left as it is.
  write(" ");
  load();
  std::error_code ec;
  EXPECT_EQ(read_file(file, ec, kConfigReadBound, Links::follow).value_or("<unread>"), " ");
}

TEST_F(ToolLimitsLoaderTest, UnreadableFileKeepsDefaults) {
  fs::create_directories(file);  // a folder where the file should be
  EXPECT_EQ(load(), ToolLimits{});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "[tool_limits] failed to read " + file.string() + ": Is a directory (os error 21); using defaults");
  EXPECT_EQ(lines[1], effective(120000, 600000));
}

TEST_F(ToolLimitsLoaderTest, EnvironmentOverride) {
  write(R"({"default_timeout_ms":50000,"max_timeout_ms":400000})");
  struct Case {
    std::optional<std::string> env;
    std::uint64_t default_ms;
    std::optional<std::string> warning;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 50000, std::nullopt},
      {"   ", 50000, std::nullopt},
      {" 30000 ", 30000, std::nullopt},
      {"400000", 400000, std::nullopt},
      {"0", 50000, "[tool_limits] ignoring invalid VELQUINE_TOOL_TIMEOUT_MS=0; keeping 50000ms (allowed 1..=400000)"},
      {"400001", 50000,
       "[tool_limits] ignoring invalid VELQUINE_TOOL_TIMEOUT_MS=400001; keeping 50000ms (allowed 1..=400000)"},
      {" soon ", 50000,
       "[tool_limits] ignoring invalid VELQUINE_TOOL_TIMEOUT_MS=soon; keeping 50000ms (allowed 1..=400000)"},
      {"-5", 50000,
       "[tool_limits] ignoring invalid VELQUINE_TOOL_TIMEOUT_MS=-5; keeping 50000ms (allowed 1..=400000)"},
      {std::string("\xff\xfe"), 50000, std::nullopt},  // not UTF-8: counts as unset
  };
  for (const auto& c : cases) {
    const ToolLimits limits = load(c.env);
    EXPECT_EQ(limits.default_timeout_ms, c.default_ms) << c.env.value_or("<unset>");
    std::vector<std::string> expected;
    if (c.warning) expected.push_back(*c.warning);
    expected.push_back(effective(c.default_ms, 400000));
    EXPECT_EQ(lines, expected) << c.env.value_or("<unset>");
  }
}

}  // namespace
}  // namespace vq::tool
