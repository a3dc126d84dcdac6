#pragma once
// Reply forms of the Connect services, shared by every face that answers in them (the Connect
// stages, the three-segment RPC, the streams), and the two ways handlers run blocking work.
#include "common/error.hpp"
#include "common/runtime/channel.hpp"
#include "open/http/server/router_message.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace vq::http {

inline constexpr std::uint8_t kConnectMessageFlag = 0x00;
inline constexpr std::uint8_t kConnectEndStreamFlag = 0x02;

// 200 with the value as compact JSON, `content-type` "application/json" and
// `connect-protocol-version` "1".
Response connect_unary_json_response(const nlohmann::json& value);
// The same for a value already written as JSON text.
Response connect_unary_json_text_response(std::string json_text);
// {"code":<code>,"message":<message>} with the given status and the unary headers.
Response connect_error_response(unsigned status, std::string_view code, std::string_view message);
// The status and code of the message's kind on the Connect face (500 "internal" when none).
Response connect_error_from_message(std::string_view message);
// The same for a failure whose kind is known.
Response connect_error_from(const Error& e);
// 401 "unauthenticated" "authorization token invalid or missing".
Response connect_unauthenticated();

// The first of `names` whose member is a JSON string (empty included); members of another
// type are skipped. Nothing when `value` is no object or none matches. No trimming.
std::optional<std::string> first_string_field(const nlohmann::json& value,
                                              std::initializer_list<std::string_view> names);

// One envelope frame: flags, the payload length as 4 big-endian bytes, the payload. Throws
// std::length_error for a payload whose length does not fit those bytes.
std::string encode_connect_envelope(std::uint8_t flags, std::string_view payload);
// The same with `message`'s compact text as the payload, written in place (a turn's end is
// megabytes long); a message that cannot be written (text that is not UTF-8, or too long for
// the length bytes) goes with an empty payload.
std::string encode_connect_message(std::uint8_t flags, const nlohmann::json& message);
// The end-of-stream frame: flags 0x02 and the payload "{}".
std::string connect_end_frame();
// A server-streaming reply (200, `content-type` "application/connect+json") whose body is the
// frames received from `frames` until every sender is gone.
Response connect_stream_response(rt::mpsc::Receiver<SharedText> frames);

// Runs `work` on the blocking pool. An Error it throws is its failure message and passes
// unchanged; any other exception becomes
// Error("[INTERNAL] blocking io task '<name>' panicked: <what>").
rt::Task<nlohmann::json> run_blocking_io(std::string name, std::function<nlohmann::json()> work);
// Runs a blocking body that builds a whole reply. Any exception it throws becomes
// 500 "internal" "blocking dispatch failed: <what>".
rt::Task<Response> run_blocking_dispatch(std::function<Response()> body);

}  // namespace vq::http
