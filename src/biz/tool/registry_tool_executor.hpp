#pragma once
// The tool executor over the core tool registry: runs any registered tool (the extension tools
// the loader registers among them) by any accepted spelling of its id.
#include <memory>

#include "biz/tool/core_tool_registry.hpp"
#include "domain/tool/tool_executor.hpp"

namespace vq::tool {

class RegistryToolExecutor final : public ToolExecutor {
 public:
  explicit RegistryToolExecutor(std::shared_ptr<const CoreToolRegistry> registry) : registry_(std::move(registry)) {}

  // The tool's execute; an unknown name throws vq::Error "unknown tool '<name>'".
  rt::Task<ToolOutput> execute_once(std::string tool_name, nlohmann::json arguments) override;
  // The tool's call, its texts as frames in order (a tool without a stream form gives its
  // output as one frame). A failed call throws vq::Error with its text.
  rt::Task<ToolStream> execute_streaming(std::string tool_name, nlohmann::json arguments) override;

 private:
  std::shared_ptr<const CoreToolRegistry> registry_;
};

}  // namespace vq::tool
