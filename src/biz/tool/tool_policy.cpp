#include "biz/tool/tool_policy.hpp"

#include <algorithm>
#include <array>

#include "biz/provider/provider_targets.hpp"
#include "domain/provider/provider_instance.hpp"
#include "biz/tool/core_tool_registry.hpp"
#include "common/util/ascii.hpp"
#include "common/util/unicode.hpp"

namespace vq::tool {

namespace {

using njson = nlohmann::json;

constexpr std::string_view kA = "@velquine/core/";
constexpr std::string_view kB = "@velquine.core/";
constexpr std::string_view kC = "@velquine/core:";
constexpr std::string_view kD = "@velquine.core:";

struct AliasTable {
  std::unordered_map<std::string, std::string> forms;  // accepted form -> canonical id

  void add(std::string_view canonical, std::string_view bare, std::initializer_list<std::string_view> prefixes,
           bool bare_too = true) {
    const std::string id = "@velquine.core:" + std::string(canonical);
    if (bare_too) forms.emplace(std::string(bare), id);
    for (auto p : prefixes) forms.emplace(std::string(p) + std::string(bare), id);
  }
};

const AliasTable& alias_table() {
  static const AliasTable table = [] {
    AliasTable t;
    t.add("tool.search", "tool.search", {kA, kB, kC});
    t.add("tool.search", "tool_search", {});
    t.add("tool.invoke", "tool.invoke", {kA, kB, kC});
    t.add("tool.invoke", "tool_invoke", {});
    t.add("file.hash_read", "file.read", {kA, kC, kD});
    t.add("file.write", "file.write", {kA, kC, kD});
    t.add("file.write", "file.batch_write", {kA, kB, kC, kD});
    t.add("file.write", "file_batch_write", {kA});
    for (auto f : {"agent.memory.read", "agent.memory.get", "agent.memory.list", "agent.memory.delete"})
      t.add("agent.memory.read", f, {kA, kB, kD});
    t.add("agent.memory.recall", "agent.memory.recall", {kA, kB, kC, kD});
    for (auto f : {"agent.memory.write", "agent.memory.save", "agent.memory.update"})
      t.add("agent.memory.write", f, {kA, kB, kD});
    t.add("agent.send_mail", "agent.send_mail", {kA, kB, kC, kD});
    for (auto f : {"agent.notice", "agent.request"}) t.add("agent.send_mail", f, {kA, kB, kD});
    t.add("openui.read", "openui.read", {kA, kB});
    for (auto f : {"openui.list", "openui.schema"}) t.add("openui.read", f, {kA, kB, kD});
    t.add("skill.read", "skill.read", {kA, kB});
    for (auto f : {"skill.load", "skill.search"}) t.add("skill.read", f, {kA, kB, kD});
    for (std::string_view id : {"connector.list", "connector.read", "connector.events", "connector.attach_stream",
                                "schedule.list", "schedule.upsert", "schedule.remove", "schedule.trigger",
                                "schedule.runs", "task.list", "task.read", "task.wait", "knowledge.read",
                                "knowledge.upsert"}) {
      std::string underscore(id);
      underscore[underscore.find('.')] = '_';
      t.add(id, id, {kA, kB});
      t.add(id, underscore, {});
    }
    return t;
  }();
  return table;
}

// Web search is available when the policy leaves it on and a search target has a provider
// instance that is not switched off.
bool web_search_available(const njson& settings, const njson& instances) {
  const njson disabled = settings.is_object() ? settings.value(njson::json_pointer("/toolPolicy/disabledTools"), njson())
                                              : njson();
  if (!disabled.is_null()) {
    if (!disabled.is_array()) return false;
    for (const auto& entry : disabled) {
      if (!entry.is_string()) return false;
      const auto& name = entry.get_ref<const std::string&>();
      for (std::string_view id : {"http", "http.search", "@velquine/core/http.search", "@velquine.core:http.search"})
        if (ascii_iequals(name, id)) return false;
    }
  }
  try {
    const auto targets = provider::resolve_category_targets(settings.is_object() ? settings : njson::object(),
                                                            instances, "search", std::nullopt, std::nullopt);
    for (const auto& target : targets) {
      const njson* instance = provider::find_provider_instance(instances, target.provider_instance_id);
      if (!instance) continue;
      auto enabled = instance->find("enabled");
      if (enabled == instance->end() || !enabled->is_boolean() || enabled->get<bool>()) return true;
    }
  } catch (const std::exception&) {
  }
  return false;
}

// A category of the settings is usable through its default primary or one of its entries.
bool category_usable(const njson& settings, std::string_view name, const njson& instances) {
  if (!settings.is_object()) return false;
  const njson category = settings.value(njson::json_pointer("/categories/" + std::string(name)), njson());
  if (!category.is_object()) return false;
  if (auto d = category.find("defaultPrimary"); d != category.end() && model_target_usable(*d, instances)) return true;
  if (auto p = category.find("primaries"); p != category.end() && p->is_array())
    for (const auto& entry : *p)
      if (category_entry_usable(entry, instances)) return true;
  return false;
}

std::string text_member(const njson& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? std::string(trim(it->get_ref<const std::string&>())) : std::string();
}

}  // namespace

std::optional<std::string> canonical_browser_tool_id(std::string_view name) {
  for (std::string_view prefix : {kA, kB, kC, kD, std::string_view("velquine.core/")}) {
    if (name.starts_with(prefix)) {
      name.remove_prefix(prefix.size());
      break;
    }
  }
  if (!name.starts_with("browser.") && !name.starts_with("browser_")) return std::nullopt;
  std::string_view action = name.substr(8);
  if (action.empty()) return std::nullopt;
  for (char c : action)
    if (!((c >= 'a' && c <= 'z') || c == '_')) return std::nullopt;
  if (action == "text" || action == "snapshot") action = "read";
  return "@velquine.core:browser." + std::string(action);
}

std::string tool_alias_table(std::string_view name_in) {
  const std::string name(trim(name_in));
  if (auto browser = canonical_browser_tool_id(name)) return *browser;
  const auto& forms = alias_table().forms;
  if (auto it = forms.find(name); it != forms.end()) return it->second;
  return name;
}

std::optional<std::string_view> resolve_meta_name(std::string_view name) {
  const std::string canonical = tool_alias_table(name);
  if (canonical == "@velquine.core:tool.search") return "@velquine.core:tool.search";
  if (canonical == "@velquine.core:tool.invoke") return "@velquine.core:tool.invoke";
  return std::nullopt;
}

std::optional<std::string_view> media_category_of_tool(std::string_view id) {
  if (id == "@velquine.core:image.generate") return "image";
  if (id == "@velquine.core:video.generate" || id == "@velquine.core:video.model_list") return "video";
  if (id == "@velquine.core:audio.generate") return "audio";
  if (id == "@velquine.core:music.generate") return "music";
  return std::nullopt;
}

bool model_target_usable(const njson& target, const njson& instances) {
  const std::string provider = text_member(target, "providerInstanceId");
  if (provider.empty() || text_member(target, "modelId").empty() || !instances.is_array()) return false;
  for (const auto& instance : instances) {
    if (!instance.is_object()) continue;
    if (auto e = instance.find("enabled"); e != instance.end() && e->is_boolean() && !e->get<bool>()) continue;
    if (text_member(instance, "name") == provider || text_member(instance, "id") == provider) return true;
  }
  return false;
}

bool category_entry_usable(const njson& entry, const njson& instances) {
  if (model_target_usable(entry, instances)) return true;
  if (!entry.is_object()) return false;
  if (auto d = entry.find("degradeEnabled"); d != entry.end() && d->is_boolean() && !d->get<bool>()) return false;
  if (auto f = entry.find("fallbacks"); f != entry.end() && f->is_array())
    for (const auto& fallback : *f)
      if (model_target_usable(fallback, instances)) return true;
  return false;
}

ToolExclusionMap apply_tool_policy(const std::shared_ptr<const ToolPolicySources>& sources,
                                   const std::vector<ToolDefinition>& definitions) {
  ToolExclusionMap excluded;
  if (!sources || !sources->settings_document || !sources->provider_instances) return excluded;
  njson settings;
  try {
    settings = sources->settings_document();
  } catch (const std::exception&) {
    settings = nullptr;
  }
  njson instances;
  try {
    instances = sources->provider_instances();
  } catch (const std::exception&) {
    instances = njson::array();
  }
  if (!instances.is_array()) instances = njson::array();
  std::optional<bool> search;
  std::optional<bool> decision;
  for (const auto& d : definitions) {
    const std::string& n = d.name;
    if (settings.is_object() && is_tool_disabled_by_policy(settings, n)) {
      excluded[n] = "disabled";
    } else if (n == "@velquine.core:http.search") {
      if (!search) search = web_search_available(settings, instances);
      if (!*search) excluded[n] = "unconfigured";
    } else if (n == "@velquine.core:jev.decide") {
      if (!decision) decision = category_usable(settings, "decision", instances);
      if (!*decision) excluded[n] = "unconfigured";
    } else if (auto media = media_category_of_tool(n)) {
      if (!category_usable(settings, *media, instances)) excluded[n] = "unconfigured";
    }
  }
  return excluded;
}

std::vector<ToolDefinition> filter_definitions_by_policy(const std::shared_ptr<const ToolPolicySources>& sources,
                                                         std::vector<ToolDefinition> definitions) {
  const auto excluded = apply_tool_policy(sources, definitions);
  if (excluded.empty()) return definitions;
  std::erase_if(definitions, [&](const ToolDefinition& d) { return excluded.contains(d.name); });
  return definitions;
}

}  // namespace vq::tool
