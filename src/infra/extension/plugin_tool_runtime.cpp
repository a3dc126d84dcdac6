#include "infra/extension/plugin_tool_runtime.hpp"

#include <deque>

#include "common/error.hpp"
#include "domain/event/daemon_event.hpp"
#include "domain/extension/extension_tool_id.hpp"

namespace vq::extension {

using nlohmann::json;

namespace {

constexpr std::string_view kRendererUpdated = "plugin.renderer.updated";

class FrameStream final : public ToolTextStream {
 public:
  explicit FrameStream(std::vector<PluginFrame> frames) : frames_(frames.begin(), frames.end()) {}
  std::optional<std::string> next() override {
    if (frames_.empty()) return std::nullopt;
    std::string text = std::move(frames_.front().text);
    frames_.pop_front();
    return text;
  }

 private:
  std::deque<PluginFrame> frames_;
};

// The guest never sees the daemon's reserved keys nor a plain API key.
json guest_arguments(json arguments) {
  if (!arguments.is_object()) return arguments;
  for (auto it = arguments.begin(); it != arguments.end();) {
    const std::string& key = it.key();
    if (key.starts_with("_velquine") || key == "apiKey" || key == "api_key") {
      it = arguments.erase(it);
    } else {
      ++it;
    }
  }
  return arguments;
}

}  // namespace

PluginToolRuntime::PluginToolRuntime(Fields fields, std::shared_ptr<PluginRuntime> runtime,
                                     std::shared_ptr<EventPublisherSlot> events)
    : fields_(std::move(fields)), runtime_(std::move(runtime)), events_(std::move(events)) {}

std::shared_ptr<PluginToolRuntime> PluginToolRuntime::from_declaration(
    std::string_view extension_id, const ToolSpec& tool, const std::filesystem::path& extension_dir,
    std::filesystem::path data_root, json network_permission, std::shared_ptr<PluginRuntime> runtime,
    std::shared_ptr<EventPublisherSlot> events) {
  const auto* wasm = std::get_if<WasmToolKind>(&tool.kind);
  if (!wasm) throw Error("tool '" + tool.id + "' is not a wasm tool");
  Fields f;
  f.name = qualify_tool_id(extension_id, tool.id);
  f.description = tool.description.value_or("");
  f.component_file = wasm->module_path.starts_with("/") ? std::filesystem::path(wasm->module_path)
                                                        : extension_dir / wasm->module_path;
  f.extension_id = std::string(extension_id);
  f.extension_dir = extension_dir;
  f.data_root = std::move(data_root);
  f.entry_function = wasm->entry_func;
  f.parameters_schema = tool.parameters_schema ? *tool.parameters_schema : json{{"type", "object"}};
  f.network_permission = std::move(network_permission);
  return std::make_shared<PluginToolRuntime>(std::move(f), std::move(runtime), std::move(events));
}

ToolDefinition PluginToolRuntime::definition() const {
  return ToolDefinition{fields_.name, fields_.description, fields_.parameters_schema};
}

PluginInvocation PluginToolRuntime::invocation(json arguments) const {
  return PluginInvocation{fields_.extension_id, fields_.component_file, fields_.entry_function,
                          guest_arguments(std::move(arguments))};
}

rt::Task<ToolOutput> PluginToolRuntime::execute(json arguments) const {
  std::string failure;
  try {
    PluginInvokeOutput out = co_await runtime_->invoke_plugin(invocation(std::move(arguments)));
    ToolOutput result;
    result.value = json::parse(out.output, nullptr, false);
    if (result.value.is_discarded()) result.value = json{{"output", out.output}, {"plugin", out.plugin_name}};
    if (result.value.is_object()) {
      const auto event = result.value.find("event");
      if (event != result.value.end() && event->is_object()) {
        const auto type = event->find("type");
        if (type != event->end() && type->is_string() && type->get_ref<const std::string&>() == kRendererUpdated) {
          if (events_) events_->publish(new_daemon_event(kRendererUpdated, *event));
        }
      }
    }
    co_return result;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return tool_output_error(failure, json{{"error", failure}});
}

rt::Task<std::unique_ptr<ToolTextStream>> PluginToolRuntime::call(json arguments) const {
  std::vector<PluginFrame> frames = co_await runtime_->invoke_plugin_stream(invocation(std::move(arguments)));
  co_return std::make_unique<FrameStream>(std::move(frames));
}

}  // namespace vq::extension
