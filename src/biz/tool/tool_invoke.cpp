#include "biz/tool/tool_invoke.hpp"

#include <algorithm>

#include "biz/tool/tool_policy.hpp"
#include "common/error.hpp"
#include "common/json/read.hpp"
#include "common/util/ascii.hpp"
#include "common/util/unicode.hpp"
#include "domain/tool/tool_args.hpp"

namespace vq::tool {

namespace {

using njson = nlohmann::json;

// Trimmed, ASCII letters lower-cased (A to Z only, by rule), ".", "/", ":" and "_" as ".".
std::string normalized_key(std::string_view text) {
  std::string out(trim(text));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '/' || c == ':' || c == '_') c = '.';
  }
  return out;
}

std::string after_first_colon(std::string_view name) {
  const auto colon = name.find(':');
  return std::string(colon == std::string_view::npos ? name : name.substr(colon + 1));
}

ToolOutput failed(std::string message, njson value) { return ToolOutput{std::move(message), std::move(value), false}; }

// Up to three ids of `definitions` that look most like `requested`.
njson candidates(const std::vector<ToolDefinition>& definitions, std::string_view requested) {
  const std::string want = normalized_key(requested);
  std::vector<std::pair<std::size_t, std::string>> scored;
  for (const auto& d : definitions) {
    const std::string key = normalized_key(d.name);
    const std::size_t common = shared_prefix_chars(key, want);
    scored.emplace_back(common + (key.find(want) != std::string::npos ? 8 : 0), d.name);
  }
  std::sort(scored.begin(), scored.end(),
            [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
  njson out = njson::array();
  for (std::size_t i = 0; i < scored.size() && i < 3; ++i) out.push_back(scored[i].second);
  return out;
}

std::string missing_alternatives(const njson& schema, const njson& args) {
  auto any_of = schema.find("anyOf");
  if (any_of == schema.end() || !any_of->is_array()) return {};
  std::vector<std::vector<std::string>> alternatives;
  for (const auto& entry : *any_of) {
    if (!entry.is_object()) continue;
    auto required = entry.find("required");
    if (required == entry.end() || !required->is_array() || required->empty()) continue;
    std::vector<std::string> names;
    bool strings = true;
    for (const auto& r : *required) {
      if (!r.is_string()) {
        strings = false;
        break;
      }
      names.push_back(r.get<std::string>());
    }
    if (strings) alternatives.push_back(std::move(names));
  }
  if (alternatives.empty()) return {};
  for (const auto& alt : alternatives)
    if (std::all_of(alt.begin(), alt.end(), [&](const std::string& n) { return args.contains(n); })) return {};
  std::string text = "one of (";
  for (std::size_t i = 0; i < alternatives.size(); ++i) {
    if (i) text += " | ";
    for (std::size_t j = 0; j < alternatives[i].size(); ++j) text += (j ? "+" : "") + alternatives[i][j];
  }
  return text + ")";
}

}  // namespace

std::optional<std::string> resolve_authorized_tool(const std::vector<ToolDefinition>& definitions,
                                                   std::string_view requested) {
  const std::string canonical = tool_alias_table(requested);
  for (const auto& d : definitions)
    if (d.name == canonical) return d.name;
  const std::string key = normalized_key(canonical);
  std::optional<std::string> found;
  int matches = 0;
  for (const auto& d : definitions) {
    if (normalized_key(d.name) == key) {
      ++matches;
      found = d.name;
    }
  }
  if (matches == 1) return found;
  // The requested action is lower-cased in full; the names it is compared with only ignore ASCII case.
  const std::string action = to_lower(after_first_colon(canonical));
  const bool plain_action = action.find('.') == std::string::npos;
  matches = 0;
  for (const auto& d : definitions) {
    const std::string part = after_first_colon(d.name);
    bool match = ascii_iequals(part, action);
    if (!match && plain_action) {
      const auto dot = part.rfind('.');
      match = ascii_iequals(dot == std::string::npos ? part : part.substr(dot + 1), action);
    }
    if (match) {
      ++matches;
      found = d.name;
    }
  }
  if (matches == 1) return found;
  return std::nullopt;
}

std::variant<njson, std::string> decode_arguments_json(std::string_view text_in, int depth) {
  const std::string_view text = trim(text_in);
  if (text.empty()) return njson::object();
  try {
    njson parsed = vq::json::parse_value(text);
    if (parsed.is_string() && depth != 3) return decode_arguments_json(parsed.get_ref<const std::string&>(), depth + 1);
    return parsed;
  } catch (const vq::json::Error& whole) {
    // One value from the start, followed only by a few stray closing quotes or brackets.
    const std::uint32_t line = whole.pos().known() ? whole.pos().line : 1;
    const std::uint32_t column = whole.pos().known() ? std::max<std::uint32_t>(whole.pos().column, 1) : 1;
    const std::string message = "arguments JSON string could not be decoded at line " + std::to_string(line) +
                                ", column " + std::to_string(column) + ": " + whole.what();
    if (text.front() != '{') return message;
    // The end of the leading object: depth count outside strings.
    int level = 0;
    bool in_string = false;
    std::size_t end = std::string_view::npos;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (in_string) {
        if (c == '\\') ++i;
        else if (c == '"') in_string = false;
        continue;
      }
      if (c == '"') in_string = true;
      else if (c == '{' || c == '[') ++level;
      else if (c == '}' || c == ']') {
        if (--level == 0) {
          end = i + 1;
          break;
        }
      }
    }
    if (end == std::string_view::npos) return message;
    // 1 to 8 characters of stray closing quotes, brackets and white space (of any kind).
    const std::string_view rest = trim(text.substr(end));
    if (rest.empty() || char_count(rest) > 8) return message;
    for (std::size_t i = 0; i < rest.size();) {
      const Utf8Step step = decode_utf8_at(rest, i);
      const char32_t c = step.valid ? step.scalar : U'\uFFFD';
      if (c != U'"' && c != U'\'' && c != U']' && c != U'}' && !is_white_space(c)) return message;
      i += step.length;
    }
    njson head = vq::json::parse_value_or_discarded(text.substr(0, end));
    if (!head.is_object()) return message;
    return head;
  }
}

