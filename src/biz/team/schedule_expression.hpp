#pragma once
// When a team schedule runs: its expression ("schedule:daily:HH:mm", "schedule:interval:Nm",
// "schedule:cron:<five fields>" or five bare cron fields) read in an IANA time zone. Pure
// computation: no state, no I/O. Failures throw vq::Error with an "[INVALID_ARGUMENT] ..." text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/team/automation.hpp"

namespace date {
class time_zone;
}

namespace vq::team {

struct ParsedSchedule {
  enum class Kind { CronAnd, CronOr, Interval };
  std::string time_zone;
  const date::time_zone* zone = nullptr;  // from the process-wide zone database
  Kind kind = Kind::CronAnd;
  // Bit n set when value n is selected.
  std::uint64_t minutes = 0;         // 0..59
  std::uint32_t hours = 0;           // 0..23
  std::uint32_t days_of_month = 0;   // 1..31
  std::uint16_t months = 0;          // 1..12
  std::uint8_t weekdays = 0;         // 0..6, 0 = Sunday
  std::int64_t interval_ms = 0;      // Interval only
};

ParsedSchedule parse_schedule(std::string_view schedule_expr, std::string_view time_zone);

// The first run strictly after `now_ms` (anchor: the schedule's created_at_ms); none when the
// expression never matches again within 400 years.
std::optional<std::int64_t> next_run_after(const ParsedSchedule& schedule, std::int64_t anchor_ms, std::int64_t now_ms);

// The start of the slot that contains `now_ms`: the current local minute when it matches (cron),
// or the latest anchor + k * interval less than a minute before now (interval).
std::optional<std::int64_t> current_slot(const ParsedSchedule& schedule, std::int64_t anchor_ms, std::int64_t now_ms);

// The schedule with trimmed texts (each required: "[INVALID_ARGUMENT] name is required", ...)
// and a fresh next_run_at_ms (none when disabled).
TeamSchedule prepare_schedule(TeamSchedule schedule, std::int64_t now_ms);

}  // namespace vq::team
