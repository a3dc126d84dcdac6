#pragma once
// The error value of the media generation clients, and how an error answer of a provider
// service becomes one: a stable code, a short message quoting the service's own error text,
// and the details. The credential sent with the request never reaches the message or the
// details.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vq {

struct MediaClientError {
  std::string code;
  std::string message;
  bool client_error = false;  // the request itself was at fault; repeating it will not help
  nlohmann::json details;
  friend bool operator==(const MediaClientError&, const MediaClientError&) = default;
};

// Every occurrence of the trimmed credential, whatever its length, replaced by "[REDACTED]";
// a blank credential changes nothing.
std::string redact_credential(std::string_view text, std::string_view credential);

// A response body as short text: a string unchanged, null empty, anything else compact JSON;
// trimmed; more than 1024 bytes cut at a character boundary and followed by "…"; redacted.
std::string render_body_text(const nlohmann::json& body, std::string_view credential);

// The error for an answer with an error status: code "HTTP_<status>", message
// "上游返回 HTTP <status>[: <service text>][（body=<body text>）]", details
// {"body", "httpStatus", "phase": "http"}.
MediaClientError upstream_status_error(std::uint16_t status, const nlohmann::json& body, std::string_view credential);

}  // namespace vq
