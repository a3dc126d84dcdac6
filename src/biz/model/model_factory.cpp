#include "biz/model/model_factory.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "biz/model/driver_model.hpp"
#include "biz/model/model_group_model.hpp"
#include "biz/provider/provider_targets.hpp"
#include "common/util/ascii.hpp"
#include "common/util/unicode.hpp"

namespace vq::model {

using nlohmann::json;
using provider::ModelTarget;
using provider::ResolvedTarget;
namespace code = model_error_code;

namespace {

constexpr std::string_view kGroupPrefix = "group:";
constexpr std::string_view kTextCategory = "text";

using Targets = ModelResult<std::vector<ResolvedTarget>>;

ModelError config_error(std::string message) { return ModelError{std::move(message), std::string(code::kInvalidConfig)}; }

std::optional<std::string> present(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

const json* member(const json* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  const auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

// The member's text when it is a non-empty string (as stored, untrimmed).
std::optional<std::string> non_empty_text(const json* object, std::string_view key) {
  const json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return text;
}

// The first instance whose "name" or "id" equals the trimmed key exactly.
const json* find_instance_by_key(const json& instances, std::string_view key_in) {
  const std::string_view key = trim(key_in);
  if (!instances.is_array()) return nullptr;
  for (const auto& instance : instances) {
    if (non_empty_text(&instance, "name") == key || non_empty_text(&instance, "id") == key) return &instance;
  }
  return nullptr;
}

// The wire protocol that the instance's "modelObjects" give the model, or "".
std::string listed_protocol(const json& instances, const std::string& instance_id, const std::string& model_id) {
  const json* objects = member(find_instance_by_key(instances, instance_id), "modelObjects");
  if (objects == nullptr || !objects->is_array()) return {};
  for (const auto& element : *objects) {
    if (!element.is_object()) continue;
    const json* id = member(&element, "id");
    if (id == nullptr) id = member(&element, "modelId");
    if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>() != model_id) continue;
    if (auto protocol = non_empty_text(&element, "protocol")) return *protocol;
    if (auto protocol = non_empty_text(&element, "wireProtocol")) return *protocol;
  }
  return {};
}

Targets resolve_text(const json& document, const json& instances, const std::optional<std::string>& group,
                     const std::optional<ModelTarget>& direct) {
  try {
    return provider::resolve_category_targets(document, instances, kTextCategory, group, direct);
  } catch (const std::exception& e) {
    return model_error_from_text(e.what());
  }
}

// A group reference: "group:<id>" with neither provider nor wire protocol.
Targets group_targets(const json& document, const json& instances, const TextModelQuery& query,
                      std::string_view group_ref) {
  if (query.provider) return config_error("模型组不能同时指定供应商");
  if (query.wire_protocol) return config_error("模型组不能同时指定 wireProtocol");
  const std::string group_id(trim(group_ref));
  if (group_id.empty()) return config_error("模型组标识不能为空");
  return resolve_text(document, instances, group_id, std::nullopt);
}

// An explicit model: a model id or "<instance>/<model>", its instance from the model text, the
// query or the default primary, its protocol from the query or the instance's model list.
Targets explicit_targets(const json& document, const json& instances, const TextModelQuery& query,
                         const json* text_category) {
  std::optional<std::string> instance_id = query.provider;
  std::string model_id = query.model;
  if (const auto slash = query.model.find('/'); slash != std::string::npos) {
    const std::string prefix(trim(std::string_view(query.model).substr(0, slash)));
    const std::string rest(trim(std::string_view(query.model).substr(slash + 1)));
    if (find_instance_by_key(instances, prefix) != nullptr) {
      if (query.provider && *query.provider != prefix) return config_error("显式供应商与模型供应商前缀冲突");
      if (rest.empty()) return config_error("显式模型标识不能为空");
      instance_id = prefix;
      model_id = rest;
    }
  }
  if (!instance_id) {
    instance_id = non_empty_text(member(text_category, "defaultPrimary"), "providerInstanceId");
    if (!instance_id) return config_error("显式模型未指定供应商且未配置默认供应商");
  }
  std::string wire = query.wire_protocol ? *query.wire_protocol : listed_protocol(instances, *instance_id, model_id);
  ModelTarget direct{*instance_id, model_id, std::move(wire), std::nullopt, std::nullopt};
  return resolve_text(document, instances, std::nullopt, direct);
}

// The text category's default primary as a direct target: the three texts must be set.
ModelResult<ModelTarget> default_primary_target(const json* text_category) {
  const json* primary = member(text_category, "defaultPrimary");
  auto instance_id = non_empty_text(primary, "providerInstanceId");
  if (!instance_id) return config_error("未选择默认文本模型供应商");
  auto model_id = non_empty_text(primary, "modelId");
  if (!model_id) return config_error("未选择默认文本模型");
  auto wire = non_empty_text(primary, "wireProtocol");
  if (!wire) return config_error("默认文本模型未配置 wireProtocol");
  ModelTarget target{std::move(*instance_id), std::move(*model_id), std::move(*wire), std::nullopt, std::nullopt};
  // The primary's own reasoning effort and service tier go with it.
  if (auto read = provider::read_model_target(*primary)) {
    target.reasoning_effort = std::move(read->reasoning_effort);
    target.service_tier = std::move(read->service_tier);
  }
  return target;
}

// The group element named by the trimmed default group id: by exact id, else by name
// ignoring ASCII case.
const json* default_group_element(const json* primaries, const std::string& group_id) {
  if (primaries == nullptr || !primaries->is_array()) return nullptr;
  for (const auto& element : *primaries)
    if (non_empty_text(&element, "id") == group_id) return &element;
  for (const auto& element : *primaries) {
    const json* name = member(&element, "name");
    if (name != nullptr && name->is_string() && ascii_iequals(name->get_ref<const std::string&>(), group_id))
      return &element;
  }
  return nullptr;
}

// No model: the default group, the default primary or the category's own defaults.
Targets default_targets(const json& document, const json& instances, const TextModelQuery& query,
                        const json* text_category) {
  if (query.wire_protocol) return config_error("wireProtocol 需要显式指定 modelId");
  std::optional<std::string> group_id;
  if (const json* id = member(text_category, "defaultGroupId"); id != nullptr && id->is_string()) {
    const std::string_view t = trim(id->get_ref<const std::string&>());
    if (!t.empty()) group_id = std::string(t);
  }
  const json* group = group_id ? default_group_element(member(text_category, "primaries"), *group_id) : nullptr;

  if (!query.provider) {
    if (group != nullptr) return resolve_text(document, instances, group_id, std::nullopt);
    if (group_id) {
      auto primary = default_primary_target(text_category);
      if (!primary.ok()) return primary.error();
      return resolve_text(document, instances, std::nullopt, primary.value());
    }
    return resolve_text(document, instances, std::nullopt, std::nullopt);
  }

  auto primary = default_primary_target(text_category);
  if (!primary.ok()) return primary.error();
  std::optional<ModelTarget> direct;
  if (group != nullptr && non_empty_text(group, "providerInstanceId") == query.provider &&
      non_empty_text(group, "modelId") && non_empty_text(group, "wireProtocol"))
    direct = provider::read_model_target(*group);
  if (!direct) {
    if (*query.provider != primary.value().provider_instance_id)
      return config_error("显式供应商与默认文本模型供应商冲突");
    direct = std::move(primary.value());
  }
  return resolve_text(document, instances, std::nullopt, direct);
}

bool is_disabled(const json& instance) {
  const json* enabled = member(&instance, "enabled");
  return enabled != nullptr && enabled->is_boolean() && !enabled->get<bool>();
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// A time-out the tool limits give the driver's inference tool by its id shortens an answer's
// time limit; none lengthens it.
std::chrono::milliseconds answer_time_limit(const extension::ProviderDriverSpec& spec, const ToolLimits* tool_limits) {
  std::chrono::milliseconds limit = kModelAnswerTimeLimit;
  if (!tool_limits || !spec.infer_tool) return limit;
  const auto entry = tool_limits->tools.find(*spec.infer_tool);
  if (entry == tool_limits->tools.end()) return limit;
  return std::min(limit, std::chrono::milliseconds(entry->second));
}

ChatModelResult resolve_from(const json& document, const json& instances,
                             const std::shared_ptr<provider::ProviderDriverExecutor>& executor,
                             const std::shared_ptr<ProviderSettingsRepository>& provider_settings,
                             const TextModelQuery& query, const ToolLimits* tool_limits) {
  auto targets = choose_text_targets(document, instances, query);
  if (!targets.ok()) return targets.error();
  return build_text_model(targets.value(), instances, executor, provider_settings, tool_limits);
}

// The providers are read without their accounts' use counts: a model whose account choice
// needs them reads them when it is called.
rt::Task<ChatModelResult> resolve(std::shared_ptr<ModelSettingsRepository> model_settings,
                                  std::shared_ptr<ProviderSettingsRepository> provider_settings,
                                  std::shared_ptr<provider::ProviderDriverExecutor> executor, TextModelQuery query,
                                  std::shared_ptr<const ToolLimits> tool_limits) {
  // Settings known current are resolved where asked: the resolution itself takes a few tens
  // of µs, a blocking job two thread hand-offs of about ten times that.
  if (auto document = model_settings->shared_model_settings_at_once()) {
    if (auto instances = provider_settings->shared_providers_at_once())
      co_return resolve_from(*document, *instances, executor, provider_settings, query, tool_limits.get());
  }
  auto job = [model_settings, provider_settings, executor, query = std::move(query),
              tool_limits = std::move(tool_limits)]() -> ChatModelResult {
    std::shared_ptr<const json> document;
    try {
      document = model_settings->shared_model_settings();
    } catch (const std::exception& e) {
      return config_error(e.what());
    }
    return resolve_from(*document, *provider_settings->shared_providers(), executor, provider_settings, query,
                        tool_limits.get());
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

}  // namespace

ModelError model_error_from_text(std::string_view text) {
  if (text.starts_with('[')) {
    const auto close = text.find(']', 1);
    if (close != std::string_view::npos) {
      const std::string_view error_code = trim(text.substr(1, close - 1));
      if (!error_code.empty()) return ModelError{std::string(trim(text.substr(close + 1))), std::string(error_code)};
    }
  }
  return config_error(std::string(text));
}

ModelResult<std::vector<ResolvedTarget>> choose_text_targets(const json& document, const json& instances,
                                                             const TextModelQuery& query_in) {
  const TextModelQuery query{present(query_in.provider), std::string(trim(query_in.model)),
                             present(query_in.wire_protocol)};
  const json* text_category = member(member(&document, "categories"), kTextCategory);
  if (query.model.starts_with(kGroupPrefix))
    return group_targets(document, instances, query, std::string_view(query.model).substr(kGroupPrefix.size()));
  if (!query.model.empty()) return explicit_targets(document, instances, query, text_category);
  return default_targets(document, instances, query, text_category);
}

ChatModelResult build_text_model(const std::vector<ResolvedTarget>& targets, const json& instances,
                                 const std::shared_ptr<provider::ProviderDriverExecutor>& executor,
                                 const std::shared_ptr<ProviderSettingsRepository>& provider_settings,
                                 const ToolLimits* tool_limits) {
  std::vector<std::shared_ptr<ChatModel>> built;
  std::vector<std::string> failures;
  std::optional<ModelError> leading;
  for (const auto& target : targets) {
    const std::string reference = target.provider_instance_id + "/" + target.model_id;
    const json* instance = find_instance_by_key(instances, target.provider_instance_id);
    if (instance == nullptr || is_disabled(*instance)) {
      failures.push_back(reference + " 的供应商不存在或未启用");
      continue;
    }
    std::optional<ModelError> failure;
    std::optional<extension::ProviderDriverSpec> spec;
    const auto name = non_empty_text(instance, "name");
    if (!executor) {
      failure = ModelError{"[UNAVAILABLE] 未注入供应商驱动执行端", std::string(code::kUnavailable)};
    } else if (spec = executor->find_driver(*instance, target.wire_protocol); !spec) {
      failure = driver_not_integrated_error(target.wire_protocol);
    } else if (!spec->infer_tool || trim(*spec->infer_tool).empty()) {
      failure = ModelError{"[DRIVER_NOT_INTEGRATED] 驱动 '" + spec->driver_key + "' 未声明流式主推理工具",
                           std::string(code::kDriverNotIntegrated)};
    } else if (!name) {
      failure = config_error("供应商缺少 name");
    }
    if (failure) {
      failures.push_back(reference + "：" + failure->message);
      if (!leading && (failure->code == code::kUnavailable || failure->code == code::kDriverNotIntegrated))
        leading = std::move(failure);
      continue;
    }
    DriverModelSetup setup{*name, *instance, target, std::move(*spec), executor, provider_settings};
    setup.limits.time_limit = answer_time_limit(setup.spec, tool_limits);
    built.push_back(std::make_shared<DriverModel>(std::move(setup)));
  }
  if (built.size() == 1) return std::move(built.front());
  if (built.size() > 1) return std::shared_ptr<ChatModel>(std::make_shared<ModelGroupModel>(std::move(built)));
  if (leading) return ModelError{leading->message + "：" + join(failures, "；"), std::move(leading->code)};
  return config_error("没有可用成员：" + join(failures, "；"));
}

SettingsModelFactory::SettingsModelFactory(std::shared_ptr<ModelSettingsRepository> model_settings,
                                           std::shared_ptr<ProviderSettingsRepository> provider_settings,
                                           std::shared_ptr<provider::ProviderDriverExecutor> executor,
                                           std::shared_ptr<const ToolLimits> tool_limits)
    : model_settings_(std::move(model_settings)),
      provider_settings_(std::move(provider_settings)),
      executor_(std::move(executor)),
      tool_limits_(std::move(tool_limits)) {}

rt::Task<ChatModelResult> SettingsModelFactory::resolve_text_model(std::optional<std::string> provider,
                                                                   std::string model) {
  return resolve_text_model_with(std::move(provider), std::move(model), std::nullopt);
}

rt::Task<ChatModelResult> SettingsModelFactory::resolve_text_model_with(std::optional<std::string> provider,
                                                                        std::string model,
                                                                        std::optional<std::string> wire_protocol) {
  TextModelQuery query{std::move(provider), std::move(model), std::move(wire_protocol)};
  return resolve(model_settings_, provider_settings_, executor_, std::move(query), tool_limits_);
}

}  // namespace vq::model
