#pragma once
// How a channel's `http-request` answers its body: text when it is text, else "base64:" +
// media type + ":" + the standard Base64 of the bytes, the media type sniffed from the bytes
// first and taken from the Content-Type header only when nothing was sniffed. And the request a
// connector's `http-request` sends.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/plugin/plugin_http.hpp"

namespace vq::channel {

// A connector's request may take 20 s in all, its body included; it sets no limit of its own.
inline constexpr std::uint32_t kChannelHttpTimeLimitMs = 20'000;

// The request a connector's `http-request` sends: its method, URL, headers in order and body,
// under the channel time limit.
plugin::HttpRequest channel_http_request(std::string method, std::string url, plugin::HeaderPairs headers,
                                         std::optional<std::string> body);

// The first Content-Type value cut at ";", trimmed and lower-cased; none when absent, not
// visible ASCII or empty.
std::optional<std::string> declared_media_type(const std::vector<std::pair<std::string, std::string>>& headers);

std::string channel_response_text(std::string_view body, const std::optional<std::string>& declared_type);

}  // namespace vq::channel
