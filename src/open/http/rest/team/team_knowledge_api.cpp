// Team knowledge documents over HTTP: list, read with versions, create, update, roll back,
// change status and delete. Input is checked field by field before the store is touched; every
// write is announced as "team.knowledge.updated".
#include "common/error.hpp"
#include "common/util/time.hpp"
#include "common/util/unicode.hpp"
#include "domain/team/knowledge.hpp"
#include "domain/team/knowledge_repository.hpp"
#include "infra/team_knowledge/team_knowledge_store.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/rest/team/team_api.hpp"
#include "open/http/rest/team/team_request.hpp"
#include "open/http/rest/team/team_route.hpp"
#include "open/http/server/auth.hpp"
#include "open/http/server/router_replies.hpp"

namespace vq::http::team_handlers {

using nlohmann::json;

namespace {

constexpr std::uint64_t kDistillRunLimit = 50;

std::shared_ptr<team::TeamKnowledgeRepository> knowledge_repository(const std::shared_ptr<AppState>& state) {
  return std::make_shared<team_knowledge::TeamKnowledgeStore>(state->data_dir);
}

std::string required_field(const json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string() || trim(it->get_ref<const std::string&>()).empty())
    throw Error("[INVALID_ARGUMENT] " + std::string(key) + " is required");
  return std::string(trim(it->get_ref<const std::string&>()));
}

std::optional<std::string> optional_text(const json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw Error("[INVALID_ARGUMENT] " + std::string(key) + " must be a string");
  return it->get<std::string>();
}

std::optional<std::string> optional_trimmed(const json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw Error("[INVALID_ARGUMENT] " + std::string(key) + " must be a string or null");
  std::string t(trim(it->get_ref<const std::string&>()));
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::vector<std::string>> text_list(const json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  const std::string message = "[INVALID_ARGUMENT] " + std::string(key) + " must be an array of strings";
  if (!it->is_array()) throw Error(message);
  std::vector<std::string> out;
  for (const auto& v : *it) {
    if (!v.is_string()) throw Error(message);
    out.push_back(v.get<std::string>());
  }
  return out;
}

std::uint32_t positive_integer(const json& value, const char* key) {
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() < 1 || value.get<std::uint64_t>() > 4294967295ULL)
    throw Error("[INVALID_ARGUMENT] " + std::string(key) + " must be a positive integer");
  return static_cast<std::uint32_t>(value.get<std::uint64_t>());
}

// Parsed when present and not blank.
template <class Parse>
auto parsed_enum(const json& body, const char* key, Parse parse) -> std::optional<decltype(parse(""))> {
  const auto text = optional_text(body, key);
  if (!text || trim(*text).empty()) return std::nullopt;
  return parse(*text);
}

json distill_run_json(const team::KnowledgeDistillRun& r) {
  json out{{"runId", r.run_id},        {"teamId", r.team_id}, {"goalId", r.goal_id},
           {"status", team::to_string(r.status)}, {"reason", r.reason},   {"createdAtMs", r.created_at_ms}};
  if (r.doc_id) out["docId"] = *r.doc_id;
  if (r.version) out["version"] = *r.version;
  return out;
}

json change_payload(const team::TeamKnowledgeDoc& doc) {
  return json{{"docId", doc.doc_id},
              {"version", doc.current_version},
              {"origin", team::to_string(doc.last_origin)},
              {"status", team::to_string(doc.status)}};
}

// The POST frame: token, JSON object body, fields, then the write on the blocking pool and its event.
using Write = std::function<json(team::TeamKnowledgeRepository&, const json& body, std::string& team_id, json& event)>;

Task<Response> knowledge_write(std::shared_ptr<AppState> state, Request req, std::string label, Write write) {
  json body;
  if (auto refused = read_team_post(req, body)) co_return std::move(*refused);
  if (!body.is_object()) co_return error_json_response("[INVALID_ARGUMENT] request body must be a JSON object");
  auto repo = knowledge_repository(state);
  auto shared = std::make_shared<std::pair<std::string, json>>();
  std::function<json()> work = [repo, body, write, shared] { return write(*repo, body, shared->first, shared->second); };
  std::optional<Error> failure;
  json out;
  try {
    out = co_await run_blocking_io(std::move(label), std::move(work));
  } catch (const Error& e) {
    failure = e;
  }
  if (failure) co_return error_json_response(*failure);
  publish_team_event(state->events, "team.knowledge.updated", shared->first, shared->second);
  co_return json_response_with_status(200, out);
}

}  // namespace

