#include "biz/tool/media/media_tools.hpp"

#include "biz/tool/media/media_routing.hpp"
#include "common/error.hpp"
#include "common/util/time.hpp"
#include "common/util/unicode.hpp"
#include "domain/fs/layout.hpp"
#include "domain/settings/settings_repository.hpp"

#include <array>

namespace vq::media {

namespace {

using nlohmann::json;

// The parameters a model may write at the top level of the call; they belong in `input`.
constexpr std::array<std::string_view, 63> kHoistedKeys = {"prompt",
                                                           "negative_prompt",
                                                           "negativePrompt",
                                                           "size",
                                                           "aspect_ratio",
                                                           "aspectRatio",
                                                           "quality",
                                                           "style",
                                                           "background",
                                                           "outputFormat",
                                                           "outputCompression",
                                                           "n",
                                                           "seed",
                                                           "references",
                                                           "reference_images",
                                                           "referenceImages",
                                                           "reference_videos",
                                                           "referenceVideos",
                                                           "reference_audios",
                                                           "referenceAudios",
                                                           "mask",
                                                           "strength",
                                                           "guidanceScale",
                                                           "moderation",
                                                           "first_frame",
                                                           "firstFrame",
                                                           "imageUrl",
                                                           "last_frame",
                                                           "lastFrame",
                                                           "endImageUrl",
                                                           "duration",
                                                           "durationSeconds",
                                                           "resolution",
                                                           "mode",
                                                           "cameraControl",
                                                           "enableAudio",
                                                           "promptOptimizer",
                                                           "text",
                                                           "voice",
                                                           "voiceId",
                                                           "speed",
                                                           "pitch",
                                                           "volume",
                                                           "emotion",
                                                           "stability",
                                                           "similarityBoost",
                                                           "speakerBoost",
                                                           "language",
                                                           "responseFormat",
                                                           "sampleRate",
                                                           "idea",
                                                           "lyrics",
                                                           "title",
                                                           "tags",
                                                           "negativeTags",
                                                           "instrumental",
                                                           "customMode",
                                                           "vocalGender",
                                                           "musicModel",
                                                           "styleWeight",
                                                           "weirdnessConstraint",
                                                           "audioWeight",
                                                           "personaId"};

struct VideoAlias {
  std::string_view canonical;
  std::vector<std::string_view> aliases;
};
const std::vector<VideoAlias>& video_aliases() {
  static const std::vector<VideoAlias> kAliases = {
      {"negative_prompt", {"negativePrompt"}},     {"reference_images", {"referenceImages"}},
      {"reference_videos", {"referenceVideos"}},   {"reference_audios", {"referenceAudios"}},
      {"first_frame", {"firstFrame", "imageUrl"}}, {"last_frame", {"lastFrame", "endImageUrl"}},
      {"duration", {"durationSeconds"}},           {"aspect_ratio", {"aspectRatio"}}};
  return kAliases;
}

const json* find(const json& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

// A trimmed non-blank string, else none.
std::optional<std::string> nonblank(const std::optional<std::string>& text) {
  if (!text || trim(*text).empty()) return std::nullopt;
  return std::string(trim(*text));
}
std::optional<std::string> nonblank_member(const json& o, std::string_view key) {
  const json* v = find(o, key);
  return v && v->is_string() ? nonblank(v->get<std::string>()) : std::nullopt;
}

json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

ToolOutput refusal(std::string message, json value = json::object()) {
  return tool_output_error(std::move(message), std::move(value));
}

// A space id or a team id of the call, from its own field first, then from its project.
std::optional<std::string> scope_of(const tool::ToolCallContext& c, const std::optional<std::string>& own, bool team) {
  for (const auto& candidate : {nonblank(own), nonblank(c.project_id)}) {
    if (candidate && layout::is_team_scope_id(*candidate) == team) return candidate;
  }
  return std::nullopt;
}

// The turn's binding wins; the call's argument only fills a turn without one.
std::optional<std::string> bound_or_argument(const std::optional<std::string>& bound, const json& args,
                                             std::string_view key) {
  if (auto b = nonblank(bound)) return b;
  return nonblank_member(args, key);
}

json origin_context(const tool::ToolCallContext& c, const json& args) {
  const std::optional<std::string> space_id = scope_of(c, c.space_id, false);
  const std::optional<std::string> team_id = scope_of(c, c.team_id, true);
  const std::optional<std::string> project = team_id ? team_id : space_id;
  return json{{"originTurnId", opt(c.turn_id)},
              {"agentId", opt(c.agent_id)},
              {"spaceId", opt(space_id)},
              {"teamId", opt(team_id)},
              {"projectId", opt(project)},
              {"workItemId", opt(bound_or_argument(c.work_item_id, args, "workItemId"))},
              {"goalId", opt(bound_or_argument(c.goal_id, args, "goalId"))},
              {"textProvider", opt(c.text_provider)},
              {"textModel", opt(c.text_model)},
              {"workspaceRoot", c.workspace_root ? json(c.workspace_root->string()) : json(nullptr)},
              {"sharedRoot", c.shared_asset_root ? json(c.shared_asset_root->string()) : json(nullptr)}};
}

// A work item or goal argument that names another one than the turn is bound to.
std::optional<ToolOutput> binding_override(const tool::ToolCallContext& c, const json& args) {
  const std::pair<const std::optional<std::string>*, std::string_view> bindings[] = {{&c.work_item_id, "workItemId"},
                                                                                     {&c.goal_id, "goalId"}};
  for (const auto& [bound, key] : bindings) {
    const auto binding = nonblank(*bound);
    const auto given = nonblank_member(args, key);
    if (binding && given && *given != *binding)
      return refusal("[PERMISSION_DENIED] " + std::string(key) + " cannot override the trusted turn binding");
  }
  return std::nullopt;
}

// The prompt path of the tool: speech reads text (else prompt), music prompt (else idea).
std::pair<std::vector<const char*>, const char*> prompt_paths(std::string_view tool_id) {
  if (tool_id == kAudioGenerateTool) return {{"/input/text", "/input/prompt"}, "input.text"};
  if (tool_id == kMusicGenerateTool) return {{"/input/prompt", "/input/idea"}, "input.prompt"};
  return {{"/input/prompt"}, "input.prompt"};
}

// The routing refusal, or none when the call may be submitted.
std::optional<ToolOutput> routing_refusal(const MediaToolServices& services, const std::string& tool_id,
                                          const std::string& category, const json& args) {
  json root = services.settings->get_model_settings();
  const json value{{"category", category}, {"tool", tool_id}};
  if (is_media_tool_disabled(root, tool_id))
    return refusal("[INVALID_CONFIG] " + tool_id + " is disabled by toolPolicy.disabledTools", value);
  const json providers = services.providers->list_providers();
  if (is_media_category_available(root, providers, category)) return std::nullopt;
  if (!nonblank_member(args, "model"))
    return refusal("[INVALID_CONFIG] " + tool_id +
                       " is not configured: no enabled credential-ready provider or routing is available for '" +
                       category + "'",
                   value);
  if (providers.is_array())
    for (const json& p : providers)
      if (is_provider_credential_ready(p)) return std::nullopt;
  return refusal(
      "[INVALID_CONFIG] " + tool_id + " cannot submit: no enabled credential-ready media provider is configured",
      value);
}

rt::Task<ToolOutput> list_models(MediaToolServices services, json arguments) {
  auto job = [services, arguments] {
    const json root = services.settings ? services.settings->get_model_settings() : json(nullptr);
    json providers = json::array();
    if (services.providers) {
      try {
        providers = services.providers->list_providers();
      } catch (const std::exception&) {
      }
    }
    return list_video_models(root, providers, arguments);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<ToolOutput> generate(MediaToolServices services, tool::ToolCallContext context, std::string tool_id,
                              json arguments) {
  if (find(arguments, "sessionId") || find(arguments, "session_id"))
    co_return refusal("[INVALID_ARGUMENT] session is taken from the trusted turn, not tool arguments");
  if (auto refused = binding_override(context, arguments)) co_return std::move(*refused);
  json args = normalize_media_arguments(tool_id, std::move(arguments));
  if (!find(args, "input") || !args["input"].is_object())
    co_return refusal("[INVALID_ARGUMENT] input must be an object of model parameters");
  const std::string category = media_tool_category(tool_id).value_or("");
  const auto [paths, field] = prompt_paths(tool_id);
  std::optional<std::string> prompt;
  bool found = false;
  for (const char* path : paths) {
    const json::json_pointer pointer(path);
    if (!args.contains(pointer)) continue;
    found = true;
    const json& v = args.at(pointer);
    if (v.is_string()) prompt = nonblank(v.get<std::string>());
    break;
  }
  if (!found || !prompt)
    co_return refusal("[INVALID_ARGUMENT] " + std::string(field) + " must be a non-empty string",
                      json{{"field", field}, {"category", category}});
  if (services.settings && services.providers) {
    auto check = [services, tool_id, category, args] { return routing_refusal(services, tool_id, category, args); };
    if (auto refused = co_await rt::spawn_blocking(std::move(check))) co_return std::move(*refused);
  }
  const std::string summary(truncate_chars(*prompt, 60));
  const json output_path = find(args, "outputPath") ? args["outputPath"] : json(nullptr);
  tasks::TaskSubmission submission;
  submission.tool_id = tool_id;
  // The task is kept under the session's project, whichever kind of scope that is.
  submission.space_id = context.project_id.value_or("");
  submission.origin = tasks::TaskOrigin{"session", context.session_id.value_or(""), origin_context(context, args)};
  submission.input = std::move(args);
  if (!services.submit) throw Error("[UNAVAILABLE] media task submission is not running");
  const tasks::TaskSubmitted submitted = co_await services.submit(std::move(submission));
  const std::int64_t now = std::max<std::int64_t>(0, unix_ms());
  co_return ToolOutput{std::nullopt,
                       json{{"taskId", submitted.task_id},
                            {"mode", "async"},
                            {"status", submitted.status},
                            {"toolId", submitted.tool_id},
                            {"summary", summary},
                            {"outputPath", output_path},
                            {"submittedAtUnixMs", now}},
                       true};
}

rt::Task<tasks::TaskSubmitted> submit_via(std::shared_ptr<const tasks::TaskToolSubmitter> submitter,
                                          tasks::TaskSubmission submission) {
  co_return co_await submitter->submit(std::move(submission));
}

// One media tool inside the core registry; bound to each call's context by the registry.
class RegistryMediaTool final : public BuiltinTool, public tool::ContextBoundTool {
 public:
  RegistryMediaTool(ToolDefinition definition, MediaToolProvider provider)
      : definition_(std::move(definition)), provider_(std::move(provider)) {}
  std::string_view name() const override { return definition_.name; }
  ToolDefinition definition() const override { return definition_; }
  rt::Task<ToolOutput> execute(json arguments) const override {
    return provider_.execute(definition_.name, std::move(arguments));
  }
  bool requires_trusted_session() const override { return provider_.requires_trusted_session(definition_.name); }
  tool::SharedTool for_call_context(const tool::ToolCallContext& context) const override {
    return std::make_shared<RegistryMediaTool>(definition_, provider_.bind(context));
  }

 private:
  ToolDefinition definition_;
  MediaToolProvider provider_;
};

}  // namespace

json normalize_media_arguments(std::string_view tool_id, json args) {
  if (!args.is_object()) return args;
  json input = json::object();
  if (auto it = args.find("input"); it != args.end()) {
    if (it->is_object()) input = std::move(*it);
    args.erase(it);
  }
  for (std::string_view key : kHoistedKeys)
    if (const json* v = find(args, key); v && !input.contains(key)) input[std::string(key)] = *v;
  if (tool_id == kVideoGenerateTool)
    for (const auto& [canonical, aliases] : video_aliases()) {
      const json* value = find(input, canonical);
      if (!value) value = find(args, canonical);
      for (std::string_view alias : aliases)
        if (!value) value = find(input, alias);
      for (std::string_view alias : aliases)
        if (!value) value = find(args, alias);
      if (value) input[std::string(canonical)] = json(*value);
    }
  for (std::string_view key : kHoistedKeys) args.erase(std::string(key));
  args["input"] = std::move(input);
  return args;
}

void MediaTaskSubmitSlot::set(std::weak_ptr<tasks::TaskRuntime> runtime, std::shared_ptr<const ToolLimits> limits) {
  std::lock_guard lock(mutex_);
  runtime_ = std::move(runtime);
  limits_ = std::move(limits);
}

MediaTaskSubmit MediaTaskSubmitSlot::submit_through(std::shared_ptr<MediaTaskSubmitSlot> slot) {
  return [slot](tasks::TaskSubmission submission) {
    std::shared_ptr<tasks::TaskRuntime> runtime;
    std::shared_ptr<const ToolLimits> limits;
    {
      std::lock_guard lock(slot->mutex_);
      runtime = slot->runtime_.lock();
      limits = slot->limits_;
    }
    if (!runtime) throw Error("[UNAVAILABLE] media task submission is not running");
    return submit_via(std::make_shared<const tasks::TaskToolSubmitter>(std::move(runtime), std::move(limits)),
                      std::move(submission));
  };
}

MediaToolProvider::MediaToolProvider(MediaToolServices services, std::optional<tool::ToolCallContext> context)
    : services_(std::move(services)), context_(std::move(context)) {}

rt::Task<ToolOutput> MediaToolProvider::execute(std::string tool_id, json arguments) const {
  if (tool_id == kVideoModelListTool) co_return co_await list_models(services_, std::move(arguments));
  if (!is_media_generation_tool(tool_id)) throw Error("[NOT_FOUND] unknown media tool: " + tool_id);
  if (!context_)
    co_return refusal("[UNAUTHENTICATED] media generation requires a trusted session; direct tool RPC cannot submit");
  co_return co_await generate(services_, *context_, std::move(tool_id), std::move(arguments));
}

std::vector<tool::SharedTool> MediaToolProvider::registry_tools() const {
  std::vector<tool::SharedTool> out;
  for (auto& d : media_tool_definitions()) out.push_back(std::make_shared<RegistryMediaTool>(std::move(d), *this));
  return out;
}

}  // namespace vq::media
