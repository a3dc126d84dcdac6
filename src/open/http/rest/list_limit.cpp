#include "open/http/rest/list_limit.hpp"

#include "common/util/decimal.hpp"
#include "common/error.hpp"
#include "common/util/unicode.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdint>
#include <string>

namespace vq::http {
namespace {

[[noreturn]] void refuse() {
  fail("INVALID_ARGUMENT", "limit must be an integer from 1 to " + std::to_string(kMaxListLimit));
}

bool all_digits(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Whole text as T, or nullopt (empty, trailing bytes, overflow).
template <class T>
std::optional<T> whole_number(std::string_view s) noexcept {
  T value{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

template <class T>
std::size_t in_range(T value) {
  if (value < 1 || value > static_cast<T>(kMaxListLimit)) refuse();
  return static_cast<std::size_t>(value);
}

}  // namespace

std::size_t parse_list_limit(std::optional<std::string_view> query_value) {
  if (!query_value) return kDefaultListLimit;
  std::string_view text = *query_value;
  // from_chars takes "-" but not "+": drop a leading "+" and check the digits ourselves, so
  // neither "+-7" nor " 7" slips through.
  const bool negative = !text.empty() && text.front() == '-';
  std::string_view digits = (!text.empty() && (negative || text.front() == '+')) ? text.substr(1) : text;
  if (!all_digits(digits)) refuse();
  const auto value = whole_number<std::int64_t>(negative ? text : digits);
  if (!value) refuse();
  return in_range(*value);
}

std::size_t parse_list_limit(const nlohmann::json* body_value) {
  if (body_value == nullptr || body_value->is_null()) return kDefaultListLimit;
  const nlohmann::json& v = *body_value;
  if (v.is_number_unsigned()) return in_range(v.get<std::uint64_t>());
  if (v.is_number_integer()) return in_range(v.get<std::int64_t>());
  if (v.is_string()) {
    // An unsigned decimal: one leading "+" is allowed here too.
    const auto value = parse_unsigned_decimal(trim(v.get_ref<const std::string&>()));
    if (!value) refuse();
    return in_range(*value);
  }
  refuse();
}

}  // namespace vq::http
