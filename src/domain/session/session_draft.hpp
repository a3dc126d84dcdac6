#pragma once
// The running turn's unfinished output, kept so that a turn interrupted by a restart can
// be repaired: text and reasoning so far, tool calls with their results, steering
// messages and the model-form messages needed to replay the turn.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/strict.hpp"
#include "domain/session/model_message.hpp"

namespace vq {

// Tool part statuses the draft store writes.
inline constexpr std::string_view kDraftToolRunning = "running";
inline constexpr std::string_view kDraftToolSuccess = "success";
inline constexpr std::string_view kDraftToolFail = "fail";

struct DraftToolPart {
  std::string callId;
  std::string name;
  nlohmann::json arguments;  // null when not given
  std::string status;
  std::optional<std::string> error;
  std::optional<nlohmann::json> output;  // never holds null: null reads as none
  std::optional<std::uint64_t> durationMs;
  friend bool operator==(const DraftToolPart&, const DraftToolPart&) = default;
};

// One part of the output: {"kind": "reasoning"|"text", "data": <string>} or
// {"kind": "tool", "data": DraftToolPart}.
struct DraftPart {
  enum class Kind { Reasoning, Text, Tool };
  Kind kind = Kind::Text;
  std::string text;    // reasoning and text parts
  DraftToolPart tool;  // tool parts

  static DraftPart reasoning(std::string t) { return DraftPart{Kind::Reasoning, std::move(t), {}}; }
  static DraftPart text_part(std::string t) { return DraftPart{Kind::Text, std::move(t), {}}; }
  static DraftPart tool_part(DraftToolPart p) { return DraftPart{Kind::Tool, {}, std::move(p)}; }
  friend bool operator==(const DraftPart&, const DraftPart&) = default;
};

struct SessionDraft {
  std::string sessionId;
  std::string turnId;
  std::optional<std::string> agentId;  // none means "agt_default"
  std::vector<DraftPart> parts;
  std::int64_t updatedAtUnixMs = 0;
  std::int64_t startedAtUnixMs = 0;
  std::uint64_t flushedSegments = 0;
  std::vector<ModelMessage> steers;
  std::optional<std::vector<ModelMessage>> modelReplayMessages;
  friend bool operator==(const SessionDraft&, const SessionDraft&) = default;
};

// The stored payload: compact JSON, keys in field order. Cannot fail.
std::string serialize_session_draft(const SessionDraft& draft);
// Throws json::Error; a bad part refuses the whole draft.
SessionDraft read_session_draft(std::string_view text);
std::vector<DraftPart> read_draft_parts(const json::Node& parts);

template <>
struct json::Codec<DraftPart> {
  static DraftPart read(const Node& n);
  static void write(Writer& w, const DraftPart& p);
  static nlohmann::json value(const DraftPart& p);
};

template <>
struct json::Record<DraftToolPart> {
  using T = DraftToolPart;
  static constexpr std::string_view name = "DraftToolPart";
  static constexpr auto fields = std::tuple{
      json::req("callId", &T::callId),
      json::req("name", &T::name),
      json::def("arguments", &T::arguments),
      json::req("status", &T::status),
      json::opt("error", &T::error),
      json::opt("output", &T::output),
      json::opt("durationMs", &T::durationMs),
  };
};

template <>
struct json::Record<SessionDraft> {
  using T = SessionDraft;
  static constexpr std::string_view name = "SessionDraft";
  static constexpr auto fields = std::tuple{
      json::req("sessionId", &T::sessionId),
      json::req("turnId", &T::turnId),
      json::opt("agentId", &T::agentId),
      json::def("parts", &T::parts),
      json::def("updatedAtUnixMs", &T::updatedAtUnixMs),
      json::def("startedAtUnixMs", &T::startedAtUnixMs),
      json::def("flushedSegments", &T::flushedSegments),
      json::def("steers", &T::steers),
      json::opt("modelReplayMessages", &T::modelReplayMessages),
  };
};

}  // namespace vq
