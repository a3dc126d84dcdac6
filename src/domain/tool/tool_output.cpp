#include "domain/tool/tool_output.hpp"

#include "common/error.hpp"
#include "common/json/writer.hpp"

namespace vq {

ToolOutput tool_output_error(std::string message, nlohmann::json value) {
  return ToolOutput{std::move(message), std::move(value), false};
}

std::optional<std::string> SingleTextStream::next() {
  std::optional<std::string> out;
  out.swap(text_);
  return out;
}

std::unique_ptr<ToolTextStream> tool_output_into_result(ToolOutput output) {
  if (!output.ok) throw Error(output.message.value_or("tool execution failed"));
  std::string text;
  try {
    text = json::dump(output.value);
  } catch (const std::exception&) {
    text = "null";
  }
  return std::make_unique<SingleTextStream>(std::move(text));
}

}  // namespace vq
