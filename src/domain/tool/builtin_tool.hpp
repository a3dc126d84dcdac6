#pragma once
// One core tool of the daemon (shell, web search, files, feedback, skills, UI templates,
// decisions). Tool objects are immutable and shared; a tool that needs other state is
// rebuilt as a new object.
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/runtime/runtime.hpp"
#include "domain/tool/tool_definition.hpp"
#include "domain/tool/tool_output.hpp"
#include "domain/tool/tool_stream.hpp"

namespace vq {

class BuiltinTool {
 public:
  virtual ~BuiltinTool() = default;

  // The canonical id ("@velquine.core:file.hash_read").
  virtual std::string_view name() const = 0;
  // What the model is offered; its name is the canonical id.
  virtual ToolDefinition definition() const = 0;
  // Runs one call. The tool's own failures are failed outputs; a failure that is not the
  // tool's result is thrown as vq::Error. The caller keeps the tool alive until the task ends.
  virtual rt::Task<ToolOutput> execute(nlohmann::json arguments) const = 0;
  // execute, converted with tool_output_into_result.
  virtual rt::Task<std::unique_ptr<ToolTextStream>> call(nlohmann::json arguments) const {
    ToolOutput output = co_await execute(std::move(arguments));
    co_return tool_output_into_result(std::move(output));
  }
  // The texts of `call` as frames, as the tool produces them; dropping the stream stops the
  // tool. Throws vq::Error when the tool cannot be started. By default the texts of `call`.
  virtual rt::Task<ToolStream> stream(nlohmann::json arguments) const;
  // True when the tool must not run without a session's call context bound to it.
  virtual bool requires_trusted_session() const { return false; }
};

}  // namespace vq
