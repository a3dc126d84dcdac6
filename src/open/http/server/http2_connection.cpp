#include "open/http/server/http2_connection.hpp"

#include "common/log/log.hpp"
#include "common/net/send_progress.hpp"
#include "common/util/ascii.hpp"
#include "common/util/memory_trim.hpp"
#include "open/http/server/hpack_scan.hpp"
#include "open/http/server/router.hpp"
#include "open/http/server/server_limits.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

namespace vq::http::detail {

bool opens_http2(std::string_view received) noexcept {
  constexpr std::size_t kRequestLine = 16;  // "PRI * HTTP/2.0\r\n"
  if (received.size() < kRequestLine) return false;
  const std::size_t n = std::min(received.size(), kHttp2Preface.size());
  return received.substr(0, n) == kHttp2Preface.substr(0, n);
}

namespace h2 {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kH2LogTarget = "velquined_open::http::server";

// Streams open at once on one connection; also the number of handlers whose streams the peer
// reset that may still be winding down before the connection stops reading (rapid reset).
constexpr std::uint32_t kMaxStreams = 100;
// The stream limit the engine itself is told. Past its own limit it ends the whole connection
// (PROTOCOL_ERROR) once the peer has acknowledged the settings, where a stream past the limit
// the peer was told (kMaxStreams, written into the settings frame on its way out) is only to
// be refused, each on its own (admits_stream). Streams refused but whose RST_STREAM is not
// sent yet still count with the engine: reading pauses while more than kMaxRefusedUnsent wait,
// so that what one read can open (64 KiB of 9-byte frames) never reaches this.
constexpr std::uint32_t kEngineStreams = 16384;
constexpr std::size_t kMaxRefusedUnsent = 1000;
// The longest header name or value the engine's decoder takes; a longer one would end the
// connection with COMPRESSION_ERROR, so it is looked for before the engine sees it (HpackScan).
constexpr std::size_t kEngineMaxString = 65536;
// Request bodies on routes that need no token (webhooks) are taken only while such bodies on
// the connection add up to at most this much (their declared length, else their route's
// limit); the daemon-wide bound is tokenless_body_allowance().
constexpr std::size_t kTokenlessBodyBudget = 1 << 20;
// Receive windows: per stream and for the connection as a whole. Flow control holds bodies back
// per stream only: the connection's window is given back for every DATA byte as it arrives, so
// bodies held back can never shut out the one that may go on. A stream's window is small, which
// bounds what a stream not granted more can make the connection hold (kMaxStreams of them).
constexpr std::int32_t kStreamWindow = 64 * 1024;
constexpr std::int32_t kConnectionWindow = 8 << 20;
// Request bodies buffered whole (not streamed to their handler) are admitted, oldest first, while
// the bodies admitted add up to at most this much (the oldest one always, so one always ends);
// an admitted body is granted window for all it may send, the others only their first window.
constexpr std::size_t kBodyBudget = 16 << 20;
constexpr std::size_t kWriteBatch = 64 * 1024;
constexpr std::size_t kReadBuffer = 64 * 1024;
// Frames that carry neither a request nor data (PING, SETTINGS, PRIORITY, empty DATA): a burst,
// then this many per second; past it the peer is flooding.
constexpr double kControlBurst = 1000;
constexpr double kControlRate = 100;
// RST_STREAM from the peer: a burst, then this many per second (CVE-2023-44487).
constexpr std::uint64_t kResetBurst = 1000;
constexpr std::uint64_t kResetRate = 33;
// Outgoing SETTINGS and PING acknowledgements a peer may leave unread.
constexpr std::size_t kMaxOutboundAcks = 1000;
// Bytes of answers a connection may hold unsent (its peer's window shut, or not read); past it,
// new streams are refused (REFUSED_STREAM) until the peer reads.
constexpr std::size_t kAnswerBudget = 2 << 20;
// What a handler still at work counts for against that budget until its answer is known: the
// streams of one burst all arrive before any answer exists. 32 handlers of a connection may
// work at once while it holds no answers; more wait for their turn.
constexpr std::size_t kAnswerReserve = 64 * 1024;
// The rest of a body answered before it ended is read and dropped, as on HTTP/1.1 (a reset
// would make some clients lose the answer), up to this much and this long; then the stream is
// reset with NO_ERROR.
constexpr std::size_t kDrainBytes = 64 << 20;
constexpr std::chrono::seconds kDrainTime{5};

// A connection that had this many streams open at once, or moved kTrimAfterBytes, leaves memory
// worth handing back to the system when it ends (bursts of streams spread over every thread's
// allocator arena, and glibc keeps what they freed).
constexpr std::size_t kBurstStreams = 16;

constexpr std::size_t kFrameHead = 9;
constexpr std::size_t kPrioritySpec = 5;
constexpr std::size_t kPreface = 24;

// A frame header as received.
struct FrameHead {
  std::uint32_t length = 0;
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::int32_t stream = 0;

  static FrameHead of(const std::uint8_t* b) {
    FrameHead h;
    h.length = (std::uint32_t(b[0]) << 16) | (std::uint32_t(b[1]) << 8) | b[2];
    h.type = b[3];
    h.flags = b[4];
    h.stream = static_cast<std::int32_t>((std::uint32_t(b[5] & 0x7f) << 24) | (std::uint32_t(b[6]) << 16) |
                                         (std::uint32_t(b[7]) << 8) | b[8]);
    return h;
  }
  // Whether look_at needs the engine to have taken the frames before this one: a request,
  // body or priority on a stream of the peer's that may have been opened or closed already.
  bool depends_on_state(std::int32_t highest_peer) const {
    return (type == NGHTTP2_DATA || type == NGHTTP2_HEADERS || type == NGHTTP2_PRIORITY) && stream % 2 == 1 &&
           stream <= highest_peer;
  }
};

// The last streams closed one way, to tell how a frame on a stream that is gone is answered.
class RecentStreams {
 public:
  void add(std::int32_t id) { ids_[next_++ % ids_.size()] = id; }
  bool has(std::int32_t id) const { return std::find(ids_.begin(), ids_.end(), id) != ids_.end(); }

 private:
  std::array<std::int32_t, 128> ids_{};
  std::size_t next_ = 0;
};

// A wake-up between coroutines of one strand: a notify() before the wait() is kept.
class Wakeup {
 public:
  explicit Wakeup(const asio::any_io_executor& ex) : timer_(ex, Clock::time_point::max()) {}
  void notify() {
    pending_ = true;
    timer_.cancel();
  }
  // Returns once notified; throws when the waiting coroutine is cancelled.
  rt::Task<void> wait() {
    while (!pending_) {
      timer_.expires_at(Clock::time_point::max());
      auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) rt::throw_cancellation();
    }
    pending_ = false;
  }

 private:
  asio::steady_timer timer_;
  bool pending_ = false;
};

class Connection;
struct Stream;

class StreamDeadline final : public RequestDeadline {
 public:
  explicit StreamDeadline(Stream* s) : stream_(s) {}
  rt::Task<std::optional<Response>> run(Clock::duration limit, rt::Task<Response> task) override;

 private:
  Stream* stream_;
};

struct Stream {
  explicit Stream(std::int32_t i) : id(i), deadline(this) {}
  std::int32_t id;

  // The request as its head arrives.
  Request req;
  std::string authority;
  std::string cookie;
  bool has_cookie = false;
  std::size_t host_fields = 0;
  bool is_head = false;

  // When its head was taken up, and the time limit of its answer that a body read whole counts
  // against (Router::BodyPolicy).
  Clock::time_point opened{};
  std::optional<Clock::duration> time_limit;

