#pragma once
// Which Connect and RPC methods may be called with GET. A browser sends a GET to any address
// from any page (an <img>, a link) without asking, so GET is kept for methods that change
// nothing; everything else needs a POST, which a page of another site cannot send with a JSON
// body without a preflight.
#include "open/http/server/router_message.hpp"

#include <string_view>

namespace vq::http {

// `method` is the normalised Connect method name (lower case, letters and digits, no "async").
bool connect_method_is_read_only(std::string_view method) noexcept;
// The RPC operations' answer is rpc_operation_is_read_only (rpc.hpp), kept with their table.

bool is_get_or_head(std::string_view http_method) noexcept;
// 405 with `allow: POST` and {"code":"invalid_argument","message":…}.
Response post_required_response(std::string_view what);

}  // namespace vq::http
