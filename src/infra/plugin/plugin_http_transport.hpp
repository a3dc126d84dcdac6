#pragma once
// The libcurl side of the plugin HTTP functions: one thread ("velquine-plugin-http") drives a
// curl multi handle for every exchange in flight, so long model streams hold no pool thread.
// Tasks start an attempt, await its status and headers, then pull its body chunk by chunk;
// a transfer whose chunk has not been taken yet is paused until the reader asks again.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/net/http_field.hpp"
#include "common/runtime/channel.hpp"
#include "common/runtime/runtime.hpp"
#include "infra/plugin/plugin_http_client.hpp"
#include "infra/plugin/plugin_http_prepare.hpp"

namespace vq::plugin::detail {

// One attempt of an exchange: no redirect is followed by the client.
struct AttemptRequest {
  std::string method;
  std::string url;
  HeaderPairs headers;
  std::shared_ptr<const PreparedBody> body;  // kept by the transfer while it runs
  std::chrono::milliseconds time_limit{0};
  ProxyRoute proxy;
};

struct ResponseHead {
  std::uint16_t status = 0;
  HeaderPairs headers;  // lower-case names, values trimmed, in arrival order
};

struct BodyEnd {};
struct BodyFailure {
  std::string description;
};
using BodyPiece = std::variant<std::string, BodyEnd, BodyFailure>;

// The field grammar every head shares (common/net/http_field.hpp).
using net::is_field_value;
using net::is_http_token;

class Transfer;
class CurlEngine;

// One attempt in flight. Destroying it drops the response (the transfer is removed).
class Exchange {
 public:
  Exchange(std::shared_ptr<CurlEngine> engine, std::shared_ptr<Transfer> transfer);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // The final (non-1xx) status and headers, or the client's description of the failure.
  rt::Task<std::variant<ResponseHead, std::string>> head();
  // The next piece of the body.
  rt::Task<BodyPiece> next();

 private:
  std::shared_ptr<CurlEngine> engine_;
  std::shared_ptr<Transfer> transfer_;
  bool holding_chunk_ = false;
  bool finished_ = false;
};

class CurlEngine : public std::enable_shared_from_this<CurlEngine> {
 public:
  // The process's engine, started on first use; the failure text starts with
  // "failed to build HTTP client: ".
  static std::variant<std::shared_ptr<CurlEngine>, std::string> shared();
  ~CurlEngine();

  // Sets the attempt up and hands it to the engine thread; a request curl cannot express
  // (invalid header, content type) gives the client's description instead.
  std::variant<std::unique_ptr<Exchange>, std::string> start(const AttemptRequest& request);

  struct State;

 private:
  friend class Exchange;
  CurlEngine();
  void post_resume(std::shared_ptr<Transfer> transfer);
  void post_cancel(std::shared_ptr<Transfer> transfer);
  std::unique_ptr<State> state_;
};

}  // namespace vq::plugin::detail
