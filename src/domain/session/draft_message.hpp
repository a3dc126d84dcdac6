#pragma once
// The provisional assistant message that stands for a running (or interrupted) turn's
// draft wherever that output must appear as a message, and the ordered message parts
// that assistant messages carry in their metadata.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json/strict.hpp"
#include "domain/session/model_message.hpp"
#include "domain/session/session_draft.hpp"
#include "domain/session/session_records.hpp"

namespace vq {

// One part of an assistant message in output order, tagged by "type".
struct OrderedMessagePart {
  enum class Type { Reasoning, Text, Image, Tool, Status };
  Type type = Type::Text;
  std::optional<std::string> text;  // reasoning and text: always; status: optional
  // image
  std::optional<std::string> attachmentId;
  std::optional<std::string> mimeType;
  std::optional<std::string> resourceUri;
  std::optional<std::string> dataBase64;
  // tool
  std::string callId;
  std::string name;
  nlohmann::json arguments;
  std::string status;  // tool and status parts
  std::optional<std::string> error;
  std::optional<nlohmann::json> output;
  std::optional<std::uint64_t> durationMs;
  std::optional<nlohmann::json> path;
  // status
  std::optional<std::string> errorCode;
  std::optional<std::uint64_t> partIndex;
  friend bool operator==(const OrderedMessagePart&, const OrderedMessagePart&) = default;
};

// The part as a JSON object ({"type": ..., members of its variant}; keys sorted); a part given
// up has its texts and values moved into it.
nlohmann::json ordered_part_value(const OrderedMessagePart& part);
nlohmann::json ordered_part_value(OrderedMessagePart&& part);
// Reads a part; throws json::Error.
OrderedMessagePart read_ordered_part(const json::Node& node);

// "draft-<turnId>" and, when segments were flushed, "-seg-<n>".
std::string draft_message_id(const SessionDraft& draft);
std::string draft_text(const SessionDraft& draft);
std::string draft_thought(const SessionDraft& draft);
std::vector<nlohmann::json> draft_tool_diagnostics(const SessionDraft& draft);
std::vector<OrderedMessagePart> draft_ordered_parts(const SessionDraft& draft);
// "path", else "file", of arguments that are an object or the JSON text of one. A present
// "path" member wins even when it is null.
std::optional<nlohmann::json> tool_argument_path(const nlohmann::json& arguments);
bool draft_is_empty(const SessionDraft& draft);
// The provisional message's metadata: "streaming" true, "thought", "toolDiagnostics", "orderedParts".
nlohmann::json draft_message_metadata(const SessionDraft& draft);
// The session store's message record; its model replay messages are the draft's, each
// as its JSON object.
session::StoredSessionMessage draft_assistant_message(const SessionDraft& draft);
// The same with metadata of the caller's (draft_message_metadata, slimmed for display).
session::StoredSessionMessage draft_assistant_message(const SessionDraft& draft, const nlohmann::json& metadata);

template <>
struct json::Codec<OrderedMessagePart> {
  static OrderedMessagePart read(const Node& n) { return read_ordered_part(n); }
  static void write(Writer& w, const OrderedMessagePart& p) { w.value(ordered_part_value(p)); }
  static nlohmann::json value(const OrderedMessagePart& p) { return ordered_part_value(p); }
};

}  // namespace vq