Task<Response> list_knowledge(std::shared_ptr<AppState> state, Request req) {
  const auto query = req.query();
  if (auto refused = require_auth_token(req.headers, query)) co_return std::move(*refused);
  const auto read = [&](const char* key) -> std::optional<std::string> {
    const auto it = query.find(key);
    if (it == query.end() || trim(it->second).empty()) return std::nullopt;
    return std::string(trim(it->second));
  };
  auto repo = knowledge_repository(state);
  std::function<json()> work = [repo, team_id = read("teamId"), kind = read("kind"), status = read("status"),
                                load_mode = read("loadMode"), q = read("q")] {
    if (!team_id) throw Error("[INVALID_ARGUMENT] teamId is required");
    team::KnowledgeDocFilter filter;
    if (kind) filter.kind = team::parse_knowledge_kind(*kind);
    if (status && *status == "all") filter.include_archived = true;
    else if (status) filter.status = team::parse_knowledge_status(*status);
    if (load_mode) filter.load_mode = team::parse_knowledge_load_mode(*load_mode);
    filter.query = q;
    json docs = team::write_knowledge_document_list(repo->list_docs(*team_id, filter));
    json runs = json::array();
    for (const auto& r : repo->list_distill_runs(*team_id, std::nullopt, kDistillRunLimit)) runs.push_back(distill_run_json(r));
    return json{{"docs", std::move(docs)}, {"distillRuns", std::move(runs)}};
  };
  co_return co_await answer_blocking("team.knowledge.list", std::move(work));
}

Task<Response> get_knowledge(std::shared_ptr<AppState> state, Request req) {
  const auto query = req.query();
  if (auto refused = require_auth_token(req.headers, query)) co_return std::move(*refused);
  const auto read = [&](const char* key) {
    const auto it = query.find(key);
    return it == query.end() ? std::string() : std::string(trim(it->second));
  };
  auto repo = knowledge_repository(state);
  std::function<json()> work = [repo, team_id = read("teamId"), doc_id = read("docId")] {
    if (team_id.empty()) throw Error("[INVALID_ARGUMENT] teamId is required");
    if (doc_id.empty()) throw Error("[INVALID_ARGUMENT] docId is required");
    const auto doc = repo->get_doc(team_id, doc_id);
    if (!doc) throw Error("[NOT_FOUND] knowledge doc '" + doc_id + "' not found");
    json versions = json::array();
    for (const auto& v : repo->list_versions(team_id, doc_id)) versions.push_back(team::write_knowledge_version(v));
    return json{{"doc", team::write_knowledge_document(*doc)}, {"versions", std::move(versions)}};
  };
  co_return co_await answer_blocking("team.knowledge.get", std::move(work));
}

Task<Response> create_knowledge(std::shared_ptr<AppState> state, Request req) {
  Write write = [](team::TeamKnowledgeRepository& repo, const json& body, std::string& team_id, json& event) {
    team_id = required_field(body, "teamId");
    team::NewKnowledgeDoc doc;
    doc.kind = parsed_enum(body, "kind", team::parse_knowledge_kind).value_or(team::KnowledgeKind::Sop);
    doc.load_mode = parsed_enum(body, "loadMode", team::parse_knowledge_load_mode);
    doc.title = optional_text(body, "title").value_or("");
    doc.trigger_summary = optional_text(body, "triggerSummary").value_or("");
    doc.role_scope = optional_trimmed(body, "roleScope");
    doc.tags = text_list(body, "tags").value_or(std::vector<std::string>{});
    doc.content_md = optional_text(body, "contentMd").value_or("");
    doc.change_summary = optional_trimmed(body, "changeSummary");
    doc.origin = team::KnowledgeOrigin::Manual;
    const auto created = repo.create_doc(team_id, doc);
    event = change_payload(created);
    return json{{"doc", team::write_knowledge_document(created)}};
  };
  co_return co_await knowledge_write(std::move(state), std::move(req), "team.knowledge.create", std::move(write));
}

