#include "biz/tool/mcp/mcp_tools.hpp"

#include <algorithm>

#include "common/error.hpp"
#include "common/log/log.hpp"
#include "infra/mcp_server_registry/mcp_server_registry.hpp"

namespace vq::tool {

using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "velquined_biz::tool::mcp";
constexpr char kHex[] = "0123456789abcdef";

bool is_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The server part never holds "__" and never ends in "_", so the first "__" after the prefix
// is always the separator; the tool part, last, may hold any underscores.
std::string encode_part(std::string_view text, bool server) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (is_alnum(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == '-') {
      out += "--";
    } else if (c == '_' && !(server && (out.ends_with('_') || i + 1 == text.size()))) {
      out.push_back('_');
    } else {
      out.push_back('-');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> decode_part(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (is_alnum(c) || c == '_') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (c != '-' || i + 1 >= text.size()) return std::nullopt;
    if (text[i + 1] == '-') {
      out.push_back('-');
      ++i;
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// An input schema the model can take: the server's object schema, else an open object.
json offered_schema(const json& input_schema) {
  return input_schema.is_object() ? input_schema : json{{"type", "object"}};
}

class McpServerTool final : public BuiltinTool {
 public:
  McpServerTool(std::shared_ptr<McpToolSource> source, const mcp::McpTool& tool)
      : source_(std::move(source)),
        server_(tool.server_name),
        tool_(tool.tool_name),
        definition_{mcp_tool_id(tool.server_name, tool.tool_name), tool.description, offered_schema(tool.input_schema)} {}

  std::string_view name() const override { return definition_.name; }
  ToolDefinition definition() const override { return definition_; }
  rt::Task<ToolOutput> execute(json arguments) const override {
    auto source = source_;  // kept alive while the call runs
    auto running = source->call(server_, tool_, std::move(arguments));
    co_return co_await std::move(running);
  }

 private:
  std::shared_ptr<McpToolSource> source_;
  std::string server_;
  std::string tool_;
  ToolDefinition definition_;
};

mcp::McpServerStatus failed_status(std::string error) {
  mcp::McpServerStatus status;
  status.last_error = std::move(error);
  return status;
}

}  // namespace

std::string mcp_tool_id(std::string_view server, std::string_view tool) {
  return std::string(kMcpToolPrefix) + encode_part(server, true) + "__" + encode_part(tool, false);
}

std::optional<std::pair<std::string, std::string>> parse_mcp_tool_id(std::string_view id) {
  if (!id.starts_with(kMcpToolPrefix)) return std::nullopt;
  id.remove_prefix(kMcpToolPrefix.size());
  const auto sep = id.find("__");
  if (sep == std::string_view::npos || sep == 0 || sep + 2 >= id.size()) return std::nullopt;
  auto server = decode_part(id.substr(0, sep));
  auto tool = decode_part(id.substr(sep + 2));
  if (!server || !tool) return std::nullopt;
  // Only the one spelling mcp_tool_id writes names a tool.
  if (mcp_tool_id(*server, *tool) != std::string(kMcpToolPrefix) + std::string(id)) return std::nullopt;
  return std::pair{std::move(*server), std::move(*tool)};
}

void McpToolSource::remember_failure(const std::string& name, mcp::McpServerStatus failure) {
  failure.running = false;
  failure.tools.clear();
  std::lock_guard lock(mutex_);
  failures_.insert_or_assign(name, Failure{std::move(failure), std::nullopt, {}});
}

void McpToolSource::remember_failed_start(const std::string& name, std::string error) {
  const auto now = backoff_.now();
  std::lock_guard lock(mutex_);
  Failure& failure = failures_[name];
  // Each further failed start since the last good one (or change of the entry) doubles the wait.
  const bool again = failure.retry_at.has_value();
  failure.backoff = again ? std::min(failure.backoff * 2, backoff_.longest) : backoff_.first;
  failure.retry_at = now + failure.backoff;
  failure.status = failed_status(std::move(error));
}

bool McpToolSource::backing_off(const std::string& name) const {
  const auto now = backoff_.now();
  std::lock_guard lock(mutex_);
  const auto it = failures_.find(name);
  return it != failures_.end() && it->second.retry_at && now < *it->second.retry_at;
}

std::optional<std::string> McpToolSource::last_failure(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto it = failures_.find(name);
  if (it == failures_.end()) return std::nullopt;
  return it->second.status.last_error;
}

std::shared_ptr<rt::Mutex> McpToolSource::load_lock(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto& slot = load_locks_[name];
  if (!slot) slot = std::make_shared<rt::Mutex>();
  return slot;
}

std::optional<mcp::McpServerStatus> McpToolSource::running_status(const std::string& name) {
  auto status = client_->server_status(name);
  if (!status) return std::nullopt;
  if (status->running) return status;
  // The client reports an ended process once and forgets it: keep it for the list.
  if (!status->last_error) status->last_error = "MCP server exited";
  log::warn(kLogTarget, "MCP server exited", {{"server", name}, {"error", *status->last_error}});
  remember_failure(name, std::move(*status));
  return std::nullopt;
}

std::optional<mcp::McpServerStatus> McpToolSource::status(const std::string& name) {
  if (auto running = running_status(name)) return running;
  std::lock_guard lock(mutex_);
  const auto it = failures_.find(name);
  if (it == failures_.end()) return std::nullopt;
  return it->second.status;
}

rt::Task<std::optional<mcp::McpServerStatus>> McpToolSource::ensure_loaded(mcp::McpServerConfig config) {
  if (auto running = running_status(config.name)) co_return running;
  if (backing_off(config.name)) co_return std::nullopt;
  const auto server_lock = load_lock(config.name);
  auto guard = co_await server_lock->lock();
  // Another caller may have loaded it while this one waited, or failed to: either way this
  // one does not start it again.
  if (auto running = running_status(config.name)) co_return running;
  if (backing_off(config.name)) co_return std::nullopt;
  std::optional<std::string> failure;
  try {
    auto loading = client_->load_server(config);
    mcp::McpServerStatus loaded = co_await std::move(loading);
    std::lock_guard lock(mutex_);
    failures_.erase(config.name);
    started_.insert(config.name);
    co_return loaded;
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    failure = e.what();
  }
  log::warn(kLogTarget, "MCP server failed to load", {{"server", config.name}, {"error", *failure}});
  remember_failed_start(config.name, *failure);
  co_return std::nullopt;
}

rt::Task<std::vector<SharedTool>> McpToolSource::tools() {
  std::vector<mcp::McpServerConfig> configs;
  try {
    auto read = [registry = registry_] { return registry->list_servers(); };
    configs = co_await rt::spawn_blocking(std::move(read));
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    log::warn(kLogTarget, "MCP servers unavailable", {{"error", e.what()}});
    co_return std::vector<SharedTool>{};
  }
  auto assembling = tools_of(std::move(configs));
  co_return co_await std::move(assembling);
}

rt::Task<std::vector<SharedTool>> McpToolSource::tools_of(std::vector<mcp::McpServerConfig> configs) {
  std::vector<SharedTool> out;
  for (auto& config : configs) {
    auto loading = ensure_loaded(std::move(config));
    const auto status = co_await std::move(loading);
    if (!status) continue;
    for (const auto& tool : status->tools) out.push_back(std::make_shared<McpServerTool>(shared_from_this(), tool));
  }
  co_return out;
}

std::vector<SharedTool> McpToolSource::tools_blocking() {
  std::vector<mcp::McpServerConfig> configs;
  try {
    configs = registry_->list_servers();
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "MCP servers unavailable", {{"error", e.what()}});
    return {};
  }
  // Without a registered server there is nothing to wait for on the runtime.
  if (configs.empty()) return {};
  if (rt::on_worker_thread()) {
    std::vector<SharedTool> out;
    for (const auto& config : configs) {
      const auto status = running_status(config.name);
      if (!status) continue;
      for (const auto& tool : status->tools) out.push_back(std::make_shared<McpServerTool>(shared_from_this(), tool));
    }
    return out;
  }
  try {
    // The file was read here: the task waited for needs no thread of the blocking pool, which
    // may be taken up by callers waiting like this one.
    return rt::Runtime::current().block_on(tools_of(std::move(configs)));
  } catch (const std::exception& e) {
    // Only a runtime going down gets here; the tools of the servers are left out.
    log::warn(kLogTarget, "MCP tools unavailable", {{"error", e.what()}});
    return {};
  }
}

rt::Task<ToolOutput> McpToolSource::call(std::string server, std::string tool, json arguments) {
  std::optional<mcp::McpServerConfig> config;
  std::string failure;
  try {
    auto read = [registry = registry_] { return registry->list_servers(); };
    std::vector<mcp::McpServerConfig> entries = co_await rt::spawn_blocking(std::move(read));
    for (auto& entry : entries)
      if (entry.name == server) config = std::move(entry);
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    failure = e.what();
  }
  if (!config) {
    if (failure.empty()) failure = "MCP_SERVER_NOT_FOUND: " + server;
    co_return tool_output_error(std::move(failure), json::object());
  }
  auto loading = ensure_loaded(std::move(*config));
  if (!co_await std::move(loading))
    co_return tool_output_error(last_failure(server).value_or("MCP_SERVER_NOT_LOADED: " + server), json::object());
  try {
    auto calling = client_->call_tool(server, tool, std::move(arguments));
    json result = co_await std::move(calling);
    co_return ToolOutput{std::nullopt, std::move(result), true};
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    failure = e.what();
  }
  co_return tool_output_error(std::move(failure), json::object());
}

rt::Task<void> McpToolSource::unload(std::string name) {
  {
    std::lock_guard lock(mutex_);
    failures_.erase(name);
  }
  co_await client_->unload_server(std::move(name));
}

rt::Task<void> McpToolSource::stop_all() {
  std::set<std::string> names;
  {
    std::lock_guard lock(mutex_);
    names = std::exchange(started_, {});
  }
  for (const auto& name : names) {
    auto stopping = client_->unload_server(name);
    co_await std::move(stopping);
  }
}

}  // namespace vq::tool
