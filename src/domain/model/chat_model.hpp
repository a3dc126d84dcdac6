#pragma once
// A resolved chat model and what starting it takes and gives: the request (conversation,
// options, tool definitions), the stream of model events or errors, and a small result type
// for calls that answer either a value or a `ModelError`.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/runtime/runtime.hpp"
#include "domain/model/model_event.hpp"
#include "domain/session/model_message.hpp"
#include "domain/tool/tool_definition.hpp"

namespace vq {

// A value, or the model layer's error in its place.
template <class T>
class ModelResult {
 public:
  ModelResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  ModelResult(ModelError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const ModelError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, ModelError> v_;
};

// Who a model call is made for; passed on to the driver.
struct ModelRequestContext {
  std::optional<std::string> session_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> purpose;
  friend bool operator==(const ModelRequestContext&, const ModelRequestContext&) = default;
};

struct ModelRequest {
  std::vector<ModelMessage> messages;
  std::optional<std::string> system_prompt;
  SharedToolDefinitions tools;
  // `tools` already written as the drivers' "tools" array (model::driver_tools_text), made once
  // per turn off the path of its calls; set only beside the list it was made from. Empty: the
  // list is written by each call.
  std::shared_ptr<const std::string> tools_text;
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> service_tier;
  std::optional<ModelRequestContext> request_context;
};

using ModelStreamItem = std::variant<ModelEvent, ModelError>;

// Where a model stream's items come from. Polled by one consumer at a time.
class ModelStreamSource {
 public:
  virtual ~ModelStreamSource() = default;
  // The next item; nothing once the stream has ended.
  virtual rt::Task<std::optional<ModelStreamItem>> next() = 0;
};

// The answer of a started model, polled by one consumer. Dropping it releases what feeds it
// (a driver tool run stops).
class ModelStream {
 public:
  ModelStream() = default;  // ends at once
  explicit ModelStream(std::shared_ptr<ModelStreamSource> source) : source_(std::move(source)) {}
  ModelStream(ModelStream&&) noexcept = default;
  ModelStream& operator=(ModelStream&&) noexcept = default;
  ModelStream(const ModelStream&) = delete;
  ModelStream& operator=(const ModelStream&) = delete;

  // The next item; nothing once the stream has ended.
  rt::Task<std::optional<ModelStreamItem>> next();

  // The items of `rest` after `first`.
  static ModelStream prepend(ModelStreamItem first, ModelStream rest);
  // A stream of fixed items.
  static ModelStream of(std::vector<ModelStreamItem> items);

 private:
  std::shared_ptr<ModelStreamSource> source_;
};

// Drains a stream into a list (tests, one-shot callers).
rt::Task<std::vector<ModelStreamItem>> collect_model_stream(ModelStream stream);

// A resolved model. Handles are shared and may be started any number of times, also at once.
class ChatModel {
 public:
  virtual ~ChatModel() = default;
  virtual rt::Task<ModelResult<ModelStream>> start(ModelRequest request) = 0;
};

}  // namespace vq
