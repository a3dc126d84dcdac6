// Team schedules and connectors: list, upsert, remove, trigger a schedule, list runs and
// connector traffic, and the connector's team session. Records live in each team's team.db
// behind the team automation repository; manual runs go through the team orchestrator.
#include <charconv>
#include <mutex>

#include "biz/services/extension_service.hpp"
#include "biz/team/orchestrator.hpp"
#include "biz/team/schedule_expression.hpp"
#include "common/util/decimal.hpp"
#include "common/error.hpp"
#include "common/json/node.hpp"
#include "common/json/strict.hpp"
#include "domain/extension/package_id.hpp"
#include "domain/extension/tool_spec.hpp"
#include "common/util/ids.hpp"
#include "common/util/time.hpp"
#include "common/util/unicode.hpp"
#include "infra/team_db/automation_store.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/rest/team/team_api.hpp"
#include "open/http/rest/team/team_request.hpp"
#include "open/http/rest/team/team_route.hpp"
#include "open/http/rest/team/team_webhook.hpp"
#include "common/util/digest.hpp"
#include "open/http/server/auth.hpp"
#include "open/http/server/router_replies.hpp"

namespace vq::http::team_handlers {

struct ScheduleRequest {
  std::string team_id;
  std::string schedule_id;
};
struct UpsertScheduleRequest {
  std::string team_id;
  std::optional<std::string> id;
  std::string name;
  std::string schedule_expr;
  std::optional<std::string> timezone;
  std::string prompt_template;
  std::optional<bool> enabled;
};
struct ConnectorRequest {
  std::string team_id;
  std::string connector_id;
};
struct UpsertConnectorRequest {
  std::string team_id;
  std::optional<std::string> id;
  std::string plugin_id;
  nlohmann::json identity_id = nlohmann::json::value_t::discarded;  // discarded: the key was absent
  std::string name;
  std::vector<team::ConnectorCapability> capabilities;
  std::optional<nlohmann::json> scope_config;
  std::optional<bool> ingress_enabled;
  std::optional<bool> enabled;
};

}  // namespace vq::http::team_handlers

namespace vq {

namespace th = http::team_handlers;

template <>
struct json::Record<th::ScheduleRequest> {
  using T = th::ScheduleRequest;
  static constexpr std::string_view name = "ScheduleRequest";
  static constexpr auto fields = std::tuple{json::req("teamId", &T::team_id), json::req("scheduleId", &T::schedule_id)};
};
template <>
struct json::Record<th::UpsertScheduleRequest> {
  using T = th::UpsertScheduleRequest;
  static constexpr std::string_view name = "UpsertScheduleRequest";
  // Given as an array, the request holds a value (null included) for each of the seven fields.
  static constexpr bool array_needs_all_fields = true;
  static constexpr auto fields =
      std::tuple{json::req("teamId", &T::team_id),         json::opt("id", &T::id),
                 json::req("name", &T::name),              json::req("scheduleExpr", &T::schedule_expr),
                 json::opt("timezone", &T::timezone),      json::req("promptTemplate", &T::prompt_template),
                 json::opt("enabled", &T::enabled)};
};
template <>
struct json::Record<th::ConnectorRequest> {
  using T = th::ConnectorRequest;
  static constexpr std::string_view name = "ConnectorRequest";
  static constexpr auto fields =
      std::tuple{json::req("teamId", &T::team_id), json::req("connectorId", &T::connector_id)};
};
template <>
struct json::Record<th::UpsertConnectorRequest> {
  using T = th::UpsertConnectorRequest;
  static constexpr std::string_view name = "UpsertConnectorRequest";
  // Given as an array, the request holds a value (null included) for each of the nine fields.
  static constexpr bool array_needs_all_fields = true;
  static constexpr auto fields = std::tuple{json::req("teamId", &T::team_id),
                                            json::opt("id", &T::id),
                                            json::req("pluginId", &T::plugin_id),
                                            json::def("identityId", &T::identity_id),
                                            json::req("name", &T::name),
                                            json::req("capabilities", &T::capabilities),
                                            json::opt("scopeConfig", &T::scope_config),
                                            json::opt("ingressEnabled", &T::ingress_enabled),
                                            json::opt("enabled", &T::enabled)};
};

}  // namespace vq