  // Its body.
  bool remote_ended = false;  // END_STREAM received
  bool receiving = false;     // a body read whole before the handler runs
  bool discard = false;       // further body data is dropped
  bool streamed = false;      // a body the handler reads as it arrives
  std::size_t limit = 0;
  std::optional<std::uint64_t> declared;  // its content-length
  // A buffered body is admitted to the connection's budget whole (`reserved`: its declared
  // length, else its route's limit) before it is granted window beyond its first.
  bool admitted = false;
  std::size_t reserved = 0;
  // Reserved of the budgets for bodies of routes that need no token: the connection's, the daemon's.
  std::size_t tokenless = 0;
  std::optional<BodyAllowance::Ticket> tokenless_ticket;
  std::size_t owed = 0;  // received before it was admitted, not yet granted back as window
  // How long the body may keep the stream waiting for the peer, as on HTTP/1.1: its only time
  // limit, so a stream whose window the server holds shut is never cut for it. The wait in
  // progress began at `waiting_since` and may last until `wait_until`.
  std::optional<BodyPace> pace;
  std::optional<Clock::time_point> waiting_since;
  Clock::time_point wait_until;
  bool body_late = false;
  std::string in;  // streamed body not yet read
  std::size_t in_total = 0;
  std::optional<BodyReadError> in_failure;
  bool reader_detached = false;
  bool reader_waiting = false;  // the handler waits in read() for DATA

  // Its handler.
  bool handler_running = false;
  bool orphaned = false;  // the handler runs on after the stream was closed
  asio::cancellation_signal handler_cancel;
  StreamDeadline deadline;
  std::optional<Clock::time_point> handler_deadline;
  bool deadline_expired = false;

  // Its answer.
  bool answered = false;
  // What waits to go out: the answer's body (a shared one referred to, not copied), then each
  // piece of a streamed answer in turn.
  SharedText out;
  std::size_t out_at = 0;
  std::optional<rt::mpsc::Receiver<SharedText>> rx;  // a streamed answer still producing
  std::optional<std::uint64_t> length;
  std::uint64_t sent = 0;
  bool broken = false;  // the producer sent more than announced: the stream is reset
  bool pump_running = false;
  asio::cancellation_signal pump_cancel;
  std::optional<Clock::time_point> stalled_since;
  std::optional<Clock::time_point> drain_until;  // answered while the body still arrives
  std::size_t drained = 0;

  std::optional<Wakeup> wake;  // a streamed body's reads wait here
  void notify_reader() {
    if (wake) wake->notify();
  }
  bool closed = false;
};

// Runs a REST handler under its stream's deadline, which the connection's ticker watches: no
// timer per request. The handler runs within the request's own task, with no task of its own to
// hand it to and back: a deadline that passes cancels that task (the ticker emits the stream's
// cancellation) and the task then goes on to answer the time-out. A reset stream cancels it too.
rt::Task<std::optional<Response>> StreamDeadline::run(Clock::duration limit, rt::Task<Response> task) {
  Stream* s = stream_;
  s->deadline_expired = false;
  s->handler_deadline = Clock::now() + limit;
  std::exception_ptr failure;
  std::optional<Response> out;
  try {
    out.emplace(co_await std::move(task));
  } catch (...) {
    failure = std::current_exception();
  }
  s->handler_deadline.reset();
  if (s->deadline_expired) {
    // What was cancelled is the handler only: the time-out answer still has to be made.
    co_await asio::this_coro::reset_cancellation_state();
    co_return std::nullopt;
  }
  if (failure) std::rethrow_exception(failure);
  co_return std::move(out);
}

// The body of a streamed route, handed over as its DATA frames arrive; window is granted as
// the handler reads, so what waits here is at most the stream's window.
class StreamBodyReader final : public BodyReader {
 public:
  StreamBodyReader(std::weak_ptr<Connection> conn, std::shared_ptr<Stream> s) : conn_(std::move(conn)), s_(std::move(s)) {}
  rt::Task<std::optional<std::string>> read() override;
  std::size_t limit() const noexcept override { return s_->limit; }

 private:
  std::weak_ptr<Connection> conn_;
  std::shared_ptr<Stream> s_;
};

std::string plain_body(std::string_view message) {
  std::string body(message);
  body += '\n';
  return body;
}

// A refusal the transport answers itself, as the HTTP/1.1 server does before closing.
Response transport_refusal(unsigned status, std::string_view message) {
  return text_response(status, plain_body(message), "text/plain; charset=utf-8");
}

bool connection_specific(std::string_view lower_name) {
  return lower_name == "connection" || lower_name == "keep-alive" || lower_name == "proxy-connection" ||
         lower_name == "transfer-encoding" || lower_name == "upgrade";
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<const Router> router, HttpServer::Options options,
             rt::CancellationToken stop, std::string peer, const asio::any_io_executor& ex)
      : socket_(std::move(socket)), router_(std::move(router)), options_(options), stop_(std::move(stop)),
        peer_(std::move(peer)), ex_(ex), write_wake_(ex), read_wake_(ex), tasks_wake_(ex) {}
  ~Connection() {
    if (session_) nghttp2_session_del(session_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  rt::Task<void> run(std::string received);

  static rt::Task<std::optional<std::string>> read_body(std::shared_ptr<Connection> self, std::shared_ptr<Stream> s);

 private:
  bool start_session();
  void feed(const std::uint8_t* data, std::size_t n);
  void engine(const std::uint8_t* data, std::size_t n);
  bool look_at(const FrameHead& h);
  void look_at_priority(const std::uint8_t* data, std::size_t n);
  void refuse_oversized_head();
  void begin_block_scan(const FrameHead& h);
  std::size_t scan_header_block(const std::uint8_t* data, std::size_t n);
  bool admits_stream() const;
  Clock::duration idle_limit() const;
  void advertise_stream_limit(std::size_t frame_at);
  std::size_t answers_waiting() const;
  rt::Task<void> write_loop();
  rt::Task<void> read_loop();
  rt::Task<void> tick_loop();
  rt::Task<void> watch_stop();
  void tick(Clock::time_point now);
  void finish();
  void fail(std::uint32_t code, std::string_view reason);
  void begin_stop();
  void after_engine();
  void start_handlers(bool may_refuse);
  void wake_writer() { write_wake_.notify(); }
  // Takes what the engine has to send, up to a batch, into out_.
  void take_output();
  // Writes what there is to send at once when the socket takes it (no hand-off to the writer
  // and another thread); the rest, or the end, is left to the writer.
  void flush();
  // flush() once the handlers and pumps whose completions are already queued have run, so the
  // answers of one read leave in one write; at once when nothing else runs.
  void flush_soon();
  bool output_done() const {
    return send_failed_ || (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) ||
           (read_stopped_ && nghttp2_session_want_write(session_) == 0);
  }
  bool may_read() const {
    return !read_stopped_ && orphans_ < kMaxStreams && refused_unsent_ <= kMaxRefusedUnsent &&
           nghttp2_session_want_read(session_) != 0;
  }

  std::shared_ptr<Stream> find(std::int32_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  bool allow_control_frame();

  // Requests.
  void start_request(const std::shared_ptr<Stream>& s);
  void on_body_data(const std::shared_ptr<Stream>& s, const std::uint8_t* data, std::size_t n);
  void on_body_end(const std::shared_ptr<Stream>& s);
  void release_body(Stream& s);
  bool admit_tokenless_body(Stream& s);
  void release_tokenless_body(Stream& s);
  bool awaits_body(const Stream& s) const;
  void pace_body(Stream& s, Clock::time_point now, std::size_t bytes);
  void reset_unwanted(Stream& s) {
    s.drain_until.reset();
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_NO_ERROR);
  }
  void grant_owed();
  // Grants `n` bytes of window back to stream `id` (the connection's came back on arrival).
  void consume(std::int32_t id, std::size_t n) {
    if (n != 0) nghttp2_session_consume_stream(session_, id, n);
  }
  void dispatch(const std::shared_ptr<Stream>& s);
  void launch(const std::shared_ptr<Stream>& s);
  void refuse(const std::shared_ptr<Stream>& s, unsigned status, std::string_view message);
  void on_answer(const std::shared_ptr<Stream>& s, std::exception_ptr failure, Response res);

  // Answers.
  void submit_answer(const std::shared_ptr<Stream>& s, Response res);
  void end_streamed_answer(const std::shared_ptr<Stream>& s);
  bool reset_if_abandoned(Stream& s);
  void give_memory_back() const;
  void start_pump(const std::shared_ptr<Stream>& s);
  void on_piece(const std::shared_ptr<Stream>& s, std::exception_ptr failure, std::optional<SharedText> piece);
  ssize_t read_answer(Stream& s, std::uint8_t* buf, std::size_t length, std::uint32_t* flags);

  // nghttp2 callbacks.
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t flags, void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  void on_window_granted(std::int32_t stream_id);
  static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user);
  static int on_data_chunk(nghttp2_session*, std::uint8_t flags, std::int32_t id, const std::uint8_t* data,
                           std::size_t len, void* user);
  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static ssize_t on_read_answer(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                                std::uint32_t* flags, nghttp2_data_source* source, void* user);

  tcp::socket socket_;
  std::shared_ptr<const Router> router_;
  HttpServer::Options options_;
  rt::CancellationToken stop_;
  std::string peer_;
  asio::any_io_executor ex_;
  nghttp2_session* session_ = nullptr;

  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  std::deque<std::shared_ptr<Stream>> to_start_;    // handlers to start once the engine call returns
  std::vector<std::shared_ptr<Stream>> to_cancel_;  // cancelled once the engine call returns
  std::size_t live_tasks_ = 0;                     // handlers and answer pumps running
  std::size_t orphans_ = 0;                        // handlers whose stream is gone
  std::size_t handlers_ = 0;                       // handlers running, orphans among them
  std::size_t held_ = 0;                           // bytes reserved by admitted buffered bodies
  std::size_t tokenless_held_ = 0;                 // reserved by bodies of routes that need no token
  std::size_t refused_unsent_ = 0;                 // refused at their head, their reset not sent yet
  bool limit_advertised_ = false;
  Wakeup write_wake_;
  Wakeup read_wake_;
  Wakeup tasks_wake_;
  std::string out_;  // taken from the engine, not yet written
  bool writing_ = false;
  bool flush_queued_ = false;
  bool send_failed_ = false;
  bool read_stopped_ = false;
  bool stopping_ = false;
  bool finished_ = false;
  bool flooded_ = false;
  std::string_view flood_reason_;
  // The input's framing (feed).
  std::size_t preface_left_ = kPreface;
  std::array<std::uint8_t, kFrameHead> head_{};
  std::size_t head_have_ = 0;
  FrameHead frame_;
  std::size_t frame_left_ = 0;
  std::array<std::uint8_t, kPrioritySpec> priority_{};
  std::size_t priority_have_ = 0;
  std::int32_t highest_peer_ = 0;  // the highest stream id the peer opened
  RecentStreams reset_here_;       // streams this side reset
  RecentStreams peer_closed_;      // streams the peer ended or reset
  // The header block being decoded, and one found past the limit.
  std::size_t block_bytes_ = 0;
  bool oversized_head_ = false;
  bool oversized_path_ = false;
  std::int32_t oversized_stream_ = 0;
  // The header block fragment within the frame being read (HEADERS, CONTINUATION): payload
  // bytes to skip before it (pad length, priority), whether the first of them is the pad
  // length, and bytes of the fragment left.
  HpackScan hpack_{kEngineMaxString};
  bool in_block_frame_ = false;
  std::size_t block_skip_ = 0;
  bool pad_pending_ = false;
  std::size_t block_left_ = 0;
  Clock::time_point idle_since_ = Clock::now();
  std::optional<Clock::time_point> write_since_;
  // What the connection held and moved, for give_memory_back.
  std::size_t peak_streams_ = 0;
  std::uint64_t read_ = 0;
  std::uint64_t written_ = 0;
  // Whether the peer still takes what the kernel holds for it: a peer that reads nothing leaves
  // the last answers there when they fit, and no write of ours ever waits on it.
  net::SendStallWatch send_watch_;
  double control_tokens_ = kControlBurst;
  Clock::time_point control_refill_ = Clock::now();
};

// ---- set-up and the loops

bool Connection::start_session() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Connection::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Connection::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Connection::on_frame_recv);
  nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, &Connection::on_begin_frame);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Connection::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Connection::on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Connection::on_frame_send);
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return false;
  }
  // Window is granted as bodies are taken (grant_owed, StreamBodyReader), not as they arrive.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_no_closed_streams(opt, 1);
  nghttp2_option_set_max_outbound_ack(opt, kMaxOutboundAcks);
  nghttp2_option_set_max_settings(opt, 32);
  nghttp2_option_set_stream_reset_rate_limit(opt, kResetBurst, kResetRate);
  nghttp2_option_set_max_continuations(opt, 8);
  const int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    session_ = nullptr;
    return false;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kEngineStreams},  // the peer is told kMaxStreams
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(options_.header_limit)},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
  return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) == 0;
}

