#pragma once
// Inside the HTTP server only (it includes Asio and Beast): a TCP socket whose writes are
// gathered, the next layer of the WebSocket connections.
//
// A write is copied into a pending buffer and counts as done at once; one physical write at a
// time carries everything pending, so the frames made while a write is on the wire leave
// together in the next one (a burst of events costs one system call per client, not one per
// frame). A frame whose text is shared by many connections (an event's, for every client) is
// referred to, not copied: a thousand clients behind on a large event hold it once. A writer
// that finds the backlog (on the wire and gathered) at the high-water mark waits until the wire
// takes it, so the queues in front stay bounded and a slow peer still holds its writer back.
//
// Every write of the WebSocket stream goes through here whole (data frames, and the pongs and
// close frames Beast writes itself), so frames never interleave.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "common/util/shared_text.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vq::http::detail {

class WriteBatchingSocket {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using next_layer_type = boost::asio::ip::tcp::socket;
  using lowest_layer_type = next_layer_type::lowest_layer_type;
  using error_code = boost::system::error_code;

  WriteBatchingSocket(next_layer_type socket, std::size_t high_water)
      : state_(std::make_shared<State>(std::move(socket), high_water)) {}
  WriteBatchingSocket(WriteBatchingSocket&&) noexcept = default;
  WriteBatchingSocket& operator=(WriteBatchingSocket&&) = delete;
  // The physical write in flight, if any, ends with the socket.
  ~WriteBatchingSocket() {
    if (!state_) return;
    error_code ignored;
    state_->socket.close(ignored);
  }

