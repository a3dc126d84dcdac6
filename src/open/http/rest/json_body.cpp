#include "open/http/rest/json_body.hpp"
#include "common/json/node.hpp"

#include "common/util/ascii.hpp"
#include "open/http/server/router_replies.hpp"

namespace vq::http {

bool is_json_media_type(std::string_view content_type) noexcept {
  const auto semi = content_type.find(';');
  std::string_view essence = content_type.substr(0, semi);
  while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t')) essence.remove_prefix(1);
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  constexpr auto lower_eq = ascii_iequals;
  const std::string_view type = essence.substr(0, slash);
  const std::string_view subtype = essence.substr(slash + 1);
  if (!lower_eq(type, "application")) return false;
  if (lower_eq(subtype, "json")) return true;
  return subtype.size() > 5 && lower_eq(subtype.substr(subtype.size() - 5), "+json");
}

std::variant<nlohmann::json, Response> extract_json_body(const Request& req) {
  const auto type = req.header("content-type");
  if (!type || !is_visible_text(*type) || !is_json_media_type(*type))
    return text_response(415, "Expected request with `Content-Type: application/json`", "text/plain; charset=utf-8");
  try {
    return vq::json::parse_value(req.body);
  } catch (const std::exception& e) {
    return text_response(400, std::string("Failed to parse the request body as JSON: ") + e.what(),
                         "text/plain; charset=utf-8");
  }
}

Response json_error_response(unsigned status, std::string_view message) {
  return json_response_with_status(status, nlohmann::json{{"error", message}});
}

std::optional<std::string> query_value(const QueryMap& query, std::string_view name) {
  const auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

}  // namespace vq::http
