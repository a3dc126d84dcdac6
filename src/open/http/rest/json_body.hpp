#pragma once
// Request and reply pieces the resource routes share: the JSON body extractor that refuses a
// request before its handler runs, and the one-key error object.
#include "open/http/server/router_message.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>
#include <variant>

namespace vq::http {

// True for "application/json" and "application/<subtype>+json", parameters allowed.
bool is_json_media_type(std::string_view content_type) noexcept;

// The body as one JSON value, or the extractor's refusal: 415 when the content type is not a
// JSON media type, 400 when the body is no valid JSON (plain-text bodies).
std::variant<nlohmann::json, Response> extract_json_body(const Request& req);

// `status` with {"error": message}.
Response json_error_response(unsigned status, std::string_view message);

// The query parameter, none when absent.
std::optional<std::string> query_value(const QueryMap& query, std::string_view name);

}  // namespace vq::http
