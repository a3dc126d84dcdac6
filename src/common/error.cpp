#include "common/error.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace vq {

std::string_view Error::code() const noexcept { return error_code(what()); }

std::string error_text(std::string_view code, std::string_view message) {
  std::string out;
  out.reserve(code.size() + message.size() + 3);
  out += '[';
  out += code;
  out += "] ";
  out += message;
  return out;
}

void fail(std::string_view code, std::string_view message) { throw Error(error_text(code, message)); }

std::string_view error_code(std::string_view text) noexcept {
  for (std::size_t open = text.find('['); open != std::string_view::npos; open = text.find('[', open + 1)) {
    std::size_t i = open + 1;
    while (i < text.size() &&
           ((text[i] >= 'A' && text[i] <= 'Z') || (text[i] >= '0' && text[i] <= '9') || text[i] == '_'))
      ++i;
    if (i > open + 1 && i < text.size() && text[i] == ']' && text[open + 1] >= 'A' && text[open + 1] <= 'Z')
      return text.substr(open + 1, i - open - 1);
  }
  return {};
}

bool has_error_code(std::string_view text, std::string_view code) noexcept {
  for (std::size_t pos = text.find(code); pos != std::string_view::npos; pos = text.find(code, pos + 1)) {
    if (pos > 0 && text[pos - 1] == '[' && pos + code.size() < text.size() && text[pos + code.size()] == ']')
      return true;
  }
  return false;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) noexcept {
  for (auto needle : needles)
    if (text.find(needle) != std::string_view::npos) return true;
  return false;
}

std::optional<ErrorKind> classify_error_code(std::string_view text) noexcept {
  if (contains_any(text, {"[NOT_FOUND]", "[ITEM_NOT_FOUND]", "[TASK_NOT_FOUND]"})) return ErrorKind::not_found;
  if (contains_any(text, {"[PERMISSION_DENIED]", "[FORBIDDEN]", "[FORBIDDEN_IN_PHASE]"}))
    return ErrorKind::permission_denied;
  if (contains_any(text, {"[ALREADY_EXISTS]"})) return ErrorKind::already_exists;
  if (contains_any(text, {"[CONFLICT]", "[CYCLE_DETECTED]"})) return ErrorKind::conflict;
  if (contains_any(text, {"[UNAVAILABLE]"})) return ErrorKind::unavailable;
  if (contains_any(text, {"[INVALID_ARGUMENT]", "[INVALID_SCHEDULE]", "[INVALID_STATE_TRANSITION]",
                          "[FAILED_PRECONDITION]", "[OVERFLOW]"}))
    return ErrorKind::invalid_argument;
  if (contains_any(text, {"[STORAGE]"})) return ErrorKind::storage;
  return std::nullopt;
}

ErrorKind error_kind(std::string_view text) noexcept {
  if (auto kind = classify_error_code(text)) return *kind;
  // A model to configure, or settings to repair (a settings file that cannot be read): the
  // user's to put right first, not a fault of the server.
  if (contains_any(text, {"[MODEL_NOT_CONFIGURED]", "[INVALID_CONFIG]"})) return ErrorKind::setup_required;
  if (text == "user content cannot be empty") return ErrorKind::invalid_argument;
  return ErrorKind::other;
}

HttpErrorClass http_error_class(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::not_found: return {404, "not_found"};
    case ErrorKind::permission_denied: return {403, "permission_denied"};
    case ErrorKind::already_exists:
    case ErrorKind::conflict: return {409, "conflict"};
    case ErrorKind::unavailable: return {503, "unavailable"};
    case ErrorKind::invalid_argument: return {400, "invalid_argument"};
    case ErrorKind::setup_required: return {412, "failed_precondition"};
    case ErrorKind::storage:
    case ErrorKind::other: break;
  }
  return {500, "storage_error"};
}

HttpErrorClass connect_error_class(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::already_exists: return {409, "already_exists"};
    case ErrorKind::other: return {500, "internal"};
    default: return http_error_class(kind);
  }
}

HttpErrorClass classify_http_error(std::string_view text) noexcept { return http_error_class(error_kind(text)); }

HttpErrorClass classify_connect_error(std::string_view text) noexcept { return connect_error_class(error_kind(text)); }

std::string rest_error_body(std::string_view code, std::string_view text) {
  // Keys in ascending order, as every other JSON object the REST handlers write.
  nlohmann::ordered_json body;
  body["error"] = code;
  body["message"] = text;
  body["success"] = false;
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string rpc_error_body(std::string_view code, std::string_view text) {
  nlohmann::ordered_json body;
  body["code"] = code;
  body["message"] = text;
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vq
