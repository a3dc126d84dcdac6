#include "domain/session/draft_message.hpp"

#include <algorithm>

namespace vq {

namespace {

using Kind = DraftPart::Kind;
using PartType = OrderedMessagePart::Type;

constexpr std::array<std::string_view, 5> kPartTypes{"reasoning", "text", "image", "tool", "status"};

// The variants' own members, as read after the "type" tag.
struct TextVariant {
  std::string text;
  std::optional<std::uint64_t> partIndex;
};
struct ImageVariant {
  std::optional<std::string> attachmentId, mimeType, resourceUri, dataBase64;
  std::optional<std::uint64_t> partIndex;
};
struct ToolVariant {
  std::string callId, name;
  nlohmann::json arguments;
  std::string status;
  std::optional<std::string> error;
  std::optional<nlohmann::json> output;
  std::optional<std::uint64_t> durationMs;
  std::optional<nlohmann::json> path;
  std::optional<std::uint64_t> partIndex;
};
struct StatusVariant {
  std::string status;
  std::optional<std::string> text, errorCode;
  std::optional<std::uint64_t> partIndex;
};

// Sets the member when the optional holds a value, moving it out of an optional given as an rvalue.
template <class Optional>
void put(nlohmann::json& obj, const char* key, Optional&& v) {
  if (v) obj[key] = *std::forward<Optional>(v);
}

// A member of a part taken for its JSON value: moved out of a part given up, else copied.
template <bool kTake, class T>
decltype(auto) pass(T& member) {
  if constexpr (kTake) {
    return std::move(member);
  } else {
    return static_cast<const T&>(member);
  }
}

}  // namespace

template <>
struct json::Record<TextVariant> {
  static constexpr std::string_view name = "variant OrderedMessagePart";
  static constexpr auto fields = std::tuple{json::req("text", &TextVariant::text),
                                            json::opt("partIndex", &TextVariant::partIndex)};
};
template <>
struct json::Record<ImageVariant> {
  using T = ImageVariant;
  static constexpr std::string_view name = "variant OrderedMessagePart::Image";
  static constexpr auto fields = std::tuple{json::opt("attachmentId", &T::attachmentId),
                                            json::opt("mimeType", &T::mimeType),
                                            json::opt("resourceUri", &T::resourceUri),
                                            json::opt("dataBase64", &T::dataBase64),
                                            json::opt("partIndex", &T::partIndex)};
};
template <>
struct json::Record<ToolVariant> {
  using T = ToolVariant;
  static constexpr std::string_view name = "variant OrderedMessagePart::Tool";
  static constexpr auto fields = std::tuple{
      json::req("callId", &T::callId),         json::req("name", &T::name),
      json::req("arguments", &T::arguments),   json::req("status", &T::status),
      json::opt("error", &T::error),           json::opt("output", &T::output),
      json::opt("durationMs", &T::durationMs), json::opt("path", &T::path),
      json::opt("partIndex", &T::partIndex)};
};
template <>
struct json::Record<StatusVariant> {
  using T = StatusVariant;
  static constexpr std::string_view name = "variant OrderedMessagePart::Status";
  static constexpr auto fields = std::tuple{json::req("status", &T::status), json::opt("text", &T::text),
                                            json::opt("errorCode", &T::errorCode),
                                            json::opt("partIndex", &T::partIndex)};
};

namespace {

template <bool kTake, class Part>
nlohmann::json part_value(Part& p) {
  nlohmann::json o = nlohmann::json::object();
  o["type"] = std::string(kPartTypes[static_cast<std::size_t>(p.type)]);
  switch (p.type) {
    case PartType::Reasoning:
    case PartType::Text:
      if (p.text) {
        o["text"] = pass<kTake>(*p.text);
      } else {
        o["text"] = std::string();
      }
      break;
    case PartType::Image:
      put(o, "attachmentId", pass<kTake>(p.attachmentId));
      put(o, "mimeType", pass<kTake>(p.mimeType));
      put(o, "resourceUri", pass<kTake>(p.resourceUri));
      put(o, "dataBase64", pass<kTake>(p.dataBase64));
      break;
    case PartType::Tool:
      o["callId"] = pass<kTake>(p.callId);
      o["name"] = pass<kTake>(p.name);
      o["arguments"] = pass<kTake>(p.arguments);
      o["status"] = pass<kTake>(p.status);
      put(o, "error", pass<kTake>(p.error));
      put(o, "output", pass<kTake>(p.output));
      put(o, "durationMs", p.durationMs);
      put(o, "path", pass<kTake>(p.path));
      break;
    case PartType::Status:
      o["status"] = pass<kTake>(p.status);
      put(o, "text", pass<kTake>(p.text));
      put(o, "errorCode", pass<kTake>(p.errorCode));
      break;
  }
  put(o, "partIndex", p.partIndex);
  return o;
}

}  // namespace

nlohmann::json ordered_part_value(const OrderedMessagePart& p) { return part_value<false>(p); }

nlohmann::json ordered_part_value(OrderedMessagePart&& p) { return part_value<true>(p); }

OrderedMessagePart read_ordered_part(const json::Node& node) {
  return json::read_internally_tagged<OrderedMessagePart>(
      node, "internally tagged enum OrderedMessagePart", "type", kPartTypes,
      [](std::size_t idx, const json::Node& rest) {
        OrderedMessagePart p;
        p.type = static_cast<PartType>(idx);
        switch (p.type) {
          case PartType::Reasoning:
          case PartType::Text: {
            auto v = json::read<TextVariant>(rest);
            p.text = std::move(v.text);
            p.partIndex = v.partIndex;
            break;
          }
          case PartType::Image: {
            auto v = json::read<ImageVariant>(rest);
            p.attachmentId = std::move(v.attachmentId);
            p.mimeType = std::move(v.mimeType);
            p.resourceUri = std::move(v.resourceUri);
            p.dataBase64 = std::move(v.dataBase64);
            p.partIndex = v.partIndex;
            break;
          }
          case PartType::Tool: {
            auto v = json::read<ToolVariant>(rest);
            p.callId = std::move(v.callId);
            p.name = std::move(v.name);
            p.arguments = std::move(v.arguments);
            p.status = std::move(v.status);
            p.error = std::move(v.error);
            p.output = std::move(v.output);
            p.durationMs = v.durationMs;
            p.path = std::move(v.path);
            p.partIndex = v.partIndex;
            break;
          }
          case PartType::Status: {
            auto v = json::read<StatusVariant>(rest);
            p.status = std::move(v.status);
            p.text = std::move(v.text);
            p.errorCode = std::move(v.errorCode);
            p.partIndex = v.partIndex;
            break;
          }
        }
        return p;
      });
}

std::string draft_message_id(const SessionDraft& draft) {
  std::string id = "draft-" + draft.turnId;
  if (draft.flushedSegments > 0) id += "-seg-" + std::to_string(draft.flushedSegments);
  return id;
}

namespace {
std::string concat(const SessionDraft& draft, Kind kind) {
  std::string out;
  for (const auto& p : draft.parts)
    if (p.kind == kind) out += p.text;
  return out;
}
}  // namespace

std::string draft_text(const SessionDraft& draft) { return concat(draft, Kind::Text); }

std::string draft_thought(const SessionDraft& draft) { return concat(draft, Kind::Reasoning); }

std::optional<nlohmann::json> tool_argument_path(const nlohmann::json& arguments) {
  const nlohmann::json* obj = &arguments;
  nlohmann::json parsed;
  if (arguments.is_string()) {
    try {
      parsed = json::parse_value(arguments.get_ref<const std::string&>());
    } catch (const json::Error&) {
      return std::nullopt;
    }
    obj = &parsed;
  }
  if (!obj->is_object()) return std::nullopt;
  if (auto it = obj->find("path"); it != obj->end()) return *it;
  if (auto it = obj->find("file"); it != obj->end()) return *it;
  return std::nullopt;
}

std::vector<nlohmann::json> draft_tool_diagnostics(const SessionDraft& draft) {
  std::vector<nlohmann::json> out;
  for (const auto& part : draft.parts) {
    if (part.kind != Kind::Tool) continue;
    const DraftToolPart& t = part.tool;
    nlohmann::json d = nlohmann::json::object();
    d["toolCallId"] = t.callId;
    d["toolName"] = t.name;
    d["arguments"] = t.arguments;
    d["status"] = t.status;
    const bool completed = t.status != kDraftToolRunning;
    d["completed"] = completed;
    if (completed) {
      d["success"] = t.status == kDraftToolSuccess;
      d["error"] = t.error ? nlohmann::json(*t.error) : nlohmann::json(nullptr);
      if (t.output) d["output"] = *t.output;
    }
    if (auto path = tool_argument_path(t.arguments); path && !path->is_null()) d["path"] = *path;
    if (t.durationMs) d["durationMs"] = *t.durationMs;
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<OrderedMessagePart> draft_ordered_parts(const SessionDraft& draft) {
  std::vector<OrderedMessagePart> out;
  for (std::size_t i = 0; i < draft.parts.size(); ++i) {
    const DraftPart& part = draft.parts[i];
    OrderedMessagePart p;
    p.partIndex = i;
    if (part.kind == Kind::Tool) {
      const DraftToolPart& t = part.tool;
      p.type = PartType::Tool;
      p.callId = t.callId;
      p.name = t.name;
      p.arguments = t.arguments;
      p.status = t.status;
      p.error = t.error;
      p.output = t.output;
      p.durationMs = t.durationMs;
      if (auto path = tool_argument_path(t.arguments); path && !path->is_null()) p.path = std::move(path);
    } else {
      if (part.text.empty()) continue;
      p.type = part.kind == Kind::Reasoning ? PartType::Reasoning : PartType::Text;
      p.text = part.text;
    }
    out.push_back(std::move(p));
  }
  return out;
}

bool draft_is_empty(const SessionDraft& draft) {
  return draft.parts.empty() && (!draft.modelReplayMessages || draft.modelReplayMessages->empty());
}

nlohmann::json draft_message_metadata(const SessionDraft& draft) {
  nlohmann::json meta = nlohmann::json::object();
  meta["streaming"] = true;
  meta["thought"] = draft_thought(draft);
  meta["toolDiagnostics"] = draft_tool_diagnostics(draft);
  nlohmann::json parts = nlohmann::json::array();
  for (const auto& p : draft_ordered_parts(draft)) parts.push_back(ordered_part_value(p));
  meta["orderedParts"] = std::move(parts);
  return meta;
}

session::StoredSessionMessage draft_assistant_message(const SessionDraft& draft) {
  return draft_assistant_message(draft, draft_message_metadata(draft));
}

session::StoredSessionMessage draft_assistant_message(const SessionDraft& draft, const nlohmann::json& meta) {
  session::StoredSessionMessage m;
  m.id = draft_message_id(draft);
  m.session_id = draft.sessionId;
  m.turn_id = draft.turnId;
  m.role = "assistant";
  m.content = draft_text(draft);
  m.metadata_json = json::dump(meta);
  if (draft.modelReplayMessages) {
    m.model_replay_messages.reserve(draft.modelReplayMessages->size());
    for (const auto& msg : *draft.modelReplayMessages) m.model_replay_messages.push_back(json::to_value(msg));
  }
  m.created_at_unix_ms = std::max(draft.updatedAtUnixMs, draft.startedAtUnixMs);
  return m;
}

}  // namespace vq
