// Building the analytics name catalogue from the settings files and agent folders, and the
// model price lookup.
#include "biz/usage_analytics/catalog.hpp"
#include "common/json/read.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <array>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#include "biz/usage_analytics/skills.hpp"
#include "common/fs/file_stamp.hpp"
#include "common/fs/read_file.hpp"
#include "common/log/log.hpp"
#include "common/util/ascii.hpp"
#include "common/util/unicode.hpp"
#include "domain/fs/layout.hpp"
#include "infra/analytics_store/analytics_store.hpp"
#include "infra/team_db/automation_store.hpp"
#include "common/util/unique_list.hpp"

namespace vq::analytics {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kTarget = "velquined_biz::usage_analytics::catalog";

// The file's JSON value; nothing when it cannot be read or is no JSON.
std::optional<json> read_json_value(const fs::path& path) {
  std::error_code ec;
  auto bytes = read_file(path, ec, kConfigReadBound, Links::follow);
  if (!bytes) return std::nullopt;
  auto v = vq::json::parse_value_or_discarded(*bytes);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

json read_json(const fs::path& path) { return read_json_value(path).value_or(nullptr); }

std::optional<std::string> text(const json& o, std::string_view key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  std::string_view t = trim(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> first_text(const json& o, std::initializer_list<std::string_view> keys) {
  for (auto k : keys)
    if (auto t = text(o, k)) return t;
  return std::nullopt;
}

const json& at_pointer(const json& doc, const char* pointer) {
  static const json null_value;
  try {
    const json::json_pointer p(pointer);
    return doc.contains(p) ? doc.at(p) : null_value;
  } catch (const std::exception&) {
    return null_value;
  }
}

std::string price_key(std::string_view provider, std::string_view model) {
  return std::string(provider) + '\x1f' + std::string(model);
}

std::optional<double> price_value(const json& v) {
  double d = 0;
  if (v.is_number()) {
    d = v.get<double>();
  } else if (v.is_string()) {
    const std::string t(trim(v.get_ref<const std::string&>()));
    if (t.empty()) return std::nullopt;
    // Decimal only: strtod would also read "0x10" and hexadecimal floats.
    const char* first = t.data() + (t.starts_with('+') ? 1 : 0);
    const auto [end, ec] = std::from_chars(first, t.data() + t.size(), d, std::chars_format::general);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(d) || d < 0) return std::nullopt;
  if (d == 0) return 0.0;
  return d < 0.001 ? d : d / 1'000'000.0;
}

std::optional<double> first_price(const json& pricing, std::string_view a, std::string_view b_if_a_absent) {
  if (pricing.contains(a)) return price_value(pricing.at(a));
  if (pricing.contains(b_if_a_absent)) return price_value(pricing.at(b_if_a_absent));
  return std::nullopt;
}

std::optional<ModelPrice> parse_model_price(const json& pricing) {
  if (!pricing.is_object()) return std::nullopt;
  auto get = [&](const char* k) { return pricing.contains(k) ? price_value(pricing.at(k)) : std::nullopt; };
  const auto prompt = get("prompt"), completion = get("completion");
  if (!prompt && !completion) return std::nullopt;
  ModelPrice p;
  p.input = prompt ? *prompt : *completion;
  p.output = completion ? *completion : *prompt;
  p.cache_read = first_price(pricing, "input_cache_read", "inputCacheRead").value_or(p.input);
  p.cache_write = first_price(pricing, "input_cache_write", "inputCacheWrite").value_or(p.input);
  return p;
}

template <class F>
void for_each_entry(const fs::path& folder, F&& f) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) f(*it);
}

bool is_folder(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_directory(ec);
}

std::vector<std::string> bound_skill_keys(const json& agent) {
  UniqueList<std::string> keys;
  auto add = [&](std::string_view reference) {
    std::string key = canonical_skill_key(reference);
    if (!key.empty()) keys.add(std::move(key));
  };
  if (auto it = agent.find("skills"); it != agent.end() && it->is_array())
    for (const json& s : *it)
      if (s.is_string()) add(s.get_ref<const std::string&>());
  if (auto it = agent.find("skillRefs"); it != agent.end() && it->is_array())
    for (const json& r : *it)
      if (auto t = first_text(r, {"id", "name"})) add(*t);
  return keys;
}

void load_agents(const fs::path& folder, std::map<std::string, CatalogAgent>& agents) {
  for_each_entry(folder, [&](const fs::directory_entry& e) {
    if (!is_folder(e)) return;
    // Any JSON value files an agent under its folder's name; only a file that is unreadable or
    // no JSON is skipped.
    const auto read = read_json_value(e.path() / "agent.json");
    if (!read) return;
    const json& a = *read;
    const std::string id = text(a, "id").value_or(utf8_lossy(e.path().filename().string()));
    agents[id] = CatalogAgent{first_text(a, {"name", "nameZh"}).value_or(id), text(a, "model"), bound_skill_keys(a)};
  });
}

// Which agent each team session belongs to, from the team databases (through the store).
void load_session_bindings(const fs::path& d, UsageAnalyticsCatalog& c) {
  auto store = analytics_store_handle();
  if (!store) return;
  for_each_entry(layout::teams_dir(d), [&](const fs::directory_entry& e) {
    const std::string team_id = e.path().filename().string();
    if (!is_valid_utf8(team_id) || !layout::is_team_scope_id(team_id)) return;
    try {
      for (const auto& row : store->team_session_activity(d, team_id, false))
        c.session_bindings[row.session_id] = row.agent_id;
    } catch (const std::exception& err) {
      log::warn(kTarget, "failed to read team session bindings for analytics",
                {{"team_id", team_id}, {"error", err.what()}});
    }
  });
}

void load_skill_names(const fs::path& d, UsageAnalyticsCatalog& c) {
  auto& names = c.skill_names;
  auto add_folder_skill = [&](const std::string& key, const std::string& folder) {
    names.try_emplace(key, skill_ref_name(folder));
    names.try_emplace(folder, skill_ref_name(folder));
  };
  for_each_entry(d / "plugin" / "files", [&](const fs::directory_entry& ext) {
    if (!is_folder(ext)) return;
    const json manifest = read_json(ext.path() / "manifest.json");
    if (const json& skills = at_pointer(manifest, "/skills"); skills.is_array()) {
      for (const json& skill : skills) {
        auto id = text(skill, "id");
        if (!id) continue;
        names[*id] = first_text(skill, {"name", "nameZh"}).value_or(skill_ref_name(*id));
      }
    }
    std::string package = utf8_lossy(ext.path().filename().string());
    std::replace(package.begin(), package.end(), '.', '/');
    for_each_entry(ext.path() / "skills", [&](const fs::directory_entry& s) {
      if (!is_folder(s)) return;
      const std::string folder = utf8_lossy(s.path().filename().string());
      add_folder_skill(canonical_skill_key(package + ":" + folder), folder);
    });
  });
  for_each_entry(d / "skills", [&](const fs::directory_entry& s) {
    std::error_code ec;
    const std::string folder = utf8_lossy(s.path().filename().string());
    if (!is_folder(s) || !fs::is_regular_file(s.path() / "SKILL.md", ec) || !is_plausible_skill_name(folder)) return;
    add_folder_skill(canonical_skill_key(folder), folder);
  });
  for (const auto& [id, agent] : c.agents)
    for (const auto& key : agent.skills) names.try_emplace(key, skill_ref_name(key));
}

void file_target(UsageAnalyticsCatalog& c, const json& t, const std::optional<std::string>& group) {
  auto provider = text(t, "providerInstanceId"), model = text(t, "modelId");
  if (!provider || !model) return;
  CatalogModelEntry& e = c.models[{*provider, *model}];
  if (!e.group_id && group) e.group_id = group;
  if (!e.wire_protocol) e.wire_protocol = text(t, "wireProtocol");
}

struct BuiltinPrice {
  std::initializer_list<std::string_view> names;
  ModelPrice per_million;
};

ModelPrice per_token(ModelPrice p) {
  return {p.input / 1e6, p.output / 1e6, p.cache_read / 1e6, p.cache_write / 1e6};
}

std::optional<ModelPrice> builtin_price(std::string_view candidate) {
  static const std::array<BuiltinPrice, 22> exact = {{
      {{"gemini-3.8-flash-high", "gemini-3.8-flash", "gemini-3-flash"}, {0.15, 0.60, 0.0375, 0.15}},
      {{"gemini-4-argon-high", "gemini-4-argon"}, {1.25, 5, 0.3125, 1.25}},
      {{"gemini-2.0-flash"}, {0.10, 0.40, 0.025, 0.10}},
      {{"gemini-2.0-flash-exp"}, {0.10, 0.40, 0.025, 0.10}},
      {{"gemini-1.5-pro"}, {1.25, 5, 0.3125, 1.25}},
      {{"gemini-1.5-flash", "gemini-3.5-flash-lite", "gemini-3.1-flash-lite"}, {0.075, 0.30, 0.01875, 0.075}},
      {{"claude-3-7-sonnet"}, {3, 15, 0.30, 3.75}},
      {{"claude-sonnet-4-6", "claude-3-5-sonnet", "claude-sonnet-5-5-high", "claude-sonnet-5-5"}, {3, 15, 0.30, 3.75}},
      {{"claude-3-5-haiku"}, {0.80, 4, 0.08, 1}},
      {{"claude-3-opus"}, {15, 75, 1.5, 18.75}},
      {{"gpt-4o"}, {2.5, 10, 1.25, 2.5}},
      {{"gpt-4o-mini"}, {0.15, 0.60, 0.075, 0.15}},
      {{"o1"}, {15, 60, 7.5, 15}},
      {{"o1-preview"}, {15, 60, 7.5, 15}},
      {{"o3-mini"}, {1.1, 4.4, 0.55, 1.1}},
      {{"gpt-6-luna", "gpt-6-sol", "gpt-6.1-sol", "gpt-5.6-luna"}, {2, 8, 0.5, 2}},
      {{"grok-4.7", "grok-4.7-build-fast", "grok-4.6", "grok-4.5", "grok-4.20-0309-reasoning", "grok-build-0.1"},
       {2, 10, 0.5, 2}},
      {{"grok-3-mini-fast"}, {0.2, 1, 0.05, 0.2}},
      {{"deepseek-chat"}, {0.14, 0.28, 0.014, 0.14}},
      {{"deepseek-v3"}, {0.14, 0.28, 0.014, 0.14}},
      {{"deepseek-reasoner"}, {0.55, 2.19, 0.14, 0.55}},
      {{"deepseek-r1"}, {0.55, 2.19, 0.14, 0.55}},
  }};
  static const std::array<BuiltinPrice, 8> prefixes = {{
      {{"gpt-4o-mini"}, {0.15, 0.60, 0.075, 0.15}},
      {{"gpt-4o"}, {2.5, 10, 1.25, 2.5}},
      {{"claude-3-5-sonnet", "claude-3-7-sonnet"}, {3, 15, 0.30, 3.75}},
      {{"claude-3-5-haiku"}, {0.80, 4, 0.08, 1}},
      {{"gemini-1.5-pro"}, {1.25, 5, 0.3125, 1.25}},
      {{"gemini-1.5-flash"}, {0.075, 0.30, 0.01875, 0.075}},
      {{"deepseek-chat"}, {0.14, 0.28, 0.014, 0.14}},
      {{"deepseek-reasoner"}, {0.55, 2.19, 0.14, 0.55}},
  }};
  for (const auto& row : exact)
    for (auto n : row.names)
      if (candidate == n) return per_token(row.per_million);
  for (const auto& row : prefixes)
    for (auto n : row.names)
      if (candidate.starts_with(n)) return per_token(row.per_million);
  return std::nullopt;
}

void load_declared_prices(UsageAnalyticsCatalog& c, const json& config) {
  if (!config.is_object() || !config.contains("providers") || !config["providers"].is_array()) return;
  for (const json& p : config["providers"]) {
    UniqueList<std::string> keys;
    for (const char* k : {"name", "displayName", "display_name", "id", "providerInstanceId", "provider_instance_id"}) {
      if (!p.is_object() || !p.contains(k) || !p[k].is_string()) continue;
      std::string key = ascii_lower(trim(p[k].get_ref<const std::string&>()));
      if (!key.empty()) keys.add(std::move(key));
    }
    if (!p.is_object() || !p.contains("modelObjects") || !p["modelObjects"].is_array()) continue;
    for (const json& m : p["modelObjects"]) {
      if (!m.is_object() || !m.contains("pricing") || !m["pricing"].is_object()) continue;
      const auto price = parse_model_price(m["pricing"]);
      const json* id = m.contains("id") ? &m["id"] : m.contains("modelId") ? &m["modelId"] : nullptr;
      if (!price || !id || !id->is_string()) continue;
      const std::string model(trim(id->get_ref<const std::string&>()));
      if (model.empty()) continue;
      for (const auto& cand : model_id_candidates(model)) {
        for (const auto& k : keys) c.prices_by_provider_model.try_emplace(price_key(k, cand), *price);
        c.prices_by_model.try_emplace(cand, *price);
      }
    }
  }
}

}  // namespace

const CatalogModelEntry* UsageAnalyticsCatalog::model_entry(const std::string& provider,
                                                             const std::string& model) const {
  auto it = models.find({provider, model});
  return it == models.end() ? nullptr : &it->second;
}

const std::string* UsageAnalyticsCatalog::session_agent(const std::string& session_id) const {
  auto it = session_bindings.find(session_id);
  return it == session_bindings.end() || it->second.empty() ? nullptr : &it->second;
}

namespace {
void read_text_model_targets(const json& m, TextModelTargets& c) {
  const json& primary = at_pointer(m, "/categories/text/defaultPrimary");
  if (auto p = text(primary, "providerInstanceId")) c.default_text.provider = *p;
  if (auto mo = text(primary, "modelId")) c.default_text.model = *mo;
  if (const json& primaries = at_pointer(m, "/categories/text/primaries"); primaries.is_array()) {
    for (const json& e : primaries) {
      auto p = text(e, "providerInstanceId"), mo = text(e, "modelId");
      if (!p || !mo) continue;
      if (auto id = text(e, "id")) c.group_targets[*id] = {*p, *mo};
      if (auto name = text(e, "name")) c.group_targets[*name] = {*p, *mo};
    }
  }
}
}  // namespace

UsageAnalyticsCatalog load_usage_analytics_catalog(const fs::path& d) {
  UsageAnalyticsCatalog c;
  const json m = read_json(d / "core" / "models.json");
  read_text_model_targets(m, c);
  load_agents(d / "agents", c.agents);
  load_agents(d / "agents" / "space_default", c.agents);
  load_session_bindings(d, c);
  load_skill_names(d, c);

  const json config = read_json(d / "plugin" / "datas" / "@velquine.core" / "config.json");
  load_declared_prices(c, config);

  for (const char* category : {"text", "image", "video", "audio", "music", "search", "decision"}) {
    if (!m.is_object() || !m.contains("categories") || !m["categories"].is_object()) break;
    const json& cats = m["categories"];
    if (!cats.contains(category) || !cats[category].is_object()) continue;
    const json& cat = cats[category];
    if (cat.contains("defaultPrimary")) file_target(c, cat["defaultPrimary"], std::nullopt);
    if (!cat.contains("primaries") || !cat["primaries"].is_array()) continue;
    for (const json& e : cat["primaries"]) {
      auto group = first_text(e, {"id", "name"});
      file_target(c, e, group);
      if (e.is_object() && e.contains("fallbacks") && e["fallbacks"].is_array())
        for (const json& f : e["fallbacks"]) file_target(c, f, group);
    }
  }
  const json* providers = config.is_array() ? &config
                          : config.is_object() && config.contains("providers") ? &config["providers"]
                                                                                : nullptr;
  if (providers && providers->is_array()) {
    for (const json& p : *providers) {
      auto name = text(p, "name");
      if (!name || !p.contains("modelObjects") || !p["modelObjects"].is_array()) continue;
      for (const json& mo : p["modelObjects"]) {
        auto protocol = first_text(mo, {"protocol", "wireProtocol"});
        auto id = first_text(mo, {"id", "modelId"});
        if (!protocol || !id) continue;
        CatalogModelEntry& e = c.models[{*name, *id}];
        if (!e.wire_protocol) e.wire_protocol = protocol;
      }
    }
  }
  return c;
}

std::vector<CatalogFingerprintEntry> compute_analytics_data_fingerprint(const fs::path& d) {
  std::vector<CatalogFingerprintEntry> out;
  auto add = [&](std::string key, const fs::path& path) {
    CatalogFingerprintEntry e{std::move(key)};
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      e.size = st.st_size;
      if (st.st_mtim.tv_sec >= 0) e.mtime_ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
    }
    out.push_back(std::move(e));
  };
  auto name_of = [](const fs::directory_entry& e) { return utf8_lossy(e.path().filename().string()); };
  add("core:models", d / "core" / "models.json");
  add("core:config", d / "plugin" / "datas" / "@velquine.core" / "config.json");
  for (const auto& [kind, folder] : {std::pair<std::string, fs::path>{"agent", d / "agents"},
                                     std::pair<std::string, fs::path>{"space_agent", d / "agents" / "space_default"}}) {
    add("dir:" + kind, folder);
    for_each_entry(folder, [&](const fs::directory_entry& e) { add(kind + ":" + name_of(e), e.path() / "agent.json"); });
  }
  add("dir:teams", d / "teams");
  for_each_entry(d / "teams", [&](const fs::directory_entry& e) {
    const fs::path db = e.path() / "team.db";
    add("team:" + name_of(e), db);
    add("team-wal:" + name_of(e), db.string() + "-wal");
  });
  add("dir:exts", d / "plugin" / "files");
  for_each_entry(d / "plugin" / "files", [&](const fs::directory_entry& e) {
    add("ext:manifest:" + name_of(e), e.path() / "manifest.json");
    add("ext:skills_dir:" + name_of(e), e.path() / "skills");
    for_each_entry(e.path() / "skills", [&](const fs::directory_entry& s) {
      add("ext:skill:" + name_of(e) + "/" + name_of(s), s.path() / "SKILL.md");
    });
  });
  add("dir:skills", d / "skills");
  for_each_entry(d / "skills", [&](const fs::directory_entry& s) { add("skill:" + name_of(s), s.path() / "SKILL.md"); });
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  return out;
}

