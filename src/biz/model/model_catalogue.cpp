#include "biz/model/model_catalogue.hpp"

#include <charconv>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "biz/provider/provider_targets.hpp"
#include "common/fs/read_file.hpp"
#include "common/json/read.hpp"
#include "common/util/ascii.hpp"
#include "common/util/unicode.hpp"
#include "domain/fs/layout.hpp"

namespace vq::model {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Fingerprint {
  bool present = false;
  std::int64_t mtime_ns = 0;
  std::uintmax_t size = 0;
  bool operator==(const Fingerprint&) const = default;
};

Fingerprint fingerprint_of(const fs::path& path) {
  std::error_code ec;
  const auto time = fs::last_write_time(path, ec);
  if (ec) return {};
  const auto size = fs::file_size(path, ec);
  if (ec) return {};
  return {true, static_cast<std::int64_t>(time.time_since_epoch().count()), size};
}

// One loaded file with the model lists discovered since: a reload starts without them, so a
// discovery never outlives the provider settings it was made under.
struct CatalogueEntry {
  fs::path path;
  Fingerprint fingerprint;
  std::shared_ptr<const json> providers;
  std::map<std::string, LiveModelList> live;  // by provider id in ASCII lower case
};

struct CatalogueCache {
  std::mutex mutex;
  std::map<std::string, CatalogueEntry> entries;
};

CatalogueCache& catalogue_cache() {
  static CatalogueCache cache;
  return cache;
}

std::optional<json> read_json(const fs::path& path) {
  std::error_code ec;
  auto text = read_file(path, ec, kConfigReadBound, Links::follow);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  json doc = vq::json::parse_value_or_discarded(*text);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

std::string text_of(const json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return {};
  for (auto key : keys)
    if (auto it = object.find(key); it != object.end() && it->is_string())
      return std::string(trim(it->get_ref<const std::string&>()));
  return {};
}

std::string provider_id_of(const json& entry) { return text_of(entry, {"name", "id"}); }
std::string model_id_of(const json& entry) {
  std::string id = text_of(entry, {"id"});
  return id.empty() ? text_of(entry, {"modelId"}) : id;
}

bool has_rich_metadata(const json& entry) {
  static constexpr std::string_view keys[] = {
      "contextWindow",   "context_window",    "contextLength",   "context_length",   "maxInputTokens",
      "max_input_tokens", "maxOutputTokens",  "max_output_tokens", "pricing",        "modalities",
      "nativeEndpoints", "native_endpoints",  "reasoningLevels", "reasoning_levels", "supportedReasoningLevels",
      "supported_reasoning_levels"};
  for (auto key : keys)
    if (auto it = entry.find(key); it != entry.end() && !it->is_null()) return true;
  return false;
}

std::vector<const json*> model_entries(const json& provider, const std::optional<json>& live, json& holder) {
  std::vector<const json*> out;
  if (live) {
    holder = *live;
    if (holder.is_array())
      for (const auto& m : holder) out.push_back(&m);
    return out;
  }
  for (const char* key : {"modelObjects", "models"})
    if (auto it = provider.find(key); it != provider.end() && it->is_array())
      for (const auto& m : *it) out.push_back(&m);
  return out;
}

json categories_of(const json& document) {
  if (document.is_object()) {
    if (auto it = document.find("categories"); it != document.end() && it->is_object()) return *it;
    if (auto s = document.find("settings"); s != document.end() && s->is_object())
      if (auto it = s->find("categories"); it != s->end() && it->is_object()) return *it;
  }
  return document;
}

std::optional<json> read_models_document(const fs::path& base_dir) { return read_json(base_dir / "core" / "models.json"); }

std::optional<std::pair<std::string, std::string>> first_target_of(const fs::path& base_dir,
                                                                   const std::optional<std::string>& group,
                                                                   const std::optional<provider::ModelTarget>& direct) {
  auto document = read_models_document(base_dir);
  if (!document) return std::nullopt;
  json root{{"categories", categories_of(*document)}};
  auto instances_doc = read_json(base_dir / "plugin" / "datas" / "@velquine.core" / "config.json");
  json instances = instances_doc && instances_doc->is_object() && (*instances_doc)["providers"].is_array()
                       ? (*instances_doc)["providers"]
                       : json::array();
  try {
    auto targets = provider::resolve_category_targets(root, instances, "text", group, direct);
    if (targets.empty()) return std::nullopt;
    return std::make_pair(targets.front().provider_instance_id, targets.front().model_id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::pair<std::string, std::string>> group_reference_target(const fs::path& base_dir, std::string_view ref) {
  if (!ref.starts_with("group:")) return std::nullopt;
  const std::string id(trim(ref.substr(6)));
  if (id.empty()) return std::nullopt;
  return first_text_target(base_dir, id);
}

std::pair<std::int64_t, std::int64_t> window_of(const fs::path& base_dir, const std::optional<std::string>& provider,
                                                std::string_view reference, int depth,
                                                std::set<std::pair<std::string, std::string>>& visited) {
  const std::string ref(trim(reference));
  if (ref.empty()) {
    if (depth < 8)
      if (auto target = first_text_target(base_dir, std::nullopt))
        return window_of(base_dir, target->first, target->second, depth + 1, visited);
    return {0, 0};
  }
  if (ref.starts_with("group:") && depth < 8) {
    const auto key = std::make_pair(ascii_lower(trim(provider.value_or(""))), ascii_lower(ref));
    if (visited.insert(key).second) {
      if (auto target = group_reference_target(base_dir, ref)) {
        auto found = window_of(base_dir, target->first, target->second, depth + 1, visited);
        if (found.first > 0) return found;
      } else {
        const std::string rest = ref.substr(6);
        const auto colon = rest.find(':');
        if (colon != std::string::npos) {
          const std::string p(trim(rest.substr(0, colon)));
          const std::string m(trim(rest.substr(colon + 1)));
          if (!p.empty() && !m.empty()) {
            auto found = window_of(base_dir, p, m, depth + 1, visited);
            if (found.first > 0) return found;
          }
        }
      }
    }
  }
  auto metadata = lookup_model_metadata(base_dir, provider, ref);
  if (!metadata) return {0, 0};
  auto window = first_positive_integer(
      *metadata, {"contextWindow", "context_window", "contextLength", "context_length", "maxInputTokens", "max_input_tokens"});
  if (!window) return {0, 0};
  auto output = first_positive_integer(*metadata, {"maxOutputTokens", "max_output_tokens"});
  std::int64_t reserve = output ? std::min(*output, *window / 4) : std::max<std::int64_t>(*window / 16, 1);
  return {*window, std::min<std::int64_t>(reserve, 65536)};
}

}  // namespace

std::shared_ptr<const json> load_model_catalogue(const fs::path& base_dir) {
  fs::path path = base_dir / "plugin" / "datas" / "@velquine.core" / "config.json";
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    path = base_dir / "config.json";
    if (!fs::exists(path, ec)) return nullptr;
  }
  const Fingerprint before = fingerprint_of(path);
  auto& cache = catalogue_cache();
  {
    std::lock_guard lock(cache.mutex);
    auto it = cache.entries.find(base_dir.string());
    if (it != cache.entries.end() && it->second.path == path && it->second.fingerprint == before)
      return it->second.providers;
  }
  auto document = read_json(path);
  if (!document || !document->is_object()) return nullptr;
  auto providers = document->find("providers");
  if (providers == document->end() || !providers->is_array()) return nullptr;
  auto shared = std::make_shared<const json>(*providers);
  if (fingerprint_of(path) == before) {
    std::lock_guard lock(cache.mutex);
    cache.entries[base_dir.string()] = CatalogueEntry{path, before, shared};
  }
  return shared;
}

std::optional<std::int64_t> first_positive_integer(const json& entry, std::initializer_list<std::string_view> keys) {
  if (!entry.is_object()) return std::nullopt;
  for (auto key : keys) {
    auto it = entry.find(key);
    if (it == entry.end()) continue;
    if (it->is_number_unsigned()) {
      const auto v = it->get<std::uint64_t>();
      if (v > 0 && v <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v);
    } else if (it->is_number_integer()) {
      if (it->get<std::int64_t>() > 0) return it->get<std::int64_t>();
    } else if (it->is_string()) {
      std::string_view text = trim(it->get_ref<const std::string&>());
      if (text.starts_with('+')) text.remove_prefix(1);
      std::int64_t v = 0;
      const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (!text.empty() && ec == std::errc() && ptr == text.data() + text.size() && v >= 1) return v;
    }
  }
  return std::nullopt;
}

std::string strip_model_variant_suffix(std::string_view id) {
  std::string s = ascii_lower(trim(id));
  if (auto at = s.find('@'); at != std::string::npos) s.resize(at);
  const auto slash = s.find('/');
  const auto colon = s.find(':');
  std::size_t cut = std::string::npos;
  if (slash != std::string::npos) cut = slash;
  if (colon != std::string::npos && (cut == std::string::npos || colon > cut)) cut = colon;
  if (cut != std::string::npos) s = s.substr(cut + 1);
  for (std::string_view suffix : {"-high", "-low", "-medium", "-thinking", "-non-reasoning", "-reasoning", "-preview"})
    if (s.ends_with(suffix)) {
      s.resize(s.size() - suffix.size());
      break;
    }
  return s;
}

std::string strip_model_decorations(std::string_view raw, std::string_view raw_provider) {
  std::string id(trim(raw));
  const std::string provider(trim(raw_provider));
  for (bool changed = true; changed;) {
    changed = false;
    for (std::string_view prefix : {"group:", "group/"})
      if (id.starts_with(prefix)) {
        id.erase(0, prefix.size());
        changed = true;
        break;
      }
    if (!provider.empty())
      for (const std::string& prefix : {provider + ":", provider + "/"})
        if (id.starts_with(prefix)) {
          id.erase(0, prefix.size());
          changed = true;
          break;
        }
  }
  return id;
}

void mirror_metadata_aliases(json& entry) {
  static constexpr std::pair<const char*, const char*> pairs[] = {
      {"context_window", "contextWindow"},     {"context_length", "contextLength"},
      {"max_input_tokens", "maxInputTokens"},  {"max_output_tokens", "maxOutputTokens"},
      {"display_name", "displayName"},         {"owned_by", "ownedBy"},
      {"service_tiers", "serviceTiers"},       {"native_endpoints", "nativeEndpoints"},
      {"reasoning_levels", "reasoningLevels"}, {"supported_reasoning_levels", "supportedReasoningLevels"}};
  if (!entry.is_object()) return;
  for (const auto& [snake, camel] : pairs) {
    const bool has_snake = entry.contains(snake), has_camel = entry.contains(camel);
    if (has_snake && !has_camel) entry[camel] = entry[snake];
    if (has_camel && !has_snake) entry[snake] = entry[camel];
  }
}

std::optional<LiveModelList> stored_live_model_list(const fs::path& base_dir, std::string_view provider) {
  auto& cache = catalogue_cache();
  std::lock_guard lock(cache.mutex);
  auto entry = cache.entries.find(base_dir.string());
  if (entry == cache.entries.end()) return std::nullopt;
  auto it = entry->second.live.find(ascii_lower(trim(provider)));
  if (it == entry->second.live.end()) return std::nullopt;
  return it->second;
}

bool store_live_model_list(const fs::path& base_dir, std::string_view provider,
                           const std::shared_ptr<const json>& catalogue, json models) {
  auto& cache = catalogue_cache();
  std::lock_guard lock(cache.mutex);
  auto entry = cache.entries.find(base_dir.string());
  if (entry == cache.entries.end() || !catalogue || entry->second.providers != catalogue) return false;
  entry->second.live[ascii_lower(trim(provider))] = LiveModelList{std::chrono::steady_clock::now(), std::move(models)};
  return true;
}

std::optional<json> live_model_list(const fs::path& base_dir, std::string_view provider) {
  auto stored = stored_live_model_list(base_dir, provider);
  if (!stored) return std::nullopt;
  return stored->models.is_array() ? stored->models : json::array();
}

std::optional<json> lookup_model_metadata(const fs::path& base_dir, const std::optional<std::string>& provider_in,
                                          std::string_view model) {
  const std::string request(trim(model));
  if (request.empty()) return std::nullopt;
  auto catalogue = load_model_catalogue(base_dir);
  if (!catalogue) return std::nullopt;
  const std::string provider(trim(provider_in.value_or("")));
  const std::string variant = strip_model_variant_suffix(request);
  const std::string plain = strip_model_decorations(request, provider);

  if (!provider.empty())
    if (auto live = live_model_list(base_dir, provider)) {
      for (const auto& m : *live) {
        if (!m.is_object()) continue;
        const std::string mid = model_id_of(m);
        if (ascii_iequals(mid, request) || ascii_iequals(strip_model_decorations(mid, provider), plain)) {
          json out = m;
          mirror_metadata_aliases(out);
          return out;
        }
      }
      return std::nullopt;
    }

  const json *P = nullptr, *Q = nullptr, *R = nullptr, *S = nullptr, *U = nullptr, *V = nullptr;
  std::vector<json> holders;
  holders.reserve(catalogue->size());
  for (const auto& entry : *catalogue) {
    const std::string pid = provider_id_of(entry);
    const bool provider_matches = provider.empty() || ascii_iequals(pid, provider);
    holders.emplace_back();
    auto entries = model_entries(entry, pid.empty() ? std::nullopt : live_model_list(base_dir, pid), holders.back());
    for (const json* m : entries) {
      if (!m->is_object()) continue;
      const std::string mid = model_id_of(*m);
      if (mid.empty()) continue;
      bool id_match = mid == request;
      if (!plain.empty()) {
        const std::string stripped = strip_model_decorations(mid, pid);
        id_match = id_match || ascii_iequals(stripped, plain) || ascii_iequals(stripped, request) || ascii_iequals(mid, plain);
      }
      const bool suffix_match = !variant.empty() && variant == strip_model_variant_suffix(mid);
      const bool rich = has_rich_metadata(*m);
      if (provider_matches && id_match && !P) {
        P = m;
        if (rich) {
          json out = *m;
          mirror_metadata_aliases(out);
          return out;
        }
      }
      if (provider_matches && suffix_match && !Q) Q = m;
      if (id_match && rich && !R) R = m;
      if (id_match && !S) S = m;
      if (suffix_match && rich && !U) U = m;
      if (suffix_match && !V) V = m;
    }
  }
  json out;
  if (P) {
    const json* rich = R ? R : U;
    if (rich) {
      out = *rich;
      for (auto& [k, v] : P->items()) out[k] = v;
    } else {
      out = *P;
    }
  } else if (const json* found = R ? R : U ? U : Q ? Q : S ? S : V) {
    out = *found;
  } else {
    return std::nullopt;
  }
  mirror_metadata_aliases(out);
  return out;
}

std::pair<std::int64_t, std::int64_t> resolve_context_window(const fs::path& base_dir,
                                                             const std::optional<std::string>& provider,
                                                             std::string_view reference) {
  std::set<std::pair<std::string, std::string>> visited;
  return window_of(base_dir, provider, reference, 0, visited);
}

std::optional<std::uint32_t> read_model_context_window(const fs::path& base_dir,
                                                       const std::optional<std::string>& provider,
                                                       std::string_view model) {
  const std::int64_t window = resolve_context_window(base_dir, provider, model).first;
  if (window <= 0 || window > std::int64_t{UINT32_MAX}) return std::nullopt;
  return static_cast<std::uint32_t>(window);
}

std::optional<std::pair<std::string, std::string>> first_text_target(const fs::path& base_dir,
                                                                     const std::optional<std::string>& group_id) {
  return first_target_of(base_dir, group_id, std::nullopt);
}

std::optional<std::string> agent_configured_model(const fs::path& base_dir, std::string_view agent_id) {
  if (!agent_id.starts_with("agt_") || !layout::is_plain_segment(agent_id) ||
      agent_id.find("..") != std::string_view::npos)
    return std::nullopt;
  auto doc = read_json(base_dir / "agents" / std::string(agent_id) / "agent.json");
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("model");
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

EffectiveTarget resolve_effective_target(const fs::path& base_dir, std::string_view agent_id,
                                         const std::optional<std::string>& provider, std::string_view reference_in) {
  const std::string reference(trim(reference_in));
  if (!reference.empty()) {
    if (auto target = group_reference_target(base_dir, reference)) return {target->first, target->second, std::nullopt};
    if (!reference.starts_with("group:")) {
      provider::ModelTarget direct{provider.value_or(""), reference, "", std::nullopt, std::nullopt};
      if (auto target = first_target_of(base_dir, std::nullopt, direct)) return {target->first, target->second, std::nullopt};
    }
    return {provider.value_or(""), reference, std::nullopt};
  }
  if (auto agent_model = agent_configured_model(base_dir, agent_id)) {
    if (auto target = group_reference_target(base_dir, *agent_model)) return {target->first, target->second, std::nullopt};
    if (!agent_model->starts_with("group:")) return {provider.value_or(""), *agent_model, std::nullopt};
  }
  if (auto target = first_text_target(base_dir, std::nullopt)) return {target->first, target->second, std::nullopt};
  return {};
}

json resolve_wire_protocol(const fs::path& base_dir, std::string_view provider_in, std::string_view model_in,
                           const std::optional<std::string>& explicit_protocol) {
  if (explicit_protocol && !trim(*explicit_protocol).empty()) return *explicit_protocol;
  const std::string provider(trim(provider_in)), model(trim(model_in));
  if (provider.empty() || model.empty()) return nullptr;
  if (auto metadata = lookup_model_metadata(base_dir, provider, model)) {
    std::string p = text_of(*metadata, {"protocol"});
    if (p.empty()) p = text_of(*metadata, {"wireProtocol"});
    if (!p.empty()) return p;
  }
  auto catalogue = load_model_catalogue(base_dir);
  if (!catalogue) return nullptr;
  for (const auto& entry : *catalogue) {
    if (provider_id_of(entry) != provider) continue;
    if (auto objects = entry.find("modelObjects"); objects != entry.end() && objects->is_array())
      for (const auto& m : *objects)
        if (ascii_iequals(model_id_of(m), model)) {
          std::string p = text_of(m, {"protocol"});
          if (p.empty()) p = text_of(m, {"wireProtocol"});
          if (!p.empty()) return p;
          break;
        }
  }
  for (const auto& entry : *catalogue) {
    if (provider_id_of(entry) != provider) continue;
    std::string p = text_of(entry, {"protocol"});
    if (p.empty()) p = text_of(entry, {"wireProtocol"});
    if (!p.empty()) return p;
    std::vector<std::string> distinct;
    if (auto protocols = entry.find("protocols"); protocols != entry.end() && protocols->is_array())
      for (const auto& v : *protocols)
        if (v.is_string()) {
          const std::string text = v.get<std::string>();
          bool seen = false;
          for (const auto& d : distinct) seen |= ascii_iequals(d, text);
          if (!seen) distinct.push_back(text);
        }
    if (distinct.size() == 1) return distinct.front();
    break;
  }
  return nullptr;
}

}  // namespace vq::model
