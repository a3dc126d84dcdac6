#include "biz/team/connector_inbound.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "biz/chat/turn_runtime.hpp"
#include "biz/team/inbound_attachments.hpp"
#include "common/error.hpp"
#include "common/json/read.hpp"
#include "common/log/log.hpp"
#include "common/runtime/channel.hpp"
#include "common/util/ids.hpp"
#include "common/util/time.hpp"
#include "common/util/unicode.hpp"
#include "domain/event/event_bus.hpp"

namespace vq::team {
namespace {

using nlohmann::json;
constexpr std::string_view kLogTarget = "velquined_biz::team_channel_orchestrator::inbound";

// The first key holding a string decides: trimmed, and absent when that is empty.
std::optional<std::string> first_present(const json& payload, std::initializer_list<const char*> keys) {
  if (!payload.is_object()) return std::nullopt;
  for (const char* key : keys) {
    const auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) continue;
    std::string t(trim(it->get_ref<const std::string&>()));
    if (t.empty()) return std::nullopt;
    return t;
  }
  return std::nullopt;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

std::string capability_names(const TeamConnector& c) {
  std::vector<std::string> names;
  for (auto cap : c.capabilities) {
    names.emplace_back(cap == ConnectorCapability::Tools ? "Tools" : cap == ConnectorCapability::Ingress ? "Ingress"
                                                                                                          : "Reply");
  }
  return "[" + join(names, ", ") + "]";
}

std::vector<extension::ExtensionManifest> list_manifests(const ManifestLister& manifests) {
  return manifests ? manifests() : std::vector<extension::ExtensionManifest>{};
}

}  // namespace

bool accepts_inbound(const TeamConnector& connector) {
  return connector.enabled && connector.ingress_enabled && connector.has_capability(ConnectorCapability::Ingress);
}

bool scope_matches(const TeamConnector& connector, const std::optional<json>& payload) {
  struct Constraint {
    const char* scope_key;
    std::initializer_list<const char*> payload_keys;
  };
  static const Constraint constraints[] = {
      {"chatId", {"chatId", "groupId"}}, {"repo", {"repo"}}, {"databaseId", {"databaseId"}}, {"feedUrl", {"feedUrl"}}};
  for (const auto& c : constraints) {
    const auto expected = first_present(connector.scope_config, {c.scope_key});
    if (!expected) continue;
    if (!payload || first_present(*payload, c.payload_keys) != expected) return false;
  }
  return true;
}

std::optional<std::string> binding_filter_key(const TeamConnector& connector) {
  if (auto key = first_present(connector.scope_config, {"filterKey"})) return key;
  if (connector.identity_id && !trim(*connector.identity_id).empty()) return std::string(trim(*connector.identity_id));
  return std::nullopt;
}

bool inbound_topic_matches(const TeamConnector& connector, const std::string& event_name,
                           const std::vector<extension::ExtensionManifest>& manifests) {
  if (auto topic = configured_inbound_topic(connector)) return *topic == event_name;
  if (auto topic = builtin_inbound_topic(connector.plugin_id)) return *topic == event_name;
  for (const auto& m : manifests) {
    if (!connector.runs_on(m.id)) continue;
    for (const auto& c : m.connectors) {
      for (const auto& name : c.host.inbound_events) {
        if (trim(name) == event_name) return true;
      }
    }
  }
  return false;
}

std::optional<TeamConnector> select_inbound_connector(const std::vector<TeamConnector>& connectors,
                                                      const std::string& event_name, const json& payload,
                                                      const std::vector<extension::ExtensionManifest>& manifests) {
  std::vector<std::string> candidates;
  for (const char* key : {"filterKey", "robotId", "appId", "chatId", "groupId"}) {
    if (const auto it = payload.find(key); it != payload.end() && it->is_string()) candidates.push_back(*it);
  }
  std::vector<const TeamConnector*> specific, general;
  for (const auto& c : connectors) {
    if (!scope_matches(c, payload) || !accepts_inbound(c) || !inbound_topic_matches(c, event_name, manifests)) continue;
    if (const auto key = binding_filter_key(c)) {
      if (std::find(candidates.begin(), candidates.end(), *key) != candidates.end()) specific.push_back(&c);
    } else {
      general.push_back(&c);
    }
  }
  const auto& chosen = specific.empty() ? general : specific;
  if (chosen.size() == 1) return *chosen.front();
  const std::string keys = json(candidates).dump();
  log::warn(kLogTarget, chosen.empty() ? "unbound external inbound event" : "ambiguous external inbound event binding",
            {{"event_type", event_name}, {"candidate_keys", keys}});
  return std::nullopt;
}

std::string build_channel_context_message(const TeamConnector& connector,
                                          const std::vector<TeamConnector>& team_connectors,
                                          const InboundRequest& request, const ProjectGroup& group,
                                          const std::vector<extension::ExtensionManifest>& manifests) {
  const bool replies = connector_reply_topic(connector, manifests).has_value();
  const std::string first = replies ? connector.name + " 收到 " + request.sender_name + " 的消息：" + request.content
                                    : connector.name + " 收到外部事件：" + request.content;
  std::vector<std::string> thread;
  if (auto t = first_present(request.payload, {"threadId"})) thread.push_back("threadId=" + *t);
  if (auto r = first_present(request.payload, {"rootMessageId"})) thread.push_back("rootMessageId=" + *r);
  std::vector<std::string> tools, skills;
  if (connector.has_capability(ConnectorCapability::Tools)) {
    for (const auto& m : manifests) {
      if (!connector.runs_on(m.id)) continue;
      for (const auto& c : m.connectors) {
        for (const auto& t : c.agent.tools) tools.push_back(t.name);
        for (const auto& s : c.agent.skills) skills.push_back(s.name);
      }
    }
  }
  std::vector<std::string> reply_connectors;
  for (const auto& c : team_connectors) {
    if (connector_reply_topic(c, manifests)) reply_connectors.push_back(c.id + " (" + c.name + ")");
  }
  std::vector<std::string> members;
  for (const auto& m : group.other_members) {
    std::vector<std::string> parts;
    for (const auto& part : {std::optional<std::string>(m.display_name), m.title, m.description}) {
      if (part && !part->empty()) parts.push_back(*part);
    }
    members.push_back(m.agent_id + " (" + join(parts, "，") + ")");
  }
  const std::string knowledge =
      trim(group.knowledge_text).empty() ? std::string("项目组知识库: -") : "项目组知识库:\n" + group.knowledge_text;
  std::string out = first;
  out += "\n\n<channel_context>\nteamId: " + request.team_id;
  out += "\noriginChannelId: " + connector.id + "（调用 session.spawn_topic 时回填）";
  out += "\nconnectorId: " + connector.id;
  out += "\npluginId: " + connector.plugin_id;
  out += "\nidentityId: " + connector.identity_id.value_or("-");
  out += "\nsourceTarget: " + first_present(request.payload, {"chatId"}).value_or("-");
  out += "\n" + join(thread, " ");
  out += "\nagentTools: [" + join(tools, ", ") + "]";
  out += "\nagentSkills: [" + join(skills, ", ") + "]";
  out += "\n来源连接器: " + connector.id + " / " + connector.name + " / " + capability_names(connector);
  out += "\n可实时投递连接器: [" + join(reply_connectors, ", ") + "]";
  out += "\n项目组成员: [" + join(members, ", ") + "]";
  out += "\n" + knowledge;
  out += "\n如需主动向其他连接器汇报，先用 connector.list 核对目标，再调用 connector.attach_stream。\n</channel_context>";
  return out;
}

rt::Task<IngestResult> ingest_inbound(std::shared_ptr<TeamChannelOrchestrator> orchestrator, ManifestLister manifests,
                                      InboundRequest request) {
  auto store = orchestrator->store();
  const std::string team_id = request.team_id;
  const std::string connector_id = request.connector_id;
  auto get = [store, team_id, connector_id] {
    return std::make_pair(store->get_connector(team_id, connector_id), store->list_connectors(team_id));
  };
  auto [connector, team_connectors] = co_await rt::spawn_blocking(std::move(get));
  if (!connector) throw Error("[NOT_FOUND] connector '" + connector_id + "' does not exist");
  if (!accepts_inbound(*connector)) throw Error("[FAILED_PRECONDITION] connector ingress is disabled");
  request.content = std::string(trim(request.content));
  if (request.content.empty()) throw Error("[INVALID_ARGUMENT] inbound content must not be empty");
  std::optional<std::string> dedupe;
  if (request.dedupe_key && !trim(*request.dedupe_key).empty()) dedupe = std::string(trim(*request.dedupe_key));
  if (dedupe) {
    auto find = [store, team_id, connector_id, key = *dedupe] { return store->find_connector_event(team_id, connector_id, key); };
    if (auto earlier = co_await rt::spawn_blocking(std::move(find))) {
      co_return IngestResult{*earlier, earlier->trace_session_id.value_or(""), true, earlier->trace_turn_id};
    }
  }
  if (!scope_matches(*connector, request.payload)) {
    throw Error("[FAILED_PRECONDITION] event is outside the connector scope");
  }
  auto load = [orchestrator, team_id] { return orchestrator->load_project_group(team_id); };
  const ProjectGroup group = co_await rt::spawn_blocking(std::move(load));
  // Connector traffic is answered by the lead in its main session, behind any running turn.
  const TeamSession session = co_await orchestrator->ensure_main_session(
      team_id, group.lead_agent_id, group.lead_member_id, group.main_session_title);
  // The Base64 leaves the payload here, before it is recorded on the event.
  auto storing = [data_dir = orchestrator->data_dir(), payload = std::move(request.payload)]() mutable {
    auto stored = store_inbound_attachments(data_dir, payload);
    return std::make_pair(std::move(payload), std::move(stored));
  };
  auto [payload, stored] = co_await rt::spawn_blocking(std::move(storing));
  request.payload = std::move(payload);

  ConnectorEvent event;
  event.id = "cev_" + uuid_v4();
  event.connector_id = connector_id;
  event.team_id = team_id;
  event.direction = ConnectorEventDirection::Inbound;
  event.event_type = first_present(request.payload, {"eventType"}).value_or("connector.inbound");
  event.actor_kind = "external";
  event.actor_name = request.sender_name;
  event.actor_id = request.sender_id;
  event.summary = request.content;
  event.payload = json{{"content", request.content}};
  if (!request.payload.is_null()) event.external_meta = request.payload;
  event.dedupe_key = dedupe;
  event.trace_session_id = session.session_id;
  event.trace_agent_id = group.lead_agent_id;
  event.created_at_ms = unix_ms();
  auto insert = [store, event] { return store->insert_connector_event(event); };
  if (!co_await rt::spawn_blocking(std::move(insert))) {
    if (!dedupe) throw Error("[INTERNAL] connector event insertion was ignored");
    auto find = [store, team_id, connector_id, key = *dedupe] { return store->find_connector_event(team_id, connector_id, key); };
    auto earlier = co_await rt::spawn_blocking(std::move(find));
    if (!earlier) throw Error("[INTERNAL] conflicting connector event disappeared");
    co_return IngestResult{*earlier, earlier->trace_session_id.value_or(""), true, earlier->trace_turn_id};
  }
  orchestrator->publish("connector.event", write_connector_event(event));

  const auto listed = list_manifests(manifests);
  AutomationTurnRequest turn;
  turn.session_id = session.session_id;
  turn.team_id = team_id;
  turn.agent_id = group.lead_agent_id;
  turn.message = build_channel_context_message(*connector, team_connectors, request, group, listed);
  if (!stored.empty()) {
    // The turn copies them into its workspace (the team's asset folder, else the lead's own).
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < stored.size(); ++i) {
      paths.push_back(chat::incoming_attachment_name(i, stored[i].name));
      turn.attachments.push_back(json{{"attachmentId", stored[i].id},
                                      {"name", stored[i].name},
                                      {"mimeType", stored[i].mime_type},
                                      {"sizeBytes", stored[i].size_bytes}});
    }
    turn.message = append_attachment_hint(std::move(turn.message), paths);
  }
  turn.connector_event = event;
  if (auto topic = connector_reply_topic(*connector, listed)) {
    json target = json::object();
    for (const char* key : {"chatId", "messageId", "threadId"}) {
      if (auto v = first_present(request.payload, {key})) target[key] = *v;
    }
    if (auto robot = first_present(request.payload, {"robotId"})) {
      target["robotId"] = *robot;
    } else if (connector->identity_id && !trim(*connector->identity_id).empty()) {
      target["robotId"] = *connector->identity_id;
    }
    turn.reply = ConnectorReplyBinding{connector_id, std::move(target), *topic};
  }
  auto starting = orchestrator->start_automation_turn(std::move(turn));
  const AutomationStart started = co_await std::move(starting);
  // A start that failed (not one queued behind a busy session) is the caller's failure; the
  // event keeps the error beside its content.
  if (started.error) throw Error(*started.error);
  event.trace_turn_id = started.turn_id;
  co_return IngestResult{event, session.session_id, false, started.turn_id};
}