namespace {

struct CatalogCache {
  std::mutex mutex;
  std::map<fs::path, std::pair<std::vector<CatalogFingerprintEntry>, std::shared_ptr<const UsageAnalyticsCatalog>>>
      entries;
};
CatalogCache& catalog_cache() {
  static auto* cache = new CatalogCache;  // never destroyed: detached refresh threads may still read it
  return *cache;
}

}  // namespace

std::shared_ptr<const UsageAnalyticsCatalog> analytics_catalog_cached(const fs::path& data_dir) {
  auto fingerprint = compute_analytics_data_fingerprint(data_dir);
  CatalogCache& cache = catalog_cache();
  {
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.entries.find(data_dir); it != cache.entries.end() && it->second.first == fingerprint)
      return it->second.second;
  }
  auto built = std::make_shared<const UsageAnalyticsCatalog>(load_usage_analytics_catalog(data_dir));
  std::lock_guard lock(cache.mutex);
  if (cache.entries.size() >= 64 && !cache.entries.contains(data_dir)) cache.entries.clear();
  cache.entries[data_dir] = {std::move(fingerprint), built};
  return built;
}

std::shared_ptr<const TextModelTargets> text_model_targets(const fs::path& data_dir) {
  struct Kept {
    std::mutex mutex;
    fs::path data_dir;
    FileStamp stamp;
    std::shared_ptr<const TextModelTargets> targets;
  };
  static auto* kept = new Kept;  // never destroyed, as the catalogue cache
  const fs::path path = data_dir / "core" / "models.json";
  const FileStamp stamp = file_stamp(path);
  {
    std::lock_guard lock(kept->mutex);
    if (kept->targets && kept->data_dir == data_dir && kept->stamp == stamp) return kept->targets;
  }
  auto targets = std::make_shared<TextModelTargets>();
  read_text_model_targets(read_json(path), *targets);
  if (!settled(stamp)) return targets;
  std::lock_guard lock(kept->mutex);
  kept->data_dir = data_dir;
  kept->stamp = stamp;
  kept->targets = targets;
  return targets;
}