void log_closing(const std::string& peer, std::string_view reason) {
  static RateLimitedLog closing_log(std::chrono::seconds(10));
  std::uint64_t suppressed = 0;
  if (closing_log.allow(Clock::now(), suppressed))
    log::warn(kH2LogTarget, "http/2 connection closed", {{"peer", peer}, {"reason", reason}, {"suppressed", suppressed}});
}

void Connection::fail(std::uint32_t code, std::string_view reason) {
  if (read_stopped_) return;
  read_stopped_ = true;
  // GOAWAY naming the last stream taken, then the connection ends once it is written.
  nghttp2_session_terminate_session(session_, code);
  if (code != NGHTTP2_NO_ERROR) log_closing(peer_, reason);
  wake_writer();
}

// A header list past its limit is answered as on HTTP/1.1 (414 for the URL, else 431) and the
// connection ends after the answer with GOAWAY ENHANCE_YOUR_CALM: decoding stopped within the
// block, so the header table is no longer the peer's.
void Connection::refuse_oversized_head() {
  oversized_head_ = false;
  if (read_stopped_) return;
  if (auto s = find(oversized_stream_); s && !s->answered) {
    s->is_head = s->req.method == "HEAD";
    refuse(s, oversized_path_ ? 414 : 431, "malformed request");
  }
  read_stopped_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_ENHANCE_YOUR_CALM, nullptr, 0);
  log_closing(peer_, "header list too large");
  wake_writer();
}

// Input goes to the engine in runs of whole frames; each frame header is looked at first
// (look_at), after the engine has taken what came before it when the answer depends on the
// state that left (a frame on a stream that is not open). A header split across reads is held
// here until it is whole.
void Connection::feed(const std::uint8_t* data, std::size_t n) {
  const std::uint8_t* p = data;
  const std::uint8_t* const end = data + n;
  const std::uint8_t* run = data;  // the start of what the engine has not been given yet
  const auto hand_on = [&](const std::uint8_t* upto) {
    if (upto > run && !read_stopped_) engine(run, static_cast<std::size_t>(upto - run));
    run = upto;
    return !read_stopped_;
  };
  while (p < end && !read_stopped_) {
    if (preface_left_ > 0 || frame_left_ > 0) {
      std::size_t k = std::min(static_cast<std::size_t>(end - p), preface_left_ > 0 ? preface_left_ : frame_left_);
      if (preface_left_ > 0) {
        preface_left_ -= k;
      } else {
        if (frame_.type == NGHTTP2_PRIORITY) look_at_priority(p, k);
        if (in_block_frame_) {
          if (const std::size_t at = scan_header_block(p, k); at != HpackScan::npos) {
            // The engine takes the block up to the string's length, which it never sees.
            hand_on(p + at);
            oversized_head_ = true;
            oversized_path_ = hpack_.found_in_path();
            oversized_stream_ = frame_.stream;
            refuse_oversized_head();
            break;
          }
        }
        frame_left_ -= k;
      }
      p += k;
      continue;
    }
    FrameHead h;
    if (head_have_ > 0 || end - p < static_cast<std::ptrdiff_t>(kFrameHead)) {
      if (!hand_on(p)) break;
      const std::size_t k = std::min(static_cast<std::size_t>(end - p), kFrameHead - head_have_);
      std::memcpy(head_.data() + head_have_, p, k);
      head_have_ += k;
      p += k;
      run = p;
      if (head_have_ < kFrameHead) break;
      head_have_ = 0;
      h = FrameHead::of(head_.data());
      if (!look_at(h)) break;
      engine(head_.data(), kFrameHead);
    } else {
      h = FrameHead::of(p);
      if (h.depends_on_state(highest_peer_) && !hand_on(p)) break;
      if (!look_at(h)) break;
      p += kFrameHead;
    }
    frame_ = h;
    frame_left_ = h.length;
    priority_have_ = 0;
    begin_block_scan(h);
  }
  hand_on(p);
  flush();
}