namespace vq::http::team_handlers {

using nlohmann::json;

namespace {

constexpr std::string_view kNoRepository = "[UNAVAILABLE] team automation repository is not initialized";
constexpr std::string_view kNoOrchestrator = "[UNAVAILABLE] team automation orchestrator is not initialized";
constexpr std::uint64_t kDefaultLimit = 50;

// The POST preamble: the token from headers and cookie only, then the body as the record.
template <class R>
std::optional<Response> read_request(const Request& req, R& out) {
  if (auto refused = require_auth_token(req.headers, QueryMap{})) return refused;
  try {
    out = vq::json::from_text<R>(req.body);
  } catch (const std::exception& e) {
    return error_json_response(std::string("[INVALID_ARGUMENT] invalid request: ") + e.what());
  }
  return std::nullopt;
}

std::optional<std::string> required_text(std::string_view value, std::string_view field, std::optional<Response>& refusal) {
  std::string t(trim(value));
  if (t.empty()) {
    if (!refusal) refusal = error_json_response("[INVALID_ARGUMENT] " + std::string(field) + " is required");
    return std::nullopt;
  }
  return t;
}

std::string query_value(const QueryMap& query, const char* key) {
  const auto it = query.find(key);
  return it == query.end() ? std::string() : it->second;
}

// "limit": absent 50; otherwise decimal digits with at most one leading "+", within 64 bits.
std::optional<std::uint64_t> limit_query_param(const QueryMap& query) {
  const auto it = query.find("limit");
  if (it == query.end()) return kDefaultLimit;
  return parse_unsigned_decimal(it->second);
}

Response bad_limit() { return error_json_response("[INVALID_ARGUMENT] limit must be a non-negative integer"); }

bool is_connector_id(std::string_view id) {
  if (id.empty()) return false;
  for (const char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  return true;
}

// One tool entry of a catalogue summary, read as the manifest reader reads it (an object, or a
// bare module path); none when it cannot be read.
std::optional<extension::ToolSpec> declared_tool(const json& entry) {
  try {
    return vq::json::Codec<extension::ToolSpec>::read(vq::json::parse(entry.dump()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The tools every installed extension of that package declares, in catalogue order. "@org/name"
// and "@org.name" spell the same package.
json mounted_tools(const json& catalogue, const std::string& plugin_id) {
  json out = json::array();
  if (!catalogue.is_array()) return out;
  const std::string wanted = extension::canonical_package_id(plugin_id);
  for (const auto& ext : catalogue) {
    if (!ext.is_object() || !ext.contains("id") || !ext["id"].is_string()) continue;
    if (extension::canonical_package_id(ext["id"].get<std::string>()) != wanted) continue;
    const auto tools = ext.find("tools");
    if (tools == ext.end() || !tools->is_array()) continue;
    for (const auto& entry : *tools) {
      const auto tool = declared_tool(entry);
      if (!tool) continue;
      out.push_back(json{{"id", tool->id},
                         {"name", tool->name},
                         {"description", tool->description ? json(*tool->description) : json(nullptr)}});
    }
  }
  return out;
}

// The scope configuration without the webhook secret's digest.
json public_scope(const json& scope) {
  json out = scope.is_object() ? scope : json::object();
  out.erase(std::string(kWebhookSecretDigestKey));
  return out;
}

json connector_view(const team::TeamConnector& c, const json& catalogue) {
  json capabilities = json::array();
  for (const auto cap : c.capabilities) capabilities.push_back(team::to_string(cap));
  json out{{"id", c.id},
           {"teamId", c.team_id},
           {"pluginId", c.plugin_id},
           {"identityId", c.identity_id ? json(*c.identity_id) : json(nullptr)},
           {"name", c.name},
           {"capabilities", std::move(capabilities)},
           {"scopeConfig", public_scope(c.scope_config)},
           {"ingressEnabled", c.ingress_enabled},
           {"enabled", c.enabled},
           {"createdAtMs", c.created_at_ms},
           {"updatedAtMs", c.updated_at_ms}};
  if (c.enabled && c.has_capability(team::ConnectorCapability::Tools)) out["mountedTools"] = mounted_tools(catalogue, c.plugin_id);
  if (is_webhook_plugin(c.plugin_id) && c.enabled && c.ingress_enabled && c.has_capability(team::ConnectorCapability::Ingress))
    out["webhookUrl"] = "/api/v1/webhooks/" + c.id;
  return out;
}

json extension_catalogue(const std::shared_ptr<services::ExtensionService>& extensions) {
  if (!extensions) return json::array();
  try {
    return extensions->list_extension_summaries();
  } catch (const std::exception&) {
    return json::array();  // a catalogue that cannot be read lists no tools
  }
}

std::mutex& connector_upsert_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

// ---- schedules

Task<Response> list_schedules(std::shared_ptr<AppState> state, Request req) {
  const auto query = req.query();
  if (auto refused = require_auth_token(req.headers, query)) co_return std::move(*refused);
  std::optional<Response> refusal;
  const auto team_id = required_text(query_value(query, "teamId"), "teamId", refusal);
  if (refusal) co_return std::move(*refusal);
  auto repo = state->team_automation;
  if (!repo) co_return error_json_response(kNoRepository);
  std::function<json()> work = [repo, team_id = *team_id] {
    json list = json::array();
    for (const auto& s : repo->list_schedules(team_id)) list.push_back(team::write_team_schedule(s));
    return json{{"schedules", std::move(list)}};
  };
  co_return co_await answer_blocking("team.list_schedules", std::move(work));
}

Task<Response> upsert_schedule(std::shared_ptr<AppState> state, Request req) {
  UpsertScheduleRequest r;
  if (auto refused = read_request(req, r)) co_return std::move(*refused);
  std::optional<Response> refusal;
  const auto team_id = required_text(r.team_id, "teamId", refusal);
  std::optional<std::string> id = r.id ? required_text(*r.id, "id", refusal) : std::optional<std::string>(prefixed_id("sched_"));
  const auto name = required_text(r.name, "name", refusal);
  const auto expr = required_text(r.schedule_expr, "scheduleExpr", refusal);
  if (refusal) co_return std::move(*refusal);
  auto repo = state->team_automation;
  if (!repo) co_return error_json_response(kNoRepository);
  std::function<json()> work = [repo, r, team_id = *team_id, id = *id, name = *name, expr = *expr] {
    const auto existing = repo->get_schedule(team_id, id);
    const auto now = unix_ms();
    team::TeamSchedule s;
    s.id = id;
    s.team_id = team_id;
    s.name = name;
    s.schedule_expr = expr;
    s.prompt_template = r.prompt_template;
    s.timezone = r.timezone ? *r.timezone : existing ? existing->timezone : std::string("UTC");
    s.enabled = r.enabled ? *r.enabled : existing ? existing->enabled : true;
    if (existing) {
      s.last_run_status = existing->last_run_status;
      s.last_run_at_ms = existing->last_run_at_ms;
    }
    s.created_at_ms = existing ? existing->created_at_ms : now;
    s.updated_at_ms = now;
    return json{{"schedule", team::write_team_schedule(repo->upsert_schedule(team::prepare_schedule(s, now)))}};
  };
  co_return co_await answer_blocking("team.upsert_schedule", std::move(work));
}

Task<Response> remove_schedule(std::shared_ptr<AppState> state, Request req) {
  ScheduleRequest r;
  if (auto refused = read_request(req, r)) co_return std::move(*refused);
  std::optional<Response> refusal;
  const auto team_id = required_text(r.team_id, "teamId", refusal);
  const auto schedule_id = required_text(r.schedule_id, "scheduleId", refusal);
  if (refusal) co_return std::move(*refusal);
  auto repo = state->team_automation;
  if (!repo) co_return error_json_response(kNoRepository);
  std::function<json()> work = [repo, team_id = *team_id, schedule_id = *schedule_id] {
    repo->delete_schedule(team_id, schedule_id);
    return json{{"ok", true}};
  };
  co_return co_await answer_blocking("team.remove_schedule", std::move(work));
}

Task<Response> trigger_schedule(std::shared_ptr<AppState> state, Request req) {
  ScheduleRequest r;
  if (auto refused = read_request(req, r)) co_return std::move(*refused);
  std::optional<Response> refusal;
  const auto team_id = required_text(r.team_id, "teamId", refusal);
  const auto schedule_id = required_text(r.schedule_id, "scheduleId", refusal);
  if (refusal) co_return std::move(*refusal);
  auto orchestrator = state->team_orchestrator;
  if (!orchestrator) co_return error_json_response(kNoOrchestrator);
  std::optional<Error> failure;
  json run;
  try {
    run = team::write_schedule_run(co_await orchestrator->trigger_schedule(*team_id, *schedule_id));
  } catch (const Error& e) {
    failure = e;
  }
  if (failure) co_return error_json_response(*failure);
  co_return json_response_with_status(200, json{{"run", std::move(run)}});
}

Task<Response> list_schedule_runs(std::shared_ptr<AppState> state, Request req) {
  const auto query = req.query();
  if (auto refused = require_auth_token(req.headers, query)) co_return std::move(*refused);
  std::optional<Response> refusal;
  const auto team_id = required_text(query_value(query, "teamId"), "teamId", refusal);
  const auto schedule_id = required_text(query_value(query, "scheduleId"), "scheduleId", refusal);
  if (refusal) co_return std::move(*refusal);
  const auto limit = limit_query_param(query);
  if (!limit) co_return bad_limit();
  auto repo = state->team_automation;
  if (!repo) co_return error_json_response(kNoRepository);
  std::function<json()> work = [repo, team_id = *team_id, schedule_id = *schedule_id, limit = *limit] {
    json list = json::array();
    if (limit > 0)
      for (const auto& run : repo->list_schedule_runs(team_id, schedule_id, limit)) list.push_back(team::write_schedule_run(run));
    return json{{"runs", std::move(list)}};
  };
  co_return co_await answer_blocking("team.list_schedule_runs", std::move(work));
}

// ---- connectors

Task<Response> list_connectors(std::shared_ptr<AppState> state, Request req) {
  const auto query = req.query();
  if (auto refused = require_auth_token(req.headers, query)) co_return std::move(*refused);
  std::optional<Response> refusal;
  const auto team_id = required_text(query_value(query, "teamId"), "teamId", refusal);
  if (refusal) co_return std::move(*refusal);
  auto repo = state->team_automation;
  if (!repo) co_return error_json_response(kNoRepository);
  std::function<json()> work = [repo, extensions = state->extensions, team_id = *team_id] {
    const auto connectors = repo->list_connectors(team_id);
    const json catalogue = extension_catalogue(extensions);
    json list = json::array();
    for (const auto& c : connectors) list.push_back(connector_view(c, catalogue));
    return json{{"connectors", std::move(list)}};
  };
  co_return co_await answer_blocking("team.list_connectors", std::move(work));
}

Task<Response> upsert_connector(std::shared_ptr<AppState> state, Request req) {
  UpsertConnectorRequest r;
  if (auto refused = read_request(req, r)) co_return std::move(*refused);
  if (!r.identity_id.is_discarded() && !r.identity_id.is_null() && !r.identity_id.is_string())
    co_return error_json_response("[INVALID_ARGUMENT] invalid request: invalid type for `identityId`, expected a string");
  if (r.scope_config && !r.scope_config->is_object())
    co_return error_json_response("[INVALID_ARGUMENT] invalid request: invalid type for `scopeConfig`, expected a map");
  std::optional<Response> refusal;
  const auto team_id = required_text(r.team_id, "teamId", refusal);
  if (refusal) co_return std::move(*refusal);
  const bool client_id = r.id.has_value();
  const std::string id = client_id ? *r.id : prefixed_id("conn_");
  if (!is_connector_id(id))
    co_return error_json_response(
        "[INVALID_ARGUMENT] connector id must contain only ASCII letters, digits, underscores or hyphens");
  const auto plugin_id = required_text(r.plugin_id, "pluginId", refusal);
  const auto name = required_text(r.name, "name", refusal);
  if (refusal) co_return std::move(*refusal);
  auto repo = state->team_automation;
  if (!repo) co_return error_json_response(kNoRepository);
  std::function<json()> work = [repo, extensions = state->extensions, r, team_id = *team_id, id, client_id,
                                plugin_id = *plugin_id, name = *name] {
    team::TeamConnector stored;
    std::string secret;  // a webhook secret made by this upsert
    {
      // The cross-team id check and the write must not interleave with another upsert.
      std::lock_guard lock(connector_upsert_lock());
      const auto existing = repo->get_connector(team_id, id);
      if (client_id)
        for (const auto& other : repo->list_all_connectors())
          if (other.id == id && other.team_id != team_id) throw Error("[CONFLICT] connector id is already used by another team");
      const auto now = unix_ms();
      team::TeamConnector c;
      c.id = id;
      c.team_id = team_id;
      c.plugin_id = plugin_id;
      c.name = name;
      c.capabilities = r.capabilities;
      if (!r.identity_id.is_discarded()) {  // absent keeps, null clears, a text sets
        if (r.identity_id.is_string()) c.identity_id = r.identity_id.get<std::string>();
      } else if (existing) {
        c.identity_id = existing->identity_id;
      }
      c.scope_config = r.scope_config ? *r.scope_config : existing ? existing->scope_config : json::object();
      c.ingress_enabled = r.ingress_enabled ? *r.ingress_enabled : existing ? existing->ingress_enabled : true;
      c.enabled = r.enabled ? *r.enabled : existing ? existing->enabled : true;
      c.created_at_ms = existing ? existing->created_at_ms : now;
      c.updated_at_ms = now;
      if (is_webhook_plugin(plugin_id)) {
        // Every webhook connector has a secret of its own, whoever chose its id: the URL alone
        // must not let anyone post into the team.
        const json* kept = nullptr;
        if (existing && existing->scope_config.is_object())
          if (const auto it = existing->scope_config.find(kWebhookSecretDigestKey);
              it != existing->scope_config.end() && it->is_string())
            kept = &*it;
        if (!c.scope_config.is_object()) c.scope_config = json::object();
        if (kept) {
          c.scope_config[std::string(kWebhookSecretDigestKey)] = *kept;
        } else {
          secret = to_hex(random_bytes(32));
          c.scope_config[std::string(kWebhookSecretDigestKey)] = sha256_hex(secret);
        }
      }
      stored = repo->upsert_connector(c);
    }
    team_handlers::forget_webhook_secrets();
    json view = connector_view(stored, extension_catalogue(extensions));
    if (!secret.empty()) view["webhookSecret"] = secret;
    return json{{"connector", std::move(view)}};
  };
  co_return co_await answer_blocking("team.upsert_connector", std::move(work));
}

Task<Response> remove_connector(std::shared_ptr<AppState> state, Request req) {
  ConnectorRequest r;
  if (auto refused = read_request(req, r)) co_return std::move(*refused);
  std::optional<Response> refusal;
  const auto team_id = required_text(r.team_id, "teamId", refusal);
  const auto connector_id = required_text(r.connector_id, "connectorId", refusal);
  if (refusal) co_return std::move(*refusal);
  auto repo = state->team_automation;
  if (!repo) co_return error_json_response(kNoRepository);
  std::function<json()> work = [repo, team_id = *team_id, connector_id = *connector_id] {
    repo->delete_connector(team_id, connector_id);
    team_handlers::forget_webhook_secrets();
    return json{{"ok", true}};
  };
  co_return co_await answer_blocking("team.remove_connector", std::move(work));
}

Task<Response> list_connector_events(std::shared_ptr<AppState> state, Request req) {
  const auto query = req.query();
  if (auto refused = require_auth_token(req.headers, query)) co_return std::move(*refused);
  std::optional<Response> refusal;
  const auto team_id = required_text(query_value(query, "teamId"), "teamId", refusal);
  const auto connector_id = required_text(query_value(query, "connectorId"), "connectorId", refusal);
  if (refusal) co_return std::move(*refusal);
  const auto limit = limit_query_param(query);
  if (!limit) co_return bad_limit();
  auto repo = state->team_automation;
  if (!repo) co_return error_json_response(kNoRepository);
  std::function<json()> work = [repo, team_id = *team_id, connector_id = *connector_id, limit = *limit] {
    json list = json::array();
    if (limit > 0)
      for (const auto& e : repo->list_connector_events(team_id, connector_id, limit)) list.push_back(team::write_connector_event(e));
    return json{{"events", std::move(list)}};
  };
  co_return co_await answer_blocking("team.list_connector_events", std::move(work));
}

Task<Response> connector_session(std::shared_ptr<AppState> state, Request req) {
  ConnectorRequest r;
  if (auto refused = read_request(req, r)) co_return std::move(*refused);
  std::optional<Response> refusal;
  const auto team_id = required_text(r.team_id, "teamId", refusal);
  const auto connector_id = required_text(r.connector_id, "connectorId", refusal);
  if (refusal) co_return std::move(*refusal);
  auto orchestrator = state->team_orchestrator;
  if (!orchestrator) co_return error_json_response(kNoOrchestrator);
  std::optional<Error> failure;
  json session;
  try {
    auto repo = orchestrator->store();
    std::function<json()> lookup = [repo, orchestrator, team_id = *team_id, connector_id = *connector_id] {
      if (!repo->get_connector(team_id, connector_id))
        throw Error("[NOT_FOUND] connector '" + connector_id + "' does not exist");
      const auto group = orchestrator->load_project_group(team_id);
      return json{{"agentId", group.lead_agent_id},
                  {"memberId", group.lead_member_id ? json(*group.lead_member_id) : json(nullptr)},
                  {"title", group.main_session_title}};
    };
    const json lead = co_await run_blocking_io("team.ensure_connector_session", std::move(lookup));
    // Connector conversations are carried by the lead's main session of the team.
    std::optional<std::string> member = lead["memberId"].is_string() ? std::optional<std::string>(lead["memberId"]) : std::nullopt;
    std::optional<std::string> title = lead["title"].get<std::string>();
    const auto s = co_await orchestrator->ensure_main_session(*team_id, lead["agentId"], std::move(member), std::move(title));
    session = team::team_session_json(s);
  } catch (const Error& e) {
    failure = e;
  }
  if (failure) co_return error_json_response(*failure);
  co_return json_response_with_status(200, json{{"session", std::move(session)}, {"success", true}});
}

}  // namespace vq::http::team_handlers
