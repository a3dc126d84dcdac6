#include "infra/extension/plugin_tool_command.hpp"

#include <sys/stat.h>

#include <variant>

#include "common/error.hpp"
#include "common/json/node.hpp"
#include "common/json/writer.hpp"
#include "common/process/child_process.hpp"
#include "common/util/os_error.hpp"
#include "common/util/unicode.hpp"
#include "domain/extension/extension_tool_id.hpp"
#include "domain/extension/package_id.hpp"
#include "domain/fs/layout.hpp"
#include "domain/mcp/mcp_server_config.hpp"

namespace vq::extension {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kReservedPrefix = "_velquine";

std::string lossy(const fs::path& p) { return utf8_lossy(p.native()); }

bool is_plain_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct Program {
  std::string path;
  std::vector<std::string> args;
};

// A command with spaces and no declared arguments is a shell line; a file of the extension
// is run from there; anything else is a program name for the usual search.
Program program_of(const PluginToolCommand::Fields& f) {
  if (f.args.empty() && f.command.find(' ') != std::string::npos) return {"sh", {"-c", f.command}};
  const fs::path bundled = f.extension_dir / f.command;
  if (is_plain_file(bundled)) return {lossy(bundled), f.args};
  return {f.command, f.args};
}

std::optional<std::string> connector_identity(const nlohmann::json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find("_velquineConnectorIdentityId");
  if (it == arguments.end()) it = arguments.find("identityId");
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  const std::string_view id = trim(it->get_ref<const std::string&>());
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

nlohmann::json without_reserved_keys(nlohmann::json arguments) {
  if (!arguments.is_object()) return arguments;
  for (auto it = arguments.begin(); it != arguments.end();) {
    if (std::string_view(it.key()).starts_with(kReservedPrefix))
      it = arguments.erase(it);
    else
      ++it;
  }
  return arguments;
}

std::string timed_out_message(std::chrono::steady_clock::duration limit) {
  return "tool execution timed out after " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " seconds";
}

ToolOutput finished_output(const process::ChildResult& result) {
  const std::string out(trim(utf8_lossy(result.stdout_bytes)));
  const std::string err(trim(utf8_lossy(result.stderr_bytes)));
  const int code = result.exit_code.value_or(-1);
  if (code == 0) {
    nlohmann::json value;
    try {
      value = json::parse_value(out);
    } catch (const std::exception&) {
      value = nlohmann::json{{"stdout", out}, {"exit_code", 0}};
    }
    return ToolOutput{std::nullopt, std::move(value), true};
  }
  std::string message = err.empty() ? "process exited with code " + std::to_string(code) : err;
  return tool_output_error(std::move(message),
                           nlohmann::json{{"stdout", out}, {"stderr", err}, {"exit_code", code}});
}

}  // namespace

fs::path extension_config_dir(const fs::path& data_dir, std::string_view extension_id) {
  // One folder directly under datas whatever the id holds.
  return get_package_dir(layout::datas_dir(data_dir), extension_id);
}

PluginToolCommand::PluginToolCommand(Fields fields, std::chrono::steady_clock::duration time_limit)
    : fields_(std::move(fields)), time_limit_(time_limit) {}

std::shared_ptr<PluginToolCommand> PluginToolCommand::from_declaration(std::string_view extension_id,
                                                                       const ToolSpec& tool,
                                                                       const fs::path& extension_dir) {
  Fields f;
  f.extension_id = std::string(extension_id);
  f.name = qualify_tool_id(extension_id, tool.id);
  f.description = tool.description.value_or("");
  f.extension_dir = extension_dir;
  f.parameters_schema = tool.parameters_schema ? *tool.parameters_schema : nlohmann::json{{"type", "object"}};
  if (const auto* cli = std::get_if<CliToolKind>(&tool.kind)) {
    f.command = cli->command;
    f.args = cli->args;
    f.env = cli->env;
    if (!cli->working_dir) {
      f.working_dir = extension_dir;
    } else if (cli->working_dir->starts_with('/')) {
      f.working_dir = *cli->working_dir;
    } else {
      f.working_dir = extension_dir / *cli->working_dir;
    }
  } else if (const auto* mcp_tool = std::get_if<McpToolKind>(&tool.kind)) {
    mcp::McpServerConfig config =
        mcp::new_mcp_server_config(mcp_tool->server_name, mcp_tool->command, mcp_tool->args, mcp_tool->env);
    f.command = std::move(config.command);
    f.args = std::move(config.args);
    f.env = std::move(config.env);
    f.working_dir = extension_dir;
  } else {
    throw Error("tool '" + tool.id + "' is not a command tool");
  }
  return std::make_shared<PluginToolCommand>(std::move(f));
}

ToolDefinition PluginToolCommand::definition() const {
  return ToolDefinition{fields_.name, fields_.description, fields_.parameters_schema};
}

std::shared_ptr<PluginToolCommand> PluginToolCommand::with_project_root(std::optional<fs::path> project_root) const {
  auto copy = std::make_shared<PluginToolCommand>(*this);
  copy->project_root_ = std::move(project_root);
  return copy;
}

rt::Task<ToolOutput> PluginToolCommand::execute(nlohmann::json arguments) const {
  Program program = program_of(fields_);
  const std::optional<std::string> identity = connector_identity(arguments);
  std::string argument_text = json::dump(without_reserved_keys(std::move(arguments)));
  const fs::path project_root = project_root_.value_or(fields_.working_dir);

  // The declaration's variables come first so that none of the daemon's can be overridden
  // or kept by it.
  std::map<std::string, std::string> env = process::current_environment();
  for (const auto& [k, v] : fields_.env) env[k] = v;
  if (argument_text.size() <= kMaxEnvArgumentBytes) {
    env["TOOL_INPUT"] = argument_text;
    env["VELQUINE_TOOL_ARGUMENTS"] = argument_text;
  } else {
    env.erase("TOOL_INPUT");
    env.erase("VELQUINE_TOOL_ARGUMENTS");
  }
  if (identity)
    env["VELQUINE_CONNECTOR_IDENTITY_ID"] = *identity;
  else
    env.erase("VELQUINE_CONNECTOR_IDENTITY_ID");
  env["VELQUINE_PROJECT_ROOT"] = lossy(project_root);
  env["VELQUINE_EXTENSION_ID"] = fields_.extension_id;
  env["VELQUINE_EXTENSION_CONFIG_DIR"] = lossy(extension_config_dir(layout::resolve_data_dir(), fields_.extension_id));
  env.erase("VELQUINE_PROVIDERS_FILE");
  env.erase("VELQUINE_AUTH_TOKEN");
  env.erase("VELQUINE_DAEMON_TOKEN");

  process::ChildCommand command;
  command.spawn.program = program.path;
  command.spawn.args = std::move(program.args);
  command.spawn.environment = process::environment_entries(env);
  command.spawn.working_dir = project_root;
  command.input = std::move(argument_text);

  // The limit covers writing the arguments too, so a child that never reads its input
  // cannot hold the call.
  std::optional<process::ChildResult> result;
  try {
    result = co_await rt::timeout(time_limit_, process::run_child(std::move(command)));
  } catch (const process::SpawnError& e) {
    co_return tool_output_error("failed to spawn process '" + program.path + "': " + os_error_text(e.code()),
                                nlohmann::json::object());
  } catch (const std::system_error& e) {
    co_return tool_output_error("failed to read command output: " + os_error_text(e.code()),
                                nlohmann::json::object());
  }
  if (!result) co_return tool_output_error(timed_out_message(time_limit_), nlohmann::json::object());
  co_return finished_output(*result);
}

}  // namespace vq::extension
