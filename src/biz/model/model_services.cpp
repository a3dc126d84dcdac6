#include "biz/model/model_services.hpp"

#include <chrono>
#include <map>
#include <set>

#include "biz/model/model_catalogue.hpp"
#include "biz/provider/provider_service.hpp"
#include "biz/provider/provider_summary.hpp"
#include "biz/usage_analytics/dashboard.hpp"
#include "common/error.hpp"
#include "common/json/read.hpp"
#include "common/json/strict.hpp"
#include "common/util/ascii.hpp"
#include "common/util/time.hpp"
#include "common/util/unicode.hpp"
#include "domain/provider/model_target.hpp"
#include "domain/provider/provider_instance.hpp"
#include "domain/tool/vocabulary.hpp"
#include "infra/analytics_store/analytics_store.hpp"
#include "common/util/unique_list.hpp"

namespace vq::model {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kAnalyticsDown = "[UNAVAILABLE] usage analytics is not running";

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

json first_present(const json& m, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (const json* v = member(m, key)) return *v;
  return nullptr;
}

bool contains_ci(const json& array, std::string_view word) {
  if (!array.is_array()) return false;
  for (const auto& v : array)
    if (v.is_string() && ascii_iequals(v.get_ref<const std::string&>(), word)) return true;
  return false;
}

std::optional<std::string> text_member(const json& object, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (const json* v = member(object, key); v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

json null_if_below_one(std::int64_t v) { return v < 1 ? json(nullptr) : json(v); }

json voices_for(std::string_view model_id) {
  struct Voice {
    const char* id;
    const char* name;
    const char* gender;
  };
  const std::string id = ascii_lower(model_id);
  auto list = [](std::initializer_list<Voice> voices) {
    json out = json::array();
    for (const auto& v : voices) out.push_back(json{{"id", v.id}, {"name", v.name}, {"gender", v.gender}});
    return out;
  };
  if (id.find("grok") != std::string::npos)
    return list({{"eve", "Eve · 灵动女声", "female"}, {"ara", "Ara · 温暖女声", "female"}, {"rex", "Rex · 磁性男声", "male"},
                 {"sal", "Sal · 叙事中性", "neutral"}, {"leo", "Leo · 清朗男声", "male"}, {"sage", "Sage · 知性女声", "female"},
                 {"ash", "Ash · 低沉男声", "male"}, {"coral", "Coral · 元气女声", "female"}});
  if (id.find("mimo") != std::string::npos || id.find("qwen") != std::string::npos)
    return list({{"chelsie", "Chelsie · 清甜女声", "female"}, {"cherry", "Cherry · 元气女声", "female"},
                 {"serena", "Serena · 温柔女声", "female"}, {"ethan", "Ethan · 青年男声", "male"}});
  if (id.find("tts") != std::string::npos || id.find("gpt") != std::string::npos)
    return list({{"alloy", "Alloy", "neutral"}, {"nova", "Nova", "female"}, {"shimmer", "Shimmer", "female"},
                 {"coral", "Coral", "female"}, {"sage", "Sage", "female"}, {"echo", "Echo", "male"}, {"onyx", "Onyx", "male"},
                 {"ash", "Ash", "male"}, {"ballad", "Ballad", "neutral"}, {"fable", "Fable", "neutral"}, {"verse", "Verse", "neutral"}});
  if (id.find("speech") != std::string::npos || id.find("minimax") != std::string::npos)
    return list({{"female-shaonv", "少女音色", "female"}, {"female-yujie", "御姐音色", "female"},
                 {"female-chengshu", "成熟女声", "female"}, {"male-qn-qingse", "青涩男声", "male"},
                 {"male-qn-jingying", "精英男声", "male"}, {"presenter_female", "知性女播音", "female"},
                 {"presenter_male", "磁性男播音", "male"}});
  if (id.find("eleven") != std::string::npos)
    return list({{"Rachel", "Rachel", "female"}, {"Bella", "Bella", "female"}, {"Domi", "Domi", "female"},
                 {"Charlotte", "Charlotte", "female"}, {"Adam", "Adam", "male"}, {"Antoni", "Antoni", "male"},
                 {"Josh", "Josh", "male"}, {"Callum", "Callum", "male"}});
  return json::array();
}

bool driver_offers(const extension::ProviderDriverSpec& spec, std::string_view category) {
  auto set = [](const std::optional<std::string>& tool) { return tool && !trim(*tool).empty(); };
  if (category == "text") return set(spec.infer_tool);
  if (category == "search") return set(spec.search_tool);
  if (category == "decision") return set(spec.decide_tool);
  return set(spec.media_submit_tool) && set(spec.media_poll_tool);
}

struct CatalogueCache {
  std::mutex mutex;
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, json>> entries;
};

CatalogueCache& catalogue_answer_cache() {
  static CatalogueCache cache;
  return cache;
}

std::string model_reference_of(const std::optional<ModelSelection>& target) {
  if (!target) return {};
  if (target->groupId) return "group:" + *target->groupId;
  return target->modelId.value_or("");
}

}  // namespace

std::vector<std::string> reasoning_levels(const json& entry) {
  UniqueList<std::string> out;
  for (const char* key : {"reasoningLevels", "reasoning_levels", "supportedReasoningLevels", "supported_reasoning_levels"}) {
    const json* levels = member(entry, key);
    if (!levels || !levels->is_array()) continue;
    const bool objects = std::string_view(key).starts_with("supported");
    for (const auto& level : *levels) {
      std::string text;
      if (level.is_string()) text = level.get<std::string>();
      else if (objects && level.is_object()) text = text_member(level, {"effort"}).value_or("");
      if (!text.empty()) out.add(std::move(text));
    }
    if (!out.empty()) break;
  }
  return out.take();
}

json model_capability_profile(const fs::path& base_dir, const std::string& provider, const std::string& model,
                              const std::optional<std::string>& category) {
  const json metadata = lookup_model_metadata(base_dir, provider, model).value_or(json::object());
  const auto [window, reserve] = resolve_context_window(base_dir, provider, model);
  bool vision = true, audio = false, video = false;
  const json* modalities = member(metadata, "modalities");
  const json* input = modalities ? member(*modalities, "input") : nullptr;
  if (input && input->is_array()) {
    vision = contains_ci(*input, "image");
    audio = contains_ci(*input, "audio");
    video = contains_ci(*input, "video");
  } else if (category) {
    const std::string c = ascii_lower(*category);
    audio = c == "audio" || c == "speech" || c == "tts";
    video = c == "video";
  }
  bool reasoning = true;
  for (const char* key : {"reasoning", "supportsThinking", "supportsReasoning"})
    if (const json* v = member(metadata, key)) {
      reasoning = v->is_boolean() ? v->get<bool>() : true;
      break;
    }
  std::vector<std::string> efforts = reasoning_levels(metadata);
  if (reasoning && efforts.empty()) efforts = {"low", "medium", "high"};
  json category_value = category ? json(*category) : (member(metadata, "category") && metadata["category"].is_string() ? metadata["category"] : json("text"));
  json modal = modalities ? *modalities : json();
  if (!modalities) {
    json in = json::array({"text", "image"});
    if (audio) in.push_back("audio");
    if (video) in.push_back("video");
    modal = json{{"input", in}, {"output", json::array({"text"})}};
  }
  auto max_input = first_positive_integer(metadata, {"maxInputTokens", "max_input_tokens"});
  auto max_output = first_positive_integer(metadata, {"maxOutputTokens", "max_output_tokens"});
  return json{{"provider", provider},
              {"modelId", model},
              {"category", category_value},
              {"vision", vision},
              {"supportsVision", vision},
              {"tools", true},
              {"supportsTools", true},
              {"reasoning", reasoning},
              {"supportsThinking", reasoning},
              {"supportsReasoning", reasoning},
              {"supportsAudio", audio},
              {"supportsVideo", video},
              {"maxContextTokens", null_if_below_one(window)},
              {"contextWindow", null_if_below_one(window)},
              {"maxInputTokens", max_input ? json(*max_input) : null_if_below_one(window)},
              {"maxOutputTokens", max_output ? json(*max_output) : null_if_below_one(reserve)},
              {"supportedReasoningEfforts", efforts},
              {"modalities", modal},
              {"pricing", first_present(metadata, {"pricing"})},
              {"nativeEndpoints", first_present(metadata, {"nativeEndpoints", "native_endpoints"})},
              {"displayName", first_present(metadata, {"displayName", "display_name"})},
              {"ownedBy", first_present(metadata, {"ownedBy", "owned_by"})},
              {"serviceTiers", first_present(metadata, {"serviceTiers", "service_tiers"})},
              {"capabilities",
               {{"vision", vision}, {"tools", true}, {"reasoning", reasoning}, {"audio", audio}, {"video", video}, {"streaming", true}}}};
}

json preview_context_stats(const fs::path& base_dir, const ContextPreviewRequest& r, const std::optional<json>& stored) {
  std::string reference = r.model_reference;
  if (trim(reference).empty()) reference = agent_configured_model(base_dir, r.project_id.value_or("")).value_or("");
  const EffectiveTarget target = resolve_effective_target(base_dir, r.project_id.value_or(""), r.provider_instance_id, reference);
  std::int64_t window = 0, reserve = 0, prompt = 0, used = 0;
  json breakdown;
  std::string provenance, method;
  const bool measured = r.session_id && stored && stored->is_object();
  if (!measured) {
    const std::string provider = target.provider.empty() ? r.provider_instance_id.value_or("") : target.provider;
    std::tie(window, reserve) = resolve_context_window(base_dir, provider, target.model.empty() ? reference : target.model);
    if (r.user_prompt) prompt = static_cast<std::int64_t>(r.user_prompt->size() / 4) + 10;
    used = prompt;
    auto part = [](std::int64_t n) { return json{{"count", n}, {"provenance", "estimated"}}; };
    breakdown = json{{"system", part(200)}, {"history", part(0)},      {"tools", part(100)},
                     {"reference", part(0)}, {"currentUser", part(prompt)}, {"other", part(0)}};
    provenance = "estimated";
    method = "heuristic";
  } else {
    auto figure = [&](const char* key) -> std::int64_t {
      const json* v = member(*stored, key);
      return v && v->is_number_integer() ? v->get<std::int64_t>() : 0;
    };
    const std::int64_t S = figure("systemTokens"), H = figure("historyTokens"), T = figure("toolTokens"),
                       R = figure("referenceTokens"), C = figure("completionTokens"), U = figure("currentUserTokens"),
                       L = figure("lastPromptTokens");
    std::string provider(trim(r.provider_instance_id.value_or("")));
    if (provider.empty()) provider = text_member(*stored, {"providerName"}).value_or("");
    if (provider.empty() && reference.starts_with("group:"))
      if (auto t = first_text_target(base_dir, std::string(trim(reference.substr(6))))) provider = t->first;
    if (provider.empty()) provider = target.provider;
    std::string model = reference;
    if (model.empty()) model = text_member(*stored, {"modelId"}).value_or("");
    if (model.empty()) model = target.model;
    std::tie(window, reserve) = resolve_context_window(base_dir, provider, model);
    if (r.user_prompt) prompt = static_cast<std::int64_t>(char_count(*r.user_prompt) / 3);
    std::int64_t other = 0;
    if (L > 0) {
      used = L + C + prompt;
      other = std::max<std::int64_t>(0, L - U - (S + H + T + R));
    } else {
      used = S + H + T + R + U + C + prompt;
    }
    auto part = [](std::int64_t n, const char* p) { return json{{"count", n}, {"provenance", p}}; };
    breakdown = json{{"system", part(S, "measured")},      {"history", part(H + U + C, "measured")},
                     {"tools", part(T, "measured")},       {"reference", part(R, "measured")},
                     {"currentUser", part(prompt, "estimated")}, {"other", part(other, other != 0 ? "measured" : "estimated")}};
    provenance = "measured";
    method = "token_count";
  }
  const std::optional<std::string> explicit_protocol =
      r.wire_protocol ? r.wire_protocol : target.wire_protocol;
  auto null_or = [](const std::string& s) { return s.empty() ? json(nullptr) : json(s); };
  auto opt = [](const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); };
  json owner{{"perspective", "draft"},
             {"scope", "project"},
             {"projectId", opt(r.project_id)},
             {"sessionId", opt(r.session_id)},
             {"mode", r.mode},
             {"providerName", null_or(target.provider)},
             {"providerInstanceId", null_or(target.provider)},
             {"modelId", null_or(target.model)},
             {"wireProtocol", resolve_wire_protocol(base_dir, target.provider, target.model, explicit_protocol)},
             {"groupId", opt(r.group_id)},
             {"draftRevision", r.draft_revision},
             {"requestId", nullptr},
             {"stepIndex", nullptr}};
  return json{{"promptTokens", prompt},
              {"contextWindowTokens", null_if_below_one(window)},
              {"percentage", window < 1 ? json(nullptr) : json(static_cast<double>(used) / static_cast<double>(window) * 100.0)},
              {"capacityTokens", null_if_below_one(window)},
              {"usedTokens", used},
              {"reservedOutputTokens", null_if_below_one(reserve)},
              {"provenance", provenance},
              {"calculationMethod", method},
              {"breakdown", std::move(breakdown)},
              {"owner", std::move(owner)}};
}

json category_model_catalogue(const fs::path&, const json& instances,
                              const std::vector<extension::ProviderDriverSpec>& all_drivers,
                              const std::optional<std::string>& requested) {
  const std::string key = json::array({requested ? json(*requested) : json(nullptr), instances}).dump();
  auto& cache = catalogue_answer_cache();
  {
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.entries.find(key);
        it != cache.entries.end() && std::chrono::steady_clock::now() - it->second.first < std::chrono::seconds(1))
      return it->second.second;
  }
  // The first record of each driver key.
  std::vector<extension::ProviderDriverSpec> drivers;
  extension::DriverKeysSeen driver_keys;
  for (const auto& d : all_drivers)
    if (driver_keys.first(d.driver_key)) drivers.push_back(d);
  json items = json::array();
  std::set<std::string> configured;
  std::set<std::pair<std::string, std::string>> listed;
  if (instances.is_array())
    for (const auto& instance : instances) {
      const std::string name = text_member(instance, {"name"}).value_or("");
      if (name.empty() || !provider::not_false(instance, "enabled") ||
          !provider::is_provider_configured(instance, drivers))
        continue;
      std::vector<std::string> protocols;
      if (const json* p = member(instance, "protocols"); p && p->is_array())
        for (const auto& v : *p)
          if (v.is_string()) protocols.push_back(v.get<std::string>());
      std::optional<std::string> driver_key = provider::alias_text(instance, {"driverKey", "driver_key", "officialProvider", "official_provider"});
      if (!driver_key)
        if (auto type = provider::alias_text(instance, {"type"}); type && !ascii_iequals(*type, "official") && !ascii_iequals(*type, "custom"))
          driver_key = type;
      std::vector<const json*> elements;
      for (const char* list_key : {"modelObjects", "models"})
        if (const json* list = member(instance, list_key); list && list->is_array())
          for (const auto& e : *list) elements.push_back(&e);
      for (const json* e : elements) {
        std::string id = e->is_string() ? e->get<std::string>() : text_member(*e, {"id"}).value_or(text_member(*e, {"modelId"}).value_or(""));
        if (id.empty() || !listed.insert({name, id}).second) continue;
        std::string category = text_member(*e, {"category"}).value_or("");
        if (category.empty())
          if (const json* m = member(*e, "modalities"); m && m->is_array()) {
            std::set<std::string> names;
            for (const auto& v : *m)
              if (v.is_string() && provider::is_model_category(trim(v.get_ref<const std::string&>())))
                names.insert(std::string(trim(v.get_ref<const std::string&>())));
            if (names.size() == 1) category = *names.begin();
          }
        if (requested && category != *requested) continue;
        if (!category.empty()) configured.insert(category);
        json wire = nullptr;
        if (auto p = text_member(*e, {"protocol"}); p && !p->empty()) wire = *p;
        else if (auto w = text_member(*e, {"wireProtocol"}); w && !w->empty()) wire = *w;
        else {
          std::vector<std::string> distinct;
          for (const auto& p2 : protocols) {
            bool seen = false;
            for (const auto& d : distinct) seen |= ascii_iequals(d, p2);
            if (!seen) distinct.push_back(p2);
          }
          if (distinct.size() == 1) wire = distinct.front();
        }
        bool available = false;
        if (!category.empty() && wire.is_string() && !trim(wire.get_ref<const std::string&>()).empty())
          for (const auto& d : drivers) {
            bool protocol_ok = false;
            for (const auto& dp : d.default_protocols) protocol_ok |= ascii_iequals(trim(dp), trim(wire.get_ref<const std::string&>()));
            if (!protocol_ok) continue;
            if (driver_key && !ascii_iequals(trim(d.driver_key), *driver_key)) continue;
            if (driver_offers(d, category)) available = true;
          }
        json item{{"providerInstanceId", name},
                  {"modelId", id},
                  {"wireProtocol", wire},
                  {"category", category},
                  {"configured", !category.empty() && !wire.is_null()},
                  {"isRuntimeAvailable", available},
                  {"runtimeStatus", available ? "ready" : "not_integrated"}};
        if (e->is_object()) {
          for (const char* copied : {"supportsVision", "supportsTools", "supportsThinking", "supportsAttachments",
                                     "maxContextTokens", "contextWindow", "family", "modalities", "pricing", "workflowId",
                                     "workflowIds", "paramMapping", "parameters", "source"})
            if (const json* v = member(*e, copied)) item[copied] = *v;
          if (const json* r = member(*e, "reasoning"); r && r->is_boolean()) item["reasoning"] = *r;
          const auto levels = reasoning_levels(*e);
          if (!item.contains("supportsThinking") && (provider::strict_true(*e, "reasoning") || !levels.empty()))
            item["supportsThinking"] = true;
          if (!levels.empty()) item["supportedReasoningEfforts"] = levels;
          json tiers = first_present(*e, {"serviceTiers", "service_tiers"});
          if (tiers.is_array() && !tiers.empty()) item["serviceTiers"] = tiers;
        }
        if (category == "audio") item["voices"] = voices_for(id);
        items.push_back(std::move(item));
      }
    }
  json driver_specs = json::array();
  for (const auto& d : drivers) driver_specs.push_back(vq::json::to_value(d));
  json answer{{"categories", write_model_categories()},
              {"configuredCategories", json(std::vector<std::string>(configured.begin(), configured.end()))},
              {"items", std::move(items)},
              {"providerDrivers", std::move(driver_specs)},
              {"timestampUnixMs", unix_ms()}};
  std::lock_guard lock(cache.mutex);
  cache.entries[key] = {std::chrono::steady_clock::now(), answer};
  return answer;
}

