#pragma once
// Wall-clock helpers: Unix milliseconds, RFC 3339 texts and local calendar dates.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vq {

// Milliseconds since the Unix epoch, now (negative before 1970).
std::int64_t unix_ms();
// Milliseconds since the Unix epoch of `tp`, rounded towards minus infinity.
std::int64_t to_unix_ms(std::chrono::system_clock::time_point tp);
std::chrono::system_clock::time_point from_unix_ms(std::int64_t ms);

// "2024-05-06T07:08:09.123Z": UTC with exactly three fraction digits.
std::string format_rfc3339_utc(std::int64_t unix_ms);
// "2024-05-06T09:08:09.123+02:00": the machine's local time with its offset at that instant.
std::string format_rfc3339_local(std::int64_t unix_ms);
// Reads "YYYY-MM-DD(T|t| )hh:mm:ss[.fraction](Z|z|+hh:mm|-hh:mm)" into Unix milliseconds
// (fraction digits beyond milliseconds are truncated); nullopt for anything else.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

// The local calendar date "YYYY-MM-DD" of `tp` in the machine's time zone (honours TZ).
std::string local_date(std::chrono::system_clock::time_point tp);
// The local calendar date of `tp` as a day count since 1970-01-01.
std::int64_t local_day_number(std::chrono::system_clock::time_point tp);

}  // namespace vq
