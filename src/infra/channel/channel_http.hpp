#pragma once
// How a channel's `http-request` answers its body: text when it is text, else "base64:" +
// media type + ":" + the standard Base64 of the bytes, the media type sniffed from the bytes
// first and taken from the Content-Type header only when nothing was sniffed.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vq::channel {

// The first Content-Type value cut at ";", trimmed and lower-cased; none when absent, not
// visible ASCII or empty.
std::optional<std::string> declared_media_type(const std::vector<std::pair<std::string, std::string>>& headers);

std::string channel_response_text(std::string_view body, const std::optional<std::string>& declared_type);

}  // namespace vq::channel