  executor_type get_executor() noexcept { return state_->socket.get_executor(); }
  next_layer_type& next_layer() noexcept { return state_->socket; }
  lowest_layer_type& lowest_layer() noexcept { return state_->socket.lowest_layer(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return state_->socket.async_read_some(buffers, std::forward<Token>(token));
  }

  // Takes every byte; completes at once below the high-water mark, else once the wire has
  // taken the backlog (or the connection failed, or the wait was cancelled).
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<State> st, const ConstBuffers& data) {
          if (st->failure) {
            complete(*st, std::move(handler), st->failure, 0);
            return;
          }
          std::size_t n = 0;
          for (auto it = boost::asio::buffer_sequence_begin(data); it != boost::asio::buffer_sequence_end(data); ++it) {
            const boost::asio::const_buffer b(*it);
            append_bytes(*st, std::string_view(static_cast<const char*>(b.data()), b.size()));
            n += b.size();
          }
          start_write(st);
          if (backlog(*st) < st->high_water) {
            complete(*st, std::move(handler), {}, n);
            return;
          }
          park(st, std::move(handler), n);
        },
        token, state_, buffers);
  }

  // Appends one whole text frame as a server sends it (RFC 6455: final, unmasked) without a
  // completion of its own, so a writer can frame every queued message and send them all with
  // one flush(). A shared text is held until the wire took it rather than copied. False once the
  // connection has failed.
  bool append_text_frame(SharedText text) {
    State& st = *state_;
    if (st.failure) return false;
    const std::string_view payload = text.view();
    char head[10];
    std::size_t head_size = 2;
    const std::uint64_t n = payload.size();
    head[0] = static_cast<char>(0x81);  // FIN, text
    if (n < 126) {
      head[1] = static_cast<char>(n);
    } else if (n <= 0xFFFF) {
      head[1] = 126;
      head_size = 4;
    } else {
      head[1] = 127;
      head_size = 10;
    }
    for (std::size_t i = 2; i < head_size; ++i) head[i] = static_cast<char>(n >> (8 * (head_size - 1 - i)));
    append_bytes(st, std::string_view(head, head_size));
    if (!text.shared()) {
      append_bytes(st, payload);
      return true;
    }
    st.pending.push_back(Piece{{}, text.shared()});
    st.pending_bytes += payload.size();
    st.appended += payload.size();
    return true;
  }
  // Bytes taken for writing so far (every frame, Beast's own included); a frame appended is on
  // the wire once the count told to `on_written` reaches what this was just after it.
  std::uint64_t appended() const noexcept { return state_->appended; }
  // Called on the socket's executor with the count of bytes the wire has taken so far, after each
  // physical write that succeeded.
  void on_written(std::function<void(std::uint64_t)> then) { state_->written = std::move(then); }
  // Starts sending what has gathered, unless a write is on the wire already (what gathers
  // meanwhile follows when it ends).
  void flush() { start_write(state_); }
  // True when the backlog (on the wire and gathered) has reached the high-water mark: a writer
  // then waits with an empty async_write_some before it adds more, so a peer that does not
  // read holds at most that and the message that passed it.
  bool behind() const noexcept { return backlog(*state_) >= state_->high_water; }
  // Drops what has gathered and is not on the wire yet (whole frames only, so the stream of
  // frames stays sound): a connection being closed because its peer does not keep up sends its
  // close frame next.
  void drop_pending() {
    std::vector<Piece> dropped;
    dropped.swap(state_->pending);
    state_->pending_bytes = 0;
    release_parked(*state_, {});
  }

  // Runs `then` once everything written so far is on the wire (or has failed).
  void when_flushed(boost::asio::any_completion_handler<void()> then) {
    if (backlog(*state_) == 0) {
      std::move(then)();
      return;
    }
    state_->flushed.push_back(std::move(then));
  }

 private:
  using Done = boost::asio::any_completion_handler<void(error_code, std::size_t)>;
  struct Parked {
    Done handler;
    std::size_t bytes = 0;
    boost::asio::cancellation_slot slot;
  };
  // Bytes to write: a run of them copied here, or a text shared with others.
  struct Piece {
    std::string own;
    std::shared_ptr<const std::string> shared;
    std::string_view bytes() const noexcept { return shared ? std::string_view(*shared) : std::string_view(own); }
  };
  struct State {
    State(next_layer_type s, std::size_t hw) : socket(std::move(s)), high_water(hw) {}
    next_layer_type socket;
    std::size_t high_water;
    std::vector<Piece> pending;  // taken by the next physical write
    std::size_t pending_bytes = 0;
    std::vector<Piece> writing;  // on the wire
    std::size_t writing_bytes = 0;
    std::vector<boost::asio::const_buffer> buffers;  // of `writing`
    std::uint64_t appended = 0;
    std::uint64_t written_total = 0;
    std::function<void(std::uint64_t)> written;
    error_code failure;   // sticky: every later write fails with it
    std::vector<std::shared_ptr<Parked>> parked;
    std::vector<boost::asio::any_completion_handler<void()>> flushed;
  };

  static std::size_t backlog(const State& st) noexcept { return st.pending_bytes + st.writing_bytes; }

  // Copies `bytes` to the end of what is pending.
  static void append_bytes(State& st, std::string_view bytes) {
    if (bytes.empty()) return;
    if (st.pending.empty() || st.pending.back().shared) st.pending.emplace_back();
    st.pending.back().own.append(bytes);
    st.pending_bytes += bytes.size();
    st.appended += bytes.size();
  }

  // Completions always go through the handler's executor, never from inside the initiation.
  template <class Handler>
  static void complete(State& st, Handler&& handler, error_code ec, std::size_t n) {
    boost::asio::post(st.socket.get_executor(), boost::asio::append(std::forward<Handler>(handler), ec, n));
  }

  template <class Handler>
  static void park(const std::shared_ptr<State>& st, Handler&& handler, std::size_t n) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<Parked>(Parked{Done(std::forward<Handler>(handler)), n, slot});
    st->parked.push_back(waiter);
    if (!waiter->slot.is_connected()) return;
    std::weak_ptr<State> weak = st;
    std::weak_ptr<Parked> weak_waiter = waiter;
    waiter->slot.assign([weak, weak_waiter](boost::asio::cancellation_type) {
      auto state = weak.lock();
      auto w = weak_waiter.lock();
      if (!state || !w || !w->handler) return;
      std::erase(state->parked, w);
      complete(*state, std::move(w->handler), boost::asio::error::operation_aborted, 0);
    });
  }

  static void release_parked(State& st, error_code ec) {
    auto parked = std::move(st.parked);
    st.parked.clear();
    for (auto& w : parked) {
      if (w->slot.is_connected()) w->slot.clear();
      complete(st, std::move(w->handler), ec, ec ? 0 : w->bytes);
    }
  }

  static void run_flushed(State& st) {
    auto flushed = std::move(st.flushed);
    st.flushed.clear();
    for (auto& f : flushed) std::move(f)();
  }

  static void start_write(const std::shared_ptr<State>& st) {
    if (st->writing_bytes > 0 || st->pending_bytes == 0 || st->failure) return;
    st->writing.swap(st->pending);
    st->writing_bytes = std::exchange(st->pending_bytes, 0);
    for (const Piece& piece : st->writing) st->buffers.emplace_back(piece.bytes().data(), piece.bytes().size());
    boost::asio::async_write(st->socket, st->buffers, [st](error_code ec, std::size_t n) {
      // What was copied goes with its pieces: a connection does not keep the room a large
      // frame took for the rest of its life.
      st->writing.clear();
      st->buffers.clear();
      st->writing_bytes = 0;
      if (ec) {
        st->failure = ec;
        st->pending.clear();
        st->pending_bytes = 0;
        release_parked(*st, ec);
        run_flushed(*st);
        return;
      }
      st->written_total += n;
      if (st->written) st->written(st->written_total);
      start_write(st);  // what gathered meanwhile
      if (backlog(*st) < st->high_water) release_parked(*st, {});
      if (st->writing_bytes == 0) run_flushed(*st);
    });
  }

  std::shared_ptr<State> state_;
};

// Beast's closing handshake ends with a teardown of the next layer: the close frame (still
// pending here) goes out first.
template <class Handler>
void async_teardown(boost::beast::role_type role, WriteBatchingSocket& socket, Handler&& handler) {
  auto& tcp_socket = socket.next_layer();
  socket.when_flushed([role, &tcp_socket, h = std::forward<Handler>(handler)]() mutable {
    boost::beast::websocket::async_teardown(role, tcp_socket, std::move(h));
  });
}

inline void teardown(boost::beast::role_type role, WriteBatchingSocket& socket, boost::system::error_code& ec) {
  boost::beast::websocket::teardown(role, socket.next_layer(), ec);
}

}  // namespace vq::http::detail
