#pragma once
// What the HTTP server does with clients that misbehave: malformed requests get a status
// before the connection closes, open connections are capped below the open-file limit, and
// accept failures are logged at a bounded rate. Plain logic, shared by http_server.cpp and
// its tests; Beast and Asio stay out of this header.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vq::http {

// How many connections may be open at once: half the soft open-file limit (the other half is
// for the stores, logs and child processes), between 16 and 1024.
std::size_t default_connection_cap() noexcept;

// The complete answer (status line, headers, body; "connection: close") sent before closing a
// connection that cannot be served: a malformed request (400, 414, 431, 505) or one past the
// connection cap (503).
std::string closing_answer(unsigned status, std::string_view message);

// Whether a request head is well formed in the ways the parser does not check: HTTP/1.0 or
// 1.1 (else 505), exactly one Host on 1.1 and at most one on 1.0 (else 400). nullopt when it
// is fine, else the status.
std::optional<unsigned> head_refusal(unsigned version, std::size_t host_fields) noexcept;

// A refusal of a request's framing: the status and the text of its closing answer.
struct FramingRefusal {
  unsigned status;
  std::string_view message;
};

// Whether the request's Transfer-Encoding (`codings`: every field value as sent, in order) can
// be honoured. Only "chunked" alone is understood; anything else is refused before the body is
// read, since a body read as if it were plain would be taken for what it is not:
//  - any Transfer-Encoding on HTTP/1.0, an empty list, chunked applied twice or not last, or
//    Transfer-Encoding beside Content-Length (the length is ambiguous): 400;
//  - a coding other than chunked: 501.
// nullopt when there is no Transfer-Encoding or it is "chunked" alone.
std::optional<FramingRefusal> transfer_coding_refusal(unsigned version, const std::vector<std::string_view>& codings,
                                                      bool has_content_length);

// A chunked body's framing the parser holds unparsed: a chunk-size line (digits, extension,
// blanks) still without its end, or the last chunk's line with a trailer section still without
// its empty line. Chunk data never waits here, so these bounds are what such a body can make the
// server hold beyond its data.
inline constexpr std::size_t kChunkLineLimit = 4 * 1024;

// What the unparsed framing `unparsed` allows: a refusal once a chunk-size line passes
// kChunkLineLimit (400) or a trailer section passes `trailer_limit` (431); otherwise `room`, how
// many more bytes may be read before either bound could be passed unseen (at least 1).
struct ChunkFraming {
  std::optional<FramingRefusal> refusal;
  std::size_t room = 0;
};
ChunkFraming chunk_framing(std::string_view unparsed, std::size_t trailer_limit);

// How long a request body may keep the server waiting. A body that flows may take `total`; one
// that stops advancing is cut much sooner: no single wait may pass `stall` without a byte, and
// past a first `stall` the body must average `min_rate` bytes a second (0: no rate), as the time
// it earns grows with what it has sent. Only time spent waiting for the client counts, not time
// the route's handler takes between reads.
class BodyPace {
 public:
  BodyPace(std::chrono::milliseconds total, std::chrono::milliseconds stall, std::size_t min_rate) noexcept
      : total_(total), stall_(stall), min_rate_(min_rate) {}
  // How long the next wait for body bytes may last; zero when the body is already late.
  std::chrono::milliseconds next_wait() const noexcept;
  // A wait of `waited` brought `bytes` more.
  void record(std::chrono::milliseconds waited, std::size_t bytes) noexcept {
    waited_ += waited;
    received_ += bytes;
  }

 private:
  std::chrono::milliseconds total_, stall_;
  std::size_t min_rate_;
  std::chrono::milliseconds waited_{0};
  std::uint64_t received_ = 0;
};

// Bytes of request bodies reserved against a bound shared by every connection: a body is
// taken in (held, or granted the window to arrive) only with a ticket for its size.
class BodyAllowance {
 public:
  explicit BodyAllowance(std::size_t capacity) noexcept : capacity_(capacity) {}
  BodyAllowance(const BodyAllowance&) = delete;
  BodyAllowance& operator=(const BodyAllowance&) = delete;

  // Gives its bytes back when destroyed.
  class Ticket {
   public:
    Ticket(Ticket&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), bytes_(o.bytes_) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
      if (owner_) owner_->held_.fetch_sub(bytes_);
    }

   private:
    friend class BodyAllowance;
    Ticket(BodyAllowance* owner, std::size_t bytes) noexcept : owner_(owner), bytes_(bytes) {}
    BodyAllowance* owner_;
    std::size_t bytes_;
  };

  // A ticket for `bytes`, or nullopt when they would take the reserved past the capacity.
  std::optional<Ticket> take(std::size_t bytes) noexcept;
  std::size_t held() const noexcept { return held_.load(); }

 private:
  std::size_t capacity_;
  std::atomic<std::size_t> held_{0};
};

// The daemon's bound on bodies of routes that need no token (webhooks): 16 MiB across every
// connection, so that clients without the token hold no more than that in bodies.
inline constexpr std::size_t kTokenlessBodiesCapacity = 16 << 20;
BodyAllowance& tokenless_body_allowance() noexcept;

// Connections refused at the connection cap, told in the log at most once a window: the first
// refusal at once, later ones counted and told with the next connection (refused or taken) once
// the window has passed, so a burst that ends is still told whole.
class CapRefusals {
 public:
  explicit CapRefusals(std::chrono::milliseconds window) : window_(window) {}
  // A connection was refused, or (`refused` false) taken. Returns how many were refused since
  // the last line when a line is due now, else 0.
  std::uint64_t note(std::chrono::steady_clock::time_point now, bool refused);

 private:
  std::chrono::milliseconds window_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::uint64_t pending_ = 0;
};

// Logs at most one line per window; the next line says how many were left out.
class RateLimitedLog {
 public:
  explicit RateLimitedLog(std::chrono::milliseconds window) : window_(window) {}
  // True when a line may be written now; `suppressed` is then the number left out since the
  // last one.
  bool allow(std::chrono::steady_clock::time_point now, std::uint64_t& suppressed);

 private:
  std::mutex mu_;
  std::chrono::milliseconds window_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::uint64_t suppressed_ = 0;
};

}  // namespace vq::http
