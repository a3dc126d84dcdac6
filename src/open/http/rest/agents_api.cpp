#include "open/http/rest/agents_api.hpp"

#include "common/error.hpp"
#include "common/util/ascii.hpp"
#include "common/util/unicode.hpp"
#include "domain/agent/agent_memory.hpp"
#include "domain/agent/agent_profile.hpp"
#include "domain/session/session_repository.hpp"
#include "domain/settings/settings_repository.hpp"
#include "infra/agent_memory_store/memory_store.hpp"
#include "infra/agent_store/agent_store.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/rest/json_body.hpp"
#include "open/http/session_json.hpp"
#include "open/http/server/auth.hpp"
#include "open/http/server/router_replies.hpp"

#include <filesystem>

namespace vq::http {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kDefaultSessionTitle = "智能体会话";

Response unauthorized() { return json_response_with_status(401, json{{"error", "unauthorized"}}); }

// The text of a string member; a member of another type counts as absent.
std::optional<std::string> string_member(const json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Every space shares the one agents folder: the store has no per-space resolver.
fs::path agents_dir_of(const AppState& state) { return agent_store::default_agents_dir(state.data_dir); }

// Get and save: a coded text through the REST error reply, any other with 400.
Response coded_or_bad_request(const std::string& m) {
  return m.starts_with("[") ? error_json_response(m) : json_error_response(400, m);
}

// The memory routes: the status of the text's kind with the one-key error object.
Response memory_error(const std::string& m) {
  return json_error_response(static_cast<unsigned>(error_kind_status(m).status), m);
}

// Runs the route's work on the blocking pool; the failure text when it throws.
struct Outcome {
  std::optional<json> value;
  std::string failure;
};
Task<Outcome> run_route(std::string label, std::function<json()> work) {
  Outcome out;
  try {
    auto task = run_blocking_io(std::move(label), std::move(work));
    out.value = co_await std::move(task);
  } catch (const std::exception& e) {
    out.failure = e.what();
  }
  co_return out;
}

Task<Response> agents_list(std::shared_ptr<AppState> state, Request req) {
  const QueryMap query = req.query();
  if (!check_request_token(req.headers, query)) co_return unauthorized();
  std::function<json()> work = [agents_dir = agents_dir_of(*state)] {
    json agents = json::array();
    const auto defs = agent_store::registered_tool_definitions(agents_dir, "", std::nullopt);
    for (const auto& profile : agent_store::list_agent_profiles(agents_dir, defs, std::nullopt))
      agents.push_back(agent_profile_to_value(profile));
    return json{{"agents", std::move(agents)}};
  };
  auto task = run_route("http.agents.list", std::move(work));
  Outcome out = co_await std::move(task);
  if (out.value) co_return json_response_with_status(200, *out.value);
  co_return error_json_response(out.failure);
}

Task<Response> agents_get(std::shared_ptr<AppState> state, Request req) {
  const QueryMap query = req.query();
  if (!check_request_token(req.headers, query)) co_return unauthorized();
  std::function<json()> work = [agents_dir = agents_dir_of(*state), id = query_value(query, "agentId").value_or("")] {
    return json{{"agent", agent_profile_to_value(agent_store::load_agent_profile(agents_dir, id, std::nullopt))}};
  };
  auto task = run_route("http.agents.get", std::move(work));
  Outcome out = co_await std::move(task);
  if (out.value) co_return json_response_with_status(200, *out.value);
  co_return coded_or_bad_request(out.failure);
}

Task<Response> agents_save(std::shared_ptr<AppState> state, Request req) {
  auto extracted = extract_json_body(req);
  if (auto* refusal = std::get_if<Response>(&extracted)) co_return std::move(*refusal);
  if (!check_request_token(req.headers, {})) co_return unauthorized();
  const json body = std::move(std::get<json>(extracted));
  std::optional<AgentProfile> profile;
  try {
    const auto it = body.is_object() ? body.find("agent") : body.end();
    profile = read_agent_profile_value(body.is_object() && it != body.end() ? *it : json(nullptr));
  } catch (const std::exception& e) {
    co_return error_json_response(std::string("[INVALID_ARGUMENT] invalid agent profile: ") + e.what());
  }
  std::function<json()> work = [state, agents_dir = agents_dir_of(*state), profile = std::move(*profile)] {
    auto load_settings = [&] {
      if (!state->settings) throw Error("[UNAVAILABLE] model settings are not available");
      return state->settings->get_model_settings();
    };
    auto list_providers = [&] {
      return state->provider_settings ? state->provider_settings->list_providers() : json::array();
    };
    if (auto failure = model_group_failure(profile.model, load_settings, list_providers)) throw Error(*failure);
    const auto defs = agent_store::registered_tool_definitions(agents_dir, profile.id, std::nullopt);
    return json{{"agent", agent_profile_to_value(agent_store::save_agent_profile(agents_dir, profile, defs, std::nullopt))}};
  };
  auto task = run_route("http.agents.save", std::move(work));
  Outcome out = co_await std::move(task);
  if (out.value) co_return json_response_with_status(200, *out.value);
  co_return coded_or_bad_request(out.failure);
}

Task<Response> agents_session(std::shared_ptr<AppState> state, Request req) {
  auto extracted = extract_json_body(req);
  if (auto* refusal = std::get_if<Response>(&extracted)) co_return std::move(*refusal);
  if (!check_request_token(req.headers, {})) co_return unauthorized();
  const json body = std::move(std::get<json>(extracted));
  const std::string agent_id = string_member(body, "agentId").value_or("");
  const std::string title = string_member(body, "title").value_or(std::string(kDefaultSessionTitle));

  // The agent must exist before a session is opened for it.
  std::function<json()> check = [agents_dir = agents_dir_of(*state), agent_id] {
    check_agent_dir_name(agent_id);
    std::error_code ec;
    if (!fs::is_regular_file(agents_dir / agent_id / "agent.json", ec))
      throw Error("[NOT_FOUND] agent '" + agent_id + "' not found");
    return json();
  };
  auto task = run_route("http.agents.session", std::move(check));
  Outcome checked = co_await std::move(task);
  std::string failure = checked.failure;
  if (checked.value) {
    try {
      if (!state->sessions) throw Error("[UNAVAILABLE] session store is not running");
      auto create = state->sessions->create_session(title, agent_id);
      const session::SessionRecord session = co_await std::move(create);
      json answer = {{"sessionId", session.id},
                     {"id", session.id},
                     {"projectId", session.project_id ? json(*session.project_id) : json(nullptr)},
                     {"messages", json::array()},
                     {"session", session_summary(session)}};
      co_return json_response_with_status(200, answer);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (failure.starts_with("[NOT_FOUND]") || failure.starts_with("[INTERNAL]")) co_return error_json_response(failure);
  co_return json_error_response(400, failure);
}

Task<Response> agents_memory_list(std::shared_ptr<AppState> state, Request req) {
  const QueryMap query = req.query();
  if (!check_request_token(req.headers, query)) co_return unauthorized();
  auto agent_id = query_value(query, "agentId");
  if (!agent_id) agent_id = query_value(query, "agent_id");
  std::function<json()> work = [memory = state->agent_memory, id = agent_id.value_or("")] {
    if (!memory) throw Error("[UNAVAILABLE] agent memory is not running");
    json items = json::array();
    for (const auto& m : memory->list_memories(id)) items.push_back(agent_memory_to_value(m));
    return json{{"items", std::move(items)}};
  };
  auto task = run_route("http.agents.memory.list", std::move(work));
  Outcome out = co_await std::move(task);
  if (out.value) co_return json_response_with_status(200, *out.value);
  co_return memory_error(out.failure);
}

Task<Response> agents_memory_save(std::shared_ptr<AppState> state, Request req) {
  auto extracted = extract_json_body(req);
  if (auto* refusal = std::get_if<Response>(&extracted)) co_return std::move(*refusal);
  if (!check_request_token(req.headers, {})) co_return unauthorized();
  const json body = std::move(std::get<json>(extracted));
  auto agent_id = string_member(body, "agentId");
  if (!agent_id) agent_id = string_member(body, "agent_id");
  std::function<json()> work = [memory = state->agent_memory, id = agent_id.value_or(""),
                                tier = string_member(body, "tier").value_or(""),
                                content = string_member(body, "content").value_or(""),
                                memory_id = string_member(body, "id")] {
    if (!memory) throw Error("[UNAVAILABLE] agent memory is not running");
    return json{{"item", agent_memory_to_value(memory->save_memory(id, tier, memory_id, content))}};
  };
  auto task = run_route("http.agents.memory.save", std::move(work));
  Outcome out = co_await std::move(task);
  if (out.value) co_return json_response_with_status(200, *out.value);
  co_return memory_error(out.failure);
}

// A member field: its trimmed text when it is a non-blank string.
std::optional<std::string> member_text(const json& member, const char* key) {
  const auto value = string_member(member, key);
  if (!value) return std::nullopt;
  std::string text(trim(*value));
  if (text.empty()) return std::nullopt;
  return text;
}

bool provider_enabled(const json& providers, const std::string& name) {
  if (!providers.is_array()) return false;
  for (const auto& p : providers) {
    if (!p.is_object()) continue;
    const auto n = p.find("name");
    if (n == p.end() || !n->is_string() || n->get<std::string>() != name) continue;
    const auto e = p.find("enabled");
    return !(e != p.end() && e->is_boolean() && !e->get<bool>());
  }
  return false;
}

}  // namespace

std::optional<std::string> model_group_failure(std::string_view model,
                                               const std::function<json()>& load_model_settings,
                                               const std::function<json()>& list_provider_instances) {
  const std::string_view selector = trim(model);
  if (!selector.starts_with("group:")) return std::nullopt;
  const std::string group_id(trim(selector.substr(6)));
  if (group_id.empty()) return std::string("模型组标识不能为空");
  json settings;
  try {
    settings = load_model_settings();
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  const json* primaries = nullptr;
  if (const auto ptr = json::json_pointer("/categories/text/primaries"); settings.contains(ptr))
    primaries = &settings.at(ptr);
  if (!primaries || !primaries->is_array()) return std::string("空间未配置任何模型组");

  const json* group = nullptr;
  for (const auto& g : *primaries)
    if (const auto id = string_member(g, "id"); id && trim(*id) == group_id) {
      group = &g;
      break;
    }
  if (!group)
    for (const auto& g : *primaries)
      if (const auto name = string_member(g, "name"); name && ascii_iequals(trim(*name), group_id)) {
        group = &g;
        break;
      }
  if (!group) return "模型组 " + group_id + " 不存在于「能力 · 模型」";

  std::vector<const json*> candidates{group};
  const auto degrade = group->find("degradeEnabled");
  const bool degrade_off = degrade != group->end() && degrade->is_boolean() && !degrade->get<bool>();
  if (const auto fb = group->find("fallbacks"); !degrade_off && fb != group->end() && fb->is_array())
    for (const auto& f : *fb) candidates.push_back(&f);

  const json providers = list_provider_instances();
  std::vector<std::string> lines;
  for (const json* c : candidates) {
    const auto provider = member_text(*c, "providerInstanceId");
    const auto model_id = member_text(*c, "modelId");
    const auto protocol = member_text(*c, "wireProtocol");
    if (!provider || !model_id || !protocol) {
      lines.emplace_back("成员缺少供应商、模型或协议");
      continue;
    }
    const bool supported = *protocol == "openai-responses" || *protocol == "openai-compatible" || *protocol == "anthropic";
    if (supported && provider_enabled(providers, *provider)) return std::nullopt;
    lines.push_back(*provider + "/" + *model_id + " 的供应商未启用或协议不受支持");
  }
  std::string display = group_id;
  if (const auto name = string_member(*group, "name"); name && !trim(*name).empty()) display = *name;
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? "；" : "") + lines[i];
  return "模型组「" + display + "」当前没有可用成员（" + joined +
         "）。请先在「能力 · 模型」启用对应供应商，或为该模型组配置可用的降级成员。";
}

RouteSet agents_api_routes() {
  RouteSet s;
  s.get("/api/agents/list", agents_list)
      .get("/api/agents/get", agents_get)
      .post("/api/agents/save", agents_save)
      .post("/api/agents/session", agents_session)
      .get("/api/agents/memory", agents_memory_list)
      .post("/api/agents/memory/save", agents_memory_save)
      .refuse_with([](const Request&) { return unauthorized(); });
  return s;
}

}  // namespace vq::http
