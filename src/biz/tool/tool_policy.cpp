#include "biz/tool/tool_policy.hpp"

#include <algorithm>
#include <array>

#include "biz/provider/provider_targets.hpp"
#include "domain/provider/provider_instance.hpp"
#include "biz/tool/core_tool_registry.hpp"
#include "biz/tool/media/media_routing.hpp"
#include "common/util/ascii.hpp"
#include "common/util/unicode.hpp"
#include "domain/tool/tool_ids.hpp"

namespace vq::tool {

namespace {

using njson = nlohmann::json;

constexpr std::string_view kA = "@velquine/core/";
constexpr std::string_view kB = "@velquine.core/";
constexpr std::string_view kC = "@velquine/core:";
constexpr std::string_view kD = "@velquine.core:";

// The recall layer's own, narrower table of accepted forms.
const ToolFormTable& alias_table() {
  static const ToolFormTable table = [] {
    ToolFormTable t;
    t.add("tool.search", {kA, kB, kC}, "tool.search");
    t.add("tool_search", "tool.search");
    t.add("tool.invoke", {kA, kB, kC}, "tool.invoke");
    t.add("tool_invoke", "tool.invoke");
    t.add("file.read", {kA, kC, kD}, "file.hash_read");
    t.add("file.write", {kA, kC, kD}, "file.write");
    t.add("file.batch_write", {kA, kB, kC, kD}, "file.write");
    t.add("file_batch_write", {kA}, "file.write");
    for (auto f : {"agent.memory.read", "agent.memory.get", "agent.memory.list", "agent.memory.delete"})
      t.add(f, {kA, kB, kD}, "agent.memory.read");
    t.add("agent.memory.recall", {kA, kB, kC, kD}, "agent.memory.recall");
    for (auto f : {"agent.memory.write", "agent.memory.save", "agent.memory.update"})
      t.add(f, {kA, kB, kD}, "agent.memory.write");
    t.add("agent.send_mail", {kA, kB, kC, kD}, "agent.send_mail");
    for (auto f : {"agent.notice", "agent.request"}) t.add(f, {kA, kB, kD}, "agent.send_mail");
    t.add("openui.read", {kA, kB}, "openui.read");
    for (auto f : {"openui.list", "openui.schema"}) t.add(f, {kA, kB, kD}, "openui.read");
    t.add("skill.read", {kA, kB}, "skill.read");
    for (auto f : {"skill.load", "skill.search"}) t.add(f, {kA, kB, kD}, "skill.read");
    for (std::string_view id : {"connector.list", "connector.read", "connector.events", "connector.attach_stream",
                                "schedule.list", "schedule.upsert", "schedule.remove", "schedule.trigger",
                                "schedule.runs", "task.list", "task.read", "task.wait", "knowledge.read",
                                "knowledge.upsert"}) {
      t.add(id, {kA, kB}, id);
      t.add(underscore_form(id), id);
    }
    return t;
  }();
  return table;
}

// Web search is available when the policy leaves it on and a search target has a provider
// instance that is not switched off.
bool web_search_available(const njson& settings, const njson& instances) {
  // A list that is there but no array (null included) fails the check; a missing one passes it.
  const njson* disabled = nullptr;
  if (settings.is_object())
    if (auto policy = settings.find("toolPolicy"); policy != settings.end() && policy->is_object())
      if (auto list = policy->find("disabledTools"); list != policy->end()) disabled = &*list;
  if (disabled) {
    if (!disabled->is_array()) return false;
    for (const auto& entry : *disabled) {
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

std::string tool_alias_table(std::string_view name_in) {
  const std::string name(trim(name_in));
  if (auto browser = canonical_browser_tool_id(name)) return *browser;
  if (auto id = alias_table().find(name)) return std::string(*id);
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

bool same_document(const SharedJson& a, const SharedJson& b) {
  if (a == b) return true;
  return a && b && *a == *b;
}

ToolPolicyReading read_tool_policy(const std::shared_ptr<const ToolPolicySources>& sources) {
  ToolPolicyReading reading;
  if (!sources || !sources->settings_document || !sources->provider_instances) return reading;
  reading.present = true;
  // A source that throws leaves its document none.
  try {
    reading.settings = sources->settings_document();
  } catch (const std::exception&) {
  }
  SharedJson instances;
  try {
    instances = sources->provider_instances();
  } catch (const std::exception&) {
  }
  reading.instances = njson::array();
  if (!instances || !instances->is_array()) return reading;
  // The policy never reads an instance's accounts, whose use counts change with every model
  // call: left out, readings of an unchanged configuration stay equal from turn to turn.
  for (const auto& instance : *instances) {
    if (!instance.is_object()) {
      reading.instances.push_back(instance);
      continue;
    }
    njson kept = njson::object();
    for (const auto& [key, value] : instance.items())
      if (key != "accounts") kept[key] = value;
    reading.instances.push_back(std::move(kept));
  }
  return reading;
}

ToolExclusionMap apply_tool_policy(const std::shared_ptr<const ToolPolicySources>& sources,
                                   const std::vector<ToolDefinition>& definitions) {
  std::vector<std::string_view> names;
  names.reserve(definitions.size());
  for (const auto& d : definitions) names.push_back(d.name);
  return apply_tool_policy(read_tool_policy(sources), names);
}

ToolExclusionMap apply_tool_policy(const ToolPolicyReading& reading, const std::vector<std::string_view>& names) {
  ToolExclusionMap excluded;
  if (!reading.present) return excluded;
  static const njson kNone;
  const njson& settings = reading.settings ? *reading.settings : kNone;
  const njson& instances = reading.instances;
  std::optional<bool> search;
  std::optional<bool> decision;
  for (const std::string_view name : names) {
    const std::string n(name);
    if (settings.is_object() && is_tool_disabled_by_policy(settings, n)) {
      excluded[n] = "disabled";
    } else if (n == "@velquine.core:http.search") {
      if (!search) search = web_search_available(settings, instances);
      if (!*search) excluded[n] = "unconfigured";
    } else if (n == "@velquine.core:jev.decide") {
      if (!decision) decision = category_usable(settings, "decision", instances);
      if (!*decision) excluded[n] = "unconfigured";
    } else if (auto media = media_category_of_tool(n)) {
      // The media executor's own test: the model is offered exactly what a call would run.
      if (!vq::media::is_media_category_available(settings, instances, *media)) excluded[n] = "unconfigured";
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
