#include "biz/team/schedule_expression.hpp"

#include <date/tz.h>

#include <array>
#include <bit>
#include <charconv>
#include <limits>
#include <vector>

#include "common/error.hpp"
#include "common/util/ascii.hpp"
#include "common/util/unicode.hpp"

namespace vq::team {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr std::string_view kDaily = "schedule:daily:";
constexpr std::string_view kInterval = "schedule:interval:";
constexpr std::string_view kCron = "schedule:cron:";
constexpr std::int64_t kMinuteMs = 60'000;
constexpr int kMaxDays = 146'098;  // 400 Gregorian years: every calendar pattern repeats within them

[[noreturn]] void out_of_range() { throw Error("[INVALID_ARGUMENT] schedule timestamp out of range"); }

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

struct Field {
  std::string_view name;
  std::uint32_t min;
  std::uint32_t max;
  const std::array<std::string_view, 12>* names;  // value = index + name_base
  std::uint32_t name_base;
  std::size_t name_count;
};

constexpr std::array<std::string_view, 12> kMonthNames{"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                       "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::array<std::string_view, 12> kDayNames{"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

const Field kMinuteField{"minute", 0, 59, nullptr, 0, 0};
const Field kHourField{"hour", 0, 23, nullptr, 0, 0};
const Field kDomField{"day of month", 1, 31, nullptr, 0, 0};
const Field kMonthField{"month", 1, 12, &kMonthNames, 1, 12};
const Field kWeekdayField{"weekday", 0, 7, &kDayNames, 0, 7};

std::optional<std::uint32_t> field_value(const Field& f, std::string_view text) {
  if (auto v = parse_u32(text)) {
    if (*v < f.min || *v > f.max) return std::nullopt;
    return v;
  }
  if (f.names) {
    for (std::size_t i = 0; i < f.name_count; ++i)
      if (ascii_iequals(text, (*f.names)[i])) return static_cast<std::uint32_t>(i) + f.name_base;
  }
  return std::nullopt;
}

// The field's selected values as a bit mask; none when any item is invalid.
std::optional<std::uint64_t> parse_field(const Field& f, std::string_view text) {
  std::uint64_t mask = 0;
  std::size_t pos = 0;
  while (true) {
    const std::size_t comma = text.find(',', pos);
    const std::string_view item = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    if (item.empty()) return std::nullopt;
    std::string_view base = item;
    std::optional<std::uint32_t> step;
    if (const auto slash = item.find('/'); slash != std::string_view::npos) {
      base = item.substr(0, slash);
      step = parse_u32(item.substr(slash + 1));
      if (!step || *step == 0) return std::nullopt;
    }
    std::uint32_t start = 0, end = 0;
    if (base == "*") {
      start = f.min;
      end = f.max;
    } else if (const auto dash = base.find('-'); dash != std::string_view::npos) {
      auto a = field_value(f, base.substr(0, dash));
      auto b = field_value(f, base.substr(dash + 1));
      if (!a || !b || *b < *a) return std::nullopt;
      start = *a;
      end = *b;
    } else {
      auto a = field_value(f, base);
      if (!a) return std::nullopt;
      start = *a;
      end = step ? f.max : *a;
    }
    const std::uint64_t inc = step.value_or(1);
    for (std::uint64_t v = start; v <= end; v += inc) mask |= std::uint64_t{1} << v;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return mask;
}

// The byte length of the white-space character at `pos`, or 0 (Unicode White_Space, as trimming
// uses, so a field separator like U+3000 counts).
std::size_t blank_at(std::string_view text, std::size_t pos) noexcept {
  const Utf8Step step = decode_utf8_at(text, pos);
  return step.valid && is_white_space(step.scalar) ? step.length : 0;
}

std::vector<std::string_view> split_blank(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size()) {
      const std::size_t n = blank_at(text, i);
      if (n == 0) break;
      i += n;
    }
    const std::size_t start = i;
    while (i < text.size() && blank_at(text, i) == 0) i += decode_utf8_at(text, i).length;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

using LocalMinute = date::local_time<minutes>;

// The local time of a UTC moment in the zone.
date::local_time<milliseconds> to_local(const ParsedSchedule& s, std::int64_t ms) {
  // The calendar the zone database supports: years -32767..32767.
  constexpr std::int64_t kLimit = 1'000'000'000'000'000;  // about ±31,700 years
  if (ms < -kLimit || ms > kLimit) out_of_range();
  return s.zone->to_local(date::sys_time<milliseconds>{milliseconds{ms}});
}

// The earlier instant of a local minute; none when the minute is skipped by a clock change.
std::optional<std::int64_t> to_utc(const ParsedSchedule& s, LocalMinute local) {
  const auto info = s.zone->get_info(local);
  if (info.result == date::local_info::nonexistent) return std::nullopt;
  const auto sys = s.zone->to_sys(local, date::choose::earliest);
  return std::chrono::duration_cast<milliseconds>(sys.time_since_epoch()).count();
}

bool date_matches(const ParsedSchedule& s, date::sys_days day) {
  const date::year_month_day ymd{day};
  const auto month = static_cast<unsigned>(ymd.month());
  if (!(s.months >> month & 1)) return false;
  const bool dom = s.days_of_month >> static_cast<unsigned>(ymd.day()) & 1;
  const bool dow = s.weekdays >> date::weekday{day}.c_encoding() & 1;
  return s.kind == ParsedSchedule::Kind::CronOr ? (dom || dow) : (dom && dow);
}

bool checked_add(std::int64_t a, std::int64_t b, std::int64_t& out) { return !__builtin_add_overflow(a, b, &out); }

}  // namespace

ParsedSchedule parse_schedule(std::string_view schedule_expr, std::string_view time_zone) {
  ParsedSchedule out;
  out.time_zone = std::string(trim(time_zone));
  // The zone files are the system's: its "localtime" link is the machine's own setting, not a
  // name of the IANA database.
  try {
    if (out.time_zone != "localtime") out.zone = date::locate_zone(out.time_zone);
  } catch (const std::exception&) {
    out.zone = nullptr;
  }
  if (!out.zone) throw Error("[INVALID_ARGUMENT] unknown IANA timezone '" + out.time_zone + "'");
  const std::string_view expr = trim(schedule_expr);

  if (expr.starts_with(kDaily)) {
    const std::string_view rest = expr.substr(kDaily.size());
    const auto colon = rest.find(':');
    const auto bad = [] { return Error("[INVALID_ARGUMENT] daily schedule must use HH:mm"); };
    if (colon == std::string_view::npos) throw bad();
    const std::string_view hh = rest.substr(0, colon), mm = rest.substr(colon + 1);
    const auto h = hh.size() == 2 ? parse_u32(hh) : std::nullopt;
    const auto m = mm.size() == 2 ? parse_u32(mm) : std::nullopt;
    if (!h || !m || *h > 23 || *m > 59) throw bad();
    out.kind = ParsedSchedule::Kind::CronAnd;
    out.minutes = std::uint64_t{1} << *m;
    out.hours = std::uint32_t{1} << *h;
    out.days_of_month = 0xFFFFFFFEu;
    out.months = 0x1FFE;
    out.weekdays = 0x7F;
    return out;
  }

  if (expr.starts_with(kInterval)) {
    const std::string_view rest = expr.substr(kInterval.size());
    const auto bad = [] {
      return Error("[INVALID_ARGUMENT] interval schedule must use a positive number of minutes, such as 60m");
    };
    if (!rest.ends_with('m')) throw bad();
    const std::string_view digits = rest.substr(0, rest.size() - 1);
    if (digits.empty()) throw bad();
    std::uint64_t n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') throw bad();
      if (__builtin_mul_overflow(n, 10u, &n) || __builtin_add_overflow(n, static_cast<unsigned>(c - '0'), &n))
        throw bad();
    }
    if (n < 1 || n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / kMinuteMs)) throw bad();
    out.kind = ParsedSchedule::Kind::Interval;
    out.interval_ms = static_cast<std::int64_t>(n) * kMinuteMs;
    return out;
  }

  std::string_view cron = expr;
  if (cron.starts_with(kCron)) cron.remove_prefix(kCron.size());
  const auto fields = split_blank(cron);
  if (fields.size() != 5) {
    throw Error("[INVALID_ARGUMENT] cron schedule must have five fields (minute hour day month weekday)");
  }
  const auto parse = [](const Field& f, std::string_view text) {
    auto mask = parse_field(f, text);
    if (!mask) {
      throw Error("[INVALID_ARGUMENT] invalid cron " + std::string(f.name) + " field '" + std::string(text) + "'");
    }
    return *mask;
  };
  const std::uint64_t weekdays = parse(kWeekdayField, fields[4]);
  out.minutes = parse(kMinuteField, fields[0]);
  out.hours = static_cast<std::uint32_t>(parse(kHourField, fields[1]));
  out.days_of_month = static_cast<std::uint32_t>(parse(kDomField, fields[2]));
  out.months = static_cast<std::uint16_t>(parse(kMonthField, fields[3]));
  out.weekdays = static_cast<std::uint8_t>((weekdays | (weekdays >> 7 & 1)) & 0x7F);  // 7 is Sunday too
  out.kind = fields[2].starts_with('*') || fields[4].starts_with('*') ? ParsedSchedule::Kind::CronAnd
                                                                      : ParsedSchedule::Kind::CronOr;
  return out;
}

std::optional<std::int64_t> next_run_after(const ParsedSchedule& s, std::int64_t anchor_ms, std::int64_t now_ms) {
  if (s.kind == ParsedSchedule::Kind::Interval) {
    std::int64_t out = 0;
    if (now_ms >= anchor_ms) {
      std::int64_t since = 0;
      if (__builtin_sub_overflow(now_ms, anchor_ms, &since)) out_of_range();
      if (!checked_add(now_ms, s.interval_ms - since % s.interval_ms, out)) out_of_range();
    } else if (!checked_add(anchor_ms, s.interval_ms, out)) {
      out_of_range();
    }
    return out;
  }
  const auto local = to_local(s, now_ms);
  const auto first_day = date::floor<date::days>(local);
  const auto tod = date::hh_mm_ss<milliseconds>{local - first_day};
  const unsigned h0 = static_cast<unsigned>(tod.hours().count());
  const unsigned m0 = static_cast<unsigned>(tod.minutes().count());
  for (int i = 0; i < kMaxDays; ++i) {
    const date::local_days day = first_day + date::days{i};
    const date::year_month_day ymd{day};
    if (!ymd.ok() || static_cast<int>(ymd.year()) > 32766) return std::nullopt;  // end of the calendar
    if (!date_matches(s, date::sys_days{day.time_since_epoch()})) continue;
    for (unsigned h = i == 0 ? h0 : 0; h < 24; ++h) {
      if (!(s.hours >> h & 1)) continue;
      for (unsigned m = (i == 0 && h == h0) ? m0 + 1 : 0; m < 60; ++m) {
        if (!(s.minutes >> m & 1)) continue;
        const auto at = to_utc(s, LocalMinute{day} + std::chrono::hours{h} + minutes{m});
        if (at && *at > now_ms) return at;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> current_slot(const ParsedSchedule& s, std::int64_t anchor_ms, std::int64_t now_ms) {
  if (s.kind == ParsedSchedule::Kind::Interval) {
    if (now_ms < anchor_ms) return std::nullopt;
    std::int64_t since = 0;
    if (__builtin_sub_overflow(now_ms, anchor_ms, &since)) return std::nullopt;
    const std::int64_t r = since % s.interval_ms;
    if (r >= kMinuteMs) return std::nullopt;
    return now_ms - r;
  }
  const auto local = to_local(s, now_ms);
  const auto day = date::floor<date::days>(local);
  const auto minute = date::floor<minutes>(local);
  const auto tod = date::hh_mm_ss<minutes>{minute - day};
  if (!date_matches(s, date::sys_days{day.time_since_epoch()})) return std::nullopt;
  if (!(s.hours >> tod.hours().count() & 1) || !(s.minutes >> tod.minutes().count() & 1)) return std::nullopt;
  const auto at = to_utc(s, minute);
  if (!at) return std::nullopt;
  const std::int64_t within = std::chrono::duration_cast<milliseconds>(local - minute).count();
  if (*at + within != now_ms) return std::nullopt;  // the second pass of a repeated minute
  return at;
}

TeamSchedule prepare_schedule(TeamSchedule schedule, std::int64_t now_ms) {
  const std::array<std::pair<std::string*, std::string_view>, 4> fields{{
      {&schedule.name, "name"},
      {&schedule.schedule_expr, "scheduleExpr"},
      {&schedule.timezone, "timezone"},
      {&schedule.prompt_template, "promptTemplate"},
  }};
  for (auto& [value, label] : fields) {
    *value = std::string(trim(*value));
    if (value->empty()) throw Error("[INVALID_ARGUMENT] " + std::string(label) + " is required");
  }
  const ParsedSchedule parsed = parse_schedule(schedule.schedule_expr, schedule.timezone);
  schedule.next_run_at_ms =
      schedule.enabled ? next_run_after(parsed, schedule.created_at_ms, now_ms) : std::optional<std::int64_t>{};
  return schedule;
}

}  // namespace vq::team