// A HEADERS frame begins a header block, CONTINUATION frames go on with it; their fragments
// are scanned (HpackScan) before the engine decodes them.
void Connection::begin_block_scan(const FrameHead& h) {
  in_block_frame_ = h.type == NGHTTP2_HEADERS || h.type == NGHTTP2_CONTINUATION;
  if (!in_block_frame_) return;
  block_skip_ = 0;
  pad_pending_ = false;
  if (h.type == NGHTTP2_HEADERS) {
    hpack_.reset();
    pad_pending_ = (h.flags & NGHTTP2_FLAG_PADDED) != 0;
    block_skip_ = (pad_pending_ ? 1 : 0) + ((h.flags & NGHTTP2_FLAG_PRIORITY) != 0 ? kPrioritySpec : 0);
  }
  // A padded frame's fragment is known once its pad length is read.
  block_left_ = pad_pending_ || h.length < block_skip_ ? 0 : h.length - block_skip_;
}

// Scans what `data` holds of the current frame's header block fragment; returns the offset in
// `data` where the string over the bound is found (HpackScan::take), else npos.
std::size_t Connection::scan_header_block(const std::uint8_t* data, std::size_t n) {
  std::size_t at = 0;
  while (at < n) {
    if (block_skip_ > 0) {
      if (pad_pending_) {
        pad_pending_ = false;
        const std::size_t fixed = block_skip_ + data[at];
        block_left_ = frame_.length < fixed ? 0 : frame_.length - fixed;
      }
      --block_skip_;
      ++at;
      continue;
    }
    if (block_left_ == 0) break;  // padding
    const std::size_t k = std::min(block_left_, n - at);
    if (const std::size_t found = hpack_.take(data + at, k); found != HpackScan::npos) return at + found;
    block_left_ -= k;
    at += k;
  }
  return HpackScan::npos;
}

void Connection::engine(const std::uint8_t* data, std::size_t n) {
  const ssize_t rv = nghttp2_session_mem_recv(session_, data, n);
  after_engine();
  if (oversized_head_) {
    refuse_oversized_head();
  } else if (flooded_) {
    fail(NGHTTP2_ENHANCE_YOUR_CALM, flood_reason_);
  } else if (rv < 0) {
    const bool flood = rv == NGHTTP2_ERR_FLOODED;
    fail(flood ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR,
         flood ? "unread acknowledgements" : nghttp2_strerror(static_cast<int>(rv)));
  }
}

// What the engine leaves alone once a stream is gone (it keeps no closed streams) or never
// checks (it ignores priorities), answered as the protocol asks: a request or body on a stream
// the peer ended or reset is a connection error STREAM_CLOSED, a request on a lower stream id
// never opened one of PROTOCOL_ERROR, and so is a PRIORITY frame on stream 0. Frames on a
// stream this side reset may still be on their way and are ignored; they count as control
// frames, since they carry nothing that is served.
bool Connection::look_at(const FrameHead& h) {
  const bool peer_stream = h.stream % 2 == 1;
  switch (h.type) {
    case NGHTTP2_PRIORITY:
      if (h.stream != 0) return true;
      fail(NGHTTP2_PROTOCOL_ERROR, "PRIORITY on stream 0");
      return false;
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA: {
      if (!peer_stream) return true;  // the engine refuses these itself
      if (h.stream > highest_peer_) {
        if (h.type == NGHTTP2_HEADERS) highest_peer_ = h.stream;
        return true;  // a new stream, or (DATA) an idle one the engine refuses
      }
      if (nghttp2_session_find_stream(session_, h.stream) != nullptr) return true;
      if (!allow_control_frame()) {
        fail(NGHTTP2_ENHANCE_YOUR_CALM, "frames on closed streams");
        return false;
      }
      if (reset_here_.has(h.stream)) return true;
      const bool closed = peer_closed_.has(h.stream);
      if (h.type == NGHTTP2_DATA && !closed) return true;  // closed long ago: nothing to tell
      fail(closed ? NGHTTP2_STREAM_CLOSED : NGHTTP2_PROTOCOL_ERROR,
           closed ? "frame on a closed stream" : "stream id lower than one already used");
      return false;
    }
    default:
      return true;
  }
}

// A stream cannot depend on itself: a stream error PROTOCOL_ERROR on an open stream, a
// connection error on one never opened (a reset may not be sent there).
void Connection::look_at_priority(const std::uint8_t* data, std::size_t n) {
  if (frame_.length != kPrioritySpec) return;  // the engine refuses other lengths
  while (n > 0 && priority_have_ < kPrioritySpec) {
    priority_[priority_have_++] = *data++;
    --n;
  }
  if (priority_have_ != kPrioritySpec) return;
  priority_have_ = kPrioritySpec + 1;  // looked at
  const std::int32_t depends_on = static_cast<std::int32_t>((std::uint32_t(priority_[0] & 0x7f) << 24) |
                                                            (std::uint32_t(priority_[1]) << 16) |
                                                            (std::uint32_t(priority_[2]) << 8) | priority_[3]);
  if (depends_on != frame_.stream) return;
  if (nghttp2_session_find_stream(session_, frame_.stream) != nullptr)
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, frame_.stream, NGHTTP2_PROTOCOL_ERROR);
  else
    fail(NGHTTP2_PROTOCOL_ERROR, "stream depends on itself");
}

// Handlers and cancellations requested inside engine callbacks run once the engine has returned.
void Connection::after_engine() {
  peak_streams_ = std::max(peak_streams_, streams_.size());
  start_handlers(false);
  auto pending = std::move(to_cancel_);
  to_cancel_.clear();
  for (const auto& s : pending) {
    if (s->handler_running) s->handler_cancel.emit(asio::cancellation_type::terminal);
    if (s->pump_running) s->pump_cancel.emit(asio::cancellation_type::terminal);
    s->notify_reader();
  }
}

// Starts handlers in the order their requests came while the answers held unsent, and a reserve
// for each handler still at work, stay under the answer budget; the others wait. Once the answers
// held reach the budget after a flush (the peer takes no more), the waiting streams are refused
// with REFUSED_STREAM, which is true: nothing of them ran, and the peer may send them again.
void Connection::start_handlers(bool may_refuse) {
  std::optional<std::size_t> held;
  bool refused = false;
  while (!to_start_.empty()) {
    std::shared_ptr<Stream> s = to_start_.front();
    if (s->closed || finished_) {
      to_start_.pop_front();
      continue;
    }
    if (!held) held = answers_waiting();
    if (*held + (handlers_ - orphans_) * kAnswerReserve >= kAnswerBudget) {
      if (!may_refuse || *held < kAnswerBudget) break;
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_REFUSED_STREAM);
      refused = true;
    } else {
      launch(s);
    }
    to_start_.pop_front();
  }
  if (refused) wake_writer();
}

void Connection::take_output() {
  while (out_.size() < kWriteBatch && !send_failed_) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) send_failed_ = true;
    if (n <= 0) break;
    const std::size_t at = out_.size();
    out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    if (!limit_advertised_) advertise_stream_limit(at);
  }
  after_engine();
}

// The engine's first frame is its SETTINGS (start_session): the stream limit in it becomes the
// one the peer is to keep, kMaxStreams, instead of the engine's kEngineStreams.
void Connection::advertise_stream_limit(std::size_t frame_at) {
  limit_advertised_ = true;
  if (out_.size() - frame_at < kFrameHead) return;
  auto* frame = reinterpret_cast<std::uint8_t*>(out_.data() + frame_at);
  const FrameHead h = FrameHead::of(frame);
  if (h.type != NGHTTP2_SETTINGS || (h.flags & NGHTTP2_FLAG_ACK) != 0 || out_.size() - frame_at < kFrameHead + h.length)
    return;
  constexpr std::size_t kEntry = 6;
  for (std::uint8_t* e = frame + kFrameHead; e + kEntry <= frame + kFrameHead + h.length; e += kEntry) {
    if (((e[0] << 8) | e[1]) != NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) continue;
    e[2] = static_cast<std::uint8_t>(kMaxStreams >> 24);
    e[3] = static_cast<std::uint8_t>(kMaxStreams >> 16);
    e[4] = static_cast<std::uint8_t>(kMaxStreams >> 8);
    e[5] = static_cast<std::uint8_t>(kMaxStreams);
  }
}