SettingsModelCatalogService::SettingsModelCatalogService(fs::path data_dir, std::shared_ptr<provider::ProviderService> providers,
                                                         std::function<std::vector<extension::ProviderDriverSpec>()> drivers,
                                                         SessionUsageLookup session_usage)
    : data_dir_(std::move(data_dir)),
      providers_(std::move(providers)),
      installed_drivers_(std::move(drivers)),
      session_usage_(std::move(session_usage)) {}

std::string SettingsModelCatalogService::resolve_provider_key(const std::optional<std::string>& project_id,
                                                              const std::optional<ModelSelection>& target) {
  const EffectiveTarget t = resolve_effective_target(data_dir_, project_id.value_or(""),
                                                     target ? target->providerInstanceId : std::nullopt,
                                                     model_reference_of(target));
  return t.provider;
}

std::shared_ptr<const json> SettingsModelCatalogService::load_extended_model_settings() {
  auto providers = load_model_catalogue(data_dir_);
  if (!providers) return nullptr;
  std::lock_guard lock(settings_mutex_);
  if (settings_source_ != providers) {
    settings_source_ = providers;
    settings_ = std::make_shared<const json>(json{{"providers", *providers}});
  }
  return settings_;
}

std::optional<std::chrono::steady_clock::time_point> SettingsModelCatalogService::models_discovered_at(
    const std::string& provider_key) {
  auto stored = stored_live_model_list(data_dir_, provider_key);
  if (!stored) return std::nullopt;
  return stored->stored_at;
}

