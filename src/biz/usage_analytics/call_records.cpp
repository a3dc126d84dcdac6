// Analytics records from assistant messages: agent and model resolution, outcome, cache
// report, and the tool-call records settled by diagnostics or tool results.
#include "biz/usage_analytics/call_records.hpp"
#include "common/json/read.hpp"

#include <cmath>
#include <limits>
#include <map>

#include "biz/chat/turn_message.hpp"
#include "domain/tool/analytics_tool_names.hpp"
#include "common/util/unicode.hpp"
#include "domain/session/model_request_usage_sink.hpp"

namespace vq::analytics {
namespace {

using nlohmann::json;

constexpr std::string_view kAssistantId = "assistant";
constexpr std::string_view kAssistantName = "专属助理";
constexpr std::int64_t kDefaultDurationMs = 800;

const json* member(const json& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

std::optional<std::string> first_text(const json& o, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    const json* v = member(o, k);
    if (!v || !v->is_string()) continue;
    std::string_view t = trim(v->get_ref<const std::string&>());
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

std::uint64_t non_negative(std::optional<std::int64_t> v) { return v && *v > 0 ? static_cast<std::uint64_t>(*v) : 0; }
std::optional<std::uint64_t> non_negative_opt(std::optional<std::int64_t> v) {
  if (!v) return std::nullopt;
  return non_negative(v);
}

// A token count: the first key when present (a value that is no non-negative integer counts
// 0), else the alternative.
std::uint64_t token_count(const json& meta, std::string_view key, std::string_view alternative = {}) {
  const json* v = member(meta, key);
  if (!v && !alternative.empty()) v = member(meta, alternative);
  if (!v) return 0;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return 0;
}

std::string agent_name_of(const UsageAnalyticsCatalog& c, const std::string& id) {
  if (auto it = c.agents.find(id); it != c.agents.end() && !it->second.name.empty()) return it->second.name;
  return id;
}

int classify_diagnostic_status(const json& d) {
  if (auto status = first_text(d, {"status"})) {
    if (*status == "running" || *status == "pending" || *status == "streaming") return 0;
    if (*status == "success" || *status == "completed") return 1;
    if (*status == "fail" || *status == "failed" || *status == "error") return 2;
  }
  const json* s = member(d, "success");
  if (s && s->is_boolean()) return s->get<bool>() ? 1 : 2;
  return 0;
}

std::optional<std::string> diagnostic_error_text(const json& d) {
  const json* e = member(d, "error");
  if (!e || e->is_null()) return std::nullopt;
  std::string t = e->is_string() ? std::string(trim(e->get_ref<const std::string&>())) : std::string(trim(compact(*e)));
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::uint64_t> diagnostic_result_tokens(const json& d) {
  const auto r = non_negative_opt(first_integer_field(d, {"resultTokens"}));
  const json* output = member(d, "output");
  if (!output) return r;
  const json* truncated = member(*output, "truncated");
  const bool t = truncated && truncated->is_boolean() && truncated->get<bool>();
  const bool applies = member(d, "execId") ? (t || (r && *r > 1500)) : t;
  if (!applies) return r;
  const json* preview = member(*output, "preview");
  const std::uint64_t e =
      chat::estimate_text_tokens(preview && preview->is_string() ? preview->get_ref<const std::string&>() : "") + 64;
  return r ? std::min(*r, e) : e;
}

std::optional<std::uint64_t> diagnostic_context_tokens(const json& d) {
  const auto result = diagnostic_result_tokens(d);
  if (!result) return std::nullopt;
  const auto schema = first_integer_field(d, {"schemaTokens"});
  const auto argument = first_integer_field(d, {"argumentTokens"});
  if (!schema && !argument) return non_negative_opt(first_integer_field(d, {"contextTokens"}));
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t sum = non_negative(schema);
  for (std::uint64_t part : {non_negative(argument), *result}) sum = sum > max - part ? max : sum + part;
  return sum;
}

std::string evidence_of(const json& d) {
  if (const json* a = member(d, "arguments")) return compact(*a);
  if (const json* p = member(d, "path")) return compact(*p);
  return "";
}

void apply_tokens(AnalyticsToolCallRecord& r, const json& d) {
  if (auto s = first_integer_field(d, {"schemaTokens"})) r.schema_tokens = non_negative(s);
  if (auto a = first_integer_field(d, {"argumentTokens"})) r.argument_tokens = non_negative(a);
  if (auto t = diagnostic_result_tokens(d)) r.result_tokens = t;
  if (auto c = diagnostic_context_tokens(d)) r.context_tokens = c;
}

// The outcome of a tool message's content: (success, error text).
std::pair<bool, std::string> tool_result(std::string_view content) {
  const json v = vq::json::parse_value_or_discarded(content);
  if (v.is_discarded()) return {false, std::string(content)};
  auto error_text = [&]() -> std::string {
    const json* e = member(v, "error");
    if (!e) return "";
    if (e->is_string()) return std::string(trim(e->get_ref<const std::string&>()));
    if (e->is_object()) return compact(*e);
    return "";
  };
  const json* is_error = member(v, "isError");
  const json* success = member(v, "success");
  if ((is_error && is_error->is_boolean() && is_error->get<bool>()) ||
      (success && success->is_boolean() && !success->get<bool>()))
    return {false, error_text()};
  if (const json* e = member(v, "error")) {
    const bool failed = e->is_number() || (e->is_boolean() && e->get<bool>()) ||
                        (e->is_string() && !trim(e->get_ref<const std::string&>()).empty()) ||
                        ((e->is_array() || e->is_object()) && !e->empty());
    if (failed) return {false, error_text()};
  }
  return {true, ""};
}

std::string record_key(const MessageRecord& m, const std::string& call_id) {
  return m.session_id + '\x1f' + m.turn_id.value_or("") + '\x1f' + call_id;
}

AnalyticsCallRecord base_record(const std::string& id, std::int64_t timestamp, const std::string& session_id,
                                const json& meta, const json& turn_meta, const std::optional<std::string>& status,
                                const UsageAnalyticsCatalog& catalog) {
  AnalyticsCallRecord r;
  r.id = id;
  r.timestamp_unix_ms = timestamp;
  std::tie(r.agent_id, r.agent_name) = resolve_analytics_agent(session_id, meta, turn_meta, catalog);
  std::tie(r.provider_name, r.model_id) = resolve_analytics_model(meta, turn_meta, r.agent_id, catalog);
  r.category = "text";
  r.session_id = session_id;
  r.outcome = request_outcome(status, meta);
  r.purpose = first_text(meta, {"purpose"}).value_or("chat");
  r.system_tokens = token_count(meta, "systemTokens");
  r.history_tokens = token_count(meta, "historyTokens");
  r.tool_tokens = token_count(meta, "toolTokens");
  r.reference_tokens = token_count(meta, "referenceTokens");
  r.current_user_tokens = token_count(meta, "currentUserTokens");
  r.cache = read_cache_usage(meta);
  return r;
}

// Prompt composition of calls rebuilt from stored sessions.
constexpr std::uint64_t kBaseSystemTokens = 480;
constexpr std::uint64_t kReferenceTokens = 80;
constexpr std::uint64_t kImageTokens = 1600;

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// A stored value as text: strings as they are, anything else in its compact JSON form.
std::uint64_t estimate_value(const json* v) {
  if (!v || v->is_null()) return 0;
  if (v->is_string()) return chat::estimate_text_tokens(v->get_ref<const std::string&>());
  return chat::estimate_text_tokens(compact(*v));
}

std::uint64_t entries(const json& o, std::string_view key) {
  const json* v = member(o, key);
  return v && v->is_array() ? v->size() : 0;
}

// The tool traffic one message carries in its metadata: its replayed tool calls and tool
// results, or its tool diagnostics, whichever is larger.
std::uint64_t message_tool_tokens(const json& meta) {
  std::uint64_t replayed = 0, diagnosed = 0;
  if (const json* replay = member(meta, "_modelReplayMessages"); replay && replay->is_array())
    for (const json& rm : *replay) {
      const json* calls = member(rm, "toolCalls");
      if (!calls) calls = member(rm, "tool_calls");
      if (calls && calls->is_array())
        for (const json& c : *calls)
          replayed = sat_add(replayed,
                             sat_add(estimate_value(member(c, "name")), estimate_value(member(c, "arguments"))));
      if (first_text(rm, {"role"}).value_or("") == "tool")
        replayed = sat_add(replayed, estimate_value(member(rm, "content")));
    }
  if (const json* diagnostics = member(meta, "toolDiagnostics"); diagnostics && diagnostics->is_array())
    for (const json& d : *diagnostics)
      for (std::string_view key : {"arguments", "output", "error"})
        diagnosed = sat_add(diagnosed, estimate_value(member(d, key)));
  return std::max(replayed, diagnosed);
}

// Referenced resources and recalled memories, and the images of the message and of its replayed
// messages.
std::uint64_t message_reference_tokens(const json& meta) {
  std::uint64_t images = entries(meta, "images");
  if (const json* replay = member(meta, "_modelReplayMessages"); replay && replay->is_array())
    for (const json& rm : *replay) images = sat_add(images, entries(rm, "images"));
  const std::uint64_t references = sat_add(entries(meta, "referencedResources"), entries(meta, "recalledMemories"));
  return sat_add(sat_mul(kReferenceTokens, references), sat_mul(kImageTokens, images));
}

// What the messages of one session add to each of its calls, summed once so that a call costs
// no pass over the session. History sums are kept wide and clamped per call, so taking a turn's
// part back out stays exact.
struct SessionShares {
  std::uint64_t system = kBaseSystemTokens, tool = 0, reference = 0;
  unsigned __int128 history = 0;                            // every user and assistant message
  std::map<std::string_view, unsigned __int128> per_turn;   // the same, per turn id ("" for none)
  struct FirstUser {
    std::string_view turn_id;
    std::uint64_t tokens = 0;
  };
  std::map<std::string_view, FirstUser> first_user;  // by content: the first user message saying it

  void add(const ScannedMessage& m, const json& meta) {
    const std::uint64_t text = chat::estimate_text_tokens(m.content);
    const std::string_view turn = m.turn_id ? std::string_view(*m.turn_id) : std::string_view();
    if (m.role == "system") system = sat_add(system, text);
    if (m.role == "tool") tool = sat_add(tool, text);
    if (m.role == "user" || m.role == "assistant") {
      history += text;
      per_turn[turn] += text;
    }
    if (m.role == "user") first_user.try_emplace(m.content, FirstUser{turn, text});
    tool = sat_add(tool, message_tool_tokens(meta));
    reference = sat_add(reference, message_reference_tokens(meta));
  }
};

struct Composition {
  std::uint64_t system = 0, history = 0, tool = 0, reference = 0, current_user = 0;
};

// The estimate of one call's prompt: system 480 plus every system message; the prompt as the
// current user input; every user and assistant message outside the call's turn as history (the
// first user message that repeats the prompt aside); all tool traffic; references and images.
Composition estimate_call_composition(const SessionShares& session, const std::string& turn_id,
                                      const ScannedMessage* prompt) {
  Composition c;
  c.system = session.system;
  c.tool = session.tool;
  c.reference = session.reference;
  c.current_user = prompt ? chat::estimate_text_tokens(prompt->content) : 0;
  unsigned __int128 history = session.history;
  if (auto t = session.per_turn.find(turn_id); t != session.per_turn.end()) history -= t->second;
  if (prompt)
    if (auto f = session.first_user.find(prompt->content);
        f != session.first_user.end() && f->second.turn_id != turn_id)
      history -= f->second.tokens;
  c.history = history > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                                   : static_cast<std::uint64_t>(history);
  return c;
}

// Figures the answer's metadata reports replace the estimate (tool and reference keep the
// larger of the two), when they report anything at all.
void apply_reported_composition(Composition& c, const json& meta) {
  auto reported = [&](std::string_view key) -> std::optional<std::uint64_t> {
    const json* v = member(meta, key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
      return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::nullopt;
  };
  const auto system = reported("systemTokens"), history = reported("historyTokens"), tool = reported("toolTokens"),
             reference = reported("referenceTokens"), current_user = reported("currentUserTokens");
  std::uint64_t sum = 0;
  for (const auto& v : {system, history, tool, reference, current_user}) sum = sat_add(sum, v.value_or(0));
  if (sum == 0) return;
  if (system) c.system = *system;
  if (history) c.history = *history;
  if (current_user) c.current_user = *current_user;
  if (tool) c.tool = std::max(c.tool, *tool);
  if (reference) c.reference = std::max(c.reference, *reference);
}

}  // namespace

json parse_metadata_json(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  json v = vq::json::parse_value_or_discarded(*text);
  if (v.is_discarded()) return nullptr;
  return v;  // moved: a long answer's metadata is large
}

std::optional<std::int64_t> first_integer_field(const json& o, std::initializer_list<std::string_view> keys) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  auto from_double = [&](double d) -> std::optional<std::int64_t> {
    if (!std::isfinite(d) || std::fabs(d) > kLimit) return std::nullopt;
    const double t = std::trunc(d);
    if (t >= kLimit) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(t);
  };
  for (auto k : keys) {
    const json* v = member(o, k);
    if (!v) continue;
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
    if (v->is_number_unsigned()) {
      const auto u = v->get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
      continue;
    }
    if (v->is_number_float()) {
      if (auto i = from_double(v->get<double>())) return i;
      continue;
    }
    if (v->is_string()) {
      const std::string t(trim(v->get_ref<const std::string&>()));
      if (t.empty()) continue;
      try {
        std::size_t used = 0;
        const long long i = std::stoll(t, &used);
        if (used == t.size()) return i;
      } catch (const std::exception&) {
      }
      try {
        std::size_t used = 0;
        const double d = std::stod(t, &used);
        if (used == t.size())
          if (auto i = from_double(d)) return i;
      } catch (const std::exception&) {
      }
    }
  }
  return std::nullopt;
}

std::pair<std::string, std::string> resolve_analytics_agent(const std::string& session_id, const json& message_meta,
                                                            const json& turn_meta,
                                                            const UsageAnalyticsCatalog& catalog) {
  auto id = first_text(message_meta, {"agentId"});
  if (!id) id = first_text(turn_meta, {"agentId"});
  if (id) return {*id, agent_name_of(catalog, *id)};
  if (session_id.starts_with("asst_")) return {std::string(kAssistantId), std::string(kAssistantName)};
  if (const std::string* bound = catalog.session_agent(session_id)) return {*bound, agent_name_of(catalog, *bound)};
  if (session_id.starts_with("agt_")) return {session_id, agent_name_of(catalog, session_id)};
  return {std::string(kAssistantId), std::string(kAssistantName)};
}

std::pair<std::string, std::string> resolve_analytics_model(const json& message_meta, const json& turn_meta,
                                                            const std::string& agent_id,
                                                            const UsageAnalyticsCatalog& catalog) {
  auto provider = first_text(message_meta, {"providerName", "providerInstanceId"});
  if (!provider) provider = first_text(turn_meta, {"providerName", "providerInstanceId"});
  auto model = first_text(message_meta, {"modelId"});
  if (!model) model = first_text(turn_meta, {"modelId"});
  if (provider && model) return {*provider, *model};
  CatalogTarget fallback = catalog.default_text;
  if (auto a = catalog.agents.find(agent_id); a != catalog.agents.end() && a->second.model &&
                                              a->second.model->starts_with("group:")) {
    const std::string group(trim(std::string_view(*a->second.model).substr(6)));
    if (auto g = catalog.group_targets.find(group); g != catalog.group_targets.end()) fallback = g->second;
  }
  return {provider.value_or(fallback.provider), model.value_or(fallback.model)};
}

std::string request_outcome(const std::optional<std::string>& status, const json& meta) {
  const json* error = member(meta, "error");
  if ((status && *status == "failed") || (error && !error->is_null())) return "error";
  const json* stopped = member(meta, "stopped");
  if ((status && *status == "stopped") || (stopped && stopped->is_boolean() && stopped->get<bool>())) return "cancelled";
  return "success";
}

std::optional<AnalyticsCacheUsage> read_cache_usage(const json& meta) {
  const json* cache = member(meta, "cacheUsage");
  if (!cache || !cache->is_object()) return std::nullopt;
  const auto reported = first_integer_field(*cache, {"reportedRequestCount"}).value_or(0);
  if (reported < 1) return std::nullopt;
  const auto read = first_integer_field(*cache, {"cacheReadTokens"});
  if (!read) return std::nullopt;
  AnalyticsCacheUsage u;
  u.reported_requests = static_cast<std::uint64_t>(reported);
  u.read_tokens = non_negative(read);
  if (auto in = first_integer_field(*cache, {"inputTokens"}); in && *in > 0) u.input_tokens = static_cast<std::uint64_t>(*in);
  if (auto c = first_integer_field(*cache, {"cacheCreationTokens"})) u.creation_tokens = non_negative(c);
  return u;
}

std::vector<AnalyticsToolCallRecord> build_tool_call_records(const std::vector<MessageRecord>& messages,
                                                             std::int64_t timestamp, const std::string& agent_id,
                                                             const std::string& agent_name,
                                                             const std::string& session_id) {
  std::vector<AnalyticsToolCallRecord> list;
  std::map<std::string, std::size_t> index;
  auto fresh = [&](std::string id, std::string tool) {
    AnalyticsToolCallRecord r;
    r.id = std::move(id);
    r.tool_name = canonical_analytics_tool_name(tool);
    r.agent_id = agent_id;
    r.agent_name = agent_name;
    r.session_id = session_id;
    r.timestamp_unix_ms = timestamp;
    return r;
  };

  for (const MessageRecord& m : messages) {
    const json* diagnostics = member(m.metadata, "toolDiagnostics");
    if (!diagnostics || !diagnostics->is_array()) continue;
    for (std::size_t i = 0; i < diagnostics->size(); ++i) {
      const json& d = (*diagnostics)[i];
      const std::string call_id = first_text(d, {"toolCallId", "id"}).value_or(m.id + "-" + std::to_string(i));
      const std::string key = record_key(m, call_id);
      const int status = classify_diagnostic_status(d);
      if (auto it = index.find(key); it != index.end()) {
        AnalyticsToolCallRecord& r = list[it->second];
        if (status == 0 && r.diagnostic_terminal) {
          if (r.evidence.empty()) r.evidence = evidence_of(d);
          continue;
        }
        if (auto name = first_text(d, {"toolName", "name"}); name && *name != "tool")
          r.tool_name = canonical_analytics_tool_name(*name);
        if (status != 0) {
          r.counted = r.diagnostic_terminal = true;
          r.success = status == 1;
          r.error = r.success ? "" : diagnostic_error_text(d).value_or("");
        }
        if (auto dur = first_integer_field(d, {"durationMs"})) r.duration_ms = static_cast<std::int64_t>(non_negative(dur));
        if (member(d, "arguments") || member(d, "path")) r.evidence = evidence_of(d);
        apply_tokens(r, d);
        continue;
      }
      AnalyticsToolCallRecord r = fresh(call_id, first_text(d, {"toolName", "name"}).value_or("tool"));
      r.success = status == 1;
      r.counted = r.diagnostic_terminal = status != 0;
      r.error = status == 2 ? diagnostic_error_text(d).value_or("") : "";
      r.evidence = evidence_of(d);
      r.duration_ms = static_cast<std::int64_t>(non_negative(first_integer_field(d, {"durationMs"})));
      apply_tokens(r, d);
      index.emplace(key, list.size());
      list.push_back(std::move(r));
    }
  }

  for (const MessageRecord& m : messages) {
    const json* replay = member(m.metadata, "_modelReplayMessages");
    if (!replay || !replay->is_array()) continue;
    for (const json& rm : *replay) {
      const json* calls = member(rm, "toolCalls");
      if (!calls) calls = member(rm, "tool_calls");
      if (!calls || !calls->is_array()) continue;
      for (std::size_t j = 0; j < calls->size(); ++j) {
        const json& c = (*calls)[j];
        const std::string call_id = first_text(c, {"id", "toolCallId"}).value_or(m.id + "-replay-" + std::to_string(j));
        const std::string key = record_key(m, call_id);
        if (index.contains(key)) continue;
        AnalyticsToolCallRecord r = fresh(call_id, first_text(c, {"name", "toolName"}).value_or("tool"));
        if (const json* args = member(c, "arguments")) r.evidence = compact(*args);
        if (auto v = first_integer_field(c, {"schemaTokens"})) r.schema_tokens = non_negative(v);
        if (auto v = first_integer_field(c, {"argumentTokens"})) r.argument_tokens = non_negative(v);
        if (auto v = first_integer_field(c, {"resultTokens"})) r.result_tokens = non_negative(v);
        if (auto v = first_integer_field(c, {"contextTokens"})) r.context_tokens = non_negative(v);
        index.emplace(key, list.size());
        list.push_back(std::move(r));
      }
    }
    for (const json& rm : *replay) {
      if (first_text(rm, {"role"}).value_or("") != "tool") continue;
      const auto call_id = first_text(rm, {"toolCallId", "tool_call_id"});
      if (!call_id) continue;
      auto it = index.find(record_key(m, *call_id));
      if (it == index.end()) continue;
      AnalyticsToolCallRecord& r = list[it->second];
      if (r.diagnostic_terminal && (r.success || !r.error.empty())) continue;
      const json* content = member(rm, "content");
      if (!content || !content->is_string()) continue;
      const std::string_view text = trim(content->get_ref<const std::string&>());
      if (text.empty()) continue;
      auto [ok, error] = tool_result(text);
      if (!r.diagnostic_terminal) {
        r.success = ok;
        r.counted = true;
        r.error = error;
      } else if (!ok && !error.empty()) {
        r.error = error;
      }
    }
  }

  std::vector<AnalyticsToolCallRecord> out;
  for (auto& r : list)
    if (r.counted) out.push_back(std::move(r));
  return out;
}

namespace {
std::optional<std::uint64_t> cache_request_count(const json& meta) {
  const auto usage = meta.is_object() ? meta.find("cacheUsage") : meta.end();
  if (!meta.is_object() || usage == meta.end()) return std::nullopt;
  const auto count = first_integer_field(*usage, {"requestCount"});
  if (!count || *count <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(*count);
}
}  // namespace

AnalyticsCallRecord build_model_request_record(session::FinishedModelRequest request,
                                               const UsageAnalyticsCatalog& catalog,
                                               std::optional<std::uint64_t>* cache_count) {
  auto& m = request.message;
  json meta = parse_metadata_json(m.metadata_json);
  m.metadata_json.reset();  // parsed: the text is let go
  if (cache_count) *cache_count = cache_request_count(meta);
  if (!m.model_replay_messages.empty()) {
    if (!meta.is_object()) meta = json::object();
    meta["_modelReplayMessages"] = std::move(m.model_replay_messages);
  }
  AnalyticsCallRecord r =
      base_record(m.id, request.end_unix_ms, m.session_id, meta, meta, request.turn_status, catalog);
  r.input_tokens = token_count(meta, "inputTokens", "promptTokens");
  r.output_tokens = token_count(meta, "outputTokens", "completionTokens");
  r.thinking_tokens = token_count(meta, "thinkingTokens");
  r.duration_ms = std::max<std::int64_t>(0, request.end_unix_ms - request.start_unix_ms);
  std::vector<MessageRecord> messages;
  messages.push_back(MessageRecord{m.id, m.session_id, m.turn_id, "assistant", std::move(m.content),
                                   m.created_at_unix_ms, std::move(meta)});
  r.tools = build_tool_call_records(messages, request.end_unix_ms, r.agent_id, r.agent_name, m.session_id);
  r.tool_call_count = r.tools.size();
  return r;
}

std::vector<AnalyticsCallRecord> collect_session_call_records(const std::vector<SessionDbSnapshot>& snapshots,
                                                              const UsageAnalyticsCatalog& catalog) {
  std::vector<AnalyticsCallRecord> out;
  for (const SessionDbSnapshot& snap : snapshots) {
    std::map<std::string, std::vector<const ScannedMessage*>> by_turn;
    for (const auto& msg : snap.messages)
      if (msg.turn_id) by_turn[*msg.turn_id].push_back(&msg);
    // Older files keep no session id on their messages: the message's turn gives it.
    std::map<std::string_view, std::string_view> turn_session;
    for (const ScannedTurn& turn : snap.turns) turn_session.emplace(turn.id, turn.session_id);
    std::map<std::string_view, SessionShares> sessions;
    for (const auto& msg : snap.messages) {
      std::string_view session = msg.session_id;
      if (session.empty() && msg.turn_id)
        if (auto t = turn_session.find(*msg.turn_id); t != turn_session.end()) session = t->second;
      sessions[session].add(msg, parse_metadata_json(msg.metadata_json));
    }
    for (const ScannedTurn& turn : snap.turns) {
      if (turn.status != "completed" && turn.status != "failed" && turn.status != "stopped") continue;
      auto it = by_turn.find(turn.id);
      if (it == by_turn.end()) continue;
      const ScannedMessage* answer = nullptr;
      const ScannedMessage* prompt = nullptr;
      for (const ScannedMessage* msg : it->second) {
        if (msg->role == "assistant") answer = msg;
        if (msg->role == "user" && !prompt) prompt = msg;
      }
      if (!answer) continue;
      const json meta = parse_metadata_json(answer->metadata_json);
      const json turn_meta = parse_metadata_json(turn.metadata_json);
      const std::string session_id = answer->session_id.empty() ? turn.session_id : answer->session_id;
      AnalyticsCallRecord r =
          base_record(answer->id, answer->created_at_unix_ms, session_id, meta, turn_meta, turn.status, catalog);
      r.input_tokens = token_count(meta, "promptTokens", "inputTokens");
      r.output_tokens = token_count(meta, "completionTokens", "outputTokens");
      r.thinking_tokens = token_count(meta, "thinkingTokens");
      if (r.input_tokens == 0 && r.output_tokens == 0) {
        const auto user_chars = prompt ? char_count(prompt->content) : 0;
        const auto answer_chars = char_count(answer->content);
        r.input_tokens = user_chars > 0 ? std::max<std::uint64_t>(user_chars / 3, 12) : 0;
        r.output_tokens = answer_chars > 0 ? std::max<std::uint64_t>(answer_chars / 3, 8) : 0;
        const json* thought = member(meta, "thought");
        r.thinking_tokens = thought && thought->is_string() ? char_count(thought->get_ref<const std::string&>()) / 3 : 0;
      }
      if (auto d = first_integer_field(meta, {"durationMs"})) {
        r.duration_ms = *d;
      } else if (prompt && answer->created_at_unix_ms > prompt->created_at_unix_ms) {
        r.duration_ms = answer->created_at_unix_ms - prompt->created_at_unix_ms;
      } else {
        r.duration_ms = kDefaultDurationMs;
      }
      const MessageRecord message{answer->id,      session_id,         answer->turn_id, answer->role,
                                  answer->content, answer->created_at_unix_ms, meta};
      r.tools = build_tool_call_records({message}, answer->created_at_unix_ms, r.agent_id, r.agent_name, session_id);
      r.tool_call_count = r.tools.size();
      static const SessionShares kNoShares;
      const auto shares = sessions.find(session_id);
      Composition c =
          estimate_call_composition(shares == sessions.end() ? kNoShares : shares->second, turn.id, prompt);
      apply_reported_composition(c, meta);
      r.system_tokens = c.system;
      r.history_tokens = c.history;
      r.tool_tokens = c.tool;
      r.reference_tokens = c.reference;
      r.current_user_tokens = c.current_user;
      out.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace vq::analytics
