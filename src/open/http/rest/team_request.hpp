#pragma once
// Request helpers of the team API routes.
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace vq::http {

// The whole body as one JSON value; throws "[INVALID_ARGUMENT] invalid JSON request: <reader message>"
// (an empty body included).
nlohmann::json parse_json_body(std::string_view body);
// The key's text with Unicode white space trimmed, when `value` is an object and the member a
// string; otherwise "".
std::string trimmed_string_field(const nlohmann::json& value, std::string_view key);

}  // namespace vq::http
