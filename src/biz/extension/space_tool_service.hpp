#pragma once
// Direct tool use outside a chat turn (the RPC and Connect tool methods): the definitions of a
// space's tool provider, and one tool run, where a connector host tool of a loaded extension
// comes first and the space's tool provider (core and extension tools) serves the rest.
#include "biz/services/tool_service.hpp"

#include <functional>
#include <memory>
#include <string_view>

namespace vq::tool {
class CoreToolRegistry;
}

namespace vq::extension {

class DynamicLoader;

class SpaceToolService final : public services::ToolService {
 public:
  // The tool provider of a space (none: the default space); it may throw vq::Error.
  using ProviderForSpace =
      std::function<std::shared_ptr<const tool::CoreToolRegistry>(const std::optional<std::string>& space_id)>;

  // Whether a tool (by canonical id) may only run from a session's turn (media generation,
  // task reads): a direct call of it answers a failed output instead of running.
  using TrustedSessionOnly = std::function<bool(std::string_view tool_id)>;

  SpaceToolService(std::shared_ptr<DynamicLoader> loader, ProviderForSpace providers,
                   TrustedSessionOnly trusted_session_only = {})
      : loader_(std::move(loader)),
        providers_(std::move(providers)),
        trusted_session_only_(std::move(trusted_session_only)) {}

  nlohmann::json list_tool_definitions(std::optional<std::string> space_id) override;
  rt::Task<services::ToolResult> tool_host_invoke(std::string name, nlohmann::json arguments,
                                                  std::optional<std::string> space_id) override;

 private:
  std::shared_ptr<DynamicLoader> loader_;
  ProviderForSpace providers_;
  TrustedSessionOnly trusted_session_only_;
};

}  // namespace vq::extension