std::variant<njson, std::string> normalize_invoke_arguments(const njson* value) {
  static const std::string kNotObject = "tool.invoke arguments must be a JSON object (or an encoded JSON object string)";
  if (!value || value->is_null()) return njson::object();
  if (value->is_object()) return *value;
  if (!value->is_string()) return kNotObject;
  auto decoded = decode_arguments_json(value->get_ref<const std::string&>(), 0);
  if (auto* error = std::get_if<std::string>(&decoded)) return *error;
  auto& v = std::get<njson>(decoded);
  if (v.is_null()) return njson::object();
  if (v.is_object()) return std::move(v);
  return kNotObject;
}

std::optional<std::pair<std::string, njson>> unwrap_tool_invoke_call(std::string_view name, const njson& arguments) {
  if (resolve_meta_name(name) != kToolInvokeId || !arguments.is_object()) return std::nullopt;
  auto it = arguments.find("toolName");
  if (it == arguments.end()) it = arguments.find("tool_name");
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  const std::string target(trim(it->get_ref<const std::string&>()));
  if (target.empty()) return std::nullopt;
  auto a = arguments.find("arguments");
  auto normalized = normalize_invoke_arguments(a == arguments.end() ? nullptr : &*a);
  if (!std::holds_alternative<njson>(normalized)) return std::nullopt;
  return std::make_pair(tool_alias_table(target), std::get<njson>(std::move(normalized)));
}

njson invoke_call_template(const ToolDefinition& definition) {
  njson arguments = njson::object();
  if (definition.parametersSchema.is_object()) {
    if (auto r = definition.parametersSchema.find("required"); r != definition.parametersSchema.end() && r->is_array())
      for (const auto& name : *r)
        if (name.is_string()) arguments[name.get<std::string>()] = "<required:" + name.get<std::string>() + ">";
  }
  return njson{{"toolName", definition.name},
               {"arguments", std::move(arguments)},
               {"instruction", "下一步调用 " + std::string(kToolInvokeId) + "，把这个对象作为 arguments 传入。"}};
}

std::variant<InvokeTarget, ToolOutput> plan_tool_invoke(const njson& arguments, const std::vector<ToolDefinition>& all,
                                                        const std::vector<ToolDefinition>& authorised) {
  InvokeArgs read;
  try {
    read = read_invoke_args(arguments);
  } catch (const vq::json::Error& e) {
    throw Error("invalid arguments for " + std::string(kToolInvokeId) + ": " + e.what());
  }
  const std::string& tool_name = read.toolName;
  const njson* given = read.arguments ? &*read.arguments : nullptr;
  const njson recursive{{"toolName", kToolInvokeId}, {"recursive", true}};
  if (resolve_meta_name(tool_name) == kToolInvokeId) return failed("tool.invoke cannot invoke itself", recursive);
  const auto target = resolve_authorized_tool(authorised, tool_name);
  if (!target) {
    if (auto known = resolve_authorized_tool(all, tool_name)) {
      return failed("[INVALID_CONFIG] tool '" + *known + "' is unavailable in this space (disabled or no configured provider)",
                    njson{{"toolName", *known}, {"reason", "unconfigured"}});
    }
    return failed("authorized tool '" + std::string(trim(tool_name)) + "' was not found",
                  njson{{"toolName", tool_name}, {"candidates", candidates(authorised, tool_name)}});
  }
  if (*target == kToolInvokeId) return failed("tool.invoke cannot invoke itself", recursive);
  auto normalized = normalize_invoke_arguments(given);
  if (auto* error = std::get_if<std::string>(&normalized)) return failed(*error, njson{{"toolName", *target}});
  njson args = std::get<njson>(std::move(normalized));
  const ToolDefinition* definition = nullptr;
  for (const auto& d : authorised)
    if (d.name == *target) definition = &d;
  const njson schema = definition ? definition->parametersSchema : njson::object();
  std::vector<std::string> missing;
  if (schema.is_object()) {
    if (auto r = schema.find("required"); r != schema.end() && r->is_array())
      for (const auto& name : *r)
        if (name.is_string() && !args.contains(name.get<std::string>())) missing.push_back(name.get<std::string>());
    if (auto alt = missing_alternatives(schema, args); !alt.empty()) missing.push_back(alt);
  }
  if (!missing.empty()) {
    std::string list;
    for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
    return failed("missing required arguments for '" + *target + "': " + list,
                  njson{{"toolName", *target},
                        {"missingRequired", missing},
                        {"expectedParametersSchema", schema},
                        {"invokeCall", definition ? invoke_call_template(*definition) : njson(nullptr)}});
  }
  return InvokeTarget{*target, std::move(args)};
}

}  // namespace vq::tool
