#include "biz/tool/team/agent_self_tools.hpp"

#include "common/error.hpp"
#include "common/util/unicode.hpp"
#include "infra/agent_store/agent_tool_provider.hpp"

namespace vq::tool {

using nlohmann::json;

namespace {

// The turn's other tools as the agent store sees them: their definitions, nothing to run.
class TurnDefinitions final : public agent_store::ToolProvider {
 public:
  explicit TurnDefinitions(std::vector<ToolDefinition> defs) : defs_(std::move(defs)) {}
  std::vector<ToolDefinition> definitions() override { return defs_; }
  json execute(std::string_view tool_name, const json&, const agent_store::ToolCallContext&) override {
    throw Error("[NOT_FOUND] tool '" + std::string(tool_name) + "' not found");
  }

 private:
  std::vector<ToolDefinition> defs_;
};

class SelfTool final : public BuiltinTool, public ContextBoundTool {
 public:
  SelfTool(std::shared_ptr<agent_store::AgentStoreToolProvider> provider, ToolDefinition definition,
           agent_store::ToolCallContext context)
      : provider_(std::move(provider)), definition_(std::move(definition)), context_(std::move(context)) {}

  std::string_view name() const override { return definition_.name; }
  ToolDefinition definition() const override { return definition_; }

  rt::Task<ToolOutput> execute(json arguments) const override {
    auto job = [provider = provider_, name = definition_.name, arguments = std::move(arguments), context = context_] {
      return provider->execute(name, arguments, context);
    };
    std::optional<std::string> failure;
    try {
      json value = co_await rt::spawn_blocking(std::move(job));
      co_return ToolOutput{std::nullopt, std::move(value), true};
    } catch (const std::exception& e) {
      if (rt::is_cancellation(e)) throw;
      failure = e.what();
    }
    co_return tool_output_error(*failure, json::object());
  }

  // A streaming call is the agent store's own call (its adapter for the store's tool ids).
  rt::Task<std::unique_ptr<ToolTextStream>> call(json arguments) const override {
    auto job = [provider = provider_, name = definition_.name, arguments = std::move(arguments), context = context_] {
      return provider->call(name, arguments, context);
    };
    co_return co_await rt::spawn_blocking(std::move(job));
  }

  SharedTool for_call_context(const ToolCallContext& call) const override {
    agent_store::ToolCallContext context = context_;
    context.session_id = call.session_id;
    if (call.workspace_root) context.tool_workspace = call.workspace_root;
    return std::make_shared<SelfTool>(provider_, definition_, std::move(context));
  }

 private:
  std::shared_ptr<agent_store::AgentStoreToolProvider> provider_;
  ToolDefinition definition_;
  agent_store::ToolCallContext context_;
};

}  // namespace

std::shared_ptr<agent_store::ToolProvider> agent_store_tool_listing(std::vector<ToolDefinition> definitions) {
  return std::make_shared<TurnDefinitions>(std::move(definitions));
}

std::vector<SharedTool> agent_self_tools(const std::string& agent_id, const std::filesystem::path& agents_dir,
                                         std::vector<ToolDefinition> turn_definitions) {
  const std::string agent(trim(agent_id));
  if (agent.empty()) return {};
  const std::size_t others = turn_definitions.size();
  auto provider = std::make_shared<agent_store::AgentStoreToolProvider>(
      std::make_shared<TurnDefinitions>(std::move(turn_definitions)),
      agent_store::AgentToolProviderOptions{agents_dir, std::nullopt, {}}, agent);
  agent_store::ToolCallContext context;
  context.agent_id = agent;
  std::vector<ToolDefinition> all = provider->definitions();
  std::vector<SharedTool> tools;
  for (std::size_t i = others; i < all.size(); ++i)
    tools.push_back(std::make_shared<SelfTool>(provider, std::move(all[i]), context));
  return tools;
}

}  // namespace vq::tool
