#include "domain/model/upstream_error.hpp"

#include <initializer_list>

#include "common/util/unicode.hpp"

namespace vq {

namespace {

constexpr std::size_t kBodyTextLimit = 1024;

// The member at a path of object keys, or null when some step is missing or no object.
const nlohmann::json* member_at(const nlohmann::json& body, std::initializer_list<const char*> path) {
  const nlohmann::json* node = &body;
  for (const char* key : path) {
    if (!node->is_object()) return nullptr;
    auto it = node->find(key);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node;
}

// The service's own error text at one place of the body: a string there, or the first
// present member of "message", "detail", "msg" of an object there when it is a string.
std::string_view error_text_at(const nlohmann::json* value) {
  if (!value) return {};
  if (value->is_string()) return trim(value->get_ref<const std::string&>());
  if (!value->is_object()) return {};
  for (const char* key : {"message", "detail", "msg"}) {
    auto member = value->find(key);
    if (member == value->end()) continue;
    return member->is_string() ? trim(member->get_ref<const std::string&>()) : std::string_view{};
  }
  return {};
}

// Tried in order: /error/message, /error/detail, /message, /detail, /msg, /error.
std::string service_error_text(const nlohmann::json& body) {
  for (const nlohmann::json* value :
       {member_at(body, {"error", "message"}), member_at(body, {"error", "detail"}), member_at(body, {"message"}),
        member_at(body, {"detail"}), member_at(body, {"msg"}), member_at(body, {"error"})}) {
    std::string_view text = error_text_at(value);
    if (!text.empty()) return std::string(text);
  }
  return {};
}

bool is_client_error_status(std::uint16_t status) {
  if (status < 400 || status > 499) return false;
  return status != 408 && status != 409 && status != 425 && status != 429;
}

}  // namespace

std::string redact_credential(std::string_view text, std::string_view credential) {
  std::string_view secret = trim(credential);
  // Every credential is hidden, however short: a short key is still a key.
  if (secret.empty()) return std::string(text);
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(secret); at != std::string_view::npos; at = text.find(secret, from)) {
    out.append(text.substr(from, at - from)).append("[REDACTED]");
    from = at + secret.size();
  }
  out.append(text.substr(from));
  return out;
}

std::string render_body_text(const nlohmann::json& body, std::string_view credential) {
  std::string text;
  if (body.is_string()) text = body.get<std::string>();
  else if (!body.is_null()) text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Redacted before the cut as well: a credential straddling the cut would otherwise leave
  // its first bytes in the text.
  text = redact_credential(text, credential);
  std::string_view trimmed = trim(text);
  if (trimmed.size() <= kBodyTextLimit) return redact_credential(trimmed, credential);
  std::string cut(truncate_bytes(trimmed, kBodyTextLimit));
  cut.append("…");
  return redact_credential(cut, credential);
}

MediaClientError upstream_status_error(std::uint16_t status, const nlohmann::json& body, std::string_view credential) {
  const std::string body_text = render_body_text(body, credential);
  const std::string error_text = redact_credential(service_error_text(body), credential);
  std::string message = "上游返回 HTTP " + std::to_string(status);
  if (!error_text.empty()) message.append(": ").append(error_text);
  if (!body_text.empty()) message.append("（body=").append(body_text).append("）");
  MediaClientError out;
  out.code = "HTTP_" + std::to_string(status);
  out.message = std::move(message);
  out.client_error = is_client_error_status(status);
  out.details = {{"phase", "http"}, {"httpStatus", status}, {"body", body_text}};
  return out;
}

}  // namespace vq
