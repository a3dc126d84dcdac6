#pragma once
// JSON replies shared by the handlers: the REST error reply and the compaction endpoints'
// error reply, both derived from the bracketed code of a failure text.
#include "common/error.hpp"
#include "open/http/server/router_message.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace vq::http {

// `status` with the value as compact JSON and `content-type` "application/json".
Response json_response_with_status(unsigned status, const nlohmann::json& value);
// Same, for a body that is already JSON text.
Response json_text_response(unsigned status, std::string json_text);

// The REST status and code of the text's kind (500 "storage_error" when it has none).
HttpErrorClass error_kind_status(std::string_view message) noexcept;
// {"error":<code>,"message":<message>,"success":false} with the status of error_kind_status.
Response error_json_response(std::string_view message);
// The same for a failure whose kind is known.
Response error_json_response(std::string_view message, ErrorKind kind);
Response error_json_response(const Error& e);

// 401 {"success":false,"errorMessage":"authorization token invalid or missing"}.
Response compaction_unauthorized();
// 200 for a text holding "[CANCELLED]", else the REST status of its kind.
unsigned compaction_error_status(std::string_view message) noexcept;
Response compaction_error_response(unsigned status, std::string_view message);
Response compaction_error_from_message(std::string_view message);

}  // namespace vq::http
