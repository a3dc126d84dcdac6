#pragma once
// The grammar of HTTP header fields (RFC 9110), the one check for every head the daemon writes
// or sends: its own answers, and the requests of plugins and connectors.
#include <string_view>

namespace vq::net {

// A method or header name: one or more token characters.
bool is_http_token(std::string_view s) noexcept;
// A header value: no control character but HTAB (CR, LF, NUL and DEL refused); bytes from 0x80
// up pass as obs-text.
bool is_field_value(std::string_view s) noexcept;

}  // namespace vq::net
