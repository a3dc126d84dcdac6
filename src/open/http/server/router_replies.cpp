#include "open/http/server/router_replies.hpp"

#include "open/http/server/auth.hpp"

#include <nlohmann/json.hpp>

namespace vq::http {

Response json_text_response(unsigned status, std::string json_text) {
  return text_response(status, std::move(json_text), "application/json");
}

Response json_response_with_status(unsigned status, const nlohmann::json& value) {
  return json_text_response(status, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

HttpErrorClass error_kind_status(std::string_view message) noexcept { return classify_http_error(message); }

Response error_json_response(std::string_view message) { return error_json_response(message, error_kind(message)); }

Response error_json_response(std::string_view message, ErrorKind kind) {
  const auto cls = http_error_class(kind);
  return json_text_response(static_cast<unsigned>(cls.status), rest_error_body(cls.code, message));
}

Response error_json_response(const Error& e) { return error_json_response(e.what(), e.kind()); }

Response compaction_error_response(unsigned status, std::string_view message) {
  nlohmann::ordered_json body;
  body["success"] = false;
  body["errorMessage"] = message;
  return json_text_response(status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Response compaction_unauthorized() { return compaction_error_response(401, kTokenRefusedMessage); }

unsigned compaction_error_status(std::string_view message) noexcept {
  if (message.find("[CANCELLED]") != std::string_view::npos) return 200;
  return static_cast<unsigned>(error_kind_status(message).status);
}

Response compaction_error_from_message(std::string_view message) {
  return compaction_error_response(compaction_error_status(message), message);
}

}  // namespace vq::http
