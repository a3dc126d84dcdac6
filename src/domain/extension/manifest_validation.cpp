#include "domain/extension/manifest_validation.hpp"

#include <set>

#include "common/error.hpp"
#include "common/util/ascii.hpp"
#include "common/util/unicode.hpp"
#include "domain/extension/package_id.hpp"
#include "domain/mcp/mcp_server_config.hpp"

namespace vq::extension {
namespace {

constexpr std::string_view kIdReason = "must be alphanumeric, dots, dashes, or underscores";
constexpr std::string_view kManifestIdReason = "must be alphanumeric, dots, dashes, or underscores (max 128 chars)";

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

bool blank(std::string_view s) noexcept { return trim(s).empty(); }

constexpr bool is_ascii_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool only(std::string_view s, std::string_view extra) noexcept {
  for (char c : s)
    if (!is_ascii_alnum(c) && extra.find(c) == std::string_view::npos) return false;
  return true;
}

// Tested as written: surrounding spaces fail.
bool is_declaration_id(std::string_view id) noexcept {
  return !id.empty() && id.size() <= 128 && only(id, "-./:@_");
}

bool is_manifest_version(std::string_view version) noexcept {
  const std::string_view t = trim(version);
  return !t.empty() && t.size() <= 32 && only(t, "+-.");
}

std::string position_label(std::size_t index) { return "#" + std::to_string(index); }

bool is_official(std::string_view manifest_id) {
  constexpr std::string_view prefix = "@velquine.";
  return manifest_id.starts_with(prefix) || canonical_package_id(manifest_id).starts_with(prefix);
}

// Outside the extension: a NUL, a leading separator or a drive prefix ("C:").
bool escapes_extension(std::string_view p) noexcept {
  if (p.find('\0') != std::string_view::npos) return true;
  if (p.front() == '/' || p.front() == '\\') return true;
  const char c = p.front();
  return p.size() >= 2 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) && p[1] == ':';
}

template <class F>
bool any_component(std::string_view p, F&& pred) {
  std::size_t start = 0;
  while (true) {
    const std::size_t sep = p.find_first_of("/\\", start);
    if (pred(p.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start))) return true;
    if (sep == std::string_view::npos) return false;
    start = sep + 1;
  }
}

using NameTable = std::set<std::string, std::less<>>;

// Inserts; false when the value was there already.
bool claim(NameTable& table, std::string_view value) { return table.emplace(value).second; }

// The declaration-id rules shared by every declaration kind that carries one.
void check_declared_id(std::string_view id, std::string_view id_field, std::string_view kind) {
  if (blank(id)) throw ManifestError::empty_field(id_field);
  if (!is_declaration_id(id)) throw ManifestError::invalid_id(kind, id, kIdReason);
}

void check_renderer(const ExtensionManifest& m, const RendererSpec& r) {
  const auto spec = [&](std::string_view reason) { return ManifestError::invalid_spec("renderer", r.id, reason); };
  if (blank(r.title)) throw spec("title must not be empty");
  if (r.placements.empty()) throw spec("placements must not be empty");
  if (r.default_placement &&
      std::find(r.placements.begin(), r.placements.end(), *r.default_placement) == r.placements.end())
    throw spec("defaultPlacement must be included in placements");
  if (r.surface == RendererSurface::NativeWebview) {
    if (!is_official(m.id)) throw spec("native-webview surface is restricted to official @velquine.* packages");
    bool allowed = false;
    for (const auto& p : r.permissions) allowed = allowed || trim(p) == "host.nativeWebview";
    if (!allowed) throw spec("native-webview renderer requires 'host.nativeWebview' permission");
    if (r.entry && !blank(*r.entry))
      if (auto problem = check_html_entry_path("renderer.entry", *r.entry)) throw spec(*problem);
  } else {
    if (!r.entry) throw spec("entry is required for sandbox-frame renderer");
    if (auto problem = check_html_entry_path("renderer.entry", *r.entry)) throw spec(*problem);
  }
  for (const auto& tool : r.allowed_tools)
    if (blank(tool)) throw spec("allowedTools must not contain empty tool names");
}

