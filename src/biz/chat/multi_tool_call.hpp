#pragma once
// Some models wrap several tool calls into one call of a pseudo tool ("multi_tool_use.parallel",
// "parallel", ...). Such a call is expanded into its inner calls, which are announced, run
// concurrently and recorded like normal calls; the wrapper is answered with one combined result.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "biz/chat/tool_calls.hpp"
#include "client/model/tool_name_codec.hpp"

namespace vq::chat {

// True for "multi_tool_call", "multi_tool_use.parallel", "multi_tool_use" and "parallel", after
// one leading "functions." is removed.
bool is_multi_tool_wrapper(std::string_view name);

struct InnerToolCall {
  std::string id;
  std::string name;  // tool id
  nlohmann::json arguments;
  std::string path;
};

// The inner calls of the wrapper's arguments, or the failure text of the wrapper when they hold
// no list of calls.
std::variant<std::vector<InnerToolCall>, std::string> expand_multi_tool_call(const std::string& wrapper_call_id,
                                                                             const nlohmann::json& arguments,
                                                                             const model::ToolNameCodec& codec);

// Announces, runs and records the inner calls; the wrapper's record carries the combined result
// with the inner diagnostics and resource references.
rt::Task<ToolCallRecord> run_multi_tool_call(StepToolHandles handles, PreparedToolCall wrapper);

}  // namespace vq::chat
