#pragma once
// Pieces shared by the files of the three-segment RPC.
#include "common/error.hpp"
#include "open/http/rpc/rpc.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace vq::http::rpc {

// One call as the operations see it.
struct RpcCall {
  std::shared_ptr<AppState> state;
  std::string method;  // lower-cased
  Headers headers;
  std::string body;
  nlohmann::json args;          // the parsed body; null when empty or not JSON
  bool body_is_json = false;
  std::string parse_error;      // the reader's message when the body is not JSON
};

// {"error": message} with `status`.
Response error_object(unsigned status, std::string_view message);
// 400 {"code":"invalid_argument","message": message}.
Response code_object(std::string_view message);

// The message of a failure caught as an exception.
std::string failure_text(const std::exception& e);
// True for the message of a blocking task that panicked or was cancelled.
bool is_blocking_panic(std::string_view message) noexcept;

// Awaits work that the service already runs on the blocking pool, under a blocking label: an
// Error passes unchanged; any other failure becomes
// "[INTERNAL] blocking io task '<label>' panicked: <what>".
template <class T>
Task<T> labelled(std::string label, Task<T> work) {
  std::string fault;
  try {
    co_return co_await std::move(work);
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    fault = e.what();
  }
  throw Error("[INTERNAL] blocking io task '" + label + "' panicked: " + fault);
}

std::string unavailable(std::string_view service);

Task<Response> run_session_operation(RpcOperation op, RpcCall call);
Task<Response> run_service_operation(RpcOperation op, RpcCall call);

}  // namespace vq::http::rpc
