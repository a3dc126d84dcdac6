#include "infra/extension/plugin_tool_runtime.hpp"

#include <deque>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/error.hpp"
#include "common/json/read.hpp"
#include "domain/event/daemon_event.hpp"
#include "domain/extension/extension_tool_id.hpp"
#include "infra/extension/plugin_call_preparation.hpp"

namespace vq::extension {

using nlohmann::json;

namespace {

constexpr std::string_view kRendererUpdated = "plugin.renderer.updated";
// Room between the plugin's own frame channel and the reader; both give back-pressure.
constexpr std::size_t kForwardedFrames = 16;

// Hands the plugin's frames to the reader as they come. Ends when the plugin ends or the reader
// goes; either way the frame stream is dropped here, which stops the plugin.
rt::Task<void> forward_frames(std::unique_ptr<PluginFrameStream> frames, rt::mpsc::Sender<ToolStreamItem> tx) {
  using namespace boost::asio::experimental::awaitable_operators;
  for (;;) {
    // A frame taken while the reader goes is lost with the reader.
    auto next = frames->next() || tx.closed_quietly();
    auto either = co_await std::move(next);
    if (either.index() == 1) {
      // The closed wait ends first without a close only when this whole wait is being cancelled.
      if (!std::get<1>(either)) rt::throw_cancellation();
      co_return;
    }
    std::optional<PluginFrame> frame = std::move(std::get<0>(either));
    if (!frame) co_return;
    ToolStreamItem item = frame->error ? ToolStreamItem::failure(std::move(frame->text))
                                       : ToolStreamItem::frame(std::move(frame->text));
    if (!co_await tx.send(std::move(item))) co_return;
  }
}

// The frames of a finished stream, in order; an error item as its text.
class GatheredFrames final : public ToolTextStream {
 public:
  explicit GatheredFrames(std::deque<std::string> texts) : texts_(std::move(texts)) {}
  std::optional<std::string> next() override {
    if (texts_.empty()) return std::nullopt;
    std::string text = std::move(texts_.front());
    texts_.pop_front();
    return text;
  }

 private:
  std::deque<std::string> texts_;
};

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

std::shared_ptr<PluginToolRuntime> PluginToolRuntime::with_media_files(MediaFiles files) const {
  auto copy = std::make_shared<PluginToolRuntime>(*this);
  copy->media_files_ = std::move(files);
  return copy;
}

ToolDefinition PluginToolRuntime::definition() const {
  return ToolDefinition{fields_.name, fields_.description, fields_.parameters_schema};
}

rt::Task<ToolOutput> PluginToolRuntime::execute(json arguments) const {
  std::string failure;
  try {
    PluginInvokeOutput out = co_await runtime_->invoke_plugin(build_plugin_invocation(*this, std::move(arguments)));
    ToolOutput result;
    result.value = vq::json::parse_value_or_discarded(out.output);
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

rt::Task<std::unique_ptr<PluginFrameStream>> PluginToolRuntime::frame_stream(json arguments) const {
  co_return co_await runtime_->invoke_plugin_stream(build_plugin_invocation(*this, std::move(arguments)));
}

rt::Task<ToolStream> PluginToolRuntime::stream(json arguments) const {
  std::unique_ptr<PluginFrameStream> frames = co_await frame_stream(std::move(arguments));
  auto [tx, rx] = rt::mpsc::channel<ToolStreamItem>(kForwardedFrames);
  rt::spawn(forward_frames(std::move(frames), std::move(tx)));
  co_return std::move(rx);
}

// Text streams are read synchronously, so the frames are gathered before the stream is handed
// over; an error item becomes its text like any frame.
rt::Task<std::unique_ptr<ToolTextStream>> PluginToolRuntime::call(json arguments) const {
  std::unique_ptr<PluginFrameStream> frames = co_await frame_stream(std::move(arguments));
  std::deque<std::string> texts;
  while (std::optional<PluginFrame> frame = co_await frames->next()) texts.push_back(std::move(frame->text));
  co_return std::make_unique<GatheredFrames>(std::move(texts));
}

}  // namespace vq::extension
