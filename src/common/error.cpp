#include "common/error.hpp"

#include <array>
#include <nlohmann/json.hpp>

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
    while (i < text.size() && ((text[i] >= 'A' && text[i] <= 'Z') || (text[i] >= '0' && text[i] <= '9') || text[i] == '_')) ++i;
    if (i > open + 1 && i < text.size() && text[i] == ']' && text[open + 1] >= 'A' && text[open + 1] <= 'Z')
      return text.substr(open + 1, i - open - 1);
  }
  return {};
}

bool has_error_code(std::string_view text, std::string_view code) noexcept {
  for (std::size_t pos = text.find(code); pos != std::string_view::npos; pos = text.find(code, pos + 1)) {
    if (pos > 0 && text[pos - 1] == '[' && pos + code.size() < text.size() && text[pos + code.size()] == ']') return true;
  }
  return false;
}

namespace {

struct Row {
  std::array<std::string_view, 5> codes;
  int status;
  std::string_view name;
};

constexpr std::array<Row, 5> kTable{{
    {{"NOT_FOUND", "ITEM_NOT_FOUND", "TASK_NOT_FOUND"}, 404, "not_found"},
    {{"PERMISSION_DENIED", "FORBIDDEN", "FORBIDDEN_IN_PHASE"}, 403, "permission_denied"},
    {{"ALREADY_EXISTS", "CONFLICT", "CYCLE_DETECTED"}, 409, "conflict"},
    {{"UNAVAILABLE"}, 503, "unavailable"},
    {{"INVALID_ARGUMENT", "INVALID_SCHEDULE", "INVALID_STATE_TRANSITION", "FAILED_PRECONDITION", "OVERFLOW"}, 400,
     "invalid_argument"},
}};

}  // namespace

HttpErrorClass classify_http_error(std::string_view text) noexcept {
  for (const auto& row : kTable)
    for (auto code : row.codes)
      if (!code.empty() && has_error_code(text, code)) return {row.status, row.name};
  return {500, "storage_error"};
}

HttpErrorClass classify_connect_error(std::string_view text) noexcept {
  if (has_error_code(text, "NOT_FOUND") || has_error_code(text, "ITEM_NOT_FOUND") ||
      has_error_code(text, "TASK_NOT_FOUND"))
    return {404, "not_found"};
  if (has_error_code(text, "PERMISSION_DENIED") || has_error_code(text, "FORBIDDEN") ||
      has_error_code(text, "FORBIDDEN_IN_PHASE"))
    return {403, "permission_denied"};
  if (has_error_code(text, "ALREADY_EXISTS")) return {409, "already_exists"};
  auto cls = classify_http_error(text);
  if (cls.status == 500) return {500, "internal"};
  return cls;
}

std::string rest_error_body(std::string_view code, std::string_view text) {
  nlohmann::ordered_json body;
  body["success"] = false;
  body["error"] = code;
  body["message"] = text;
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string rpc_error_body(std::string_view code, std::string_view text) {
  nlohmann::ordered_json body;
  body["code"] = code;
  body["message"] = text;
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vq
