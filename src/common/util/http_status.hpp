#pragma once
// The standard reason phrase of an HTTP status, for failure texts that quote a status.
#include <string_view>

namespace vq {

// "Not Found" for 404 and so on; "" for a status without a known phrase.
std::string_view http_reason_phrase(long status) noexcept;

}  // namespace vq
