#include "domain/mcp/mcp_server_config.hpp"

#include <nlohmann/json.hpp>

#include "common/error.hpp"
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

std::string type_name(const nlohmann::json& v) { return v.type_name(); }

std::string read_text(const nlohmann::json& v, std::string_view what) {
  if (!v.is_string()) throw Error("invalid type: " + type_name(v) + ", expected " + std::string(what));
  return v.get<std::string>();
}

std::vector<std::string> read_args(const nlohmann::json& v) {
  if (!v.is_array()) throw Error("invalid type: " + type_name(v) + ", expected a sequence");
  std::vector<std::string> out;
  for (const auto& item : v) out.push_back(read_text(item, "a string"));
  return out;
}

std::map<std::string, std::string> read_env(const nlohmann::json& v) {
  if (!v.is_object()) throw Error("invalid type: " + type_name(v) + ", expected a map");
  std::map<std::string, std::string> out;
  for (const auto& [k, item] : v.items()) out.emplace(k, read_text(item, "a string"));
  return out;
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

McpServerConfig read_mcp_server_entry(const nlohmann::json& v) {
  std::optional<std::string> name, command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  if (v.is_array()) {
    if (v.size() < 2)
      throw Error("invalid length " + std::to_string(v.size()) + ", expected struct McpServerConfigDe with 4 elements");
    if (v.size() > 4) throw Error("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    name = read_text(v[0], "a string");
    command = read_text(v[1], "a string");
    if (v.size() > 2) args = read_args(v[2]);
    if (v.size() > 3) env = read_env(v[3]);
  } else if (v.is_object()) {
    if (auto it = v.find("name"); it != v.end()) name = read_text(*it, "a string");
    if (auto it = v.find("command"); it != v.end()) command = read_text(*it, "a string");
    if (auto it = v.find("args"); it != v.end()) args = read_args(*it);
    if (auto it = v.find("env"); it != v.end()) env = read_env(*it);
    if (!name) throw Error("missing field `name`");
    if (!command) throw Error("missing field `command`");
  } else {
    throw Error("invalid type: " + type_name(v) + ", expected struct McpServerConfigDe");
  }
  return new_mcp_server_config(*name, *command, std::move(args), std::move(env));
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
