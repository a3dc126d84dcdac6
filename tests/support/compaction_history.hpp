#pragma once
// Builders of model messages and stored histories for compaction tests: user requests, tool
// calls with their results, and a session filled with them in the real session store.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "biz/compaction/context_model.hpp"
#include "common/json/strict.hpp"
#include "common/util/ids.hpp"
#include "domain/session/model_message.hpp"
#include "domain/session/session_records.hpp"

namespace vq::test {

inline ModelMessage user_msg(std::string text) { return new_model_message_with_text(std::move(text)); }

inline ModelMessage assistant_msg(std::string text, std::vector<ModelToolCall> calls = {}) {
  ModelMessage m;
  m.role = "assistant";
  m.content = std::move(text);
  m.toolCalls = std::move(calls);
  return m;
}

inline ModelMessage tool_msg(std::string call_id, std::string content, std::optional<std::string> name = std::nullopt) {
  ModelMessage m;
  m.role = "tool";
  m.toolCallId = std::move(call_id);
  m.content = std::move(content);
  m.name = std::move(name);
  return m;
}

inline ModelToolCall call(std::string id, std::string name, nlohmann::json args) {
  return ModelToolCall{std::move(id), std::move(name), args.dump()};
}

// Each message as its own flat entry, all of one turn when `turn` is given.
inline std::vector<compaction::FlatMessage> flat(const std::vector<ModelMessage>& messages,
                                                 std::optional<std::string> turn = std::nullopt) {
  std::vector<compaction::FlatMessage> out;
  for (std::size_t i = 0; i < messages.size(); ++i) out.push_back(compaction::FlatMessage{messages[i], turn, i, 0});
  return out;
}

// `n` lines of `width` characters: a big tool output.
inline std::string lines_of(std::size_t n, std::size_t width = 60, char c = 'x') {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += "line " + std::to_string(i + 1) + " " + std::string(width, c);
    out += '\n';
  }
  return out;
}

// A stored row holding `messages` as its replay messages (one turn's step).
inline session::StoredSessionMessage stored_row(const std::string& session_id, const std::string& turn_id,
                                                const std::vector<ModelMessage>& messages, std::int64_t at) {
  session::StoredSessionMessage s;
  s.id = "msg-" + short_hex(16);
  s.session_id = session_id;
  s.turn_id = turn_id;
  s.role = messages.front().role;
  s.content = messages.back().content;
  s.created_at_unix_ms = at;
  if (messages.size() > 1 || messages.front().role != "user")
    for (const auto& m : messages) s.model_replay_messages.push_back(json::to_value(m));
  return s;
}

// One turn of a coding session: a request, a file read with a large result, a short answer.
inline std::vector<std::vector<ModelMessage>> coding_turn(std::size_t i, std::size_t output_lines = 200) {
  const std::string id = "call_" + std::to_string(i);
  const std::string path = "src/module_" + std::to_string(i) + ".txt";
  return {{user_msg("Please look at " + path + " and fix the bug number " + std::to_string(i))},
          {assistant_msg("", {call(id, "@velquine.core:file.hash_read", {{"path", path}})}),
           tool_msg(id, lines_of(output_lines)), assistant_msg("Fixed issue " + std::to_string(i) + ".")}};
}

}  // namespace vq::test
