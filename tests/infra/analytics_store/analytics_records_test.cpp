// Tool-call records written as JSON by recording: fixed key order, token fields left out when
// unknown, escapes, and the text reads back (through the record codec) as the same records.
#include <gtest/gtest.h>

#include <limits>

#include "infra/analytics_store/analytics_records.hpp"

namespace vq::analytics {
namespace {

AnalyticsToolCallRecord record(std::string id) {
  AnalyticsToolCallRecord r;
  r.id = std::move(id);
  r.timestamp_unix_ms = 1'700'000'000'123;
  r.tool_name = "@velquine.core:file.read";
  r.agent_id = "agt_1";
  r.agent_name = "Agent";
  r.session_id = "ses-1";
  r.success = true;
  r.duration_ms = 12;
  r.counted = true;
  return r;
}

TEST(AnalyticsRecordsJson, DirectWriterMatchesCodecAndReadsBack) {
  struct Case {
    const char* name;
    AnalyticsToolCallRecord value;
  };
  std::vector<Case> cases;
  cases.push_back({"plain", record("c1")});
  auto escapes = record("c2");
  escapes.evidence = "{\"path\":\"a\\\\b\"}\n\t\x01 专属助理";
  escapes.error = "quote \" and \x1f";
  escapes.success = false;
  escapes.diagnostic_terminal = true;
  cases.push_back({"escapes", escapes});
  auto tokens = record("c3");
  tokens.schema_tokens = 0;
  tokens.result_tokens = std::numeric_limits<std::uint64_t>::max();
  tokens.duration_ms = -5;
  tokens.timestamp_unix_ms = std::numeric_limits<std::int64_t>::min();
  cases.push_back({"tokens and extremes", tokens});
  auto all_tokens = record("");
  all_tokens.schema_tokens = 1;
  all_tokens.argument_tokens = 2;
  all_tokens.result_tokens = 3;
  all_tokens.context_tokens = 4;
  cases.push_back({"every token, empty id", all_tokens});

  std::vector<AnalyticsToolCallRecord> list;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_tool_call_record(serialize_tool_call_record(c.value)), c.value);
    list.push_back(c.value);
  }
  EXPECT_EQ(serialize_tool_call_records({}), "[]");
  EXPECT_EQ(parse_tool_call_records(serialize_tool_call_records(list)), list);
  EXPECT_EQ(compact_tool_call_records_json(list), serialize_tool_call_records(list));  // no long evidence

  EXPECT_EQ(serialize_tool_call_records({cases[0].value}),
            R"([{"id":"c1","timestamp_unix_ms":1700000000123,"tool_name":"@velquine.core:file.read",)"
            R"("agent_id":"agt_1","agent_name":"Agent","session_id":"ses-1","success":true,"duration_ms":12,)"
            R"("error":"","evidence":"","counted":true,"diagnostic_terminal":false}])");
  EXPECT_NE(serialize_tool_call_record(all_tokens).find(
                R"("evidence":"","schema_tokens":1,"argument_tokens":2,"result_tokens":3,"context_tokens":4,)"
                R"("counted":true,)"),
            std::string::npos);
  EXPECT_NE(serialize_tool_call_record(escapes).find(R"("error":"quote \" and \u001f")"), std::string::npos);
}

// Long evidence keeps only its task id and skill references; a reference ends at a delimiter or
// at any white space, the ideographic and no-break spaces included.
TEST(AnalyticsRecordsJson, LongEvidenceIsCompactedToTaskIdAndSkillReferences) {
  const std::string pad = " " + std::string(300, 'x');
  struct Case {
    std::string tool, evidence, expected;
  };
  const Case cases[] = {
      {"shell", std::string(256, 'e'), std::string(256, 'e')},
      {"@velquine.core:skill.read", "skill://a b" + pad, "skill://a b" + pad},
      {"shell", R"({"taskId":"  tsk_1 ","note":")" + pad + R"("})", R"({"taskId":"tsk_1"})"},
      {"shell", "see skill://abc, skill:// and skill://abc;" + pad, "skill://abc"},
      {"shell", "skill://abc\u3000def" + pad, "skill://abc"},
      {"shell", "use /skills/docx/SKILL.md\u00a0then" + pad, "/skills/docx/SKILL.md"},
      {"shell", "nothing to keep" + pad, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(compact_tool_evidence(c.tool, c.evidence), c.expected) << c.evidence.substr(0, 40);
}

}  // namespace
// Many distinct references keep their order and each appears once, both kinds of marker mixed;
// the cost per reference is constant (bench/infra/analytics_references_bench.cpp).
TEST(AnalyticsRecordsJson, ManyDistinctReferencesCompactInOrder) {
  constexpr int kCount = 200000;
  std::string evidence;
  std::string expected;
  for (int i = 0; i < kCount; ++i) {
    const std::string ref = (i % 2 == 0 ? "skill://s" : "/skills/p") + std::to_string(i);
    evidence += ref + " " + ref + ",";  // each named twice
    if (i % 2 == 0) expected += (expected.empty() ? "" : " ") + ref;
  }
  for (int i = 1; i < kCount; i += 2) expected += " /skills/p" + std::to_string(i);  // the second marker's pass
  EXPECT_EQ(compact_tool_evidence("shell", evidence), expected);
}

}  // namespace vq::analytics
