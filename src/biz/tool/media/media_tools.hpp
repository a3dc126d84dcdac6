#pragma once
// The media tool family: four generation tools (image, video, speech, music) that check the
// trusted turn, fold the call's parameters into one `input` object, check the tool policy and
// the category's routing, and hand a background task to the task submitter, answering at once
// with its id; and the read-only listing of the callable video models. A generation never
// happens inside the call: the media task executor submits, polls and stores the artifacts.
#include "biz/tasks/task_submitter.hpp"
#include "biz/tool/core_tool_registry.hpp"
#include "common/runtime/runtime.hpp"
#include "domain/tool/tool_definition.hpp"
#include "domain/tool/tool_output.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vq {
class ModelSettingsRepository;
class ProviderSettingsRepository;
}  // namespace vq

namespace vq::media {

// The four generation tools with their descriptions, in definition order.
const std::vector<std::pair<std::string_view, std::string_view>>& media_generation_tools();
bool is_media_generation_tool(std::string_view tool_id);
// The `input` schema of a generation tool (a generic object for any other id).
nlohmann::json media_input_schema(std::string_view tool_id);
// The five definitions: the generation tools, then @velquine.core:video.model_list.
std::vector<ToolDefinition> media_tool_definitions();

// Submits a media task; the daemon binds it to the task runtime once that exists.
using MediaTaskSubmit = std::function<rt::Task<tasks::TaskSubmitted>(tasks::TaskSubmission)>;

// Where the media tools find the task runtime, which exists only once it is built (after the
// turn's tool assembly is wired). Calls before that, or after the runtime is gone, fail
// "[UNAVAILABLE] ...". Held weakly: the runtime reaches the turns, whose tools reach this slot.
class MediaTaskSubmitSlot {
 public:
  // `limits`: the tool limits whose timeouts become the tasks' deadlines (core/tools.json).
  void set(std::weak_ptr<tasks::TaskRuntime> runtime, std::shared_ptr<const ToolLimits> limits);
  // A submit function that reads the slot at each call.
  static MediaTaskSubmit submit_through(std::shared_ptr<MediaTaskSubmitSlot> slot);

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<tasks::TaskRuntime> runtime_;
  std::shared_ptr<const ToolLimits> limits_;
};

struct MediaToolServices {
  MediaTaskSubmit submit;
  std::shared_ptr<ModelSettingsRepository> settings;      // optional: without it no routing check
  std::shared_ptr<ProviderSettingsRepository> providers;  // optional: without it no routing check
};

// The call's arguments with the parameter keys moved into `input` (a value already in `input`
// wins; for the video tool the aliases also fill their canonical keys). Non-objects unchanged.
nlohmann::json normalize_media_arguments(std::string_view tool_id, nlohmann::json arguments);

class MediaToolProvider {
 public:
  explicit MediaToolProvider(MediaToolServices services, std::optional<tool::ToolCallContext> context = {});

  std::vector<ToolDefinition> definitions() const { return media_tool_definitions(); }
  // Throws vq::Error for an unknown tool, an unreadable settings root or a failed submission;
  // every refusal the model can correct is a failed output.
  rt::Task<ToolOutput> execute(std::string tool_id, nlohmann::json arguments) const;
  MediaToolProvider bind(tool::ToolCallContext context) const {
    return MediaToolProvider(services_, std::move(context));
  }
  bool requires_trusted_session(std::string_view tool_id) const noexcept { return is_media_generation_tool(tool_id); }

  // The five tools as core-registry tools that follow the call's context when the registry binds.
  std::vector<tool::SharedTool> registry_tools() const;

 private:
  MediaToolServices services_;
  std::optional<tool::ToolCallContext> context_;
};

// The listing of @velquine.core:video.model_list over the settings root and the instances.
ToolOutput list_video_models(const nlohmann::json& root, const nlohmann::json& providers,
                             const nlohmann::json& arguments);

}  // namespace vq::media
