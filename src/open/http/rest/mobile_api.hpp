#pragma once
// The open routes of the desktop's first contact: the health probe, the mobile pairing answers,
// the attachment upload and the fixed sessions list. None needs the token.
#include "open/http/server/router.hpp"

#include <cstddef>

namespace vq::http {

// The largest upload: the server's general body limit, enforced while the body is read.
inline constexpr std::size_t kUploadLimit = kRestBodyLimit;

RouteSet health_api_routes();
RouteSet mobile_api_routes();
RouteSet sessions_api_routes();

}  // namespace vq::http
