#include "open/http/rest/team_request.hpp"

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/util/unicode.hpp"

namespace vq::http {

nlohmann::json parse_json_body(std::string_view body) {
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    throw Error(std::string("[INVALID_ARGUMENT] invalid JSON request: ") + e.what());
  }
}

std::string trimmed_string_field(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return {};
  const auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return {};
  return std::string(trim(it->get_ref<const std::string&>()));
}

}  // namespace vq::http
