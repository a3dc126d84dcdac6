#include "biz/tool/team/connector_agent_tools.hpp"

#include <algorithm>
#include <set>

#include "common/error.hpp"
#include "common/log/log.hpp"
#include "common/util/ids.hpp"
#include "common/util/time.hpp"
#include "common/util/unicode.hpp"
#include "domain/extension/extension_tool_id.hpp"
#include "domain/extension/package_id.hpp"
#include "domain/fs/layout.hpp"
#include "domain/tool/team_checks.hpp"

namespace vq::tool {

using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "velquined::tools::connector";
constexpr std::string_view kIdentityKey = "_velquineConnectorIdentityId";

bool eligible(const team::TeamConnector& c) {
  return c.enabled && std::find(c.capabilities.begin(), c.capabilities.end(), team::ConnectorCapability::Tools) !=
                          c.capabilities.end();
}

// The canonical package of a connector agent tool's id; throws with the id's refusal.
std::string tool_package(std::string_view name) {
  const auto canonical = extension::canonical_tool_id(name);
  if (!canonical) throw Error("[INVALID_ARGUMENT] malformed connector tool ID");
  return extension::canonical_package_id(extension::parse_scoped_resource_id(*canonical).first);
}

std::optional<std::string> trimmed(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t(trim(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

struct ConnectorContext {
  std::optional<std::string> connector_id;
  std::optional<std::string> identity_id;
};

class ConnectorAgentTool final : public BuiltinTool, public ContextBoundTool, public OfferedTool {
 public:
  ConnectorAgentTool(SharedTool inner, std::shared_ptr<team_db::TeamAutomationRepository> records,
                     std::optional<std::string> team_id, std::optional<ToolCallContext> context, bool offered = true)
      : inner_(std::move(inner)),
        records_(std::move(records)),
        team_id_(std::move(team_id)),
        context_(std::move(context)),
        offered_(offered) {}

  std::string_view name() const override { return inner_->name(); }
  bool offered() const override { return offered_; }
  ToolDefinition definition() const override { return inner_->definition(); }
  bool requires_trusted_session() const override { return true; }

  rt::Task<ToolOutput> execute(json arguments) const override {
    const std::string tool(name());
    if (!context_)
      co_return tool_output_error("[UNAUTHENTICATED] tool '" + tool + "' requires a trusted session", json::object());
    std::optional<std::string> failure;
    ConnectorContext connector;
    try {
      auto resolving = resolve(arguments);
      connector = co_await std::move(resolving);
    } catch (const std::exception& e) {
      if (rt::is_cancellation(e)) throw;
      failure = e.what();
    }
    if (failure) co_return tool_output_error(*failure, json::object());
    auto inner = inner_;
    auto running = inner->execute(prepare_connector_arguments(std::move(arguments), connector.identity_id));
    ToolOutput output = co_await std::move(running);
    if (team_id_ && records_ && connector.connector_id) {
      team::ConnectorEvent event;
      event.id = "cev_" + uuid_v4_simple();
      event.connector_id = *connector.connector_id;
      event.team_id = *team_id_;
      event.direction = team::ConnectorEventDirection::Action;
      event.event_type = tool;
      event.actor_kind = "agent";
      event.actor_id = trimmed(context_->agent_id);
      event.summary = connector_action_summary(tool, output.ok, output.message);
      event.payload = json{{"success", output.ok}};
      event.trace_session_id = trimmed(context_->session_id);
      event.trace_turn_id = trimmed(context_->turn_id);
      event.trace_agent_id = trimmed(context_->agent_id);
      event.created_at_ms = unix_ms();
      auto append = [records = records_, event] { records->insert_connector_event(event); };
      try {
        co_await rt::spawn_blocking(std::move(append));
      } catch (const std::exception& e) {
        if (rt::is_cancellation(e)) throw;
        log::warn(kLogTarget, "failed to persist connector action event",
                  {{"connector_id", event.connector_id}, {"team_id", event.team_id}, {"tool", tool}, {"error", e.what()}});
      }
    }
    co_return output;
  }

  SharedTool for_call_context(const ToolCallContext& context) const override {
    auto inner = inner_;
    if (auto bound = std::dynamic_pointer_cast<const ContextBoundTool>(inner_)) inner = bound->for_call_context(context);
    return std::make_shared<ConnectorAgentTool>(std::move(inner), records_, call_team(context), context, offered_);
  }

 private:
  // The registry has already put the inferred team into the context (infer_call_team).
  static std::optional<std::string> call_team(const ToolCallContext& context) {
    if (context.team_id && layout::is_team_scope_id(*context.team_id)) return std::string(trim(*context.team_id));
    if (context.project_id && layout::is_team_scope_id(*context.project_id)) return std::string(trim(*context.project_id));
    return std::nullopt;
  }

  rt::Task<ConnectorContext> resolve(json arguments) const {
    const auto asked = optional_trimmed_string(arguments, "connectorId");
    if (!team_id_) throw Error("[UNAUTHENTICATED] connector agent tool requires a trusted project-group session");
    if (!records_) throw Error("[UNAVAILABLE] connector repository is not configured");
    const std::string package = tool_package(name());
    auto job = [records = records_, team = *team_id_, package, asked]() -> ConnectorContext {
      const std::string not_mounted = "[PERMISSION_DENIED] connector for '" + package + "' is not mounted on current project group";
      if (asked) {
        const auto c = records->get_connector(team, *asked);
        if (!c || extension::canonical_package_id(c->plugin_id) != package) throw Error(not_mounted);
        if (!eligible(*c))
          throw Error("[PERMISSION_DENIED] connector '" + *asked + "' is disabled or lacks tools capability");
        return {c->id, c->identity_id};
      }
      std::vector<team::TeamConnector> mounted;
      for (auto& c : records->list_connectors(team))
        if (extension::canonical_package_id(c.plugin_id) == package) mounted.push_back(std::move(c));
      if (mounted.empty()) throw Error(not_mounted);
      std::vector<const team::TeamConnector*> usable;
      for (const auto& c : mounted)
        if (eligible(c)) usable.push_back(&c);
      if (usable.empty())
        throw Error("[PERMISSION_DENIED] connector for '" + package + "' is disabled or lacks tools capability");
      // Two eligible connectors of one plugin: the call runs without an identity.
      if (usable.size() > 1) return {};
      return {usable.front()->id, usable.front()->identity_id};
    };
    co_return co_await rt::spawn_blocking(std::move(job));
  }

  SharedTool inner_;
  std::shared_ptr<team_db::TeamAutomationRepository> records_;
  std::optional<std::string> team_id_;
  std::optional<ToolCallContext> context_;
  bool offered_;
};

}  // namespace

std::optional<std::string> infer_call_team(team_db::TeamAutomationRepository* records, const ToolCallContext& context) {
  if (context.team_id && layout::is_team_scope_id(*context.team_id)) return std::string(trim(*context.team_id));
  if (records && context.session_id) {
    try {
      std::set<std::string> teams;
      for (const auto& c : records->list_all_connectors()) teams.insert(c.team_id);
      for (const auto& team : teams) {
        try {
          for (const auto& row : records->list_team_sessions(team, context.agent_id))
            if (row.session_id == *context.session_id) return team;
        } catch (const std::exception&) {
          // a team whose sessions cannot be read is passed over
        }
      }
    } catch (const std::exception&) {
      // no connector listing: no inferred team
    }
  }
  if (context.project_id && layout::is_team_scope_id(*context.project_id)) return std::string(trim(*context.project_id));
  return std::nullopt;
}

std::string connector_action_summary(std::string_view tool, bool ok, const std::optional<std::string>& message) {
  if (ok) return std::string(tool) + " succeeded";
  if (!message) return std::string(tool) + " failed";
  std::string joined;
  std::size_t start = 0;
  const std::string& m = *message;
  // Lines as text editors count them: a final newline ends the last line, it starts none.
  while (start < m.size()) {
    const std::size_t end = std::min(m.find('\n', start), m.size());
    std::string line = m.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    joined += (start == 0 ? "" : " ") + line;
    start = end + 1;
  }
  // The first 240 characters (not bytes).
  std::size_t chars = 0;
  std::size_t cut = joined.size();
  for (std::size_t i = 0; i < joined.size(); ++i) {
    if ((static_cast<unsigned char>(joined[i]) & 0xC0) == 0x80) continue;
    if (chars == 240) {
      cut = i;
      break;
    }
    ++chars;
  }
  if (cut < joined.size()) joined = joined.substr(0, cut) + "…";
  return std::string(tool) + " failed: " + joined;
}

json prepare_connector_arguments(json arguments, const std::optional<std::string>& identity_id) {
  if (!arguments.is_object()) return arguments;
  json out = json::object();
  for (auto it = arguments.begin(); it != arguments.end(); ++it)
    if (!it.key().starts_with("_velquine")) out[it.key()] = std::move(it.value());
  if (identity_id) out[std::string(kIdentityKey)] = *identity_id;
  return out;
}

std::vector<SharedTool> place_connector_agent_tools(std::vector<SharedTool> extension_tools,
                                                    const ConnectorAgentServices& services,
                                                    const std::optional<std::string>& team_id) {
  if (!services.is_agent_tool) return extension_tools;
  const auto is_agent = [&](const SharedTool& t) { return services.is_agent_tool(t->name()); };
  if (std::none_of(extension_tools.begin(), extension_tools.end(), is_agent)) return extension_tools;
  std::set<std::string> allowed;
  if (team_id && services.records) {
    try {
      for (const auto& c : services.records->list_connectors(*team_id))
        if (eligible(c)) allowed.insert(extension::canonical_package_id(c.plugin_id));
    } catch (const std::exception&) {
      // an unreadable listing mounts nothing
    }
  }
  std::vector<SharedTool> out;
  for (auto& t : extension_tools) {
    if (!is_agent(t)) {
      out.push_back(std::move(t));
      continue;
    }
    // A tool of a connector not eligible here stays callable by name, so that a call gets the
    // connector's own refusal rather than "unknown tool"; the model is never offered it.
    bool offered = false;
    try {
      offered = allowed.contains(tool_package(t->name()));
    } catch (const std::exception&) {
      // no canonical scoped id: never offered
    }
    out.push_back(std::make_shared<ConnectorAgentTool>(std::move(t), services.records, team_id, std::nullopt, offered));
  }
  return out;
}

}  // namespace vq::tool