void SettingsModelCatalogService::keep_discovered_models(const std::string& provider_key,
                                                         const std::shared_ptr<const json>& settings, json models) {
  std::shared_ptr<const json> catalogue;
  {
    std::lock_guard lock(settings_mutex_);
    if (!settings || settings != settings_) return;
    catalogue = settings_source_;
  }
  store_live_model_list(data_dir_, provider_key, catalogue, std::move(models));
}

rt::Task<json> SettingsModelCatalogService::discover_provider_models(json provider) {
  auto providers = providers_;
  if (!providers) throw Error("[UNAVAILABLE] provider service is not running");
  provider::ProviderConnection connection;
  connection.provider_name = provider::alias_text(provider, {"name"}).value_or("");
  json result = co_await providers->test_provider_connection(std::move(connection));
  if (!result.value("success", false)) throw Error(result.value("errorMessage", json("discovery failed")).dump());
  co_return result.value("modelObjects", json::array());
}

json SettingsModelCatalogService::active_model_capabilities(const json& request, const std::optional<ModelSelection>& target) {
  const std::string reference = model_reference_of(target);
  const auto project = text_member(request, {"projectId", "project_id"});
  const EffectiveTarget t = resolve_effective_target(data_dir_, project.value_or(""),
                                                     target ? target->providerInstanceId : std::nullopt, reference);
  json profile = model_capability_profile(data_dir_, t.provider, t.model, std::nullopt);
  profile["providerInstanceId"] = t.provider;
  profile["modelId"] = t.model;
  profile["wireProtocol"] =
      resolve_wire_protocol(data_dir_, t.provider, t.model, target && target->wireProtocol ? target->wireProtocol : t.wire_protocol);
  profile["groupId"] = target && target->groupId ? json(*target->groupId) : json(nullptr);
  return profile;
}

