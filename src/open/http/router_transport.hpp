#pragma once
// HTTP/1.1 on a Beast stream, answered through the Router. Include only where connections are
// served (Beast is heavy).
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <memory>

#include "common/runtime/runtime.hpp"

namespace vq::http {

class Router;

struct ConnectionOptions {
  // Longest wait for the next request head (and for each body read) before the connection is
  // dropped; handlers themselves are not limited by it.
  std::chrono::steady_clock::duration read_timeout = std::chrono::seconds(60);
  std::size_t header_limit = 64 * 1024;
};

// Serves requests on one accepted connection until the peer closes it, keep-alive ends, a read
// fails or the task is cancelled. The body limit of the endpoint each request reaches is
// enforced while reading: a longer body is refused with 413 before it is buffered whole, and
// the connection is closed after that answer.
rt::Task<void> serve_http_connection(boost::beast::tcp_stream stream, std::shared_ptr<const Router> router,
                                     ConnectionOptions options = {});

}  // namespace vq::http
