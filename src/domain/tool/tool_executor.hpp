#pragma once
// Runs extension tools (command-backed and runtime-backed alike) by name: once, answering the
// tool's output, or as a stream of text frames. The provider driver executor runs every driver
// tool through it.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/runtime/runtime.hpp"
#include "domain/tool/tool_output.hpp"
#include "domain/tool/tool_stream.hpp"

namespace vq {

class ToolExecutor {
 public:
  virtual ~ToolExecutor() = default;
  // Throws vq::Error when the tool cannot be run at all (unknown, refused, failed to start);
  // a tool that runs and fails answers an output with `ok` false.
  virtual rt::Task<ToolOutput> execute_once(std::string tool_name, nlohmann::json arguments) = 0;
  // Throws vq::Error when the tool cannot be started.
  virtual rt::Task<ToolStream> execute_streaming(std::string tool_name, nlohmann::json arguments) = 0;
};

// Stands in while no extension runtime is running: every tool is refused with
// "[UNAVAILABLE] extension tool runtime is not running".
class UnavailableToolExecutor final : public ToolExecutor {
 public:
  rt::Task<ToolOutput> execute_once(std::string tool_name, nlohmann::json arguments) override;
  rt::Task<ToolStream> execute_streaming(std::string tool_name, nlohmann::json arguments) override;
};

}  // namespace vq
