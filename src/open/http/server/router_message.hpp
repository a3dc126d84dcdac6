#pragma once
// The request and response as the router and its handlers see them: plain values, free of
// the transport's types, so that handlers and middleware can be exercised without sockets.
#include "common/runtime/channel.hpp"
#include "common/util/shared_text.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vq::http {

// Header fields in arrival order; names compare without regard to ASCII case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  void add(std::string name, std::string value);
  // Replaces every field of that name with one field.
  void set(std::string name, std::string value);
  void erase(std::string_view name);
  // The value of the first field with that name.
  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  std::size_t size() const noexcept { return fields_.size(); }

  auto begin() const noexcept { return fields_.begin(); }
  auto end() const noexcept { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

// Query parameters, percent-decoded ("+" read as a blank); a repeated name keeps its last value.
using QueryMap = std::map<std::string, std::string, std::less<>>;

// True when every byte is visible ASCII (blank and tab included): a header value that is not
// counts as absent wherever a value is read as text.
bool is_visible_text(std::string_view value) noexcept;

// Why `name: value` cannot be written in a response head, or nullopt when it can: the name must
// be a token and the value hold no control character but HTAB (common/net/http_field.hpp), or a
// stored or caller value could split the head. The text names the field only when its name is a
// token and never repeats the value, so it is safe to answer and log.
std::optional<std::string> header_field_fault(std::string_view name, std::string_view value);

// Percent-decoding of one URI component; `plus_is_space` for query strings. Malformed escapes
// are kept as they are.
std::string percent_decode(std::string_view text, bool plus_is_space);
QueryMap parse_query(std::string_view raw_query);

// Why a streamed body could not be read further, with the status that answers it: 413 past the
// route's limit, 408 when the client took too long, 400 when it sent a malformed body or went.
class BodyReadError : public std::runtime_error {
 public:
  BodyReadError(unsigned status, const std::string& what) : std::runtime_error(what), status_(status) {}
  // "request body is larger than <limit> bytes"
  static BodyReadError too_large(std::size_t limit);
  unsigned status() const noexcept { return status_; }

 private:
  unsigned status_;
};

// The body of a request whose route takes it as it arrives (RouteSet::post_streamed): pieces of
// at most kChunk bytes, so a large upload never sits in memory whole. Read it from the
// handler's own task only; the transport ends it when the handler returns.
class BodyReader {
 public:
  static constexpr std::size_t kChunk = 64 * 1024;
  virtual ~BodyReader() = default;
  // The next piece; nullopt once the body has ended. Throws BodyReadError.
  virtual rt::Task<std::optional<std::string>> read() = 0;
  // The route's body limit.
  virtual std::size_t limit() const noexcept = 0;
};

// Reads the whole body, handing each piece to `sink` on the blocking pool (it writes files), one
// at a time and in order. Throws BodyReadError, or what the sink throws.
rt::Task<void> drain_body_blocking(std::shared_ptr<BodyReader> body, std::function<void(std::string_view)> sink);

// A reader over a body already in memory (a request made without a transport).
std::shared_ptr<BodyReader> memory_body_reader(std::string body, std::size_t limit);

struct Response;

// Bounds the run of one handler. The HTTP transport lends each request its connection's
// watchdog, which only moves a deadline; without one the router races a timer per request.
class RequestDeadline {
 public:
  virtual ~RequestDeadline() = default;
  // Runs `task`; nullopt when `limit` passed first (the task was cancelled and has ended).
  virtual rt::Task<std::optional<Response>> run(std::chrono::steady_clock::duration limit, rt::Task<Response> task) = 0;
};

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // origin form: path, then "?" and the query when there is one
  Headers headers;
  std::string body;
  // For a streamed route: the body as it arrives (`body` stays empty).
  std::shared_ptr<BodyReader> body_reader;
  // Set by the transport when the body was longer than the endpoint's limit; the body is then
  // incomplete and the router answers 413 instead of calling the handler.
  bool body_too_large = false;
  // Filled by the router: the pattern's named segments, percent-decoded, in pattern order.
  std::vector<std::pair<std::string, std::string>> path_params;
  // Set by the transport; valid while the request is being answered.
  RequestDeadline* deadline = nullptr;
  // Set by the transport: how long the request took to arrive whole (its head to the end of a
  // body read before the handler). A route's time limit counts from the request's start.
  std::chrono::steady_clock::duration arrival{};
  // Set by the transport: the client's IP address as text; empty when unknown.
  std::string peer;

  std::string_view path() const noexcept;
  std::string_view raw_query() const noexcept;
  QueryMap query() const { return parse_query(raw_query()); }
  std::optional<std::string_view> header(std::string_view name) const { return headers.get(name); }
  // A path parameter by its name in the pattern; "" when the pattern has none of that name.
  std::string_view param(std::string_view name) const noexcept;
  // The streamed body, or `body` read from memory when no transport streams it.
  std::shared_ptr<BodyReader> take_body_reader(std::size_t limit);
};

