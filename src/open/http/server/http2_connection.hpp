#pragma once
// Inside the HTTP server only (it includes Asio): HTTP/2 over cleartext with prior knowledge
// (h2c). The HTTP/1.1 server hands over a connection whose first bytes are the HTTP/2 client
// preface; every request on it goes through the same Router as on HTTP/1.1 (origin and Host
// guard, API token, per-endpoint permits, body limits, time-outs, request log), and only the
// framing differs. The protocol engine is libnghttp2, which stays inside http2_connection.cpp.
//
// What a connection may hold is bounded: 100 concurrent streams, a header list of 64 KiB (past
// it: 431, then the connection ends), each request body its route's limit (a buffered body is
// granted more than its stream's first window only once admitted whole to the connection's
// budget, oldest first), an answer one produced piece at a time, and a few MiB of answers left
// unread before new streams are refused (a handler at work counts for a reserve of it until its
// answer is known, so a burst of streams cannot overrun it). A peer that floods (rapid resets, CONTINUATION,
// SETTINGS, PING, empty frames, frames on closed streams) gets GOAWAY and is closed, and so is
// one that keeps its receive window shut on a pending answer for `send_stall_timeout` without
// granting any (a WINDOW_UPDATE on the stream or the connection starts that time afresh); one
// with no open stream for `idle_timeout` is closed with GOAWAY too.
#include "common/runtime/runtime.hpp"
#include "common/runtime/sync.hpp"
#include "open/http/server/http_server.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace vq::http {
class Router;
}

namespace vq::http::detail {

// The client connection preface of HTTP/2.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// True when the first bytes of a connection are (the start of) the HTTP/2 preface, its
// request line at least: what an HTTP/1.1 parser refuses as a version it does not serve.
bool opens_http2(std::string_view received) noexcept;

// Serves HTTP/2 on `socket`, whose first bytes (`received`, the preface or its start) were
// already read, until the peer goes, a limit closes it, or `stop` is cancelled: then GOAWAY
// is sent, streams in progress finish (streamed answers end at once) and the connection ends.
rt::Task<void> serve_http2(boost::asio::ip::tcp::socket socket, std::string received,
                           std::shared_ptr<const Router> router, HttpServer::Options options, rt::CancellationToken stop,
                           std::string peer);

}  // namespace vq::http::detail
