#pragma once
// Inside the HTTP server only (it includes Asio): the watch over what a connection's kernel
// buffers hold for its peer while a streamed answer goes out on it.
#include "common/runtime/runtime.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>

namespace vq::http::detail {

// Looks at what the kernel holds for the peer of `socket` (every 100 ms when `progress` is set,
// else every second): calls `progress` each time the peer has acknowledged more of what it was
// sent, and returns once the peer has acknowledged none of what is held for it for `stall` (a
// peer that reads nothing while all it was sent fits in the buffers never makes a write wait).
// Never returns otherwise, unless cancelled. `socket` must outlive the watch.
rt::Task<void> watch_send(boost::asio::ip::tcp::socket& socket, std::function<void()> progress,
                          std::chrono::milliseconds stall);

}  // namespace vq::http::detail
