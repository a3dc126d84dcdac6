#pragma once
// The one reader of every answer the daemon takes from a remote service (registries, provider
// probes and catalogues, media upstreams and downloads, plugin HTTP, the desktop bridge). Each
// door states its own bound; an answer that passes it ends its transfer at once and is reported
// as having passed it, so no service can make the daemon hold more than the bound in memory.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vq::net {

// "the answer passed its bound of N bytes": the one text for an answer cut at its bound.
std::string answer_bound_text(std::uint64_t bound);

class BoundedAnswer {
 public:
  // Where the pieces go instead of being kept in body(); false stops the transfer for the sink's
  // own reason (passed() stays false then).
  using Sink = std::function<bool(std::string_view)>;

  explicit BoundedAnswer(std::uint64_t bound, Sink sink = {}) : bound_(bound), sink_(std::move(sink)) {}

  // Makes this reader take the body of the libcurl transfer `curl` (a CURL*). libcurl ends a
  // transfer whose write callback takes less than it was given, at once, with CURLE_WRITE_ERROR.
  void attach(void* curl);
  // libcurl's write callback; `self` is the BoundedAnswer.
  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* self);

  // Takes one piece: true while the answer stays within its bound. A piece that passes it is
  // kept up to the bound (an error page's start stays readable) and the answer is marked passed.
  bool take(std::string_view piece);

  // A bound that depends on the answer (an error page may have a smaller one than a success):
  // set it before its body arrives.
  void set_bound(std::uint64_t bound) noexcept { bound_ = bound; }
  std::uint64_t bound() const noexcept { return bound_; }
  // Whether the answer went past its bound (the transfer was ended there).
  bool passed() const noexcept { return passed_; }
  // Bytes taken so far, the kept part of a passing piece included.
  std::uint64_t received() const noexcept { return received_; }
  std::string& body() noexcept { return body_; }
  const std::string& body() const noexcept { return body_; }
  // answer_bound_text of this answer's bound.
  std::string passed_text() const { return answer_bound_text(bound_); }

 private:
  std::uint64_t bound_;
  Sink sink_;
  std::string body_;
  std::uint64_t received_ = 0;
  bool passed_ = false;
};

}  // namespace vq::net