// How long the connection may stay without an open stream: one that has not opened any yet is
// held no longer than an HTTP/1.1 connection that has not sent its first head, since it only
// holds a connection slot.
Clock::duration Connection::idle_limit() const {
  return highest_peer_ == 0 ? options_.header_timeout : options_.idle_timeout;
}

// Whether a new stream is served: fewer than kMaxStreams are open (RFC 9113 5.1.2: one past
// the limit is refused alone, the connection goes on), and the peer reads its answers.
bool Connection::admits_stream() const { return streams_.size() < kMaxStreams && answers_waiting() < kAnswerBudget; }

void Connection::flush() {
  if (writing_) return;  // the writer takes what is new once its write ends
  for (;;) {
    take_output();
    if (out_.empty()) break;
    error_code ec;
    const std::size_t n = socket_.write_some(asio::buffer(out_), ec);
    out_.erase(0, n);
    written_ += n;
    if (ec || !out_.empty()) break;
  }
  start_handlers(true);
  if (!out_.empty() || output_done()) wake_writer();
}

void Connection::flush_soon() {
  if (live_tasks_ == 0) {
    flush();
    return;
  }
  if (flush_queued_) return;
  flush_queued_ = true;
  asio::post(ex_, [self = shared_from_this()] {
    self->flush_queued_ = false;
    if (!self->finished_) self->flush();
  });
}

rt::Task<void> Connection::write_loop() {
  for (;;) {
    if (out_.empty()) take_output();
    if (!out_.empty()) {
      writing_ = true;
      write_since_ = Clock::now();
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out_), asio::as_tuple(asio::use_awaitable));
      writing_ = false;
      write_since_.reset();
      if (ec) co_return;
      out_.erase(0, n);
      written_ += n;
      continue;
    }
    if (output_done()) co_return;
    co_await write_wake_.wait();
  }
}

rt::Task<void> Connection::read_loop() {
  std::vector<std::uint8_t> buffer(kReadBuffer);
  for (;;) {
    while (!may_read()) co_await read_wake_.wait();
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // the peer went: the connection ends
    read_ += n;
    feed(buffer.data(), n);
  }
}

rt::Task<void> Connection::tick_loop() {
  asio::steady_timer timer(ex_);
  for (;;) {
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(asio::use_awaitable);
    tick(Clock::now());
  }
}

rt::Task<void> Connection::watch_stop() {
  if (!co_await stop_.cancelled_quietly()) rt::throw_cancellation();
  begin_stop();
  Wakeup never(ex_);
  co_await never.wait();
}

void Connection::tick(Clock::time_point now) {
  // The peer takes nothing of what the kernel holds for it (every write went into the kernel,
  // or one waits for room there): the write is cut and the connection ends. A write waits on a
  // full send buffer until half of it is taken, long for a client that reads slowly, so a
  // waiting write is timed from the peer's last progress.
  const bool stalled = send_watch_.stalled(socket_.native_handle(), now, options_.send_stall_timeout);
  if (write_since_ && send_watch_.advanced()) write_since_ = now;
  if (stalled || (write_since_ && now - *write_since_ > options_.send_stall_timeout)) {
    error_code ignored;
    socket_.cancel(ignored);
    return;
  }
  if (streams_.empty() && live_tasks_ == 0 && now - idle_since_ >= idle_limit()) {
    fail(NGHTTP2_NO_ERROR, "idle");
    return;
  }
  const std::int32_t connection_window = nghttp2_session_get_remote_window_size(session_);
  for (auto& [id, s] : streams_) {
    if (s->handler_deadline && now >= *s->handler_deadline && !s->deadline_expired) {
      s->deadline_expired = true;
      s->handler_deadline.reset();
      s->handler_cancel.emit(asio::cancellation_type::terminal);
    }
    pace_body(*s, now, 0);
    if (!s->remote_ended && s->body_late) {
      s->pace.reset();
      s->waiting_since.reset();
      if (s->receiving && s->time_limit && now - s->opened >= *s->time_limit) {
        // Past the answer's time limit before the body was whole: the router answers its time-out.
        release_body(*s);
        s->req.arrival = now - s->opened;
        dispatch(s);
      } else if (s->receiving) {
        release_body(*s);
        refuse(s, 408, "request body not received in time");
      } else if (s->streamed && !s->in_failure) {
        s->in_failure = BodyReadError(408, "request body not received in time");
        s->notify_reader();
      }
    }
    if (s->drain_until && now >= *s->drain_until && !s->remote_ended) reset_unwanted(*s);
    if (!s->pump_running) reset_if_abandoned(*s);  // a running pump sees it itself
    const bool waiting_window = s->answered && !s->pump_running && (s->out_at < s->out.size() || s->rx) &&
                                (connection_window <= 0 || nghttp2_session_get_stream_remote_window_size(session_, id) <= 0);
    if (!waiting_window) {
      s->stalled_since.reset();
    } else if (!s->stalled_since) {
      s->stalled_since = now;
    } else if (now - *s->stalled_since > options_.send_stall_timeout) {
      fail(NGHTTP2_ENHANCE_YOUR_CALM, "receive window kept shut");
      break;
    }
  }
  grant_owed();
  flush();
}

void Connection::begin_stop() {
  if (stopping_) return;
  stopping_ = true;
  if (!read_stopped_)
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
  // Streamed answers end now, as on HTTP/1.1; requests in progress finish.
  for (auto& [id, s] : streams_)
    if (s->rx) end_streamed_answer(s);
  after_engine();
  flush();
}

void Connection::finish() {
  finished_ = true;
  for (auto& [id, s] : streams_) {
    s->closed = true;
    release_tokenless_body(*s);
    s->rx.reset();
    to_cancel_.push_back(s);
  }
  streams_.clear();
  after_engine();
}

// Reads and drops input until the peer closes, bounded in amount; the caller bounds the time.
rt::Task<void> drain_input(tcp::socket& socket) {
  std::vector<char> scratch(16 * 1024);
  std::size_t drained = 0;
  while (drained < (1 << 20)) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    drained += n;
  }
}

rt::Task<void> Connection::run(std::string received) {
  using namespace asio::experimental::awaitable_operators;
  if (!start_session()) co_return;
  {
    error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    // flush() writes what the socket takes without waiting; asynchronous operations are not affected.
    socket_.non_blocking(true, ignored);
  }
  feed(reinterpret_cast<const std::uint8_t*>(received.data()), received.size());
  received.clear();
  // The writer ends the connection (GOAWAY written, nothing left), or the reader (the peer
  // went); the ticker and the stop watch end only when cancelled.
  co_await (write_loop() || read_loop() || tick_loop() || watch_stop());
  finish();
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  while (live_tasks_ > 0) co_await tasks_wake_.wait();
  // What the peer still sends is read off for a moment: closing with unread input would reset
  // the connection and could destroy the GOAWAY in the peer's buffers. A stopping server
  // does not wait for it.
  if (!stop_.is_cancelled()) co_await rt::timeout(std::chrono::seconds(1), drain_input(socket_));
  socket_.close(ignored);
  give_memory_back();
}

void Connection::give_memory_back() const {
  if (peak_streams_ >= kBurstStreams || read_ + written_ >= kTrimAfterBytes) release_freed_memory_soon();
}

std::size_t Connection::answers_waiting() const {
  std::size_t n = 0;
  for (const auto& [id, s] : streams_) n += s->out.size() - s->out_at;
  return n;
}

bool Connection::allow_control_frame() {
  const auto now = Clock::now();
  const double elapsed = std::chrono::duration<double>(now - control_refill_).count();
  control_refill_ = now;
  control_tokens_ = std::min(kControlBurst, control_tokens_ + elapsed * kControlRate);
  if (control_tokens_ < 1) return false;
  control_tokens_ -= 1;
  return true;
}