Task<Response> update_knowledge(std::shared_ptr<AppState> state, Request req) {
  Write write = [](team::TeamKnowledgeRepository& repo, const json& body, std::string& team_id, json& event) {
    team_id = required_field(body, "teamId");
    const std::string doc_id = required_field(body, "docId");
    team::KnowledgeDocChange change;
    change.kind = parsed_enum(body, "kind", team::parse_knowledge_kind);
    change.load_mode = parsed_enum(body, "loadMode", team::parse_knowledge_load_mode);
    change.title = optional_text(body, "title");
    change.trigger_summary = optional_text(body, "triggerSummary");
    change.tags = text_list(body, "tags");
    change.content_md = optional_text(body, "contentMd");
    if (const auto it = body.find("roleScope"); it != body.end()) {
      if (it->is_null()) change.role_scope.mode = team::RoleScopeChange::Mode::Clear;
      else if (!it->is_string()) throw Error("[INVALID_ARGUMENT] roleScope must be a string or null");
      else if (trim(it->get_ref<const std::string&>()).empty()) change.role_scope.mode = team::RoleScopeChange::Mode::Clear;
      else change.role_scope = {team::RoleScopeChange::Mode::Set, std::string(trim(it->get_ref<const std::string&>()))};
    }
    change.change_summary = optional_trimmed(body, "changeSummary");
    if (const auto it = body.find("expectedVersion"); it != body.end() && !it->is_null())
      change.expected_version = positive_integer(*it, "expectedVersion");
    change.origin = team::KnowledgeOrigin::Manual;
    const auto updated = repo.update_doc(team_id, doc_id, change);
    event = change_payload(updated);
    return json{{"doc", team::write_knowledge_document(updated)}};
  };
  co_return co_await knowledge_write(std::move(state), std::move(req), "team.knowledge.update", std::move(write));
}

Task<Response> rollback_knowledge(std::shared_ptr<AppState> state, Request req) {
  Write write = [](team::TeamKnowledgeRepository& repo, const json& body, std::string& team_id, json& event) {
    team_id = required_field(body, "teamId");
    const std::string doc_id = required_field(body, "docId");
    team::KnowledgeRollback rollback;
    const auto it = body.find("targetVersion");
    rollback.target_version = positive_integer(it == body.end() ? json() : *it, "targetVersion");
    rollback.change_summary = optional_trimmed(body, "reason");
    const auto doc = repo.rollback_doc(team_id, doc_id, rollback);
    event = change_payload(doc);
    return json{{"doc", team::write_knowledge_document(doc)}};
  };
  co_return co_await knowledge_write(std::move(state), std::move(req), "team.knowledge.rollback", std::move(write));
}

Task<Response> knowledge_status(std::shared_ptr<AppState> state, Request req) {
  Write write = [](team::TeamKnowledgeRepository& repo, const json& body, std::string& team_id, json& event) {
    team_id = required_field(body, "teamId");
    const std::string doc_id = required_field(body, "docId");
    const auto status = team::parse_knowledge_status(required_field(body, "status"));
    const auto doc = repo.set_status(team_id, doc_id, status);
    event = change_payload(doc);
    return json{{"doc", team::write_knowledge_document(doc)}};
  };
  co_return co_await knowledge_write(std::move(state), std::move(req), "team.knowledge.status", std::move(write));
}

Task<Response> delete_knowledge(std::shared_ptr<AppState> state, Request req) {
  Write write = [](team::TeamKnowledgeRepository& repo, const json& body, std::string& team_id, json& event) {
    team_id = required_field(body, "teamId");
    const std::string doc_id = required_field(body, "docId");
    if (!repo.delete_doc(team_id, doc_id)) throw Error("[NOT_FOUND] knowledge doc '" + doc_id + "' not found");
    event = json{{"docId", doc_id}, {"deleted", true}};
    return json{{"deleted", true}, {"docId", doc_id}};
  };
  co_return co_await knowledge_write(std::move(state), std::move(req), "team.knowledge.delete", std::move(write));
}

}  // namespace vq::http::team_handlers
