#include "domain/extension/extension_tool_id.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "common/error.hpp"
#include "common/util/ascii.hpp"
#include "common/util/unicode.hpp"
#include "domain/agent/capability_ref.hpp"
#include "domain/extension/package_id.hpp"

namespace vq::extension {
namespace {

std::optional<std::pair<std::string_view, std::string_view>> try_parse_scoped(std::string_view text) {
  try {
    return parse_scoped_resource_id(text);
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::string scoped_canonical(std::string_view package, std::string_view resource) {
  return canonical_package_id(package) + ":" + std::string(resource);
}

// A candidate is a display name unless it is an identifier: it must hold something besides
// ASCII letters, digits, ".", "/" and "_", and must not look like a tool reference.
std::optional<std::string> accepted_display_name(std::string_view candidate) {
  const std::string_view t = trim(candidate);
  if (t.empty() || t.front() == '@' || t.find(':') != std::string_view::npos) return std::nullopt;
  for (char c : t) {
    const bool identifier_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                 c == '.' || c == '/' || c == '_';
    if (!identifier_char) return std::string(t);
  }
  return std::nullopt;
}

std::optional<std::string> display_name_of(const ToolSpec& tool) {
  if (tool.name_zh)
    if (auto name = accepted_display_name(*tool.name_zh)) return name;
  return accepted_display_name(tool.name);
}

struct DisplayNameTable {
  std::shared_mutex mutex;
  std::map<std::string, std::string, std::less<>> names;
};

DisplayNameTable& display_names() {
  static DisplayNameTable table;  // lives for the process; never emptied
  return table;
}

void register_tool(std::map<std::string, std::string, std::less<>>& names, std::string_view package,
                   const ToolSpec& tool) {
  std::optional<std::string> display = display_name_of(tool);
  if (!display) return;
  try {
    const std::string qualified = qualify_tool_id(package, tool.id);
    names.insert_or_assign(ascii_lower(canonical_tool_id(qualified).value_or(qualified)), *display);
  } catch (const Error&) {
    for (std::string& variant : tool_name_variants(tool.id)) names.try_emplace(std::move(variant), *display);
  }
}

}  // namespace

std::string qualify_tool_id(std::string_view package_name, std::string_view tool_id) {
  if (auto scoped = try_parse_scoped(tool_id)) return scoped_canonical(scoped->first, scoped->second);
  auto capability = scoped_id::normalize_capability_id(package_name, tool_id);
  if (!capability.error.empty()) throw Error(capability.error);
  if (auto scoped = try_parse_scoped(capability.id)) return scoped_canonical(scoped->first, scoped->second);
  return capability.id;
}

std::optional<std::string> canonical_tool_id(std::string_view reference) {
  auto scoped = try_parse_scoped(reference);
  if (!scoped) return std::nullopt;
  auto capability = scoped_id::normalize_capability_id(scoped->first, scoped->second);
  if (!capability.error.empty()) return std::nullopt;
  return std::move(capability.id);
}

std::vector<std::string> tool_name_variants(std::string_view reference) {
  std::string_view last = reference;
  if (auto colon = last.rfind(':'); colon != std::string_view::npos) last.remove_prefix(colon + 1);
  if (auto slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
  const std::string base = ascii_lower(trim(last));
  std::vector<std::string> out;
  if (base.empty()) return out;
  auto add = [&out](std::string v) {
    for (const auto& have : out)
      if (have == v) return;
    out.push_back(std::move(v));
  };
  auto replaced = [&base](char from) {
    std::string v = base;
    for (char& c : v)
      if (c == from) c = '_';
    return v;
  };
  add(base);
  add(replaced('.'));
  add(replaced('-'));
  return out;
}

void register_tool_display_names(const ExtensionManifest& manifest) {
  DisplayNameTable& table = display_names();
  std::unique_lock lock(table.mutex);
  for (const auto& tool : manifest.tools) register_tool(table.names, manifest.id, tool);
  for (const auto& connector : manifest.connectors)
    for (const auto& tool : connector.host.tools) register_tool(table.names, manifest.id, tool);
  for (const auto& connector : manifest.connectors)
    for (const auto& tool : connector.agent.tools) register_tool(table.names, manifest.id, tool);
}

std::optional<std::string> tool_display_name(std::string_view key) {
  DisplayNameTable& table = display_names();
  std::shared_lock lock(table.mutex);
  auto it = table.names.find(key);
  if (it == table.names.end()) return std::nullopt;
  return it->second;
}

}  // namespace vq::extension