// ---- requests

void Connection::start_request(const std::shared_ptr<Stream>& s) {
  Request& req = s->req;
  s->is_head = req.method == "HEAD";
  if (s->has_cookie) req.headers.add("cookie", s->cookie);  // one field again, as HTTP/1.1 sends it
  // :authority stands for Host; a Host beside it must name the same.
  const auto host = req.header("host");
  if (s->host_fields > 1 || (s->host_fields == 0 && s->authority.empty()) ||
      (host && !s->authority.empty() && *host != s->authority)) {
    refuse(s, 400, "exactly one Host header is required");
    return;
  }
  if (!host) req.headers.add("host", s->authority);
  req.peer = peer_;
  s->opened = Clock::now();
  if (s->remote_ended) {
    dispatch(s);
    return;
  }
  const Router::BodyPolicy policy = router_->body_policy(req.method, req.target);
  s->limit = policy.limit;
  if (const auto len = req.header("content-length")) {
    std::uint64_t v = 0;
    const auto [p, ec] = std::from_chars(len->data(), len->data() + len->size(), v);
    if (ec == std::errc{} && p == len->data() + len->size()) s->declared = v;
  }
  if (s->declared && *s->declared > policy.limit) {
    // Refused from the head alone; the body is never held.
    s->discard = true;
    req.body_too_large = true;
    dispatch(s);
  } else if (router_->refused_without_body(req)) {
    s->discard = true;
    dispatch(s);
  } else if (policy.streamed) {
    s->streamed = true;
    s->pace.emplace(options_.body_timeout, options_.body_stall_timeout, options_.body_min_rate);
    req.body_reader = std::make_shared<StreamBodyReader>(weak_from_this(), s);
    dispatch(s);
  } else if (!admit_tokenless_body(*s)) {
    // Past the budget of bodies anyone may send: nothing of it ran, the peer may send it again.
    s->discard = true;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_REFUSED_STREAM);
  } else {
    s->receiving = true;
    s->time_limit = policy.time_limit;
    const auto body_time =
        policy.time_limit
            ? std::min(options_.body_timeout, std::chrono::ceil<std::chrono::milliseconds>(*policy.time_limit))
            : options_.body_timeout;
    s->pace.emplace(body_time, options_.body_stall_timeout, options_.body_min_rate);
    pace_body(*s, Clock::now(), 0);
    grant_owed();
  }
}

// A body to be read whole on a route that needs no token is taken only within the budgets of
// such bodies: kTokenlessBodyBudget on this connection and tokenless_body_allowance() across
// the daemon, reserved whole (its declared length, else its route's limit) until it has
// arrived or is dropped. Other bodies pass.
bool Connection::admit_tokenless_body(Stream& s) {
  if (!router_->needs_no_token(s.req)) return true;
  const std::size_t need = static_cast<std::size_t>(std::min<std::uint64_t>(s.declared.value_or(s.limit), s.limit));
  if (tokenless_held_ + need > kTokenlessBodyBudget) return false;
  auto ticket = tokenless_body_allowance().take(need);
  if (!ticket) return false;
  s.tokenless_ticket.emplace(std::move(*ticket));
  s.tokenless = need;
  tokenless_held_ += need;
  return true;
}

void Connection::release_tokenless_body(Stream& s) {
  tokenless_held_ -= s.tokenless;
  s.tokenless = 0;
  s.tokenless_ticket.reset();
}

// Whether the stream's body keeps it waiting for the peer: the body is wanted now (read whole,
// or its handler waits for it) and the peer has window to send it. Time the server holds the
// window shut, or its handler works between reads, is the server's, not the peer's.
bool Connection::awaits_body(const Stream& s) const {
  if (s.remote_ended || s.closed || s.discard) return false;
  if (!s.receiving && !(s.streamed && s.reader_waiting && !s.in_failure && !s.reader_detached)) return false;
  return nghttp2_session_get_stream_local_window_size(session_, s.id) > 0 &&
         nghttp2_session_get_local_window_size(session_) > 0;
}

// Counts `bytes` just received and the wait for the peer up to `now` in the stream's pace: a
// wait that ran past what the pace allowed makes the body late (the ticker answers it), and a
// new wait starts when bytes came or the body began to wait.
void Connection::pace_body(Stream& s, Clock::time_point now, std::size_t bytes) {
  if (!s.pace || s.body_late) return;
  const bool waiting = awaits_body(s);
  if (s.waiting_since) {
    if (now >= s.wait_until && (waiting || bytes != 0)) {
      s.body_late = true;
      return;
    }
    if (waiting && bytes == 0) return;  // the same wait goes on
    s.pace->record(std::chrono::duration_cast<std::chrono::milliseconds>(now - *s.waiting_since), bytes);
    s.waiting_since.reset();
  } else if (bytes != 0) {
    s.pace->record(std::chrono::milliseconds(0), bytes);
  }
  if (waiting) {
    s.waiting_since = now;
    s.wait_until = now + s.pace->next_wait();
  }
}

void Connection::on_body_data(const std::shared_ptr<Stream>& s, const std::uint8_t* data, std::size_t n) {
  if (s->streamed && !s->discard && !s->in_failure && !s->reader_detached) {
    s->in_total += n;
    if (s->in_total > s->limit) {
      s->in_failure = BodyReadError::too_large(s->limit);
      const std::size_t unread = n + s->in.size();
      std::string().swap(s->in);
      consume(s->id, unread);
    } else {
      s->in.append(reinterpret_cast<const char*>(data), n);
    }
    pace_body(*s, Clock::now(), n);
    s->notify_reader();
    return;
  }
  if (!s->receiving) {
    consume(s->id, n);
    s->drained += n;
    if (s->drain_until && s->drained > kDrainBytes) reset_unwanted(*s);
    return;
  }
  if (s->req.body.size() + n > s->limit) {
    // Over the route's limit: answered now with the route's refusal, the rest dropped.
    const std::size_t unread = s->owed + n;
    release_body(*s);
    consume(s->id, unread);
    s->discard = true;
    s->req.body_too_large = true;
    dispatch(s);
    grant_owed();
    return;
  }
  s->req.body.append(reinterpret_cast<const char*>(data), n);
  if (s->admitted) {
    consume(s->id, n);
  } else {
    s->owed += n;
  }
  pace_body(*s, Clock::now(), n);
}

void Connection::on_body_end(const std::shared_ptr<Stream>& s) {
  s->remote_ended = true;
  if (s->streamed) {
    s->notify_reader();
    return;
  }
  if (!s->receiving) return;
  held_ -= s->reserved;
  s->reserved = 0;
  s->owed = 0;
  s->receiving = false;
  release_tokenless_body(*s);
  dispatch(s);
  grant_owed();
}

// Forgets a buffered body (refused or its stream gone) and what it held of the budget.
void Connection::release_body(Stream& s) {
  held_ -= s.reserved;
  s.reserved = 0;
  s.owed = 0;
  release_tokenless_body(s);
  s.receiving = false;
  s.discard = true;
  std::string().swap(s.req.body);
}

// Admits buffered bodies in the order their streams opened while the budget has room for them
// whole (the oldest always) and grants each admitted one the window it was held back: nothing
// but its own peer keeps an admitted body waiting, so the pace tells a slow peer at once.
void Connection::grant_owed() {
  bool oldest = true;
  for (auto& [id, s] : streams_) {
    if (!s->receiving) continue;
    if (!s->admitted) {
      const std::size_t need = static_cast<std::size_t>(std::min<std::uint64_t>(s->declared.value_or(s->limit), s->limit));
      if (!oldest && held_ + need > kBodyBudget) return;
      s->admitted = true;
      s->reserved = need;
      held_ += need;
      if (s->declared) s->req.body.reserve(need);  // held whole anyway: no copies while it grows
      consume(id, s->owed);
      s->owed = 0;
      pace_body(*s, Clock::now(), 0);
    }
    oldest = false;
  }
}

rt::Task<Response> answer_request(std::shared_ptr<const Router> router, Request req) {
  co_return co_await router->handle(std::move(req));
}

