// @velquine.core:video.model_list: the video models that can be called now, each with what it
// accepts (reference material per role, modes, parameters and their allowed values), and how
// the default video routing resolves.
#include "biz/tool/media/media_routing.hpp"
#include "biz/tool/media/media_tools.hpp"
#include "common/util/decimal.hpp"
#include "common/util/ascii.hpp"
#include "common/util/unicode.hpp"
#include "common/util/words.hpp"
#include "domain/model/model_names.hpp"
#include "common/util/unique_list.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

namespace vq::media {

namespace {

using nlohmann::json;

const json* find(const json& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

std::optional<std::string> nonblank_member(const json& o, std::string_view key) {
  const json* v = find(o, key);
  if (!v || !v->is_string() || trim(v->get_ref<const std::string&>()).empty()) return std::nullopt;
  return std::string(trim(v->get_ref<const std::string&>()));
}

std::optional<std::string> pointer_text(const json& o, const std::string& pointer) {
  const json::json_pointer p(pointer);
  if (!o.is_object() || !o.contains(p) || !o.at(p).is_string()) return std::nullopt;
  const std::string_view t = trim(o.at(p).get_ref<const std::string&>());
  return t.empty() ? std::nullopt : std::optional<std::string>(std::string(t));
}

std::uint64_t count_or_zero(const json* v) {
  if (v && v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v && v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return 0;
}

bool nonempty_array(const json* v) { return v && v->is_array() && !v->empty(); }

std::string canonical_reference_role(std::string_view name) {
  const std::string n = ascii_lower(trim(name));
  if (n == "firstframe" || n == "imageurl" || n == "image_url") return "first_frame";
  if (n == "lastframe" || n == "endimageurl" || n == "end_image_url") return "last_frame";
  for (std::string_view kind : {"image", "video", "audio"}) {
    const std::string k(kind);
    if (n == "reference" + k + "s" || n == "reference" + k || n == "reference_" + k) return "reference_" + k + "s";
  }
  return n;
}

bool is_reference_role(const std::string& role) {
  return role == "first_frame" || role == "last_frame" || role == "reference_images" || role == "reference_videos" ||
         role == "reference_audios";
}

json reference_constraints(const json& model) {
  if (const json* ops = find(model, "operations"); nonempty_array(ops)) {
    json modes = json::object(), max_by_role = json::object();
    std::uint64_t max_total = 0;
    for (const json& op : *ops) {
      const json* constraints = find(op, "input_constraints");
      if (!constraints || !constraints->is_object()) continue;
      for (const auto& [mode, c] : constraints->items()) {
        json record{{"minReferences", count_or_zero(find(c, "min_references"))},
                    {"maxReferences", count_or_zero(find(c, "max_references"))},
                    {"allowedReferenceRoles",
                     find(c, "allowed_reference_roles") ? *find(c, "allowed_reference_roles") : json::array()}};
        if (const json* v = find(c, "reference_counts_by_role"); v && !v->is_null())
          record["referenceCountsByRole"] = *v;
        if (const json* v = find(c, "required_any_reference_roles"); nonempty_array(v))
          record["requiredAnyReferenceRoles"] = *v;
        if (const json* v = find(c, "max_duration_by_reference_role"); v && v->is_object() && !v->empty())
          record["maxDurationByReferenceRole"] = *v;
        if (!modes.contains(mode) ||
            record["maxReferences"].get<std::uint64_t>() > modes[mode]["maxReferences"].get<std::uint64_t>())
          modes[mode] = record;
        const std::uint64_t max_refs = count_or_zero(find(c, "max_references"));
        max_total = std::max(max_total, max_refs);
        const auto raise = [&](const std::string& role, std::uint64_t value) {
          if (!max_by_role.contains(role) || max_by_role[role].get<std::uint64_t>() < value) max_by_role[role] = value;
        };
        std::set<std::string> named;
        if (const json* counts = find(c, "reference_counts_by_role"); counts && counts->is_object())
          for (const auto& [role, spec] : counts->items()) {
            named.insert(role);
            raise(role, count_or_zero(find(spec, "maximum")));
          }
        if (const json* roles = find(c, "allowed_reference_roles"); roles && roles->is_array())
          for (const json& role : *roles)
            if (role.is_string() && !named.count(role.get<std::string>())) raise(role.get<std::string>(), max_refs);
      }
    }
    return json{{"max_total_references", max_total}, {"modes", modes}, {"maxCountsByRole", max_by_role}};
  }
  if (const json* mappings = find(model, "parameterMappings"); nonempty_array(mappings)) {
    UniqueList<std::string> mapped;
    std::map<std::string, std::uint64_t> slots;
    for (const json& m : *mappings) {
      auto param = nonblank_member(m, "param");
      if (!param) continue;
      mapped.add(*param);
      const auto open = param->find('[');
      if (open != std::string::npos && param->back() == ']') {
        const std::string index = param->substr(open + 1, param->size() - open - 2);
        // An unsigned index ("+1" too); one past 64 bits is no index, and the count saturates.
        if (const auto n = parse_unsigned_decimal(index)) {
          const std::string role = canonical_reference_role(param->substr(0, open));
          slots[role] = std::max<std::uint64_t>(slots[role], *n == UINT64_MAX ? *n : *n + 1);
          continue;
        }
      }
      const std::string role = canonical_reference_role(*param);
      if (is_reference_role(role)) slots[role] = std::max<std::uint64_t>(slots[role], 1);
    }
    json max_by_role = json::object(), reference_slots = json::object();
    std::uint64_t total = 0;
    for (const auto& [role, count] : slots) {
      reference_slots[role] = count;
      std::string name = role;
      if (role == "reference_images") name = "reference_image";
      if (role == "reference_videos") name = "reference_video";
      if (role == "reference_audios") name = "reference_audio";
      max_by_role[name] = count;
      total += count;
    }
    return json{{"maxCountsByRole", max_by_role},
                {"max_total_references", total},
                {"modes", json::object()},
                {"mappedParameters", mapped.items()},
                {"referenceSlots", reference_slots}};
  }
  return json{{"modes", json::object()}, {"maxCountsByRole", json::object()}};
}

json input_modes(const json& model, const std::string& model_id) {
  std::set<std::string> modes;
  if (const json* ops = find(model, "operations"); nonempty_array(ops)) {
    for (const json& op : *ops) {
      if (const json* m = find(op, "input_modes"); m && m->is_array())
        for (const json& e : *m)
          if (e.is_string()) modes.insert(e.get<std::string>());
      if (const json* c = find(op, "input_constraints"); c && c->is_object())
        for (const auto& [name, _] : c->items()) modes.insert(name);
    }
  } else if (const json* mappings = find(model, "parameterMappings"); nonempty_array(mappings)) {
    for (const json& m : *mappings) {
      auto param = nonblank_member(m, "param");
      if (!param) continue;
      const std::string role = canonical_reference_role(ascii_lower(param->substr(0, param->find('['))));
      if (role == "prompt" || role == "negative_prompt" || role == "text")
        modes.insert("text");
      else if (role == "first_frame" || role == "last_frame")
        modes.insert("image");
      else if (is_reference_role(role))
        modes.insert("reference");
    }
  } else {
    std::string task;
    if (const json* t = find(model, "taskType"); t && t->is_string())
      task = t->get<std::string>();
    else if (t && t->is_array())
      for (const json& e : *t)
        if (e.is_string()) task += (task.empty() ? "" : " ") + e.get<std::string>();
    task = ascii_lower(task);
    if (task.find("text") != std::string::npos || task.find("prompt") != std::string::npos) modes.insert("text");
    if (task.find("image") != std::string::npos) modes.insert("image");
    if (task.find("reference") != std::string::npos || ascii_lower(model_id).find("reference") != std::string::npos)
      modes.insert("reference");
  }
  return json(std::vector<std::string>(modes.begin(), modes.end()));
}

std::optional<std::string> localized_description(const json& p) {
  for (const char* pointer : {"/locales/zh-CN/description", "/locales/en/description"})
    if (auto t = pointer_text(p, pointer)) return t;
  return std::nullopt;
}

json parameter_constraints(const json& model) {
  json out = json::array();
  if (const json* ops = find(model, "operations"); nonempty_array(ops)) {
    std::vector<std::string> order;
    std::map<std::string, json> merged;
    std::map<std::string, std::map<std::string, json>> values_by_mode, strings_by_mode, default_by_mode;
    // What each merged list holds already (the lists live in `merged`, whose nodes stay put).
    std::map<const json*, std::unordered_set<json>> held;
    const auto add_distinct = [&held](json& list, const json& values) {
      if (!values.is_array()) return;
      std::unordered_set<json>& seen = held[&list];
      if (seen.empty())
        for (const json& v : list) seen.insert(v);
      for (const json& v : values)
        if (seen.insert(v).second) list.push_back(v);
    };
    for (const json& op : *ops) {
      std::vector<std::string> op_modes;
      if (const json* m = find(op, "input_modes"); m && m->is_array())
        for (const json& e : *m)
          if (e.is_string()) op_modes.push_back(e.get<std::string>());
      if (op_modes.empty()) op_modes.push_back("default");
      const json* params = find(op, "parameters");
      if (!params || !params->is_array()) continue;
      for (const json& p : *params) {
        auto name = nonblank_member(p, "name");
        if (!name) continue;
        const json* values = find(p, "values");
        if (*name == "n" && values && *values == json::array({1})) continue;
        if (!merged.count(*name)) {
          order.push_back(*name);
          merged[*name] =
              json{{"name", *name}, {"type", nonblank_member(p, "type").value_or("string")}, {"required", false}};
        }
        json& c = merged[*name];
        if (const json* r = find(p, "required"); r && r->is_boolean() && r->get<bool>()) c["required"] = true;
        for (const char* key : {"default", "minimum", "maximum"})
          if (const json* v = find(p, key); v && !c.contains(key)) c[key] = *v;
        if (values) {
          if (!c.contains("values")) c["values"] = json::array();
          add_distinct(c["values"], *values);
        }
        const json* string_values = find(p, "string_values");
        if (string_values) {
          if (!c.contains("stringValues")) c["stringValues"] = json::array();
          add_distinct(c["stringValues"], *string_values);
        }
        for (const std::string& mode : op_modes) {
          if (values) values_by_mode[*name][mode] = *values;
          if (string_values) strings_by_mode[*name][mode] = *string_values;
          if (const json* d = find(p, "default")) default_by_mode[*name][mode] = *d;
        }
        if (!c.contains("description"))
          if (auto d = localized_description(p)) c["description"] = *d;
      }
    }
    const auto disagree = [](const std::map<std::string, json>& by_mode) {
      for (const auto& [_, v] : by_mode)
        if (v != by_mode.begin()->second) return true;
      return false;
    };
    for (const std::string& name : order) {
      json c = merged[name];
      if (disagree(values_by_mode[name])) c["valuesByMode"] = json(values_by_mode[name]);
      if (disagree(strings_by_mode[name])) c["stringValuesByMode"] = json(strings_by_mode[name]);
      if (disagree(default_by_mode[name])) c["defaultByMode"] = json(default_by_mode[name]);
      out.push_back(std::move(c));
    }
  } else if (const json* mappings = find(model, "parameterMappings"); nonempty_array(mappings)) {
    for (const json& m : *mappings) {
      auto param = nonblank_member(m, "param");
      if (!param || is_reference_role(canonical_reference_role(param->substr(0, param->find('['))))) continue;
      const std::string lower = ascii_lower(*param);
      std::string type = "string";
      if (lower == "width" || lower == "height" || lower == "duration" || lower == "steps" || lower == "seconds")
        type = "integer";
      if (lower == "scale" || lower == "cfg" || lower == "denoise") type = "number";
      const std::string node = nonblank_member(m, "nodeId").value_or(nonblank_member(m, "node").value_or("?"));
      const std::string field = nonblank_member(m, "field").value_or(nonblank_member(m, "fieldName").value_or("?"));
      out.push_back(json{{"name", *param},
                         {"type", type},
                         {"required", false},
                         {"description", "映射到工作流节点 " + node + " 的字段 " + field}});
    }
  }
  return out;
}

std::optional<json> build_entry(const std::string& provider, const json& model, bool ready, bool include_unconfigured) {
  const json* id_value = find(model, "id");
  if (!id_value) id_value = find(model, "model");
  if (!id_value || !id_value->is_string() || trim(id_value->get_ref<const std::string&>()).empty()) return std::nullopt;
  const std::string model_id(trim(id_value->get_ref<const std::string&>()));
  std::string name = model_id;
  for (const char* key : {"name", "title", "displayName", "display_name"})
    if (auto n = nonblank_member(model, key)) {
      name = *n;
      break;
    }
  UniqueList<std::string> aliases;
  const auto add_alias = [&](const std::optional<std::string>& a) {
    if (a && *a != model_id) aliases.add(*a);
  };
  if (const json* list = find(model, "aliases"); list && list->is_array())
    for (const json& a : *list)
      if (a.is_string() && !trim(a.get_ref<const std::string&>()).empty())
        add_alias(std::string(trim(a.get_ref<const std::string&>())));
  add_alias(nonblank_member(model, "slug"));
  add_alias(nonblank_member(model, "model"));
  json entry{{"selector", provider + "/" + model_id},
             {"provider", provider},
             {"modelId", model_id},
             {"name", name},
             {"aliases", aliases.items()}};
  if (auto p = find(model, "protocol") ? nonblank_member(model, "protocol") : nonblank_member(model, "wireProtocol"))
    entry["protocol"] = *p;
  std::optional<std::string> description = pointer_text(model, "/locales/zh-CN/description");
  if (!description) description = nonblank_member(model, "description");
  if (!description) description = nonblank_member(model, "title");
  if (!description) description = pointer_text(model, "/locales/en/description");
  if (description) entry["description"] = *description;
  entry["inputModes"] = input_modes(model, model_id);
  entry["referenceConstraints"] = reference_constraints(model);
  entry["parameterConstraints"] = parameter_constraints(model);
  const json& refs = entry["referenceConstraints"];
  const bool declared = (refs["modes"].is_object() && !refs["modes"].empty()) ||
                        (refs["maxCountsByRole"].is_object() && !refs["maxCountsByRole"].empty()) ||
                        !entry["parameterConstraints"].empty();
  entry["constraintsStatus"] = declared ? "declared" : "unknown_upstream";
  if (include_unconfigured) entry["credentialReady"] = ready;
  return entry;
}

// Letters and digits of every script kept, ASCII letters lower-cased: "可灵" finds "可灵视频".
std::string normalized(std::string_view text) { return match_key(text); }

std::vector<std::string> entry_names(const json& e) {
  std::vector<std::string> names{e["selector"].get<std::string>(), e["modelId"].get<std::string>()};
  for (const json& a : e["aliases"]) names.push_back(a.get<std::string>());
  return names;
}

// The matching entry's index, or the up to three candidate selectors.
std::variant<std::size_t, std::vector<std::string>> match_video_model(const std::vector<json>& entries,
                                                                      std::string_view text) {
  const std::string_view t = trim(text);
  for (std::size_t i = 0; i < entries.size(); ++i)
    for (const auto& n : entry_names(entries[i]))
      if (ascii_iequals(n, t)) return i;
  const std::string nt = normalized(t);
  std::vector<std::size_t> fuzzy;
  for (std::size_t i = 0; i < entries.size(); ++i)
    for (const auto& n : entry_names(entries[i]))
      if (!nt.empty() && normalized(n).find(nt) != std::string::npos) {
        fuzzy.push_back(i);
        break;
      }
  if (fuzzy.size() == 1) return fuzzy.front();
  std::vector<std::pair<std::size_t, std::string>> scored;
  for (const json& e : entries) {
    const std::string selector = e["selector"].get<std::string>();
    const std::string ns = normalized(selector);
    std::size_t score = shared_prefix_chars(ns, nt);
    if (!nt.empty() && ns.find(nt) != std::string::npos) score += 8;
    scored.emplace_back(score, selector);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::vector<std::string> candidates;
  for (std::size_t i = 0; i < scored.size() && i < 3; ++i) candidates.push_back(scored[i].second);
  return candidates;
}

bool matches_filter(const json& e, const std::optional<std::string>& provider,
                    const std::optional<std::string>& query) {
  if (provider && !ascii_iequals(e["provider"].get<std::string>(), *provider)) return false;
  if (!query) return true;
  const std::string q = to_lower(*query);
  std::string h;
  for (const char* key : {"selector", "modelId", "name", "description"})
    if (e.contains(key)) h += e[key].get<std::string>() + " ";
  for (const json& a : e["aliases"]) h += a.get<std::string>() + " ";
  h = to_lower(h);
  if (h.find(q) != std::string::npos) return true;
  for (const std::string_view word : split_white_space(q))
    if (char_count(word) >= 2 && h.find(word) != std::string::npos) return true;
  return false;
}

json describe_media_target(const json& target) {
  const std::string provider = nonblank_member(target, "providerInstanceId").value_or("");
  const std::string model = nonblank_member(target, "modelId").value_or("");
  json out{{"provider", provider},
           {"modelId", model},
           {"selector", !provider.empty() && !model.empty() ? json(provider + "/" + model) : json(nullptr)}};
  if (const json* w = find(target, "wireProtocol")) out["wireProtocol"] = *w;
  return out;
}

}  // namespace

ToolOutput list_video_models(const json& root, const json& providers, const json& args) {
  const auto query = nonblank_member(args, "query");
  const auto model = nonblank_member(args, "model");
  const auto provider_filter = nonblank_member(args, "provider");
  const bool include_unconfigured = find(args, "includeUnconfigured") && args["includeUnconfigured"].is_boolean() &&
                                    args["includeUnconfigured"].get<bool>();
  std::uint64_t limit = 30;
  // A limit of 2^63 or more is held as unsigned: large, so it takes the cap.
  if (const json* l = find(args, "limit"); l && l->is_number_integer() &&
                                           (l->is_number_unsigned() || l->get<std::int64_t>() >= 0))
    limit = l->get<std::uint64_t>();
  limit = std::clamp<std::uint64_t>(limit, 1, 100);

  std::vector<json> entries;
  if (providers.is_array())
    for (const json& p : providers) {
      const json* enabled = find(p, "enabled");
      if (enabled && enabled->is_boolean() && !enabled->get<bool>()) continue;
      const bool ready = is_provider_credential_ready(p);
      const auto name = nonblank_member(p, "name");
      if ((!ready && !include_unconfigured) || !name) continue;
      if (const json* models = find(p, "modelObjects"); models && models->is_array())
        for (const json& m : *models)
          if (model_supports_media_category(m, "video"))
            if (auto e = build_entry(*name, m, ready, include_unconfigured)) entries.push_back(std::move(*e));
    }
  std::stable_sort(entries.begin(), entries.end(), [](const json& a, const json& b) {
    return std::pair(a["provider"].get<std::string>(), a["modelId"].get<std::string>()) <
           std::pair(b["provider"].get<std::string>(), b["modelId"].get<std::string>());
  });

  std::vector<json> filtered;
  if (model) {
    auto matched = match_video_model(entries, *model);
    if (auto* candidates = std::get_if<std::vector<std::string>>(&matched)) {
      std::string joined;
      for (const auto& c : *candidates) joined += (joined.empty() ? "" : ", ") + c;
      return tool_output_error("video model '" + *model + "' was not found; closest candidates: " + joined,
                               json{{"model", *model}, {"candidates", *candidates}});
    }
    filtered.push_back(entries[std::get<std::size_t>(matched)]);
  } else {
    for (const json& e : entries)
      if (matches_filter(e, provider_filter, query)) filtered.push_back(e);
  }

  const json::json_pointer video("/categories/video");
  const json config = root.is_object() && root.contains(video) ? root.at(video) : json(nullptr);
  json routing = json::object();
  const json* primary = find(config, "defaultPrimary");
  routing["defaultPrimary"] = primary && primary->is_object() ? describe_media_target(*primary) : json(nullptr);
  const json* group = find(config, "defaultGroupId");
  routing["defaultGroupId"] = group && group->is_string() ? *group : json(nullptr);
  if (primary && primary->is_object()) {
    const json summary = routing["defaultPrimary"];
    std::optional<std::size_t> hit;
    if (summary["selector"].is_string()) {
      const std::string_view selector = trim(summary["selector"].get_ref<const std::string&>());
      for (std::size_t i = 0; i < entries.size() && !hit; ++i)
        if (ascii_iequals(entries[i]["selector"].get<std::string>(), selector)) hit = i;
    }
    if (!hit && !summary["modelId"].get<std::string>().empty())
      if (auto m = match_video_model(entries, summary["modelId"].get<std::string>());
          std::holds_alternative<std::size_t>(m))
        hit = std::get<std::size_t>(m);
    routing["defaultPrimaryAvailable"] = hit.has_value();
    if (hit) routing["resolvedSelector"] = entries[*hit]["selector"];
  }
  if (routing["defaultPrimary"].is_null() && routing["defaultGroupId"].is_null()) {
    routing["autoSelectedSelector"] = entries.empty() ? json(nullptr) : entries.front()["selector"];
    routing["note"] = "未配置默认视频路由，将自动选用首个已启用视频模型的 selector。";
  }
  json groups = json::array();
  if (const json* primaries = find(config, "primaries"); primaries && primaries->is_array())
    for (const json& entry : *primaries) {
      auto id = nonblank_member(entry, "id");
      if (!id) continue;
      json g{{"id", *id},
             {"selector", "group:" + *id},
             {"name", find(entry, "name") && entry["name"].is_string() ? entry["name"] : json("")},
             {"primary", find(entry, "modelId") && find(entry, "providerInstanceId") ? describe_media_target(entry)
                                                                                     : json(nullptr)},
             {"fallbacks", json::array()}};
      if (const json* f = find(entry, "fallbacks"); f && f->is_array())
        for (const json& t : *f) g["fallbacks"].push_back(describe_media_target(t));
      if (const json* d = find(entry, "degradeEnabled"); d && d->is_boolean()) g["degradeEnabled"] = *d;
      groups.push_back(std::move(g));
    }
  json models = json::array();
  for (std::size_t i = 0; i < filtered.size() && i < limit; ++i) models.push_back(filtered[i]);
  return ToolOutput{std::nullopt,
                    json{{"defaultRouting", routing},
                         {"groups", groups},
                         {"totalAvailable", entries.size()},
                         {"totalMatched", filtered.size()},
                         {"models", models}},
                    true};
}

}  // namespace vq::media