json SettingsModelCatalogService::model_capabilities(const json& request, const std::optional<ModelSelection>& target) {
  if (target && target->groupId)
    throw Error("[INVALID_ARGUMENT] GetModelCapabilities 不接受模型组；模型组能力请走 GetActiveModelCapabilities");
  std::string provider = target ? target->providerInstanceId.value_or("") : "";
  std::string model = target ? target->modelId.value_or("") : "";
  if (trim(model).empty()) {
    if (auto d = first_text_target(data_dir_, std::nullopt)) {
      provider = d->first;
      model = d->second;
    } else {
      provider.clear();
      model.clear();
    }
  }
  json profile = model_capability_profile(data_dir_, provider, model, text_member(request, {"category"}));
  profile["found"] = true;
  return profile;
}

json SettingsModelCatalogService::preview_context_stats(const json& request, const std::optional<ModelSelection>& target) {
  ContextPreviewRequest r;
  r.project_id = text_member(request, {"projectId", "project_id"});
  r.session_id = text_member(request, {"sessionId", "session_id"});
  r.mode = text_member(request, {"mode"}).value_or("solo");
  r.user_prompt = text_member(request, {"userPrompt", "user_prompt", "content"});
  r.model_reference = model_reference_of(target);
  if (target) {
    r.provider_instance_id = target->providerInstanceId;
    r.wire_protocol = target->wireProtocol;
    r.group_id = target->groupId;
  }
  if (const json* rev = member(request, "draftRevision"); rev && rev->is_number_unsigned()) r.draft_revision = rev->get<std::uint64_t>();
  std::optional<json> stored;
  if (r.session_id && session_usage_) {
    stored = session_usage_(*r.session_id);
  } else if (auto store = analytics::analytics_store_handle(); r.session_id && store) {
    if (auto text = store->latest_assistant_metadata(data_dir_, *r.session_id)) stored = vq::json::parse_value_or_discarded(*text);
    if (stored && stored->is_discarded()) stored.reset();
  }
  return model::preview_context_stats(data_dir_, r, stored);
}