// Handlers start once the engine call that made their requests has returned: a request whose
// stream the peer reset within the same read (rapid reset) never costs a handler run.
void Connection::dispatch(const std::shared_ptr<Stream>& s) { to_start_.push_back(s); }

void Connection::launch(const std::shared_ptr<Stream>& s) {
  Request req = std::move(s->req);
  s->req = Request{};
  // A streamed body's reader keeps its own time; other handlers run under the stream's deadline,
  // which counts from the request's start.
  if (!s->streamed) {
    req.deadline = &s->deadline;
    if (s->opened != Clock::time_point{}) req.arrival = std::max(req.arrival, Clock::now() - s->opened);
  }
  s->handler_running = true;
  ++handlers_;
  ++live_tasks_;
  auto self = shared_from_this();
  auto done = [self, s](std::exception_ptr failure, Response res) { self->on_answer(s, failure, std::move(res)); };
  asio::co_spawn(ex_, answer_request(router_, std::move(req)),
                 asio::bind_cancellation_slot(s->handler_cancel.slot(), std::move(done)));
}

void Connection::refuse(const std::shared_ptr<Stream>& s, unsigned status, std::string_view message) {
  s->discard = true;
  s->receiving = false;
  submit_answer(s, transport_refusal(status, message));
}

void Connection::on_answer(const std::shared_ptr<Stream>& s, std::exception_ptr failure, Response res) {
  --live_tasks_;
  --handlers_;
  s->handler_running = false;
  s->reader_detached = true;
  if (s->orphaned) {
    s->orphaned = false;
    --orphans_;
    read_wake_.notify();
  }
  tasks_wake_.notify();
  if (finished_ || s->closed) return;
  if (failure) res = empty_response(500);
  submit_answer(s, std::move(res));
  flush_soon();
}

// ---- answers

void Connection::submit_answer(const std::shared_ptr<Stream>& s, Response res) {
  if (s->answered) return;
  s->answered = true;
  if (res.refused_stream) {
    // Nothing of it was done: the peer may send it again.
    s->discard = true;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_REFUSED_STREAM);
    return;
  }
  if (res.websocket) {
    // No upgrade on HTTP/2: the session cannot run.
    if (res.status == 101) res = empty_response(stopping_ ? 503 : 400);
    res.websocket = nullptr;
  }
  // No field a handler built from stored or caller text reaches the peer (or a proxy that
  // turns it back into HTTP/1.1).
  refuse_unwritable_head(res);
  if (s->is_head) res.stream.reset();
  const bool no_body_status = res.status < 200 || res.status == 204 || res.status == 304;
  std::vector<std::pair<std::string, std::string>> fields;
  fields.reserve(res.headers.size() + 2);
  fields.emplace_back(":status", std::to_string(res.status));
  for (const auto& [name, value] : res.headers) {
    std::string lower = ascii_lower(name);
    if (connection_specific(lower)) continue;
    // A HEAD answer keeps the length of the body it leaves out; others say their own.
    if (lower == "content-length" && !s->is_head) continue;
    fields.emplace_back(std::move(lower), value);
  }
  if (res.stream) {
    if (res.stream_length) fields.emplace_back("content-length", std::to_string(*res.stream_length));
  } else if (!s->is_head && !no_body_status) {
    fields.emplace_back("content-length", std::to_string(res.body_text().size()));
  }
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (auto& [name, value] : fields)
    nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                             name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  if (s->is_head)
    s->out = {};
  else if (res.shared_body)
    s->out = std::move(res.shared_body);
  else
    s->out = std::move(res.body);
  s->out_at = 0;
  s->length = res.stream ? res.stream_length : std::nullopt;
  if (res.stream) s->rx.emplace(std::move(*res.stream));
  nghttp2_data_provider provider{};
  provider.source.ptr = s.get();
  provider.read_callback = &Connection::on_read_answer;
  const bool has_body = s->out.size() != 0 || s->rx;
  if (nghttp2_submit_response(session_, s->id, nva.data(), nva.size(), has_body ? &provider : nullptr) != 0) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
    s->rx.reset();
  }
  if (stopping_ && s->rx) end_streamed_answer(s);
}

// Ends a streamed answer early (the server is stopping): a body of unknown length ends after
// what it has sent; one whose length was announced cannot be completed and is reset.
void Connection::end_streamed_answer(const std::shared_ptr<Stream>& s) {
  s->rx.reset();
  if (s->length) {
    s->out = {};
    s->out_at = 0;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
  }
  if (s->pump_running) to_cancel_.push_back(s);
  nghttp2_session_resume_data(session_, s->id);
}

rt::Task<std::optional<SharedText>> next_piece(std::shared_ptr<Stream> s) {
  // The receiver stays in the stream; a reset or stop drops it and cancels this wait.
  for (;;) {
    if (!s->rx) co_return std::nullopt;
    auto wait = s->rx->recv();  // holds the channel itself
    std::optional<SharedText> piece = co_await std::move(wait);
    if (!piece || piece->size() != 0) co_return piece;
  }
}

void Connection::start_pump(const std::shared_ptr<Stream>& s) {
  if (s->pump_running) return;
  s->pump_running = true;
  ++live_tasks_;
  auto self = shared_from_this();
  auto done = [self, s](std::exception_ptr failure, std::optional<SharedText> piece) {
    self->on_piece(s, failure, std::move(piece));
  };
  asio::co_spawn(ex_, next_piece(s), asio::bind_cancellation_slot(s->pump_cancel.slot(), std::move(done)));
}

void Connection::on_piece(const std::shared_ptr<Stream>& s, std::exception_ptr failure, std::optional<SharedText> piece) {
  --live_tasks_;
  s->pump_running = false;
  tasks_wake_.notify();
  if (finished_ || s->closed) return;
  if (!failure) {
    if (piece) {
      s->out = std::move(*piece);
      s->out_at = 0;
    } else if (reset_if_abandoned(*s)) {
      flush_soon();
      return;
    } else {
      s->rx.reset();  // every sender is gone: the answer is complete
    }
  }
  nghttp2_session_resume_data(session_, s->id);
  flush_soon();
}

// A streamed answer whose producer gave up on the peer (it left too much untaken) is reset,
// not ended as if it were complete. The piece it was writing (a turn's end can be megabytes) is
// let go at once, not when the engine closes the stream: that waits for the reset to be written,
// which a peer that takes nothing holds up until the connection ends.
bool Connection::reset_if_abandoned(Stream& s) {
  if (!s.rx || !s.rx->aborted()) return false;
  s.rx.reset();
  s.out = {};
  s.out_at = 0;
  s.broken = true;  // nothing more of it goes out
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_ENHANCE_YOUR_CALM);
  return true;
}

