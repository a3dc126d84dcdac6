#include "domain/extension/tool_spec.hpp"

#include "common/util/ascii.hpp"

namespace vq::extension {

std::string_view declaration_file_stem(std::string_view path) noexcept {
  // The last component that is neither empty nor "."; none, or "..", means no file name.
  std::string_view name;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    if (!part.empty() && part != ".") name = part;
    pos = slash + 1;
  }
  if (name.empty() || name == "..") return path;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

ToolSpec tool_from_module_path(std::string_view module_path) {
  const std::string stem(declaration_file_stem(module_path));
  return ToolSpec{stem, stem, {}, {}, {}, {}, WasmToolKind{std::string(module_path), std::nullopt}};
}

}  // namespace vq::extension

namespace vq::json {
namespace {

using namespace vq::extension;

// A tool object is read as a whole first: a repeated key keeps its last value.
const Node* member(const Node& obj, std::string_view key) {
  const Node* found = nullptr;
  for (const Member& m : obj.members())
    if (m.key == key) found = &m.value;
  return found;
}

// The first of `keys` present in the object; later keys are not consulted.
const Node* first_member(const Node& obj, std::initializer_list<std::string_view> keys) {
  for (auto k : keys)
    if (const Node* v = member(obj, k)) return v;
  return nullptr;
}

std::optional<std::string> lenient_string(const Node& obj, std::initializer_list<std::string_view> keys) {
  const Node* v = first_member(obj, keys);
  if (v && v->is_string()) return v->str();
  return std::nullopt;
}

std::vector<std::string> lenient_args(const Node& obj) {
  std::vector<std::string> out;
  const Node* v = member(obj, "args");
  if (!v || !v->is_array()) return out;
  for (const Node& e : v->items()) {
    if (!e.is_string()) return {};
    out.push_back(e.str());
  }
  return out;
}

std::map<std::string, std::string> lenient_env(const Node& obj) {
  std::map<std::string, std::string> out;
  const Node* v = member(obj, "env");
  if (!v || !v->is_object()) return out;
  for (const Member& m : v->members()) {
    if (!m.value.is_string()) return {};
    out.insert_or_assign(m.key, m.value.str());
  }
  return out;
}

ToolKind read_kind(const Node& obj, Pos where) {
  const Node* tag = first_member(obj, {"type", "kind"});
  if (!tag || !tag->is_string()) throw Error("missing 'type' or 'kind' discriminator in tool specification", where);
  const std::string t = ascii_lower(tag->str());
  if (t == "host") return HostToolKind{};
  if (t == "cli")
    return CliToolKind{lenient_string(obj, {"command"}).value_or(""), lenient_args(obj), lenient_env(obj),
                       lenient_string(obj, {"working_dir", "workingDir"})};
  if (t == "wasm")
    return WasmToolKind{lenient_string(obj, {"module_path", "modulePath"}).value_or(""),
                        lenient_string(obj, {"entry_func", "entryFunc"})};
  if (t == "mcp")
    return McpToolKind{lenient_string(obj, {"server_name", "serverName", "name"}).value_or(""),
                       lenient_string(obj, {"command"}).value_or(""), lenient_args(obj), lenient_env(obj)};
  throw Error("unsupported tool type: '" + t + "', expected cli, wasm, or mcp", where);
}

bool is_compact(const ToolSpec& t) {
  const auto* wasm = std::get_if<WasmToolKind>(&t.kind);
  if (!wasm || wasm->entry_func || t.name_zh || t.name_en || t.description || t.parameters_schema) return false;
  const std::string_view stem = declaration_file_stem(wasm->module_path);
  return t.id == stem && t.name == stem;
}

void write_command(Writer& w, const std::string& command, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env) {
  w.key("command");
  w.string(command);
  if (!args.empty()) {
    w.key("args");
    json::write(w, args);
  }
  if (!env.empty()) {
    w.key("env");
    json::write(w, env);
  }
}

void write_kind(Writer& w, const ToolKind& kind) {
  w.begin_object();
  w.key("type");
  if (std::holds_alternative<HostToolKind>(kind)) {
    w.string("host");
  } else if (const auto* cli = std::get_if<CliToolKind>(&kind)) {
    w.string("cli");
    write_command(w, cli->command, cli->args, cli->env);
    if (cli->working_dir) {
      w.key("working_dir");
      w.string(*cli->working_dir);
    }
  } else if (const auto* wasm = std::get_if<WasmToolKind>(&kind)) {
    w.string("wasm");
    w.key("module_path");
    w.string(wasm->module_path);
    if (wasm->entry_func) {
      w.key("entry_func");
      w.string(*wasm->entry_func);
    }
  } else if (const auto* mcp = std::get_if<McpToolKind>(&kind)) {
    w.string("mcp");
    w.key("server_name");
    w.string(mcp->server_name);
    write_command(w, mcp->command, mcp->args, mcp->env);
  }
  w.end_object();
}

void write_optional(Writer& w, std::string_view key, const std::optional<std::string>& v) {
  if (!v) return;
  w.key(key);
  w.string(*v);
}

}  // namespace

extension::ToolSpec Codec<extension::ToolSpec>::read(const Node& n) {
  if (n.is_string()) return tool_from_module_path(n.str());
  if (!n.is_object()) throw invalid_type(n, "a string module path or a tool specification object");
  ToolSpec out;
  const Node* id = member(n, "id");
  if (!id || !id->is_string()) throw missing_field("id", n.end());
  const Node* name = member(n, "name");
  if (!name || !name->is_string()) throw missing_field("name", n.end());
  out.id = id->str();
  out.name = name->str();
  out.name_zh = lenient_string(n, {"nameZh", "name_zh"});
  out.name_en = lenient_string(n, {"nameEn", "name_en"});
  out.description = lenient_string(n, {"description"});
  if (const Node* schema = first_member(n, {"parameters_schema", "parametersSchema"})) out.parameters_schema = schema->to_value();

  const Node* kind = member(n, "kind");
  if (kind && kind->is_object()) {
    out.kind = read_kind(*kind, n.end());
  } else if (kind || member(n, "type")) {
    out.kind = read_kind(n, n.end());
  } else if (const Node* path = first_member(n, {"module_path", "modulePath", "path"}); path && path->is_string()) {
    out.kind = WasmToolKind{path->str(), lenient_string(n, {"entry_func", "entryFunc"})};
  } else {
    out.kind = read_kind(n, n.end());
  }
  return out;
}

void Codec<extension::ToolSpec>::write(Writer& w, const extension::ToolSpec& t) {
  if (is_compact(t)) {
    w.string(std::get<WasmToolKind>(t.kind).module_path);
    return;
  }
  w.begin_object();
  w.key("id");
  w.string(t.id);
  w.key("name");
  w.string(t.name);
  write_optional(w, "nameZh", t.name_zh);
  write_optional(w, "nameEn", t.name_en);
  write_optional(w, "description", t.description);
  w.key("kind");
  write_kind(w, t.kind);
  if (t.parameters_schema) {
    w.key("parametersSchema");
    w.value(*t.parameters_schema);
  }
  w.end_object();
}

nlohmann::json Codec<extension::ToolSpec>::value(const extension::ToolSpec& t) { return parse_value(to_text(t)); }

}  // namespace vq::json
