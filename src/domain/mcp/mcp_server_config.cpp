#include "domain/mcp/mcp_server_config.hpp"

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/json/strict.hpp"
#include "common/util/unicode.hpp"

namespace vq::mcp {
namespace {

bool is_control(char32_t c) noexcept { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool has_control(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const Utf8Step step = decode_utf8_at(s, pos);
    if (step.valid && is_control(step.scalar)) return true;
    pos += step.length;
  }
  return false;
}

}  // namespace

std::optional<std::string> validate_mcp_server_config(const McpServerConfig& c) {
  if (c.name.empty() || c.name.size() > 128 || c.name.find_first_of("/\\") != std::string::npos || has_control(c.name))
    return "MCP server name is invalid";
  if (c.command.empty() || has_control(c.command)) return "MCP server command is invalid";
  for (const auto& a : c.args)
    if (has_control(a)) return "MCP server args are invalid";
  for (const auto& [k, v] : c.env)
    if (k.empty() || k.find('=') != std::string::npos || has_control(k) || v.find('\0') != std::string::npos)
      return "MCP server env is invalid";
  return std::nullopt;
}

McpServerConfig new_mcp_server_config(std::string_view name, std::string_view command, std::vector<std::string> args,
                                      std::map<std::string, std::string> env) {
  McpServerConfig c{std::string(trim(name)), std::string(trim(command)), std::move(args), std::move(env)};
  if (auto problem = validate_mcp_server_config(c)) throw Error(*problem);
  return c;
}

nlohmann::ordered_json mcp_server_entry_json(const McpServerConfig& c) {
  nlohmann::ordered_json env = nlohmann::ordered_json::object();
  for (const auto& [k, v] : c.env) env[k] = v;
  nlohmann::ordered_json out;
  out["name"] = c.name;
  out["command"] = c.command;
  out["args"] = c.args;
  out["env"] = std::move(env);
  return out;
}

namespace {

// An entry as stored, before validation: read by the system's JSON reader, so its errors are
// worded as every other record's ("invalid type: integer `5`, expected a string").
struct McpServerConfigDe {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};

template <class ReadRaw>
McpServerConfig read_entry(ReadRaw&& read_raw) {
  McpServerConfigDe raw;
  try {
    raw = read_raw();
  } catch (const json::Error& e) {
    // The servers list is read from a parsed value: plain texts, no document position.
    throw Error(e.message());
  }
  return new_mcp_server_config(raw.name, raw.command, std::move(raw.args), std::move(raw.env));
}

}  // namespace
}  // namespace vq::mcp

template <>
struct vq::json::Record<vq::mcp::McpServerConfigDe> {
  using T = vq::mcp::McpServerConfigDe;
  static constexpr std::string_view name = "McpServerConfigDe";
  static constexpr auto fields = std::tuple{json::req("name", &T::name), json::req("command", &T::command),
                                            json::def("args", &T::args), json::def("env", &T::env)};
};

namespace vq::mcp {

namespace {

// The entry as a parsed value (no document positions, so a long array is "invalid length",
// not "trailing characters"), keeping a key written twice so that it is still refused.
json::Node as_parsed_value(const json::Node& n) {
  switch (n.type()) {
    case json::Type::Array: {
      std::vector<json::Node> items;
      items.reserve(n.items().size());
      for (const auto& item : n.items()) items.push_back(as_parsed_value(item));
      return json::Node::array(std::move(items));
    }
    case json::Type::Object: {
      std::vector<json::Member> members;
      members.reserve(n.members().size());
      for (const auto& m : n.members()) members.push_back(json::Member{m.key, {}, as_parsed_value(m.value)});
      return json::Node::object(std::move(members));
    }
    case json::Type::Null: return json::Node::null();
    case json::Type::Bool: return json::Node::boolean(n.as_bool());
    case json::Type::Unsigned: return json::Node::unsigned_int(n.as_unsigned());
    case json::Type::Signed: return json::Node::signed_int(n.as_signed());
    case json::Type::Float: return json::Node::floating(n.as_float());
    case json::Type::String: return json::Node::string(n.str());
  }
  return json::Node::null();
}

}  // namespace

McpServerConfig read_mcp_server_entry(const json::Node& node) {
  return read_entry([&] { return json::read<McpServerConfigDe>(as_parsed_value(node)); });
}

McpServerConfig read_mcp_server_entry(const nlohmann::json& value) {
  return read_entry([&] { return json::from_value<McpServerConfigDe>(value); });
}

void McpStderrTail::append(std::string_view chunk) {
  const std::string text = utf8_lossy(chunk);
  std::lock_guard lock(mutex_);
  tail_ += text;
  if (tail_.size() <= kMaxBytes) return;
  std::size_t cut = tail_.size() - kMaxBytes;
  while (cut < tail_.size() && (static_cast<unsigned char>(tail_[cut]) & 0xC0) == 0x80) ++cut;
  tail_.erase(0, cut);
}

std::string McpStderrTail::text() const {
  std::lock_guard lock(mutex_);
  return tail_;
}

nlohmann::json mcp_server_status_json(const McpServerConfig& c, const McpServerRuntime& runtime) {
  nlohmann::json env_keys = nlohmann::json::array();
  for (const auto& [k, v] : c.env) env_keys.push_back(k);
  nlohmann::json out = nlohmann::json::object();
  out["name"] = c.name;
  out["command"] = c.command;
  out["args"] = c.args;
  out["hasEnv"] = !c.env.empty();
  out["envKeys"] = std::move(env_keys);
  out["running"] = runtime.running;
  out["pid"] = runtime.pid ? nlohmann::json(*runtime.pid) : nlohmann::json(nullptr);
  out["tools"] = runtime.tools;
  out["lastError"] = runtime.last_error ? nlohmann::json(*runtime.last_error) : nlohmann::json(nullptr);
  return out;
}

}  // namespace vq::mcp
