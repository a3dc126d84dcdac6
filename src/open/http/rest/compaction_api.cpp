#include "open/http/rest/compaction_api.hpp"

#include <nlohmann/json.hpp>

#include "biz/compaction/compaction_service.hpp"
#include "biz/usage_analytics/compaction_stats.hpp"
#include "common/error.hpp"
#include "common/json/read.hpp"
#include "common/util/ascii.hpp"
#include "common/util/time.hpp"
#include "common/util/unicode.hpp"
#include "domain/session/session_repository.hpp"
#include "infra/agent_store/agent_store.hpp"
#include "open/http/app_state.hpp"
#include "open/http/server/auth.hpp"
#include "open/http/server/router_replies.hpp"

namespace vq::http {

using nlohmann::json;

namespace {


struct SessionModel {
  std::optional<std::string> agent_id;
  std::optional<std::string> provider;
  std::string model_id;
};

// Awaits `task`, giving a failure that is not one of the store's own texts the name of the work.
template <class T>
rt::Task<T> named_io(std::string name, rt::Task<T> task) {
  std::string fault;
  try {
    co_return co_await std::move(task);
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    fault = e.what();
  }
  throw Error("[INTERNAL] blocking io task '" + name + "' panicked: " + fault);
}

std::optional<std::string> text_member(const json& body, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = body.find(key);
    if (it != body.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::string> trimmed(std::optional<std::string> value) {
  if (!value) return std::nullopt;
  std::string t(trim(*value));
  if (t.empty()) return std::nullopt;
  return t;
}

// "auto" → none; another accepted name → its canonical scheme; anything else → error.
std::optional<std::string> canonical_strategy(const std::string& given) {
  const std::string value(trim(given));
  if (value.empty() || ascii_iequals(value, "auto")) return std::nullopt;  // "auto" in ASCII case only
  std::string lower = to_lower(value);
  for (char& c : lower)
    if (c == '_') c = '-';
  if (lower == "shake" || lower == "handoff") return lower;
  if (lower == "soft-compact" || lower == "softcompact") return std::string("soft-compact");
  if (lower == "semantic-compact" || lower == "semanticcompact") return std::string("semantic-compact");
  if (lower == "snap-compact" || lower == "snapcompact") return std::string("snap-compact");
  fail("INVALID_ARGUMENT", "unsupported compaction strategy '" + given +
                               "' (expected auto|shake|soft-compact|semantic-compact|handoff|snap-compact)");
}

compaction::TriggerKind trigger_kind(const std::optional<std::string>& given) {
  const std::string value = given ? to_lower(trim(*given)) : std::string();
  if (value == "auto") return compaction::TriggerKind::automatic;
  if (value == "overflow") return compaction::TriggerKind::overflow;
  if (value == "idle-warm") return compaction::TriggerKind::idle_warm;
  if (value == "idle-cold") return compaction::TriggerKind::idle_cold;
  return compaction::TriggerKind::manual;
}

// The session's agent (its project, when that names an agent the agent store holds) and the
// model of its latest assistant message that names one.
rt::Task<SessionModel> lookup_session(std::shared_ptr<session::SessionRepository> sessions,
                                      std::filesystem::path agents_dir, std::string session_id) {
  auto reading = sessions->get_session_row(session_id);
  const auto row = co_await std::move(reading);
  if (!row) fail("NOT_FOUND", "session '" + session_id + "' not found");
  SessionModel out;
  if (row->project_id && row->project_id->starts_with("agt_")) {
    auto looking = [agents_dir = std::move(agents_dir), id = *row->project_id] {
      return agent_store::agent_exists(agents_dir, id);
    };
    auto checking = rt::spawn_blocking(std::move(looking));
    if (co_await std::move(checking)) out.agent_id = row->project_id;
  }
  auto listing = sessions->list_session_messages(session_id);
  const auto messages = co_await std::move(listing);
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != "assistant" || !it->metadata_json) continue;
    const auto meta = vq::json::parse_value_or_discarded(*it->metadata_json);
    if (!meta.is_object()) continue;
    const auto model = trimmed(text_member(meta, {"modelId"}));
    if (!model) continue;
    out.model_id = *model;
    out.provider = trimmed(text_member(meta, {"providerName"}));
    break;
  }
  co_return out;
}

json outcome_json(const std::string& session_id, const compaction::CompactionOutcome& out) {
  std::string strategy(trim(out.strategy_used.value_or(std::string())));
  if (strategy.empty()) strategy = "none";
  const std::uint64_t saved = out.before_tokens > out.after_tokens ? out.before_tokens - out.after_tokens : 0;
  json body = json::object();
  body["success"] = true;
  body["compacted"] = out.compacted;
  body["sessionId"] = session_id;
  body["strategy"] = strategy;
  body["strategyUsed"] = strategy;
  body["tokensBefore"] = out.before_tokens;
  body["beforeTokens"] = out.before_tokens;
  body["tokensAfter"] = out.after_tokens;
  body["afterTokens"] = out.after_tokens;
  body["savedTokens"] = saved;
  body["compactionId"] = out.record ? json(out.record->id) : json(nullptr);
  body["audit"] = out.record ? compaction::compaction_record_json(*out.record) : json(nullptr);
  return body;
}

}  // namespace

namespace handlers {

Task<Response> compact_session(std::shared_ptr<AppState> state, Request req) {
  if (!check_request_token(req.headers, req.query())) co_return compaction_unauthorized();
  const json body = vq::json::parse_value_or_discarded(req.body);
  if (body.is_discarded() || req.body.empty())
    co_return compaction_error_response(400, "[INVALID_ARGUMENT] request body must be JSON");
  const auto session_id = body.is_object() ? trimmed(text_member(body, {"sessionId", "session_id"})) : std::nullopt;
  if (!session_id) co_return compaction_error_response(400, "[INVALID_ARGUMENT] sessionId is required");
  const std::string focus = text_member(body, {"focus"}).value_or(std::string());
  std::optional<std::string> scheme;
  try {
    scheme = canonical_strategy(text_member(body, {"strategy"}).value_or(std::string()));
  } catch (const Error& e) {
    co_return compaction_error_response(400, e.what());
  }
  const auto kind = trigger_kind(text_member(body, {"trigger"}));
  if (!state || !state->compaction || !state->sessions)
    co_return compaction_error_response(501, "[UNSUPPORTED] session compaction is not configured");
  const auto service = state->compaction;

  SessionModel model;
  try {
    auto looking = lookup_session(state->sessions, agent_store::default_agents_dir(state->data_dir), *session_id);
    model = co_await named_io("http.compaction.lookup_session", std::move(looking));
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    co_return compaction_error_from_message(e.what());
  }
  compaction::CompactionRequest request;
  request.session_id = *session_id;
  request.agent_id = trimmed(text_member(body, {"agentId", "agent_id"}));
  if (!request.agent_id) request.agent_id = model.agent_id;
  request.trigger.kind = kind;
  request.on_request = true;
  if (kind == compaction::TriggerKind::manual) {
    request.trigger.focus = focus;
    request.trigger.scheme = scheme;
  }
  request.provider = model.provider;
  request.model_id = model.model_id;
  const json agent = request.agent_id ? json(*request.agent_id) : json(nullptr);
  const std::string trigger(compaction::trigger_name(kind));
  json base = {{"sessionId", *session_id}, {"agentId", agent}, {"trigger", trigger}};

  std::optional<std::string> failure;
  compaction::CompactionOutcome outcome;
  try {
    // One writer per history: a running turn owns its session until it ends, and the commit
    // refuses when a turn started meanwhile.
    service->refuse_while_turn_runs(*session_id);
    service->publish("session.compaction.started", base);
    auto latest = state->sessions->latest_turn_id(*session_id);
    request.expected_turn_id = co_await std::move(latest);
    auto running = service->compact(request, std::nullopt);
    outcome = co_await std::move(running);
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    failure = e.what();
  }
  if (failure) {
    if (!has_error_code(*failure, "CONFLICT") && !has_error_code(*failure, "CANCELLED")) {
      json failed = base;
      failed["errorMessage"] = *failure;
      service->publish("session.compaction.failed", failed);
    }
    co_return compaction_error_from_message(*failure);
  }
  json completed = base;
  completed["strategyUsed"] = outcome.strategy_used ? json(*outcome.strategy_used) : json(nullptr);
  completed["beforeTokens"] = outcome.before_tokens;
  completed["afterTokens"] = outcome.after_tokens;
  completed["compacted"] = outcome.compacted;
  service->publish("session.compaction.completed", completed);
  co_return json_response_with_status(200, outcome_json(*session_id, outcome));
}

Task<Response> list_compactions(std::shared_ptr<AppState> state, Request req) {
  const auto query = req.query();
  auto param = [&](const char* a, const char* b) -> std::optional<std::string> {
    for (const char* key : {a, b})
      if (auto it = query.find(key); it != query.end())
        if (auto v = trimmed(it->second)) return v;
    return std::nullopt;
  };
  const auto session_id = param("sessionId", "session_id");
  const auto agent_id = param("agentId", "agent_id");
  if (!check_request_token(req.headers, query)) co_return compaction_unauthorized();
  if (!session_id) co_return compaction_error_response(400, "[INVALID_ARGUMENT] sessionId is required");
  if (!state || !state->sessions) co_return compaction_error_from_message("[UNAVAILABLE] session store is not running");
  std::vector<session::CompactionRecord> records;
  std::pair<std::uint64_t, std::uint64_t> counts;
  try {
    records = co_await named_io("http.compaction.list", state->sessions->list_compactions(*session_id));
    counts = co_await named_io("http.compaction.list", state->sessions->count_message_states(*session_id));
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    co_return compaction_error_from_message(e.what());
  }
  json list = json::array();
  json audits = json::array();
  for (const auto& r : records) {
    json item = analytics::compaction_record_summary(r);
    item["agentId"] = agent_id ? json(*agent_id) : json(nullptr);
    item["audit"] = compaction::compaction_record_json(r);
    list.push_back(std::move(item));
    audits.push_back(compaction::compaction_record_json(r));
  }
  co_return json_response_with_status(200, json{{"sessionId", *session_id},
                                                {"records", list},
                                                {"compactions", audits},
                                                {"activeCount", counts.first},
                                                {"inactiveCount", counts.second},
                                                {"compactionStats", analytics::compute_compaction_stats(records)}});
}

Task<Response> session_gc(std::shared_ptr<AppState> state, Request req) {
  if (!check_request_token(req.headers, req.query())) co_return compaction_unauthorized();
  json body = nullptr;
  if (!req.body.empty()) {
    try {
      body = vq::json::parse_value(req.body);
    } catch (const std::exception& e) {
      co_return compaction_error_from_message(std::string("[INVALID_ARGUMENT] invalid JSON request: ") + e.what());
    }
  }
  auto flag = [&](const char* key) {
    if (!body.is_object()) return false;
    auto it = body.find(key);
    return it != body.end() && it->is_boolean() && it->get<bool>();
  };
  const bool dry_run = flag("dryRun");
  const bool force = flag("force");
  if (!state || !state->sessions) co_return compaction_error_from_message("[UNAVAILABLE] session store is not running");
  StorageGcConfig g;  // the defaults when no strategy can be read
  if (state->compaction) {
    auto loading = state->compaction->load_strategy();
    g = (co_await std::move(loading)).storage_gc;
  }
  const session::StorageGcConfig config{g.enabled,          g.max_db_size_mb,           g.retention_days,
                                        g.batch_delete_limit, g.incremental_vacuum_pages, g.min_retain_recent_compactions};
  session::MessageGcReport report;
  try {
    report = co_await named_io("http.compaction.gc", state->sessions->gc_inactive_messages(config, dry_run, force));
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    co_return compaction_error_from_message(e.what());
  }
  const std::uint64_t reclaimed = report.vacuumed_pages > UINT64_MAX / 4096 ? UINT64_MAX : report.vacuumed_pages * 4096;
  co_return json_response_with_status(200, json{{"dryRun", report.dry_run},
                                                {"deletedMessages", report.deleted_messages},
                                                {"deletedRows", report.deleted_messages},
                                                {"candidateMessages", report.candidate_messages},
                                                {"vacuumedPages", report.vacuumed_pages},
                                                {"reclaimedBytes", reclaimed},
                                                {"bytesBefore", report.bytes_before},
                                                {"bytesAfter", report.bytes_after},
                                                {"dbSizeBytes", report.bytes_after},
                                                {"databasesScanned", report.databases_scanned},
                                                {"scannedDbs", report.databases_scanned},
                                                {"databasesCleaned", report.databases_cleaned},
                                                {"executedAtUnixMs", unix_ms()}});
}

}  // namespace handlers

RouteSet compaction_api_routes() {
  RouteSet s;
  s.post("/api/v1/sessions/compact", handlers::compact_session)
      .get("/api/v1/sessions/compactions", handlers::list_compactions)
      .post("/api/v1/sessions/gc", handlers::session_gc)
      .refuse_with([](const Request&) { return compaction_unauthorized(); });
  return s;
}

}  // namespace vq::http
