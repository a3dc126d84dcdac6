#pragma once
// The thirteen browser tools the model is offered in every turn: their definitions, the
// checks of their arguments (URL policy, tab ids, keys, files inside the workspace) and the
// one BrowserDriver call each makes.
#include "biz/tool/core_tool_registry.hpp"
#include "domain/browser/browser_driver.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq {
class EventPublisher;
class ToolApprovalGate;
}  // namespace vq

namespace vq::tool::browser_tools {

// The 13 ids, in definition order.
const std::vector<std::string>& browser_tool_ids();
bool is_browser_tool_id(std::string_view name);
std::vector<ToolDefinition> browser_tool_definitions();

// The key grammar of browser.press; throws the "[INVALID_ARGUMENT]" texts.
vq::browser::BrowserKey parse_browser_key(const nlohmann::json& key);

// A download or upload file name from a browser (lenient) or from the model (strict).
std::string sanitize_download_filename(std::string_view name, bool strict);
std::string browser_download_mime(std::string_view filename);

// Uploaded and downloaded files larger than this are refused.
constexpr std::uint64_t kMaxBrowserFileBytes = 512ull << 20;

struct BrowserToolServices {
  std::shared_ptr<vq::browser::BrowserDriver> runtime;
  std::shared_ptr<EventPublisher> events;  // for "browser.attention"
  std::shared_ptr<const ToolApprovalGate> approvals;
};

// Runs one call; the context is the bound turn's (none for a direct tool call).
rt::Task<ToolOutput> execute_browser_tool(BrowserToolServices services, std::optional<ToolCallContext> context,
                                          std::string name, nlohmann::json arguments);

// One tool object per id, bound to the call's context by the registry.
class BrowserTool final : public BuiltinTool, public ContextBoundTool {
 public:
  BrowserTool(ToolDefinition definition, BrowserToolServices services, std::optional<ToolCallContext> context = {})
      : definition_(std::move(definition)), services_(std::move(services)), context_(std::move(context)) {}

  std::string_view name() const override { return definition_.name; }
  ToolDefinition definition() const override { return definition_; }
  rt::Task<ToolOutput> execute(nlohmann::json arguments) const override;
  // Every browser tool acts for a session's turn.
  bool requires_trusted_session() const override { return true; }
  SharedTool for_call_context(const ToolCallContext& context) const override;

 private:
  ToolDefinition definition_;
  BrowserToolServices services_;
  std::optional<ToolCallContext> context_;
};

// The thirteen tools, unbound.
std::vector<SharedTool> browser_tools(BrowserToolServices services);

}  // namespace vq::tool::browser_tools
