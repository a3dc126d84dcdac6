#pragma once
// Direct tool use outside a chat turn (the RPC and Connect tool methods): the definitions of a
// space's tool provider, and one tool run, where a connector host tool of a loaded extension
// comes first and the space's tool provider (core, extension and MCP tools) serves the rest.
#include "biz/services/tool_service.hpp"

#include <memory>

namespace vq::chat {
struct ToolProviderResolver;
}

namespace vq::extension {

class DynamicLoader;

class SpaceToolService final : public services::ToolService {
 public:
  // `spaces` hands out the tool provider of a space (none: the default space). A tool its
  // provider keeps for a session's turn (media generation, task reads, ...) answers a failed
  // output here instead of running.
  SpaceToolService(std::shared_ptr<DynamicLoader> loader, std::shared_ptr<const chat::ToolProviderResolver> spaces)
      : loader_(std::move(loader)), spaces_(std::move(spaces)) {}

  nlohmann::json list_tool_definitions(std::optional<std::string> space_id) override;
  rt::Task<services::ToolResult> tool_host_invoke(std::string name, nlohmann::json arguments,
                                                  std::optional<std::string> space_id) override;

 private:
  std::shared_ptr<DynamicLoader> loader_;
  std::shared_ptr<const chat::ToolProviderResolver> spaces_;
};

}  // namespace vq::extension