void drop_cached_analytics_catalogs() {
  std::lock_guard lock(catalog_cache().mutex);
  catalog_cache().entries.clear();
}

std::vector<std::string> model_id_candidates(std::string_view model_id) {
  UniqueList<std::string> out;
  auto add = [&](std::string_view v) {
    std::string c = ascii_lower(trim(v));
    if (!c.empty()) out.add(std::move(c));
  };
  const std::string_view m = trim(model_id);
  if (m.empty()) return out;
  add(m);
  std::string_view r = m;
  if (auto slash = m.find('/'); slash != std::string_view::npos) {
    r = m.substr(slash + 1);
  } else if (auto colon = m.find(':'); colon != std::string_view::npos) {
    r = m.substr(colon + 1);
  }
  add(r);
  std::string_view b = r;
  if (auto at = r.find('@'); at != std::string_view::npos) {
    b = r.substr(0, at);
    add(b);
  }
  if (b.ends_with("-high")) {
    add(b.substr(0, b.size() - 5));
  } else {
    add(std::string(b) + "-high");
  }
  if (auto at = m.find('@'); at != std::string_view::npos) {
    const std::string_view h = m.substr(0, at);
    add(h);
    if (h.ends_with("-high")) add(h.substr(0, h.size() - 5));
  }
  return out;
}

std::optional<ModelPrice> model_price_lookup(const UsageAnalyticsCatalog& c, std::string_view provider,
                                             std::string_view model) {
  const std::string key = ascii_lower(trim(provider));
  if (trim(model).empty()) return std::nullopt;
  const auto candidates = model_id_candidates(model);
  if (!key.empty())
    for (const auto& cand : candidates)
      if (auto it = c.prices_by_provider_model.find(price_key(key, cand)); it != c.prices_by_provider_model.end())
        return it->second;
  for (const auto& cand : candidates)
    if (auto it = c.prices_by_model.find(cand); it != c.prices_by_model.end()) return it->second;
  for (const auto& cand : candidates)
    if (auto p = builtin_price(cand)) return p;
  return std::nullopt;
}

}  // namespace vq::analytics