void check_connectors(const ExtensionManifest& m) {
  NameTable ids, names;
  const auto take_name = [&](const std::string& local, const std::string& id) {
    if (!claim(names, local)) throw ManifestError::duplicate_id("connector resource", id);
  };
  for (const auto& c : m.connectors) {
    check_declared_id(c.id, "connector.id", "connector");
    if (!claim(ids, c.id)) throw ManifestError::duplicate_id("connector", c.id);
    if (blank(c.name)) throw ManifestError::invalid_spec("connector", c.id, "name must not be empty");
    for (const auto& t : c.host.tools)
      take_name(validate_tool_spec("connector host tool", "connector host tool.id", m.id, t), t.id);
    for (const auto& t : c.agent.tools)
      take_name(validate_tool_spec("connector agent tool", "connector agent tool.id", m.id, t), t.id);
    for (const auto& s : c.agent.skills)
      take_name(validate_skill_spec("connector agent skill", "connector agent skill.id", m.id, s), s.id);
    bool blank_event = false;
    for (const auto& e : c.host.inbound_events) blank_event = blank_event || blank(e);
    if (blank_event || (c.host.stream_sink_event && blank(*c.host.stream_sink_event)))
      throw ManifestError::invalid_spec("connector", c.id, "host event names must not be empty");
  }
}

// Message channels, event channels and deliverable templates: ids, repeats and name;
// `more` checks what is particular to the kind.
template <class Spec, class More>
void check_plain_declarations(const std::vector<Spec>& list, std::string_view kind, std::string_view id_field,
                              More&& more) {
  NameTable ids;
  for (const Spec& s : list) {
    check_declared_id(s.id, id_field, kind);
    if (!claim(ids, s.id)) throw ManifestError::duplicate_id(kind, s.id);
    if (blank(s.name)) throw ManifestError::invalid_spec(kind, s.id, "name must not be empty");
    if (auto reason = more(s)) throw ManifestError::invalid_spec(kind, s.id, reason);
  }
}

// A plain list of paths: none blank, and each a module path when `module_label` is given.
void check_path_list(const std::vector<std::string>& list, std::string_view kind, std::string_view blank_reason,
                     std::string_view module_label) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (blank(list[i])) throw ManifestError::invalid_spec(kind, position_label(i), blank_reason);
    if (module_label.empty()) continue;
    if (auto problem = check_wasm_module_path(module_label, list[i]))
      throw ManifestError::invalid_spec(kind, position_label(i), *problem);
  }
}

void check_ui_panel(const ExtensionManifest& m, const std::string& key, const ProviderDriverUiPanel& panel) {
  const auto spec = [&](std::string_view reason) { return ManifestError::invalid_spec("provider driver", key, reason); };
  if (panel.api_version != 1) throw spec("uiPanel.apiVersion must be 1");
  if (auto problem = check_html_entry_path("uiPanel.entry", panel.entry)) throw spec(*problem);
  if (panel.actions.empty()) throw spec("uiPanel.actions must not be empty");
  NameTable tools;
  for (const auto& t : m.tools) {
    try {
      tools.insert(resolve_scoped_resource_id(m.id, "tool", t.id));
    } catch (const ManifestError&) {
      // A tool whose id does not resolve offers no action.
    }
  }
  NameTable seen;
  for (const auto& raw : panel.actions) {
    const std::string_view action = trim(raw);
    if (action.empty()) throw spec("uiPanel.actions must not contain empty tool ids");
    const std::string local = resolve_scoped_resource_id(m.id, "providerDrivers[].uiPanel.actions", action);
    if (!claim(seen, local)) throw ManifestError::duplicate_id("provider driver ui action", action);
    if (!tools.contains(local))
      throw spec(concat({"uiPanel action '", action, "' must reference a tool declared in this package"}));
  }
}

void check_provider_drivers(const ExtensionManifest& m) {
  NameTable keys;
  for (std::size_t i = 0; i < m.provider_drivers.size(); ++i) {
    const ProviderDriverSpec& d = m.provider_drivers[i];
    const std::string key(trim(d.driver_key));
    if (key.empty()) throw ManifestError::invalid_spec("provider driver", position_label(i), "driverKey must not be empty");
    if (!claim(keys, ascii_lower(key))) throw ManifestError::duplicate_id("provider driver", key);
    const std::pair<std::string_view, const std::optional<std::string>*> refs[] = {
        {"providerDrivers[].discoverTool", &d.discover_tool},   {"providerDrivers[].mediaSubmitTool", &d.media_submit_tool},
        {"providerDrivers[].mediaPollTool", &d.media_poll_tool}, {"providerDrivers[].quotaTool", &d.quota_tool},
        {"providerDrivers[].inferTool", &d.infer_tool},         {"providerDrivers[].searchTool", &d.search_tool},
        {"providerDrivers[].decideTool", &d.decide_tool}};
    for (const auto& [label, ref] : refs)
      if (*ref && !blank(**ref)) resolve_scoped_resource_id(m.id, label, trim(**ref));
    if (d.ui_panel) check_ui_panel(m, key, *d.ui_panel);
  }
}

