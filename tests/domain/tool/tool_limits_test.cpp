#include "domain/tool/tool_limits.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace vq {
namespace {

using nlohmann::json;

struct ParseCase {
  const char* name;
  const char* document;
  ToolLimits expected;
  std::vector<std::string> lines;
};

ToolLimits limits_of(std::uint64_t def, std::uint64_t max, std::map<std::string, std::uint64_t> tools = {},
                     std::uint64_t preview = 20, std::uint64_t inline_bytes = 4096) {
  return ToolLimits{def, max, std::move(tools), preview, inline_bytes};
}

TEST(ParseToolLimits, Table) {
  const std::vector<ParseCase> cases = {
      {"empty object", "{}", limits_of(120000, 600000), {}},
      {"nulls are defaults", R"({"max_timeout_ms":null,"default_timeout_ms":null,"tools":null})",
       limits_of(120000, 600000), {}},
      {"values in range", R"({"max_timeout_ms":300000,"default_timeout_ms":5000,"result_preview_lines":200,
                              "result_inline_max_bytes":1})",
       limits_of(5000, 300000, {}, 200, 1), {}},
      {"max 0", R"({"max_timeout_ms":0})", limits_of(120000, 600000),
       {"[tool_limits] ignoring invalid 'max_timeout_ms'=0; using 600000ms (allowed 1..=600000)"}},
      {"max too large", R"({"max_timeout_ms":700000})", limits_of(120000, 600000),
       {"[tool_limits] ignoring invalid 'max_timeout_ms'=700000; using 600000ms (allowed 1..=600000)"}},
      {"max not an integer", R"({"max_timeout_ms":"60000"})", limits_of(120000, 600000),
       {"[tool_limits] ignoring invalid 'max_timeout_ms'=\"60000\"; using 600000ms (allowed 1..=600000)"}},
      {"default above max", R"({"default_timeout_ms":900000})", limits_of(120000, 600000),
       {"[tool_limits] ignoring invalid 'default_timeout_ms'=900000; using 120000ms (allowed 1..=600000)"}},
      {"default above a smaller max", R"({"max_timeout_ms":60000,"default_timeout_ms":90000})",
       limits_of(120000, 60000),
       {"[tool_limits] ignoring invalid 'default_timeout_ms'=90000; using 120000ms (allowed 1..=60000)"}},
      {"absent default stays above a smaller max", R"({"max_timeout_ms":60000})", limits_of(120000, 60000), {}},
      {"negative and fractional", R"({"default_timeout_ms":-5,"max_timeout_ms":1.5})", limits_of(120000, 600000),
       {"[tool_limits] ignoring invalid 'max_timeout_ms'=1.5; using 600000ms (allowed 1..=600000)",
        "[tool_limits] ignoring invalid 'default_timeout_ms'=-5; using 120000ms (allowed 1..=600000)"}},
      {"tools not an object", R"({"tools":[1]})", limits_of(120000, 600000),
       {"[tool_limits] ignoring invalid 'tools'=[1]: expected an object"}},
      {"tool entries", R"({"tools":{" ":5,"a":0,"b":true,"c":600001," d ":7,"@velquine.core:shell.run":300000}})",
       limits_of(120000, 600000, {{" d ", 7}, {"@velquine.core:shell.run", 300000}}),
       {"[tool_limits] ignoring tool limit with empty tool name",
        "[tool_limits] ignoring invalid tools['a']=0; allowed 1..=600000",
        "[tool_limits] ignoring invalid tools['b']=true; allowed 1..=600000",
        "[tool_limits] ignoring invalid tools['c']=600001; allowed 1..=600000"}},
      {"tool entry above a smaller max", R"({"max_timeout_ms":1000,"default_timeout_ms":500,"tools":{"x":1001}})",
       limits_of(500, 1000), {"[tool_limits] ignoring invalid tools['x']=1001; allowed 1..=1000"}},
      {"retired default file", R"({"default_timeout_ms":120000,"max_timeout_ms":600000,
                                   "tools":{"@velquine.core:shell.run":120000}})",
       limits_of(120000, 600000), {}},
      {"retired default file, slash spelling", R"({"tools":{"@velquine/core/shell.run":120000}})",
       limits_of(120000, 600000), {}},
      {"shell entry kept beside another default", R"({"default_timeout_ms":1000,
                                                       "tools":{"@velquine.core:shell.run":120000}})",
       limits_of(1000, 600000, {{"@velquine.core:shell.run", 120000}}), {}},
      {"result settings out of range", R"({"result_preview_lines":0,"result_inline_max_bytes":20000})",
       limits_of(120000, 600000),
       {"[tool_limits] ignoring invalid 'result_preview_lines'=0; using 20 (allowed 1..=200)",
        "[tool_limits] ignoring invalid 'result_inline_max_bytes'=20000; using 4096 (allowed 1..=12288)"}},
  };
  for (const auto& c : cases) {
    ToolLimits limits;
    std::vector<std::string> lines;
    parse_tool_limits(limits, json::parse(c.document), "/d/core/tools.json",
                      [&](const std::string& line) { lines.push_back(line); });
    EXPECT_EQ(limits, c.expected) << c.name;
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

TEST(ParseToolLimits, NotAnObjectChangesNothing) {
  ToolLimits limits = limits_of(5, 10, {{"x", 3}});
  std::vector<std::string> lines;
  parse_tool_limits(limits, json::array({1}), "/d/core/tools.json",
                    [&](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(limits, limits_of(5, 10, {{"x", 3}}));
  EXPECT_EQ(lines, std::vector<std::string>{"[tool_limits] ignoring /d/core/tools.json: expected a JSON object"});
}

TEST(ToolTimeout, OwnEntryShellSpellingsAndDefault) {
  const ToolLimits colon = limits_of(120000, 600000, {{"@velquine.core:shell.run", 300000}, {"file_read", 9}});
  EXPECT_EQ(tool_timeout_ms(colon, "@velquine.core:shell.run"), 300000u);
  EXPECT_EQ(tool_timeout_ms(colon, "@velquine/core/shell.run"), 300000u);
  // No other spelling is normalised here.
  EXPECT_EQ(tool_timeout_ms(colon, "shell"), 120000u);
  EXPECT_EQ(tool_timeout_ms(colon, "@velquine.core:file.hash_read"), 120000u);
  EXPECT_EQ(tool_timeout_ms(colon, "file_read"), 9u);

  const ToolLimits both =
      limits_of(120000, 600000, {{"@velquine.core:shell.run", 1}, {"@velquine/core/shell.run", 2}});
  EXPECT_EQ(tool_timeout_ms(both, "@velquine/core/shell.run"), 2u);
  const ToolLimits slash = limits_of(7, 600000, {{"@velquine/core/shell.run", 2}});
  EXPECT_EQ(tool_timeout_ms(slash, "@velquine.core:shell.run"), 2u);
  EXPECT_EQ(tool_timeout_ms(slash, "other"), 7u);
}

TEST(ToolTimeout, ExecutionLimitAddsGraceAndSaturates) {
  EXPECT_EQ(tool_execution_limit_ms(limits_of(600000, 600000), "x"), 601000u);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(tool_execution_limit_ms(limits_of(kMax - 10, kMax), "x"), kMax);
  EXPECT_EQ(tool_execution_limit_ms(limits_of(kMax - 1000, kMax), "x"), kMax);
}

}  // namespace
}  // namespace vq
