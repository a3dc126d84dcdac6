#include "open/http/server/send_watch.hpp"

#include "common/net/send_progress.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vq::http::detail {

rt::Task<void> watch_send(boost::asio::ip::tcp::socket& socket, std::function<void()> progress,
                          std::chrono::milliseconds stall) {
  // A reader judged by its progress each second is seen well within it.
  const std::chrono::milliseconds tick = progress ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  net::SendStallWatch watch;
  for (;;) {
    timer.expires_after(tick);
    co_await timer.async_wait(boost::asio::use_awaitable);
    const bool stalled = watch.stalled(socket.native_handle(), std::chrono::steady_clock::now(), stall);
    if (watch.advanced() && progress) progress();
    if (stalled) co_return;
  }
}

}  // namespace vq::http::detail