ssize_t Connection::read_answer(Stream& s, std::uint8_t* buf, std::size_t length, std::uint32_t* flags) {
  if (s.broken) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  for (;;) {
    if (s.out_at < s.out.size()) {
      std::size_t n = std::min(length, s.out.size() - s.out_at);
      bool over = false;
      if (s.length && n > *s.length - s.sent) {
        // Never more than announced.
        n = static_cast<std::size_t>(*s.length - s.sent);
        over = true;
      }
      if (n == 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      std::memcpy(buf, s.out.view().data() + s.out_at, n);
      s.out_at += n;
      s.sent += n;
      // The client takes a piece larger than a frame at its own pace: each frame is progress.
      if (s.rx) s.rx->note_progress();
      if (over) {
        s.out = {};
        s.out_at = 0;
        s.rx.reset();
        s.broken = true;  // the next call resets the stream
        return static_cast<ssize_t>(n);
      }
      if (s.out_at == s.out.size()) {
        // Framed whole: its memory goes now (a turn's end can be megabytes), and it stops
        // counting against the budget of streamed answers.
        s.out = {};
        s.out_at = 0;
        if (s.rx) s.rx->release_taken();
        if (!s.rx && (!s.length || s.sent == *s.length)) *flags |= NGHTTP2_DATA_FLAG_EOF;
      }
      return static_cast<ssize_t>(n);
    }
    if (s.rx) {
      if (auto piece = s.rx->try_recv()) {
        s.out = std::move(*piece);
        s.out_at = 0;
        continue;
      }
      if (auto self = find(s.id)) start_pump(self);
      return NGHTTP2_ERR_DEFERRED;
    }
    // A producer that ended short of its announced length leaves a body that cannot be mended.
    if (s.length && s.sent != *s.length) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
}

rt::Task<std::optional<std::string>> StreamBodyReader::read() {
  auto conn = conn_.lock();
  if (!conn) throw BodyReadError(400, "the request has been answered");
  return Connection::read_body(std::move(conn), s_);
}

rt::Task<std::optional<std::string>> Connection::read_body(std::shared_ptr<Connection> self, std::shared_ptr<Stream> s) {
  for (;;) {
    if (s->in_failure) throw *s->in_failure;
    if (s->reader_detached || self->finished_) throw BodyReadError(400, "the request has been answered");
    if (!s->in.empty()) {
      std::string piece;
      if (s->in.size() <= BodyReader::kChunk) {
        piece.swap(s->in);
      } else {
        piece = s->in.substr(0, BodyReader::kChunk);
        s->in.erase(0, BodyReader::kChunk);
      }
      if (!s->closed) self->consume(s->id, piece.size());
      self->flush();
      co_return piece;
    }
    if (s->remote_ended) co_return std::nullopt;
    if (s->closed) throw BodyReadError(400, "the request body was cut off");
    if (!s->wake) s->wake.emplace(self->ex_);
    // Only this wait counts in the body's pace, not the handler's work between reads.
    struct Waiting {
      Stream& s;
      ~Waiting() { s.reader_waiting = false; }
    } waiting{*s};
    s->reader_waiting = true;
    self->pace_body(*s, Clock::now(), 0);
    co_await s->wake->wait();
    s->reader_waiting = false;
    self->pace_body(*s, Clock::now(), 0);
  }
}

// ---- nghttp2 callbacks

int Connection::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<Connection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  if (!c->admits_stream()) {
    // Nothing of it runs, so the peer may send it again (once its answers are read).
    nghttp2_submit_rst_stream(c->session_, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
    ++c->refused_unsent_;
    return 0;
  }
  c->streams_[frame->hd.stream_id] = std::make_shared<Stream>(frame->hd.stream_id);
  return 0;
}

int Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                          const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
  auto* c = static_cast<Connection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  // Counted as the header list size setting counts it, every block alike (trailers, streams not
  // taken). One past the limit stops decoding at once: a few bytes of references into the
  // header table can stand for megabytes, each checked by the engine before it gets here.
  c->block_bytes_ += namelen + valuelen + 32;
  if (c->block_bytes_ > c->options_.header_limit) {
    c->oversized_head_ = true;
    c->oversized_path_ = n == ":path";
    c->oversized_stream_ = frame->hd.stream_id;
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers: their fields are not used
  auto s = c->find(frame->hd.stream_id);
  if (!s) return 0;
  const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") {
    s->req.method = std::string(v);
  } else if (n == ":path") {
    s->req.target = std::string(v);
  } else if (n == ":authority") {
    s->authority = std::string(v);
  } else if (n.starts_with(':')) {
    // :scheme says nothing the router uses.
  } else if (n == "cookie") {
    // Split into several fields by HTTP/2 compression; one field again for the router.
    if (s->has_cookie) s->cookie += "; ";
    s->cookie += v;
    s->has_cookie = true;
  } else {
    if (n == "host") ++s->host_fields;
    s->req.headers.add(std::string(n), std::string(v));
  }
  return 0;
}

int Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<Connection*>(user);
  const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS: {
      auto s = c->find(frame->hd.stream_id);
      if (!s) return 0;
      if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        s->remote_ended = end_stream;
        c->start_request(s);
      } else if (end_stream) {
        c->on_body_end(s);  // trailers end the body; their fields are not used
      }
      return 0;
    }
    case NGHTTP2_DATA:
      if (end_stream)
        if (auto s = c->find(frame->hd.stream_id)) c->on_body_end(s);
      return 0;
    case NGHTTP2_WINDOW_UPDATE:
      c->on_window_granted(frame->hd.stream_id);
      return 0;
    default:
      return 0;
  }
}

// The peer granted window to a stream, or to the connection (stream 0, every stream): the time
// a pending answer waits on a shut window starts afresh. The answer's producer, which judges its
// client by progress, is told of a grant on its own stream, and of one on the connection only
// while its stream's own window is open: a client reading its other streams grants the
// connection's window for them, which is no progress on a stream whose window it keeps shut.
void Connection::on_window_granted(std::int32_t stream_id) {
  if (stream_id != 0) {
    if (auto s = find(stream_id)) {
      s->stalled_since.reset();
      if (s->rx) s->rx->note_progress();
    }
    return;
  }
  for (auto& [id, s] : streams_) {
    s->stalled_since.reset();
    if (s->rx && nghttp2_session_get_stream_remote_window_size(session_, id) > 0) s->rx->note_progress();
  }
}

// Counted as each frame begins, before the engine acts on it (it drops PRIORITY silently).
int Connection::on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
  auto* c = static_cast<Connection*>(user);
  if (hd->type == NGHTTP2_HEADERS) c->block_bytes_ = 0;
  bool control = false;
  switch (hd->type) {
    case NGHTTP2_DATA:
      control = hd->length == 0 && (hd->flags & NGHTTP2_FLAG_END_STREAM) == 0;
      break;
    case NGHTTP2_PING:
    case NGHTTP2_SETTINGS:
      control = (hd->flags & NGHTTP2_FLAG_ACK) == 0;
      break;
    case NGHTTP2_PRIORITY:
      control = true;
      break;
    default:
      break;
  }
  if (!control || c->allow_control_frame()) return 0;
  c->flooded_ = true;
  c->flood_reason_ = "control frame flood";
  return NGHTTP2_ERR_CALLBACK_FAILURE;
}

int Connection::on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                              void* user) {
  auto* c = static_cast<Connection*>(user);
  nghttp2_session_consume_connection(c->session_, len);
  if (auto s = c->find(id)) c->on_body_data(s, data, len);
  return 0;
}

int Connection::on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
  auto* c = static_cast<Connection*>(user);
  if (!c->reset_here_.has(id)) c->peer_closed_.add(id);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) {
    if (id % 2 == 1 && c->refused_unsent_ > 0 && --c->refused_unsent_ == kMaxRefusedUnsent) c->read_wake_.notify();
    return 0;
  }
  std::shared_ptr<Stream> s = it->second;
  c->streams_.erase(it);
  s->closed = true;
  std::string().swap(s->in);
  if (s->receiving) c->release_body(*s);
  // The producer of a streamed answer learns from its failing sends that nobody reads.
  s->rx.reset();
  if (s->handler_running) {
    s->orphaned = true;
    ++c->orphans_;
  }
  if (s->handler_running || s->pump_running || s->streamed) c->to_cancel_.push_back(s);
  if (c->streams_.empty()) c->idle_since_ = Clock::now();
  c->grant_owed();
  return 0;
}

int Connection::on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<Connection*>(user);
  if (frame->hd.type == NGHTTP2_RST_STREAM) c->reset_here_.add(frame->hd.stream_id);
  if ((frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) ||
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0)
    return 0;
  // The answer is complete before the request: the rest of its body is read and dropped for
  // a while (tick, on_body_data), then the stream is reset.
  if (auto s = c->find(frame->hd.stream_id); s && !s->remote_ended) {
    if (s->receiving) c->release_body(*s);
    s->discard = true;
    s->drain_until = Clock::now() + kDrainTime;
  }
  return 0;
}

ssize_t Connection::on_read_answer(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                   std::uint32_t* flags, nghttp2_data_source* source, void* user) {
  return static_cast<Connection*>(user)->read_answer(*static_cast<Stream*>(source->ptr), buf, length, flags);
}

}  // namespace h2

rt::Task<void> serve_http2(boost::asio::ip::tcp::socket socket, std::string received,
                           std::shared_ptr<const Router> router, HttpServer::Options options, rt::CancellationToken stop,
                           std::string peer) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto conn = std::make_shared<h2::Connection>(std::move(socket), std::move(router), options, std::move(stop),
                                               std::move(peer), ex);
  co_await conn->run(std::move(received));
}

}  // namespace vq::http::detail