rt::Task<void> external_inbound_loop(std::shared_ptr<TeamChannelOrchestrator> orchestrator,
                                     std::shared_ptr<EventBus> bus, ManifestLister manifests,
                                     rt::CancellationToken shutdown) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto rx = bus->subscribe_inbound();
  while (!shutdown.is_cancelled()) {
    auto readable = rx.readable();
    auto cancelled = shutdown.cancelled();
    co_await (std::move(readable) || std::move(cancelled));
    if (shutdown.is_cancelled()) break;
    auto got = rx.try_recv();
    if (!got) continue;
    if (auto* lag = std::get_if<rt::broadcast::Lagged>(&*got)) {
      log::warn(kLogTarget, "control event bus lagged", {{"missed", static_cast<std::uint64_t>(lag->missed)}});
      continue;
    }
    if (!std::holds_alternative<DaemonEvent>(*got)) break;
    const DaemonEvent& event = std::get<DaemonEvent>(*got);
    json payload = vq::json::parse_value_or_discarded(event.payloadJson);
    if (payload.is_discarded()) {
      log::warn(kLogTarget, "ignored inbound event with invalid payload", {{"event_type", event.eventType}});
      continue;
    }
    if (payload.is_object() && !payload.contains("eventType")) payload["eventType"] = event.eventType;
    // "text" counts only when there is no "content" at all.
    const json* content = nullptr;
    if (payload.is_object()) {
      if (auto it = payload.find("content"); it != payload.end()) {
        content = &*it;
      } else if (auto t = payload.find("text"); t != payload.end()) {
        content = &*t;
      }
    }
    if (!content || !content->is_string() || trim(content->get_ref<const std::string&>()).empty()) continue;
    std::vector<TeamConnector> connectors;
    try {
      auto store = orchestrator->store();
      connectors = co_await rt::spawn_blocking([store] { return store->list_all_connectors(); });
    } catch (const std::exception& e) {
      if (rt::is_cancellation(e)) throw;
      log::warn(kLogTarget, "failed to list channel bindings for inbound event", {{"error", e.what()}});
      continue;
    }
    const auto listed = list_manifests(manifests);
    const auto connector = select_inbound_connector(connectors, event.eventType, payload, listed);
    if (!connector) continue;
    InboundRequest request;
    request.team_id = connector->team_id;
    request.connector_id = connector->id;
    request.content = content->get<std::string>();
    request.sender_id = first_present(payload, {"senderId", "userId"});
    request.dedupe_key = first_present(payload, {"dedupeKey", "messageId", "eventId"});
    if (auto name = first_present(payload, {"senderName", "sender", "from"})) {
      request.sender_name = *name;
    } else if (event.eventType == "vu.inbound") {
      request.sender_name =
          request.sender_id ? "Vu用户(" + std::string(truncate_chars(*request.sender_id, 8)) + ")" : "Vu用户";
    } else {
      request.sender_name = event.eventType;
    }
    request.payload = std::move(payload);
    try {
      co_await ingest_inbound(orchestrator, manifests, std::move(request));
    } catch (const std::exception& e) {
      if (rt::is_cancellation(e)) throw;
      log::warn(kLogTarget, "external inbound orchestration failed", {{"error", e.what()}});
    }
  }
}

}  // namespace vq::team
