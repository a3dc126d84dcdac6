#pragma once
// Text of a system error as shown in failure messages: "<message> (os error N)".
#include <string>
#include <system_error>

namespace vq {

std::string os_error_text(const std::error_code& ec);
// The same for an errno value.
std::string os_error_text(int errno_value);

}  // namespace vq