void check_round_trip(const ExtensionManifest& m) {
  const std::string text = write_manifest_json(m);
  ExtensionManifest back;
  try {
    back = manifest_from_json_text(text);
  } catch (const json::Error& e) {
    throw ManifestError::deserialize_failed(e.what());
  }
  if (back != m) throw ManifestError::serialize_failed("Round-trip deserialization did not yield an identical manifest");
}

void check_manifest(const ExtensionManifest& m) {
  if (blank(m.id)) throw ManifestError::empty_field("id");
  if (!is_declaration_id(m.id)) throw ManifestError::invalid_id("manifest", m.id, kManifestIdReason);
  if (blank(m.name)) throw ManifestError::empty_field("name");
  if (blank(m.version)) throw ManifestError::empty_field("version");
  if (!is_manifest_version(m.version))
    throw ManifestError::invalid_version(m.version, "must be a valid semantic version string");

  // Skills and tools share one table of local names.
  NameTable skill_ids, tool_ids, names;
  for (const auto& s : m.skills) {
    const std::string local = validate_skill_spec("skill", "skill.id", m.id, s);
    if (!claim(skill_ids, s.id)) throw ManifestError::duplicate_id("skill", s.id);
    if (!claim(names, local)) throw ManifestError::duplicate_id("resource", s.id);
  }
  for (const auto& t : m.tools) {
    const std::string local = validate_tool_spec("tool", "tool.id", m.id, t);
    if (!claim(tool_ids, t.id)) throw ManifestError::duplicate_id("tool", t.id);
    if (!claim(names, local)) throw ManifestError::duplicate_id("resource", t.id);
  }

  NameTable renderer_ids, renderer_names;
  for (const auto& r : m.renderers) {
    check_declared_id(r.id, "renderer.id", "renderer");
    const std::string local = resolve_scoped_resource_id(m.id, "renderer", r.id);
    check_renderer(m, r);
    const bool new_id = claim(renderer_ids, r.id);
    if (!claim(renderer_names, local) || !new_id) throw ManifestError::duplicate_id("renderer", r.id);
  }

  check_connectors(m);
  check_plain_declarations(m.message_channels, "message_channel", "message_channel.id",
                           [](const MessageChannelSpec& c) -> const char* {
                             return blank(c.provider) ? "provider must not be empty" : nullptr;
                           });
  check_plain_declarations(m.event_channels, "event_channel", "event_channel.id",
                           [](const EventChannelSpec& c) -> const char* {
                             return blank(c.event_type) ? "event_type must not be empty" : nullptr;
                           });
  check_plain_declarations(m.deliverable_templates, "deliverable_template", "deliverable_template.id",
                           [](const DeliverableTemplateSpec& t) -> const char* {
                             if (blank(t.format)) return "format must not be empty";
                             if (blank(t.template_file)) return "template_file path must not be empty";
                             return nullptr;
                           });
  check_path_list(m.providers, "provider", "provider module path must not be empty", "provider module");
  check_provider_drivers(m);
  check_path_list(m.channels, "channel", "channel path must not be empty", "channel module");
  check_path_list(m.themes, "theme", "theme path must not be empty", "");
  check_path_list(m.services, "service", "service module path must not be empty", "service module");
  check_round_trip(m);
}

}  // namespace

ManifestError ManifestError::empty_field(std::string_view field) {
  return {Kind::EmptyField, concat({"Field '", field, "' must not be empty"})};
}
ManifestError ManifestError::invalid_id(std::string_view kind, std::string_view id, std::string_view reason) {
  return {Kind::InvalidId, concat({"Invalid ", kind, " ID '", id, "': ", reason})};
}
ManifestError ManifestError::invalid_version(std::string_view version, std::string_view reason) {
  return {Kind::InvalidVersion, concat({"Invalid version '", version, "': ", reason})};
}
ManifestError ManifestError::duplicate_id(std::string_view kind, std::string_view id) {
  return {Kind::DuplicateId, concat({"Duplicate ", kind, " ID detected: '", id, "'"})};
}
ManifestError ManifestError::invalid_spec(std::string_view kind, std::string_view id, std::string_view reason) {
  return {Kind::InvalidSpec, concat({"Invalid ", kind, " spec for '", id, "': ", reason})};
}
ManifestError ManifestError::serialize_failed(std::string_view message) {
  return {Kind::SerializeFailed, concat({"Failed to serialize manifest: ", message})};
}
ManifestError ManifestError::deserialize_failed(std::string_view message) {
  return {Kind::DeserializeFailed, concat({"Failed to deserialize manifest: ", message})};
}

