#pragma once
// A command-backed extension tool: a tool declared with kind cli or mcp runs a program of
// the extension once per call, as a child process. The call's arguments (without the
// daemon's reserved "_velquine…" keys) reach it as JSON on standard input and, up to 64 KiB,
// in TOOL_INPUT and VELQUINE_TOOL_ARGUMENTS; a few more variables tell it where it runs;
// the daemon's own tokens are removed. Its standard output becomes the tool's result. Every
// failure, including the 30-second limit, is a failed ToolOutput, never an error.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/extension/tool_spec.hpp"
#include "domain/tool/builtin_tool.hpp"

namespace vq::extension {

// D/plugin/datas/<canonical package id>: the extension's configuration folder (named only;
// not created here).
std::filesystem::path extension_config_dir(const std::filesystem::path& data_dir, std::string_view extension_id);

class PluginToolCommand final : public BuiltinTool {
 public:
  static constexpr std::chrono::seconds kTimeLimit{30};
  // Arguments longer than this reach the program on standard input only.
  static constexpr std::size_t kMaxEnvArgumentBytes = 65536;

  struct Fields {
    std::string extension_id;  // the manifest's id as written
    std::string name;          // the qualified tool id
    std::string description;
    std::string command;
    std::vector<std::string> args;
    std::filesystem::path working_dir;
    std::filesystem::path extension_dir;  // where the extension was loaded from
    nlohmann::json parameters_schema;
    std::map<std::string, std::string> env;
  };

  explicit PluginToolCommand(Fields fields, std::chrono::steady_clock::duration time_limit = kTimeLimit);

  // A tool of kind cli or mcp declared by the extension `extension_id` loaded from
  // `extension_dir`. Throws vq::Error when the tool id cannot be qualified or the MCP server
  // description is invalid, and for any other kind.
  static std::shared_ptr<PluginToolCommand> from_declaration(std::string_view extension_id, const ToolSpec& tool,
                                                             const std::filesystem::path& extension_dir);

  std::string_view name() const override { return fields_.name; }
  ToolDefinition definition() const override;
  rt::Task<ToolOutput> execute(nlohmann::json arguments) const override;

  // A copy that runs its calls in `project_root` (the project of the call's context); none
  // runs them in the working directory.
  std::shared_ptr<PluginToolCommand> with_project_root(std::optional<std::filesystem::path> project_root) const;

  const Fields& fields() const noexcept { return fields_; }

 private:
  Fields fields_;
  std::chrono::steady_clock::duration time_limit_;
  std::optional<std::filesystem::path> project_root_;
};

}  // namespace vq::extension
