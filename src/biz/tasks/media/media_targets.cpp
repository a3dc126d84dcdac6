#include "biz/tasks/media/media_targets.hpp"

#include "biz/provider/provider_driver_executor.hpp"
#include "biz/provider/provider_targets.hpp"
#include "biz/tool/media/media_routing.hpp"
#include "client/media/media_client.hpp"
#include "common/util/ascii.hpp"
#include "common/util/unicode.hpp"
#include "common/util/unique_list.hpp"

#include <algorithm>
#include <set>

namespace vq::media {

namespace {

using nlohmann::json;

const json* find(const json& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

std::string name_of(const json& instance) {
  const json* n = find(instance, "name");
  return n && n->is_string() ? n->get<std::string>() : std::string();
}

bool enabled(const json& instance) {
  const json* e = find(instance, "enabled");
  return !(e && e->is_boolean() && !e->get<bool>());
}

const json* instance_named(const json& providers, std::string_view name) {
  if (!providers.is_array()) return nullptr;
  for (const json& p : providers)
    if (name_of(p) == name) return &p;
  return nullptr;
}

std::optional<std::string> model_id_of(const json& model) {
  const json* id = find(model, "id");
  if (!id) id = find(model, "modelId");
  return id && id->is_string() ? std::optional<std::string>(id->get<std::string>()) : std::nullopt;
}

std::optional<std::string> trimmed_string(const json* v) {
  if (!v || !v->is_string() || trim(v->get_ref<const std::string&>()).empty()) return std::nullopt;
  return std::string(trim(v->get_ref<const std::string&>()));
}

// Catches the category resolution's vq::Error as its text.
template <class Fn>
std::variant<std::vector<provider::ResolvedTarget>, std::string> category_targets(Fn&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

std::vector<std::string> aliases_of(const json& model) {
  std::vector<std::string> out;
  const json* a = find(model, "aliases");
  if (!a) return out;
  if (a->is_string()) {
    std::string_view text = a->get_ref<const std::string&>();
    while (!text.empty()) {
      const auto comma = text.find(',');
      out.emplace_back(trim(text.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      text.remove_prefix(comma + 1);
    }
  } else if (a->is_array()) {
    for (const json& e : *a)
      if (e.is_string()) out.emplace_back(trim(e.get_ref<const std::string&>()));
  }
  return out;
}

// Rank 0 exact id, 1 alias, 2 name, 3 path suffix either way; none when nothing holds. Aliases
// and names match ignoring ASCII case only: a looser match would send a paid request to a model
// the caller did not name.
std::optional<int> match_rank(const json& model, const std::string& id, std::string_view selector) {
  if (id == selector) return 0;
  for (const auto& alias : aliases_of(model))
    if (!alias.empty() && ascii_iequals(alias, selector)) return 1;
  if (const json* n = find(model, "name"); n && n->is_string()) {
    const std::string_view name = trim(n->get_ref<const std::string&>());
    if (!name.empty() && ascii_iequals(name, selector)) return 2;
  }
  const std::string lid = to_lower(id), lsel = to_lower(selector);
  const auto ends_with = [](const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  if (ends_with(lid, "/" + lsel) || ends_with(lsel, "/" + lid)) return 3;
  return std::nullopt;
}

// The selector's (instance name, model id) pairs, or the failure.
std::variant<std::vector<std::pair<std::string, std::string>>, std::string> selector_pairs(std::string_view category,
                                                                                           const std::string& selector,
                                                                                           const json& providers) {
  if (const auto slash = selector.find('/'); slash != std::string::npos) {
    const std::string provider(trim(std::string_view(selector).substr(0, slash)));
    const std::string model(trim(std::string_view(selector).substr(slash + 1)));
    if (!provider.empty() && !model.empty() && providers.is_array())
      for (const json& p : providers)
        if (enabled(p) && name_of(p) == provider)
          return std::vector<std::pair<std::string, std::string>>{{provider, model}};
  }
  struct Match {
    int rank;
    std::string instance, model;
  };
  std::vector<Match> matches;
  if (providers.is_array())
    for (const json& p : providers) {
      const std::string name = name_of(p);
      if (!enabled(p) || name.empty()) continue;
      const json* models = find(p, "modelObjects");
      if (!models || !models->is_array()) continue;
      for (const json& m : *models) {
        if (const json* c = find(m, "category"); c && !(c->is_string() && c->get_ref<const std::string&>() == category))
          continue;
        auto id = model_id_of(m);
        if (!id) continue;
        if (auto rank = match_rank(m, *id, selector)) matches.push_back({*rank, name, *id});
      }
    }
  if (matches.empty())
    return "[INVALID_CONFIG] no " + std::string(category) + " model matches '" + selector +
           "'; available: " + list_available_media_models(providers, category);
  std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) { return a.rank < b.rank; });
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto& m : matches) pairs.emplace_back(std::move(m.instance), std::move(m.model));
  return pairs;
}

// The protocol of a (instance, model): the model object's, else the instance's first protocol,
// else the first candidate that a driver resolution accepts.
std::string target_protocol(const json& instance, const std::string& model_id, std::string_view category,
                            provider::ProviderDriverExecutor* drivers) {
  if (const json* model = find_model_object(instance, model_id, category)) {
    const json* p = find(*model, "protocol");
    if (!p) p = find(*model, "wireProtocol");
    if (auto text = trimmed_string(p)) return *text;
  }
  if (const json* ps = find(instance, "protocols"); ps && ps->is_array() && !ps->empty())
    if (auto text = trimmed_string(&ps->front())) return *text;
  UniqueList<std::string> candidates;
  const auto add = [&](const std::string& p) { candidates.add(p); };
  if (const json* ps = find(instance, "protocols"); ps && ps->is_array())
    for (const json& p : *ps)
      if (p.is_string()) add(p.get<std::string>());
  if (drivers)
    if (auto driver = drivers->find_driver(instance, std::nullopt))
      for (const auto& p : driver->default_protocols) add(p);
  for (const auto& p : candidates)
    if (std::holds_alternative<std::optional<extension::ProviderDriverSpec>>(
            resolve_media_driver(drivers, instance, category, p)))
      return p;
  return {};
}

}  // namespace

const json* find_model_object(const json& instance, std::string_view model_id, std::string_view category) {
  const json* models = find(instance, "modelObjects");
  if (!models || !models->is_array()) return nullptr;
  for (const json& m : *models) {
    const json* id = find(m, "id");
    if (!id) id = find(m, "modelId");
    if (!id || !id->is_string() || id->get_ref<const std::string&>() != model_id) continue;
    if (const json* c = find(m, "category"); c && !(c->is_string() && c->get_ref<const std::string&>() == category))
      continue;
    return &m;
  }
  return nullptr;
}

std::string list_available_media_models(const json& providers, std::string_view category) {
  std::set<std::string> texts;
  for (const auto& c : media_model_candidates(providers, category)) texts.insert(c.provider + "/" + c.model_id);
  if (texts.empty()) return "（无）";
  std::string joined;
  std::size_t n = 0;
  for (const auto& t : texts) {
    if (n == 20) break;
    joined += (n++ ? ", " : "") + t;
  }
  if (texts.size() > 20) return joined + "；另有 " + std::to_string(texts.size() - 20) + " 个未列出";
  return joined;
}

bool driver_supports_media_tasks(const extension::ProviderDriverSpec& d) {
  return d.media_submit_tool && !trim(*d.media_submit_tool).empty() && d.media_poll_tool &&
         !trim(*d.media_poll_tool).empty();
}

std::variant<std::optional<extension::ProviderDriverSpec>, std::string> resolve_media_driver(
    provider::ProviderDriverExecutor* drivers, const json& instance, std::string_view category,
    std::string_view protocol) {
  using Result = std::variant<std::optional<extension::ProviderDriverSpec>, std::string>;
  if (trim(protocol).empty())
    return Result(std::in_place_index<1>, "[INVALID_CONFIG] media target is missing wireProtocol");
  if (is_builtin_media_protocol(category, protocol)) return Result(std::in_place_index<0>, std::nullopt);
  if (!drivers)
    return Result(std::in_place_index<1>, "[DRIVER_NOT_INTEGRATED] protocol '" + std::string(protocol) +
                                              "' has no native " + std::string(category) +
                                              " implementation and no provider driver executor is configured");
  auto driver = drivers->find_driver(instance, std::string(protocol));
  if (!driver)
    return Result(std::in_place_index<1>, "[DRIVER_NOT_INTEGRATED] no installed provider driver declares protocol '" +
                                              std::string(protocol) + "' for " + std::string(category));
  if (!driver_supports_media_tasks(*driver))
    return Result(std::in_place_index<1>, "[DRIVER_NOT_INTEGRATED] driver '" + driver->id +
                                              "' declares no mediaSubmitTool/mediaPollTool for protocol '" +
                                              std::string(protocol) + "'");
  return Result(std::in_place_index<0>, std::move(driver));
}

std::variant<std::vector<MediaTarget>, std::string> resolve_media_targets(std::string_view category,
                                                                          const std::optional<std::string>& model,
                                                                          const json& root, const json& providers,
                                                                          provider::ProviderDriverExecutor* drivers) {
  const std::string selector(model ? trim(*model) : std::string_view{});
  std::vector<provider::ResolvedTarget> targets;
  if (selector.starts_with("group:")) {
    const std::string group(trim(std::string_view(selector).substr(6)));
    if (group.empty()) return std::string("[INVALID_ARGUMENT] group selector requires an id");
    auto r = category_targets(
        [&] { return provider::resolve_category_targets(root, providers, category, group, std::nullopt); });
    if (auto* e = std::get_if<std::string>(&r)) return *e;
    targets = std::get<0>(std::move(r));
  } else if (selector.empty()) {
    auto r = category_targets(
        [&] { return provider::resolve_category_targets(root, providers, category, std::nullopt, std::nullopt); });
    if (auto* e = std::get_if<std::string>(&r)) return *e;
    targets = std::get<0>(std::move(r));
  } else {
    auto pairs = selector_pairs(category, selector, providers);
    if (auto* e = std::get_if<std::string>(&pairs)) return *e;
    std::vector<std::string> errors;
    for (const auto& [name, model_id] : std::get<0>(pairs)) {
      const json* instance = instance_named(providers, name);
      if (!instance) continue;
      const std::string protocol = target_protocol(*instance, model_id, category, drivers);
      auto r = category_targets([&] {
        return provider::resolve_category_targets(
            root, providers, category, std::nullopt,
            provider::ModelTarget{name, model_id, protocol, std::nullopt, std::nullopt});
      });
      if (auto* e = std::get_if<std::string>(&r))
        errors.push_back(*e);
      else
        for (auto& t : std::get<0>(r)) targets.push_back(std::move(t));
    }
    if (targets.empty())
      return (errors.empty() ? "no " + std::string(category) + " model matches '" + selector + "'" : errors.front()) +
             "; available: " + list_available_media_models(providers, category);
  }
  std::vector<MediaTarget> out;
  std::vector<std::string> errors;
  for (const auto& t : targets) {
    const json* instance = instance_named(providers, t.provider_instance_id);
    if (!instance) {
      errors.push_back("[INVALID_CONFIG] provider '" + t.provider_instance_id + "' is not configured");
      continue;
    }
    if (!enabled(*instance)) {
      errors.push_back("[INVALID_CONFIG] provider '" + t.provider_instance_id + "' is disabled");
      continue;
    }
    if (!is_provider_credential_ready_for_drivers(*instance, {})) {
      errors.push_back("[INVALID_CONFIG] provider '" + t.provider_instance_id + "' has no API key configured");
      continue;
    }
    auto driver = resolve_media_driver(drivers, *instance, category, t.wire_protocol);
    if (auto* e = std::get_if<std::string>(&driver)) {
      errors.push_back(*e);
      continue;
    }
    out.push_back(MediaTarget{t.model_id, t.wire_protocol, *instance});
  }
  if (!out.empty()) return out;
  if (!errors.empty()) return errors.front();
  return "[INVALID_CONFIG] no " + std::string(category) + " model is configured for '" +
         (selector.empty() ? std::string("默认路由") : selector) +
         "'; available: " + list_available_media_models(providers, category);
}

}  // namespace vq::media
