#pragma once
// Which chat model serves a provider, a model and a wire protocol, each of which may be left
// out and filled from the text category of the model settings: a model group, a direct
// target, or the configured defaults. Every resolution reads the settings anew; built models
// keep copies of what they need and do not see later changes.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "biz/provider/provider_driver_executor.hpp"
#include "domain/model/chat_model.hpp"
#include "domain/provider/model_target.hpp"
#include "domain/settings/settings_repository.hpp"
#include "domain/tool/tool_limits.hpp"

namespace vq::model {

using ChatModelResult = ModelResult<std::shared_ptr<ChatModel>>;

class ModelFactory {
 public:
  virtual ~ModelFactory() = default;
  // As resolve_text_model_with without a wire protocol.
  virtual rt::Task<ChatModelResult> resolve_text_model(std::optional<std::string> provider, std::string model) = 0;
  // Inputs are trimmed; blank ones count as absent. `model` is a model id, "<provider>/<model>"
  // or "group:<group id>".
  virtual rt::Task<ChatModelResult> resolve_text_model_with(std::optional<std::string> provider, std::string model,
                                                            std::optional<std::string> wire_protocol) = 0;
};

// What a text model is asked for.
struct TextModelQuery {
  std::optional<std::string> provider;
  std::string model;
  std::optional<std::string> wire_protocol;
};

// The targets of a query against the model settings `document` and the provider `instances`
// (a JSON array). Failures carry INVALID_CONFIG, or the code of a bracketed resolution text.
ModelResult<std::vector<provider::ResolvedTarget>> choose_text_targets(const nlohmann::json& document,
                                                                       const nlohmann::json& instances,
                                                                       const TextModelQuery& query);

// A resolution failure text as a model error: "[CODE] message" gives CODE and the trimmed
// message; any other text is INVALID_CONFIG with the whole text.
ModelError model_error_from_text(std::string_view text);

// The chat model over the usable targets: one driver model, or a group model over several. A
// time-out `tool_limits` give a driver's inference tool by its id shortens its answers' time limit.
ChatModelResult build_text_model(const std::vector<provider::ResolvedTarget>& targets, const nlohmann::json& instances,
                                 const std::shared_ptr<provider::ProviderDriverExecutor>& executor,
                                 const std::shared_ptr<ProviderSettingsRepository>& provider_settings,
                                 const ToolLimits* tool_limits = nullptr);

// The factory over the settings files and the driver executor. Without an executor it still
// resolves targets but builds no model ("[UNAVAILABLE] 未注入供应商驱动执行端").
class SettingsModelFactory final : public ModelFactory {
 public:
  SettingsModelFactory(std::shared_ptr<ModelSettingsRepository> model_settings,
                       std::shared_ptr<ProviderSettingsRepository> provider_settings,
                       std::shared_ptr<provider::ProviderDriverExecutor> executor,
                       std::shared_ptr<const ToolLimits> tool_limits = nullptr);

  rt::Task<ChatModelResult> resolve_text_model(std::optional<std::string> provider, std::string model) override;
  rt::Task<ChatModelResult> resolve_text_model_with(std::optional<std::string> provider, std::string model,
                                                    std::optional<std::string> wire_protocol) override;

 private:
  std::shared_ptr<ModelSettingsRepository> model_settings_;
  std::shared_ptr<ProviderSettingsRepository> provider_settings_;
  std::shared_ptr<provider::ProviderDriverExecutor> executor_;
  std::shared_ptr<const ToolLimits> tool_limits_;
};

}  // namespace vq::model
