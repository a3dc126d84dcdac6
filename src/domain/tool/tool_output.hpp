#pragma once
// What a tool returns, and how that becomes the result of a streaming tool call: a
// successful output is one text item (its value as compact JSON), a failed one is the
// failure text.
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vq {

struct ToolOutput {
  std::optional<std::string> message;  // for failures: the error text
  nlohmann::json value;                // the structured result, or details of a failure
  bool ok = true;
  friend bool operator==(const ToolOutput&, const ToolOutput&) = default;
};

// A failed output: the message, the value moved in, ok false.
ToolOutput tool_output_error(std::string message, nlohmann::json value);

// The output texts of a streaming tool call; next() gives none once the stream has ended.
class ToolTextStream {
 public:
  virtual ~ToolTextStream() = default;
  virtual std::optional<std::string> next() = 0;
};

// Yields its text once, then reports the end on every later call.
class SingleTextStream final : public ToolTextStream {
 public:
  explicit SingleTextStream(std::string text) : text_(std::move(text)) {}
  std::optional<std::string> next() override;

 private:
  std::optional<std::string> text_;
};

// ok: a one-item stream of the value's compact JSON text ("null" when it cannot be written).
// Failed: throws vq::Error with the message, or "tool execution failed" when there is none.
std::unique_ptr<ToolTextStream> tool_output_into_result(ToolOutput output);

}  // namespace vq
