#pragma once
// A runtime-backed extension tool: a tool declared with kind wasm calls a function of a
// WebAssembly component of the extension through the plugin runtime. Every failure of a call
// is a failed ToolOutput. A successful output carrying a "plugin.renderer.updated" event is
// announced through the event publisher slot. `stream` hands the plugin's frames on as they
// come; `call` (the text-stream form of every tool) gathers them first.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "domain/extension/plugin_runtime.hpp"
#include "domain/extension/tool_spec.hpp"
#include "domain/tool/builtin_tool.hpp"

namespace vq::extension {

class PluginToolRuntime final : public BuiltinTool {
 public:
  struct Fields {
    std::string name;  // the qualified tool id
    std::string description;
    std::filesystem::path component_file;
    std::string extension_id;  // the manifest's id as written
    std::filesystem::path extension_dir;
    std::filesystem::path data_root;
    std::optional<std::string> entry_function;
    nlohmann::json parameters_schema;
    nlohmann::json network_permission;  // null: none
  };

  // Where a file that a call's media references name may be read: its resolved path, or none
  // when it lies outside every folder the call may read.
  using MediaFiles = std::function<std::optional<std::filesystem::path>(std::string_view)>;

  PluginToolRuntime(Fields fields, std::shared_ptr<PluginRuntime> runtime, std::shared_ptr<EventPublisherSlot> events);

  // A tool of kind wasm. Throws vq::Error when the tool id cannot be qualified or the kind is
  // not wasm.
  static std::shared_ptr<PluginToolRuntime> from_declaration(std::string_view extension_id, const ToolSpec& tool,
                                                             const std::filesystem::path& extension_dir,
                                                             std::filesystem::path data_root,
                                                             nlohmann::json network_permission,
                                                             std::shared_ptr<PluginRuntime> runtime,
                                                             std::shared_ptr<EventPublisherSlot> events);

  std::string_view name() const override { return fields_.name; }
  ToolDefinition definition() const override;
  rt::Task<ToolOutput> execute(nlohmann::json arguments) const override;
  rt::Task<std::unique_ptr<ToolTextStream>> call(nlohmann::json arguments) const override;
  // The plugin's frames as it writes them; an error item ends the stream as a failure.
  rt::Task<ToolStream> stream(nlohmann::json arguments) const override;
  // The plugin's frame stream; throws vq::Error when the plugin cannot be started.
  rt::Task<std::unique_ptr<PluginFrameStream>> frame_stream(nlohmann::json arguments) const;

  const Fields& fields() const noexcept { return fields_; }
  // A copy whose calls take files named in their media references through `files`. Without
  // one (a call outside any turn or workspace) only data URLs become media.
  std::shared_ptr<PluginToolRuntime> with_media_files(MediaFiles files) const;
  const MediaFiles& media_files() const noexcept { return media_files_; }

 private:
  Fields fields_;
  MediaFiles media_files_;
  std::shared_ptr<PluginRuntime> runtime_;
  std::shared_ptr<EventPublisherSlot> events_;
};

}  // namespace vq::extension