std::optional<ManifestError> validate_manifest(const ExtensionManifest& manifest) {
  try {
    check_manifest(manifest);
  } catch (const ManifestError& e) {
    return e;
  }
  return std::nullopt;
}

std::string resolve_scoped_resource_id(std::string_view manifest_id, std::string_view kind,
                                       std::string_view declared_id) {
  const std::string_view id = trim(declared_id);
  const std::string canonical = canonical_package_id(manifest_id);
  for (std::string_view package : {manifest_id, std::string_view(canonical)}) {
    for (char joint : {'/', ':'}) {
      if (id.size() <= package.size() || !id.starts_with(package) || id[package.size()] != joint) continue;
      const std::string_view rest = id.substr(package.size() + 1);
      if (!is_valid_resource_name(rest))
        throw ManifestError::invalid_id(kind, declared_id, "scoped resource suffix must be a valid logical resource name");
      return std::string(rest);
    }
  }
  if (id.starts_with('@') || id.find('/') != std::string_view::npos)
    throw ManifestError::invalid_id(
        kind, declared_id,
        "scoped resource id must match <manifest.id>/<resource.name> or <manifest.id>:<resource.name>");
  if (!is_valid_resource_name(id)) throw ManifestError::invalid_id(kind, declared_id, "must be a valid logical resource name");
  return std::string(id);
}

namespace {

// Id, resolution and name: the first four rules of skills and tools alike.
std::string check_declaration_identity(std::string_view kind, std::string_view id_field, std::string_view manifest_id,
                                       const std::string& id, const std::string& name) {
  check_declared_id(id, id_field, kind);
  std::string local = resolve_scoped_resource_id(manifest_id, kind, id);
  if (blank(name)) throw ManifestError::invalid_spec(kind, id, "name must not be empty");
  return local;
}

}  // namespace

std::string validate_skill_spec(std::string_view kind, std::string_view id_field, std::string_view manifest_id,
                                const SkillSpec& skill) {
  std::string local = check_declaration_identity(kind, id_field, manifest_id, skill.id, skill.name);
  if (!skill.path && blank(skill.prompt_template))
    throw ManifestError::invalid_spec(kind, skill.id, "prompt_template must not be empty");
  return local;
}

std::string validate_tool_spec(std::string_view kind, std::string_view id_field, std::string_view manifest_id,
                               const ToolSpec& tool) {
  std::string local = check_declaration_identity(kind, id_field, manifest_id, tool.id, tool.name);
  const auto spec = [&](std::string_view reason) { return ManifestError::invalid_spec(kind, tool.id, reason); };
  if (const auto* cli = std::get_if<CliToolKind>(&tool.kind)) {
    if (blank(cli->command)) throw spec("command must not be empty for CLI tool");
  } else if (const auto* wasm = std::get_if<WasmToolKind>(&tool.kind)) {
    if (blank(wasm->module_path)) throw spec("module_path must not be empty for WASM tool");
  } else if (const auto* mcp = std::get_if<McpToolKind>(&tool.kind)) {
    try {
      mcp::new_mcp_server_config(mcp->server_name, mcp->command, mcp->args, mcp->env);
    } catch (const Error& e) {
      throw spec(e.what());
    }
  }
  return local;
}

std::optional<std::string> check_html_entry_path(std::string_view label, std::string_view path) {
  const std::string_view p = trim(path);
  if (p.empty()) return concat({label, " must not be empty"});
  if (escapes_extension(p)) return concat({label, " must be a relative path inside the extension"});
  if (any_component(p, [](std::string_view c) { return c.empty() || c == "." || c == ".."; }))
    return concat({label, " must be a normalized relative path"});
  const std::string lower = ascii_lower(p);
  if (!lower.ends_with(".html") && !lower.ends_with(".htm")) return concat({label, " must end with .html or .htm"});
  return std::nullopt;
}

std::optional<std::string> check_wasm_module_path(std::string_view label, std::string_view path) {
  const std::string_view p = trim(path);
  if (p.empty()) return std::nullopt;
  if (escapes_extension(p)) return concat({label, " must be a relative path inside the extension"});
  if (!ascii_lower(p).ends_with(".wasm")) return concat({label, " must end with .wasm"});
  if (any_component(p, [](std::string_view c) { return c == ".."; })) return concat({label, " must not contain '..'"});
  return std::nullopt;
}

ExtensionManifest parse_manifest_text(std::string_view text) {
  ExtensionManifest m;
  try {
    m = manifest_from_json_text(text);
  } catch (const json::Error& e) {
    throw Error(e.what());
  }
  if (auto problem = validate_manifest(m)) throw Error(problem->what());
  return m;
}

}  // namespace vq::extension