json SettingsModelCatalogService::usage_overview(const provider::UsageQuery& query) {
  auto dashboard = analytics::usage_dashboard_handle();
  if (!dashboard) throw Error(std::string(kAnalyticsDown));
  return dashboard->usage_overview(query);
}
json SettingsModelCatalogService::usage_breakdown(const provider::UsageQuery& query) {
  auto dashboard = analytics::usage_dashboard_handle();
  if (!dashboard) throw Error(std::string(kAnalyticsDown));
  return dashboard->usage_breakdown(query);
}
json SettingsModelCatalogService::usage_time_series(const provider::UsageQuery& query) {
  if (auto dashboard = analytics::usage_dashboard_handle()) return dashboard->usage_time_series(query);
  // The time series never answers an error: without the dashboard it has no hours to show.
  return json{{"generatedAtUnixMs", unix_ms()}, {"points", json::array()}, {"storeStatus", "ok"}};
}

json SettingsModelCatalogService::category_model_catalog(const json& request) {
  auto providers = load_model_catalogue(data_dir_);
  std::vector<extension::ProviderDriverSpec> drivers;
  if (installed_drivers_) drivers = installed_drivers_();
  return category_model_catalogue(data_dir_, providers ? *providers : json::array(), drivers,
                                  text_member(request, {"category"}));
}

}  // namespace vq::model
