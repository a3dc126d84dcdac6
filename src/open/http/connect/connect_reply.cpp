#include "open/http/connect/connect_reply.hpp"

#include "common/error.hpp"
#include "common/json/writer.hpp"
#include "open/http/server/auth.hpp"
#include "open/http/server/router_replies.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <stdexcept>

namespace vq::http {
namespace {

Response with_connect_version(Response res) {
  res.headers.set("connect-protocol-version", "1");
  return res;
}

std::string what_of(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

Response connect_unary_json_response(const nlohmann::json& value) {
  try {
    return with_connect_version(json_text_response(200, value.dump()));
  } catch (const std::exception&) {  // e.g. a string that is not UTF-8
    return empty_response(500);
  }
}

Response connect_unary_json_text_response(std::string json_text) {
  return with_connect_version(json_text_response(200, std::move(json_text)));
}

Response connect_error_response(unsigned status, std::string_view code, std::string_view message) {
  try {
    return with_connect_version(json_text_response(status, rpc_error_body(code, message)));
  } catch (const std::exception&) {
    return empty_response(500);
  }
}

Response connect_error_from_message(std::string_view message) {
  const HttpErrorClass kind = classify_connect_error(message);
  return connect_error_response(static_cast<unsigned>(kind.status), kind.code, message);
}

Response connect_error_from(const Error& e) {
  const HttpErrorClass kind = connect_error_class(e.kind());
  return connect_error_response(static_cast<unsigned>(kind.status), kind.code, e.what());
}

Response connect_unauthenticated() { return connect_error_response(401, "unauthenticated", kTokenRefusedMessage); }

std::optional<std::string> first_string_field(const nlohmann::json& value,
                                              std::initializer_list<std::string_view> names) {
  if (!value.is_object()) return std::nullopt;
  for (std::string_view name : names) {
    auto it = value.find(name);
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

namespace {
constexpr std::size_t kEnvelopeHead = 5;

// The length field has 32 bits: a longer payload would be announced short, and its rest read by
// the client as frames of their own.
std::uint32_t envelope_length(std::size_t size) {
  if (size > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("connect envelope payload is longer than 4294967295 bytes");
  return static_cast<std::uint32_t>(size);
}

// Fills in the head left at the front of `frame` for the payload after it.
void put_envelope_head(std::string& frame, std::uint8_t flags) {
  const std::uint32_t n = envelope_length(frame.size() - kEnvelopeHead);
  frame[0] = static_cast<char>(flags);
  for (int i = 1, shift = 24; shift >= 0; ++i, shift -= 8) frame[i] = static_cast<char>((n >> shift) & 0xFF);
}
}  // namespace

std::string encode_connect_envelope(std::uint8_t flags, std::string_view payload) {
  envelope_length(payload.size());  // before anything is copied
  std::string frame;
  frame.reserve(payload.size() + kEnvelopeHead);
  frame.resize(kEnvelopeHead);
  frame.append(payload);
  put_envelope_head(frame, flags);
  return frame;
}

std::string encode_connect_message(std::uint8_t flags, const nlohmann::json& message) {
  std::string frame;
  try {
    frame.reserve(kEnvelopeHead + vq::json::compact_size_hint(message) + 64);
    frame.resize(kEnvelopeHead);
    vq::json::append_compact(frame, message);
    put_envelope_head(frame, flags);
  } catch (const nlohmann::json::exception&) {
    return encode_connect_envelope(flags, {});
  } catch (const std::length_error&) {
    return encode_connect_envelope(flags, {});
  }
  return frame;
}

std::string connect_end_frame() { return encode_connect_envelope(kConnectEndStreamFlag, "{}"); }

Response connect_stream_response(rt::mpsc::Receiver<SharedText> frames) {
  Response res;
  res.status = 200;
  res.headers.set("content-type", "application/connect+json");
  res.headers.set("connect-protocol-version", "1");
  res.headers.set("cache-control", "no-cache");
  res.headers.set("connection", "keep-alive");
  res.stream.emplace(std::move(frames));
  return res;
}

rt::Task<nlohmann::json> run_blocking_io(std::string name, std::function<nlohmann::json()> work) {
  std::exception_ptr failure;
  try {
    co_return co_await rt::spawn_blocking(std::move(work));
  } catch (const Error&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  throw Error("[INTERNAL] blocking io task '" + name + "' panicked: " + what_of(failure));
}

rt::Task<Response> run_blocking_dispatch(std::function<Response()> body) {
  std::exception_ptr failure;
  try {
    co_return co_await rt::spawn_blocking(std::move(body));
  } catch (...) {
    failure = std::current_exception();
  }
  co_return connect_error_response(500, "internal", "blocking dispatch failed: " + what_of(failure));
}

}  // namespace vq::http
