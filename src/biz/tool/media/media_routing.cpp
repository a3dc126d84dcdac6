#include "biz/tool/media/media_routing.hpp"

#include "biz/tool/core_tool_registry.hpp"
#include "common/util/ascii.hpp"
#include "common/util/unicode.hpp"

namespace vq::media {

namespace {

using nlohmann::json;

const json* member(const json& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

// A string member trimmed; empty when absent, blank or not a string.
std::string_view trimmed_text(const json& o, std::string_view key) {
  const json* v = member(o, key);
  return v && v->is_string() ? trim(v->get_ref<const std::string&>()) : std::string_view{};
}

bool not_false(const json& o, std::string_view key) {
  const json* v = member(o, key);
  return !(v && v->is_boolean() && !v->get<bool>());
}

bool is_true(const json& o, std::string_view key) {
  const json* v = member(o, key);
  return v && v->is_boolean() && v->get<bool>();
}

bool has_oauth_object(const json& o) {
  const json* v = member(o, "oauth");
  return v && v->is_object() && !v->empty();
}

bool has_oauth_any(const json& o) {
  const json* v = member(o, "oauth");
  return v && ((v->is_object() && !v->empty()) || (v->is_string() && !trim(v->get_ref<const std::string&>()).empty()));
}

bool has_key(const json& o) { return !trimmed_text(o, "key").empty() || !trimmed_text(o, "apiKey").empty(); }

bool marks_ready(const json& o) {
  return ascii_iequals(trimmed_text(o, "credentialStatus"), "configured") ||
         ascii_iequals(trimmed_text(o, "authType"), "none") || is_true(o, "isLocal");
}

// The host rule of the base URL: what follows "://", cut at '/', '?', '#', after the last '@',
// a bracketed IPv6 address or what precedes ':'.
bool is_local_base_url(std::string_view text) {
  text = trim(text);
  if (auto scheme = text.find("://"); scheme != std::string_view::npos) text = text.substr(scheme + 3);
  text = text.substr(0, text.find_first_of("/?#"));
  if (auto at = text.rfind('@'); at != std::string_view::npos) text = text.substr(at + 1);
  std::string_view host;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    host = close == std::string_view::npos ? text : text.substr(0, close + 1);
  } else {
    host = text.substr(0, text.find(':'));
  }
  const std::string h = ascii_lower(trim(host));
  if (h.empty()) return false;
  return h == "localhost" || h == "127.0.0.1" || h == "0.0.0.0" || h == "[::1]" || h == "::1" || h == "[::]" ||
         h == "::" || h.starts_with("127.");
}

bool ready_enabled_named(const json& provider, std::string_view name) {
  return trim(trimmed_text(provider, "name")) == name && not_false(provider, "enabled") &&
         is_provider_credential_ready(provider);
}

}  // namespace

std::optional<std::string> media_tool_category(std::string_view tool_id) {
  if (tool_id == kImageGenerateTool) return "image";
  if (tool_id == kVideoGenerateTool || tool_id == kVideoModelListTool) return "video";
  if (tool_id == kAudioGenerateTool) return "audio";
  if (tool_id == kMusicGenerateTool) return "music";
  return std::nullopt;
}

std::optional<std::string_view> media_generate_tool(std::string_view category) {
  if (category == "image") return kImageGenerateTool;
  if (category == "video") return kVideoGenerateTool;
  if (category == "audio") return kAudioGenerateTool;
  if (category == "music") return kMusicGenerateTool;
  return std::nullopt;
}

bool is_media_tool_disabled(const json& root, std::string_view tool_id) {
  return tool::is_tool_disabled_by_policy(root, tool_id);
}

bool is_provider_credential_ready(const json& p) {
  if (!not_false(p, "enabled")) return false;
  if (has_key(p) || has_oauth_object(p) || marks_ready(p)) return true;
  const std::string_view base = trimmed_text(p, "baseUrl");
  if (base.empty()) return true;
  return is_local_base_url(base);
}

bool is_provider_credential_ready_for_drivers(const json& p,
                                              const std::vector<extension::ProviderDriverSpec>& drivers) {
  if (const json* accounts = member(p, "accounts"); accounts && accounts->is_array())
    for (const json& account : *accounts) {
      if (!not_false(account, "enabled")) continue;
      for (std::string_view key : {"key", "apiKey"}) {
        const std::string_view k = trimmed_text(account, key);
        if (!k.empty() && k.find("\u2022") == std::string_view::npos) return true;
      }
      if (has_oauth_any(account)) return true;
    }
  if (has_key(p) || has_oauth_any(p) || marks_ready(p)) return true;
  std::string driver_key;
  for (std::string_view key : {"driverKey", "driver_key", "officialProvider", "official_provider"})
    if (auto k = trimmed_text(p, key); !k.empty()) {
      driver_key = k;
      break;
    }
  if (driver_key.empty()) driver_key = trimmed_text(p, "name");
  const extension::ProviderDriverSpec* driver = nullptr;
  if (!driver_key.empty())
    for (const auto& d : drivers)
      if (ascii_iequals(trim(d.driver_key), driver_key)) {
        driver = &d;
        break;
      }
  if (driver &&
      ((driver->auth_type && ascii_iequals(trim(*driver->auth_type), "none")) || driver->is_local.value_or(false)))
    return true;
  if (!is_provider_credential_ready(p)) return false;
  return !driver || !driver->auth_type || !ascii_iequals(trim(*driver->auth_type), "api_key");
}

bool model_supports_media_category(const json& model, std::string_view category) {
  const std::string k = ascii_lower(trim(category));
  if (k.empty()) return false;
  if (ascii_iequals(trimmed_text(model, "category"), k)) return true;
  const auto any_equal = [&](const json* list) {
    if (!list || !list->is_array()) return false;
    for (const json& e : *list)
      if (e.is_string() && ascii_iequals(trim(e.get_ref<const std::string&>()), k)) return true;
    return false;
  };
  const json::json_pointer output("/modalities/output");
  if (model.is_object() && model.contains(output) && any_equal(&model.at(output))) return true;
  if (any_equal(member(model, "capabilities"))) return true;
  if (const json* task = member(model, "taskType")) {
    if (task->is_string() && ascii_lower(task->get_ref<const std::string&>()).find(k) != std::string::npos) return true;
    if (task->is_array())
      for (const json& e : *task)
        if (e.is_string() && ascii_lower(e.get_ref<const std::string&>()).find(k) != std::string::npos) return true;
  }
  return false;
}

bool is_media_target_available(const json& providers, const json& target) {
  const std::string_view provider = trimmed_text(target, "providerInstanceId");
  if (provider.empty() || trimmed_text(target, "modelId").empty() || !providers.is_array()) return false;
  for (const json& p : providers)
    if (ready_enabled_named(p, provider)) return true;
  return false;
}

bool is_media_routing_entry_available(const json& providers, const json& entry) {
  if (is_media_target_available(providers, entry)) return true;
  if (!not_false(entry, "degradeEnabled")) return false;
  if (const json* fallbacks = member(entry, "fallbacks"); fallbacks && fallbacks->is_array())
    for (const json& f : *fallbacks)
      if (is_media_target_available(providers, f)) return true;
  return false;
}

bool is_media_category_available(const json& root, const json& providers, std::string_view category) {
  const std::string k = ascii_lower(trim(category));
  if (auto tool = media_generate_tool(k); tool && is_media_tool_disabled(root, *tool)) return false;
  const json::json_pointer pointer("/categories/" + k);
  if (root.is_object() && root.contains(pointer)) {
    const json& config = root.at(pointer);
    const json* primaries = member(config, "primaries");
    if (const std::string_view group = trimmed_text(config, "defaultGroupId");
        !group.empty() && primaries && primaries->is_array())
      for (const json& entry : *primaries)
        if (trimmed_text(entry, "id") == group || ascii_iequals(trimmed_text(entry, "name"), group)) {
          if (is_media_routing_entry_available(providers, entry)) return true;
          break;
        }
    if (const json* primary = member(config, "defaultPrimary");
        primary && is_media_target_available(providers, *primary))
      return true;
    if (primaries && primaries->is_array())
      for (const json& entry : *primaries)
        if (is_media_routing_entry_available(providers, entry)) return true;
  }
  if (!providers.is_array()) return false;
  for (const json& p : providers) {
    if (!not_false(p, "enabled") || !is_provider_credential_ready(p)) continue;
    if (const json* models = member(p, "modelObjects"); models && models->is_array())
      for (const json& m : *models)
        if (model_supports_media_category(m, k)) return true;
  }
  return false;
}

std::vector<MediaModelCandidate> media_model_candidates(const json& providers, std::string_view category) {
  std::vector<MediaModelCandidate> out;
  if (!providers.is_array()) return out;
  for (const json& p : providers) {
    const std::string_view name = trimmed_text(p, "name");
    if (!not_false(p, "enabled") || name.empty() || !is_provider_credential_ready_for_drivers(p, {})) continue;
    const json* models = member(p, "modelObjects");
    if (!models || !models->is_array()) continue;
    for (const json& m : *models) {
      const json* c = member(m, "category");
      if (!c || !c->is_string() || c->get_ref<const std::string&>() != category) continue;
      const json* id = member(m, "id");
      if (!id) id = member(m, "modelId");
      if (!id || !id->is_string()) continue;
      const json* protocol = member(m, "protocol");
      if (!protocol) protocol = member(m, "wireProtocol");
      out.push_back({std::string(name), id->get<std::string>(),
                     protocol && protocol->is_string() ? std::optional<std::string>(protocol->get<std::string>())
                                                       : std::nullopt});
    }
  }
  return out;
}

}  // namespace vq::media
