#pragma once
// The page size of list endpoints: 1 to 200, 50 when the request gives none.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

namespace vq::http {

inline constexpr std::size_t kDefaultListLimit = 50;
inline constexpr std::size_t kMaxListLimit = 200;

// From a query string: nullopt is absent (50); otherwise a signed decimal integer ("+" or "-"
// allowed, digits only, nothing else) from 1 to 200. Otherwise throws Error with
// "[INVALID_ARGUMENT] limit must be an integer from 1 to 200".
std::size_t parse_list_limit(std::optional<std::string_view> query_value);
// From a JSON body: nullptr or null is absent (50); otherwise a non-negative integer number, or
// a string that trimmed is an unsigned decimal integer, from 1 to 200. Same failure.
std::size_t parse_list_limit(const nlohmann::json* body_value);

}  // namespace vq::http