// One data message of a WebSocket connection.
struct WsMessage {
  bool binary = false;
  std::string data;
};

// The daemon's end of an upgraded WebSocket connection. Pings are answered by the transport;
// close frames end read().
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The next data message; nullopt once the peer closed or the connection failed.
  virtual rt::Task<std::optional<WsMessage>> read() = 0;
  // Hands over what the connection sends, once: the text messages of a streamed answer
  // (streamed_answer_channel, filled with queue_chunk), written as they come at the client's
  // pace, the client's progress told to the channel. Once every sender is gone the connection
  // is closed normally; once a sender aborts (the client does not keep up) it is closed with
  // 1008 (policy violation). A session that ends without handing one over is closed normally.
  // A shared text is referred to until the wire takes it, never copied.
  virtual void send_stream(rt::mpsc::Receiver<SharedText> messages) = 0;
  // Instead of send_stream: the daemon has no room for the answer, so the connection is closed
  // with 1013 (try again later) once the session ends.
  virtual void refuse_stream() = 0;
};

// Runs one accepted WebSocket connection until it ends.
using WebSocketSession = std::function<rt::Task<void>(std::shared_ptr<WebSocket>)>;

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // A body built once and sent as is to everyone who asks (the API document): each answer refers
  // to it, so a burst of requests for it holds one copy, not one per answer. `body` stays empty.
  std::shared_ptr<const std::string> shared_body;
  // A streamed body: `body` is written first, then each chunk received here until every sender
  // is gone, with chunked transfer coding. When the client goes, the receiver is dropped and the
  // producer's sends fail, which is how a producer learns to stop. A shared chunk (an event's
  // frame for every client of it) is referred to until the wire takes it, never copied.
  std::optional<rt::mpsc::Receiver<SharedText>> stream;
  // The streamed body's length when it is known in advance (a file, a range of one): the body
  // then goes out with this Content-Length instead of chunks. A producer that ends short of
  // it, or sends more, makes the transport close the connection: the body cannot be mended.
  std::optional<std::uint64_t> stream_length;
  // Set on an accepted upgrade (status 101): the transport completes the WebSocket handshake
  // and runs the session on the connection; headers and body are not sent.
  WebSocketSession websocket;
  // Set on the answer that refuses a streamed answer the daemon has no room for, given before
  // anything was done for the request: over HTTP/2 the stream is reset with REFUSED_STREAM
  // instead (the client may send it again), over HTTP/1.1 this answer is written.
  bool refused_stream = false;

  // The body to send, `shared_body` or `body`.
  std::string_view body_text() const noexcept { return shared_body ? std::string_view(*shared_body) : body; }
};

// Run by both transports just before they write a head: a response with a field that
// header_field_fault refuses becomes an empty 500 (its stream dropped, so its producer stops;
// the connection stays), and the fault is logged. True when the response was replaced.
bool refuse_unwritable_head(Response& res);

// True for a GET with `upgrade: websocket` and a `connection` header naming "upgrade".
bool is_websocket_upgrade(const Request& req) noexcept;

// A response with `content-type` set.
Response text_response(unsigned status, std::string body, std::string_view content_type);
// The plain-text answer of a body that could not be read.
Response body_read_error_response(const BodyReadError& e);
// 413: a body longer than its route takes.
Response body_too_large_response(std::size_t limit);
Response empty_response(unsigned status);

}  // namespace vq::http
