#include "common/util/time.hpp"

#include <date/date.h>

#include <cstdio>
#include <ctime>

namespace vq {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// Local calendar day and UTC offset in seconds; localtime_r follows TZ and is thread safe.
struct LocalParts {
  date::local_days day;
  long offset;
};

LocalParts local_parts(system_clock::time_point tp) {
  const std::time_t t = system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(tp));
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) {
    const auto d = std::chrono::floor<date::days>(tp);
    return {date::local_days(d.time_since_epoch()), 0};
  }
  const date::year_month_day ymd{date::year{tm.tm_year + 1900}, date::month{unsigned(tm.tm_mon + 1)},
                                 date::day{unsigned(tm.tm_mday)}};
  return {date::local_days(ymd), tm.tm_gmtoff};
}

std::string format_ymd(date::year_month_day ymd) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
  return buf;
}

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::int64_t to_unix_ms(system_clock::time_point tp) {
  return std::chrono::floor<milliseconds>(tp).time_since_epoch().count();
}

system_clock::time_point from_unix_ms(std::int64_t ms) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(milliseconds(ms)));
}

std::int64_t unix_ms() { return to_unix_ms(system_clock::now()); }

std::string format_rfc3339_utc(std::int64_t ms) {
  const auto tp = date::sys_time<milliseconds>(milliseconds(ms));
  return date::format("%FT%TZ", tp);
}

std::string format_rfc3339_local(std::int64_t ms) {
  const auto tp = from_unix_ms(ms);
  const LocalParts p = local_parts(tp);
  const auto local = date::local_time<milliseconds>(milliseconds(ms) + std::chrono::seconds(p.offset));
  std::string out = date::format("%FT%T", local);
  const int off = static_cast<int>((p.offset < 0 ? -p.offset : p.offset) % 86400);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", p.offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  return out + buf;
}

std::optional<std::int64_t> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  const date::year_month_day ymd{date::year{y}, date::month{unsigned(mo)}, date::day{unsigned(d)}};
  // Second 60 is a leap second; it is accepted and counted as the next second.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t frac_ms = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    int scale = 100;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      frac_ms += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  std::int64_t offset_s = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    offset_s = (std::int64_t(oh) * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const std::int64_t days = date::sys_days(ymd).time_since_epoch().count();
  const std::int64_t secs = days * 86400 + std::int64_t(h) * 3600 + mi * 60 + sec - offset_s;
  return secs * 1000 + frac_ms;
}

std::string local_date(system_clock::time_point tp) {
  return format_ymd(date::year_month_day(local_parts(tp).day));
}

std::int64_t local_day_number(system_clock::time_point tp) {
  return local_parts(tp).day.time_since_epoch().count();
}

}  // namespace vq
