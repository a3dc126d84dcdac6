#include "biz/team/schedule_expression.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/util/time.hpp"

namespace vq::team {
namespace {

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

std::int64_t at(const char* rfc3339) { return *parse_rfc3339(rfc3339); }

// The next runs after `from`, as UTC texts.
std::vector<std::string> runs(const char* expr, const char* zone, const char* from, int n) {
  const auto parsed = parse_schedule(expr, zone);
  std::vector<std::string> out;
  std::int64_t now = at(from);
  for (int i = 0; i < n; ++i) {
    const auto next = next_run_after(parsed, 0, now);
    if (!next) break;
    out.push_back(format_rfc3339_utc(*next));
    now = *next;
  }
  return out;
}

TEST(ScheduleExpression, RefusesMalformedExpressions) {
  const std::string daily = "[INVALID_ARGUMENT] daily schedule must use HH:mm";
  const std::string interval =
      "[INVALID_ARGUMENT] interval schedule must use a positive number of minutes, such as 60m";
  const std::string five = "[INVALID_ARGUMENT] cron schedule must have five fields (minute hour day month weekday)";
  const std::pair<const char*, std::string> cases[] = {
      {"schedule:daily:9:30", daily},
      {"schedule:daily:09:30:00", daily},
      {"schedule:daily:24:00", daily},
      {"schedule:daily:0930", daily},
      {"schedule:interval:60", interval},
      {"schedule:interval:0m", interval},
      {"schedule:interval:+5m", interval},
      {"schedule:interval:m", interval},
      {"schedule:interval:99999999999999999999m", interval},
      {"* * * * * *", five},
      {"* * * *", five},
      {"61 * * * *", "[INVALID_ARGUMENT] invalid cron minute field '61'"},
      {"61 * * * 9", "[INVALID_ARGUMENT] invalid cron weekday field '9'"},
      {"5-1 * * * *", "[INVALID_ARGUMENT] invalid cron minute field '5-1'"},
      {"*/0 * * * *", "[INVALID_ARGUMENT] invalid cron minute field '*/0'"},
      {"1,,2 * * * *", "[INVALID_ARGUMENT] invalid cron minute field '1,,2'"},
      {"0 0 0 * *", "[INVALID_ARGUMENT] invalid cron day of month field '0'"},
      {"0 0 * FOO *", "[INVALID_ARGUMENT] invalid cron month field 'FOO'"},
  };
  for (const auto& [expr, want] : cases) EXPECT_EQ(error_of([&] { parse_schedule(expr, "UTC"); }), want) << expr;
  // The zone is checked first, blanks around it are fine, its case is not.
  EXPECT_EQ(error_of([] { parse_schedule("61 * * * *", "Mars/Base"); }),
            "[INVALID_ARGUMENT] unknown IANA timezone 'Mars/Base'");
  EXPECT_EQ(error_of([] { parse_schedule("* * * * *", "europe/berlin"); }),
            "[INVALID_ARGUMENT] unknown IANA timezone 'europe/berlin'");
  EXPECT_EQ(error_of([] { parse_schedule("* * * * *", "localtime"); }),
            "[INVALID_ARGUMENT] unknown IANA timezone 'localtime'");
  EXPECT_NO_THROW(parse_schedule(" schedule:daily:09:30 ", " Europe/Berlin "));
  EXPECT_NO_THROW(parse_schedule("* * * * *", "PRC"));
}

TEST(ScheduleExpression, NextRuns) {
  struct Case {
    const char* expr;
    const char* zone;
    const char* from;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"schedule:daily:09:30", "UTC", "2026-03-01T10:00:00Z", {"2026-03-02T09:30:00.000Z", "2026-03-03T09:30:00.000Z"}},
      {"*/15 * * * *", "UTC", "2026-03-01T10:07:00Z",
       {"2026-03-01T10:15:00.000Z", "2026-03-01T10:30:00.000Z", "2026-03-01T10:45:00.000Z"}},
      {"5/20 * * * *", "UTC", "2026-03-01T10:00:00Z",
       {"2026-03-01T10:05:00.000Z", "2026-03-01T10:25:00.000Z", "2026-03-01T10:45:00.000Z", "2026-03-01T11:05:00.000Z"}},
      {"1-5/2 * * * *", "UTC", "2026-03-01T10:00:00Z",
       {"2026-03-01T10:01:00.000Z", "2026-03-01T10:03:00.000Z", "2026-03-01T10:05:00.000Z"}},
      // Sundays at 09:00, spelled three ways (2026-03-01 is a Sunday).
      {"0 9 * * 7", "UTC", "2026-03-01T10:00:00Z", {"2026-03-08T09:00:00.000Z"}},
      {"0 9 * * SUN", "UTC", "2026-03-01T10:00:00Z", {"2026-03-08T09:00:00.000Z"}},
      {"schedule:cron:0 9 * * sun", "UTC", "2026-03-01T10:00:00Z", {"2026-03-08T09:00:00.000Z"}},
      // Day of month OR weekday when both are restricted.
      {"0 9 1 * MON", "UTC", "2026-03-01T10:00:00Z", {"2026-03-02T09:00:00.000Z", "2026-03-09T09:00:00.000Z"}},
      {"0 9 * * MON", "UTC", "2026-03-03T10:00:00Z", {"2026-03-09T09:00:00.000Z"}},
      {"0 9 1,15 * *", "UTC", "2026-03-02T00:00:00Z", {"2026-03-15T09:00:00.000Z", "2026-04-01T09:00:00.000Z"}},
      {"0 9 30 2 *", "UTC", "2026-03-01T00:00:00Z", {}},
      // Fields are separated by any Unicode white space, as the ends are trimmed.
      {"0\u30009\u00a0*\t* *", "UTC", "2026-03-01T10:00:00Z", {"2026-03-02T09:00:00.000Z"}},
      {"0 9 31 2 MON", "UTC", "2026-03-01T00:00:00Z", {"2027-02-01T09:00:00.000Z"}},
      {"schedule:daily:09:00", "Asia/Shanghai", "2026-03-01T00:00:00Z", {"2026-03-01T01:00:00.000Z"}},
  };
  for (const auto& c : cases) EXPECT_EQ(runs(c.expr, c.zone, c.from, static_cast<int>(c.want.size()) + (c.want.empty() ? 1 : 0)), c.want) << c.expr;
}

TEST(ScheduleExpression, SpringForwardSkipsTheMissingTime) {
  // Europe/Berlin jumps from 02:00 to 03:00 on 2026-03-29.
  EXPECT_EQ(runs("schedule:daily:02:30", "Europe/Berlin", "2026-03-28T12:00:00Z", 2),
            (std::vector<std::string>{"2026-03-30T00:30:00.000Z", "2026-03-31T00:30:00.000Z"}));
  const auto parsed = parse_schedule("schedule:daily:02:30", "Europe/Berlin");
  EXPECT_FALSE(current_slot(parsed, 0, at("2026-03-29T01:30:00Z")));  // 03:30 local
}

TEST(ScheduleExpression, FallBackRunsAtTheEarlierInstantOnce) {
  // Europe/Berlin goes from 03:00 back to 02:00 on 2026-10-25: 02:30 happens at 00:30Z and 01:30Z.
  const auto parsed = parse_schedule("schedule:daily:02:30", "Europe/Berlin");
  EXPECT_EQ(next_run_after(parsed, 0, at("2026-10-24T12:00:00Z")), at("2026-10-25T00:30:00Z"));
  EXPECT_EQ(next_run_after(parsed, 0, at("2026-10-25T00:30:00Z")), at("2026-10-26T01:30:00Z"));
  EXPECT_EQ(current_slot(parsed, 0, at("2026-10-25T00:30:20Z")), at("2026-10-25T00:30:00Z"));
  EXPECT_FALSE(current_slot(parsed, 0, at("2026-10-25T01:30:20Z")));  // the second pass
}

TEST(ScheduleExpression, DailySlotIsTheMatchingMinute) {
  const auto parsed = parse_schedule("schedule:daily:09:00", "UTC");
  const std::int64_t slot = at("2026-03-01T09:00:00Z");
  for (const char* tick : {"2026-03-01T09:00:05Z", "2026-03-01T09:00:20Z", "2026-03-01T09:00:35Z"})
    EXPECT_EQ(current_slot(parsed, 0, at(tick)), slot) << tick;
  EXPECT_FALSE(current_slot(parsed, 0, at("2026-03-01T09:01:00Z")));
  EXPECT_EQ(next_run_after(parsed, 0, at("2026-03-01T09:00:05Z")), at("2026-03-02T09:00:00Z"));
}

TEST(ScheduleExpression, IntervalsCountFromTheAnchor) {
  const auto parsed = parse_schedule("schedule:interval:60m", "UTC");
  const std::int64_t t = at("2026-03-01T10:00:00Z"), hour = 3'600'000;
  EXPECT_EQ(next_run_after(parsed, t, t), t + hour);
  EXPECT_EQ(next_run_after(parsed, t, t - 5), t + hour);  // before the anchor
  EXPECT_EQ(current_slot(parsed, t, t + hour + 5000), t + hour);
  EXPECT_FALSE(current_slot(parsed, t, t + hour + 61'000));
  EXPECT_FALSE(current_slot(parsed, t, t - 1));
  EXPECT_EQ(parse_schedule("schedule:interval:05m", "UTC").interval_ms, 300'000);
}

TEST(ScheduleExpression, PrepareTrimsRequiresAndSetsTheNextRun) {
  TeamSchedule s;
  s.name = " n ";
  s.schedule_expr = " schedule:daily:09:00 ";
  s.timezone = "UTC";
  s.prompt_template = " go ";
  s.enabled = true;
  const auto prepared = prepare_schedule(s, at("2026-03-01T10:00:00Z"));
  EXPECT_EQ(prepared.name, "n");
  EXPECT_EQ(prepared.schedule_expr, "schedule:daily:09:00");
  EXPECT_EQ(prepared.prompt_template, "go");
  EXPECT_EQ(prepared.next_run_at_ms, at("2026-03-02T09:00:00Z"));
  s.enabled = false;
  s.next_run_at_ms = 5;
  EXPECT_FALSE(prepare_schedule(s, 0).next_run_at_ms);
  s.prompt_template = "  ";
  EXPECT_EQ(error_of([&] { prepare_schedule(s, 0); }), "[INVALID_ARGUMENT] promptTemplate is required");
  s.name = "";
  EXPECT_EQ(error_of([&] { prepare_schedule(s, 0); }), "[INVALID_ARGUMENT] name is required");
}

}  // namespace
}  // namespace vq::team
