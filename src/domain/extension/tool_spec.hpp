#pragma once
// A tool that an extension declares: its identity and how it runs (host, cli, wasm, mcp).
// An element of a tool list is either a bare module path (a wasm tool named after the
// file) or an object; the reader is lenient about optional members and picks the kind
// from `kind`, `type` or a module path member. Written back, a tool that a bare path
// describes fully becomes that path again.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/strict.hpp"

namespace vq::extension {

struct HostToolKind {
  friend bool operator==(const HostToolKind&, const HostToolKind&) = default;
};
struct CliToolKind {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> working_dir;
  friend bool operator==(const CliToolKind&, const CliToolKind&) = default;
};
struct WasmToolKind {
  std::string module_path;
  std::optional<std::string> entry_func;
  friend bool operator==(const WasmToolKind&, const WasmToolKind&) = default;
};
struct McpToolKind {
  std::string server_name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  friend bool operator==(const McpToolKind&, const McpToolKind&) = default;
};
using ToolKind = std::variant<HostToolKind, CliToolKind, WasmToolKind, McpToolKind>;

struct ToolSpec {
  std::string id;
  std::string name;
  std::optional<std::string> name_zh;
  std::optional<std::string> name_en;
  std::optional<std::string> description;
  // Kept as given, null included.
  std::optional<nlohmann::json> parameters_schema;
  ToolKind kind;
  friend bool operator==(const ToolSpec&, const ToolSpec&) = default;
};

// The last path component without its final extension ("tools/echo.wasm" -> "echo",
// ".env" stays whole); the path itself when it has no final component ("", "/", "a/..").
std::string_view declaration_file_stem(std::string_view path) noexcept;

// The wasm tool that a bare module path declares.
ToolSpec tool_from_module_path(std::string_view module_path);

}  // namespace vq::extension

namespace vq::json {

template <>
struct Codec<extension::ToolSpec> {
  static extension::ToolSpec read(const Node& n);
  static void write(Writer& w, const extension::ToolSpec& v);
  static nlohmann::json value(const extension::ToolSpec& v);
};

}  // namespace vq::json
