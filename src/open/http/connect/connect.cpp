#include "open/http/connect/connect.hpp"

#include "common/error.hpp"
#include "common/json/node.hpp"
#include "common/util/unicode.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/connect/methods.hpp"
#include "open/http/rest/tasks_api.hpp"
#include "open/http/server/auth.hpp"
#include "open/http/server/read_only_methods.hpp"

#include <cstdint>
#include <optional>
#include <utility>

namespace vq::http {
namespace {

constexpr std::string_view kAsyncSuffix = "async";
constexpr std::size_t kEnvelopeHeader = 5;

nlohmann::json parse_or_null(std::string_view text) {
  try {
    return json::parse_value(text);
  } catch (const json::Error&) {
    return nullptr;
  }
}

// A body that is not one JSON document may be a Connect envelope: flag byte, 4-byte
// big-endian length, payload. Only the first frame is read; the flag is not examined.
nlohmann::json decode_body(std::string_view body) {
  try {
    return json::parse_value(body);
  } catch (const json::Error&) {
  }
  if (body.size() < kEnvelopeHeader) return nullptr;
  std::uint64_t n = 0;
  for (std::size_t i = 1; i < kEnvelopeHeader; ++i) n = (n << 8) | static_cast<unsigned char>(body[i]);
  if (n + kEnvelopeHeader <= body.size()) return parse_or_null(body.substr(kEnvelopeHeader, n));
  return parse_or_null(body);
}

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

rt::Task<Response> answer_now(Response res) { co_return res; }

}  // namespace

ConnectMethodName normalize_connect_method(std::string_view segment) {
  std::string kept;
  kept.reserve(segment.size());
  for (std::size_t pos = 0; pos < segment.size();) {
    const Utf8Step step = decode_utf8_at(segment, pos);
    if (step.valid && is_alphanumeric(step.scalar)) kept.append(segment.substr(pos, step.length));
    pos += step.length;
  }
  ConnectMethodName name;
  name.key = to_lower(kept);
  name.method = name.key;
  if (name.method.ends_with(kAsyncSuffix)) name.method.resize(name.method.size() - kAsyncSuffix.size());
  return name;
}

nlohmann::json decode_connect_request(const QueryMap& query, std::string_view body) {
  if (!body.empty()) return decode_body(body);
  if (auto it = query.find("message"); it != query.end()) return parse_or_null(it->second);
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [name, value] : query) object[name] = value;
  return object;
}

Response connect_default_reply(std::string_view method_segment) {
  const std::string m = to_lower(method_segment);
  for (const ConnectDefaultReply& d : connect_default_replies()) {
    bool taken = true;
    for (std::string_view word : d.all_of) taken = taken && contains(m, word);
    if (taken && !d.any_of.empty()) {
      bool any = false;
      for (std::string_view word : d.any_of) any = any || contains(m, word);
      taken = any;
    }
    if (taken) return connect_unary_json_response(d.reply());
  }
  return connect_unary_json_response({{"success", true}});
}

rt::Task<Response> connect_service_handler(std::shared_ptr<AppState> state, std::string method, QueryMap query,
                                           Headers headers, std::string body,
                                           std::shared_ptr<const ConnectTaskService> tasks) {
  if (!check_request_token(headers, query)) co_return connect_unauthenticated();
  const ConnectMethodName name = normalize_connect_method(method);
  const nlohmann::json request = decode_connect_request(query, body);
  // A body that is neither JSON nor an envelope of it is a client mistake: acting on it as an
  // empty request would, say, create a session nobody asked for.
  if (request.is_null() && !body.empty() && trim(body) != "null")
    co_return connect_error_response(400, "invalid_argument", "the request body is not valid JSON (UTF-8 text)");

  ConnectRequest req{request, std::move(state), name.key, name.method, std::move(body)};
  req.tasks = std::move(tasks);
  auto dispatched = connect_dispatch(std::move(req));
  std::optional<Response> reply = co_await std::move(dispatched);
  if (reply) co_return std::move(*reply);
  co_return connect_default_reply(method);
}

rt::Task<Response> connect_service(std::shared_ptr<AppState> state, Request req) {
  std::string method(req.param("method"));
  if (is_get_or_head(req.method) && !connect_method_is_read_only(normalize_connect_method(method).method)) {
    return answer_now(post_required_response(method));
  }
  QueryMap query = req.query();
  std::shared_ptr<const ConnectTaskService> tasks;
  if (state && state->tasks) tasks = std::make_shared<StoreConnectTaskService>(state->tasks);
  return connect_service_handler(std::move(state), std::move(method), std::move(query), std::move(req.headers),
                                 std::move(req.body), std::move(tasks));
}

}  // namespace vq::http
