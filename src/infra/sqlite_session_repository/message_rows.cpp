#include "infra/sqlite_session_repository/message_rows.hpp"

#include <algorithm>
#include <array>

#include "infra/sqlite_session_repository/history_slim.hpp"
#include "infra/sqlite_session_repository/store_util.hpp"

namespace vq::session {

using nlohmann::json;

std::string to_compact_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

json parse_json_or_discarded(std::string_view text) { return json::parse(text, nullptr, false); }

std::optional<std::size_t> json_text_length(const json& value) {
  try {
    return value.dump().size();
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

namespace {

// Reads a record given as an object or positionally. `fields` are the keys in field order;
// `required` how many leading fields must be present. Unknown keys are skipped. Returns the
// values by field index (null when absent) or none on a shape error.
template <std::size_t N>
std::optional<std::array<const json*, N>> read_fields(const json& value, const std::array<std::string_view, N>& fields,
                                                      std::size_t required) {
  std::array<const json*, N> out{};
  if (value.is_object()) {
    for (std::size_t i = 0; i < N; ++i) {
      auto it = value.find(std::string(fields[i]));
      if (it != value.end()) out[i] = &*it;
    }
  } else if (value.is_array()) {
    if (value.size() > N) return std::nullopt;
    for (std::size_t i = 0; i < value.size(); ++i) out[i] = &value[i];
  } else {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < required; ++i)
    if (out[i] == nullptr) return std::nullopt;
  return out;
}

bool is_string(const json* v) { return v && v->is_string(); }
bool is_optional_string(const json* v) { return !v || v->is_null() || v->is_string(); }

std::optional<json> read_image(const json& v) {
  static constexpr std::array<std::string_view, 2> kFields{"mediaType", "dataBase64"};
  auto f = read_fields(v, kFields, 2);
  if (!f || !is_string((*f)[0]) || !is_string((*f)[1])) return std::nullopt;
  return json{{"mediaType", *(*f)[0]}, {"dataBase64", *(*f)[1]}};
}

std::optional<json> read_tool_call(const json& v) {
  static constexpr std::array<std::string_view, 3> kFields{"id", "name", "arguments"};
  auto f = read_fields(v, kFields, 3);
  if (!f) return std::nullopt;
  for (auto* field : *f)
    if (!is_string(field)) return std::nullopt;
  return json{{"id", *(*f)[0]}, {"name", *(*f)[1]}, {"arguments", *(*f)[2]}};
}

std::optional<json> read_replay_state(const json& v) {
  static constexpr std::array<std::string_view, 4> kFields{"providerInstanceId", "modelId", "wireProtocol", "items"};
  auto f = read_fields(v, kFields, 4);
  if (!f) return std::nullopt;
  for (std::size_t i = 0; i < 3; ++i)
    if (!is_string((*f)[i])) return std::nullopt;
  if (!(*f)[3]->is_array()) return std::nullopt;
  return json{{"providerInstanceId", *(*f)[0]},
              {"modelId", *(*f)[1]},
              {"wireProtocol", *(*f)[2]},
              {"items", *(*f)[3]}};
}

template <class Reader>
std::optional<json> read_list(const json* v, Reader reader) {
  json out = json::array();
  if (!v) return out;
  if (!v->is_array()) return std::nullopt;
  for (const auto& element : *v) {
    auto item = reader(element);
    if (!item) return std::nullopt;
    out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace

std::optional<json> read_model_message(const json& value) {
  static constexpr std::array<std::string_view, 7> kFields{"role", "content", "images", "toolCalls",
                                                           "toolCallId", "name", "replayState"};
  auto f = read_fields(value, kFields, 2);
  if (!f) return std::nullopt;
  const auto& v = *f;
  if (!is_string(v[0]) || !is_string(v[1]) || !is_optional_string(v[4]) || !is_optional_string(v[5]))
    return std::nullopt;
  auto images = read_list(v[2], read_image);
  auto calls = read_list(v[3], read_tool_call);
  if (!images || !calls) return std::nullopt;
  std::optional<json> replay;
  if (v[6] && !v[6]->is_null()) {
    replay = read_replay_state(*v[6]);
    if (!replay) return std::nullopt;
  }
  json out = json::object();
  out["role"] = *v[0];
  out["content"] = *v[1];
  if (!images->empty()) out["images"] = std::move(*images);
  if (!calls->empty()) out["toolCalls"] = std::move(*calls);
  if (v[4] && v[4]->is_string()) out["toolCallId"] = *v[4];
  if (v[5] && v[5]->is_string()) out["name"] = *v[5];
  if (replay) out["replayState"] = std::move(*replay);
  return out;
}

std::optional<std::string> overlay_turn_metadata(const std::optional<std::string>& message_metadata,
                                                 const json& turn_object) {
  if (!message_metadata) return to_compact_json(turn_object);
  auto meta = parse_json_or_discarded(*message_metadata);
  if (!meta.is_object()) return message_metadata;
  for (auto it = turn_object.begin(); it != turn_object.end(); ++it)
    if (!meta.contains(it.key())) meta[it.key()] = it.value();
  return to_compact_json(meta);
}

namespace {

json parse_metadata_object(const std::string& text) {
  json value;
  try {
    value = json::parse(text);
  } catch (const json::parse_error& e) {
    std::string_view what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; keep its description.
    if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string_view::npos)
      what.remove_prefix(close + 2);
    throw vq::Error("invalid message metadata: " + std::string(what));
  }
  if (!value.is_object()) throw vq::Error("message metadata must be an object");
  return value;
}

json replay_array(const std::vector<json>& replay) {
  json out = json::array();
  for (const auto& m : replay) out.push_back(m);
  return out;
}

}  // namespace

std::optional<std::string> merge_message_metadata(const std::optional<std::string>& new_metadata,
                                                  const std::optional<std::string>& stored_metadata,
                                                  const std::vector<json>& replay_messages) {
  json object;
  if (new_metadata) {
    object = parse_metadata_object(*new_metadata);
  } else {
    if (replay_messages.empty()) return stored_metadata;
    object = json::object();
  }
  if (!replay_messages.empty()) {
    object[std::string(kReplayKey)] = replay_array(replay_messages);
  } else if (stored_metadata && !object.contains(std::string(kReplayKey))) {
    auto stored = parse_json_or_discarded(*stored_metadata);
    if (stored.is_object()) {
      auto it = stored.find(std::string(kReplayKey));
      if (it != stored.end()) object[std::string(kReplayKey)] = *it;
    }
  }
  return to_compact_json(object);
}

std::optional<std::string> metadata_for_write(const StoredSessionMessage& message) {
  if (message.model_replay_messages.empty()) return message.metadata_json;
  json object = message.metadata_json ? parse_metadata_object(*message.metadata_json) : json::object();
  object[std::string(kReplayKey)] = replay_array(message.model_replay_messages);
  return to_compact_json(object);
}

DecodedMetadata decode_message_metadata(const std::optional<std::string>& metadata_json, bool slim) {
  DecodedMetadata out;
  if (!metadata_json || trim_space(*metadata_json).empty()) return out;
  auto meta = parse_json_or_discarded(*metadata_json);
  if (!meta.is_object()) {
    out.metadata_json = metadata_json;
    return out;
  }
  if (slim) {
    auto diags = meta.find("toolDiagnostics");
    if (diags != meta.end() && diags->is_array()) slim_tool_diagnostics(*diags);
    auto parts = meta.find("orderedParts");
    if (parts != meta.end() && parts->is_array()) slim_ordered_parts(*parts);
  }
  json replay;
  bool has_replay = false;
  if (auto it = meta.find(std::string(kReplayKey)); it != meta.end()) {
    replay = std::move(*it);
    meta.erase(it);
    has_replay = true;
  }
  if (has_replay && replay.is_array()) {
    if (slim) slim_replay_messages(replay);
    for (const auto& element : replay)
      if (auto m = read_model_message(element)) out.replay_messages.push_back(std::move(*m));
  }
  if (!meta.empty()) {
    std::string text = to_compact_json(meta);
    if (slim) text = shrink_oversized_metadata(std::move(text));
    out.metadata_json = std::move(text);
  }
  return out;
}

StoredSessionMessage decode_message_row(const MessageRow& row, std::optional<bool> active, bool slim) {
  StoredSessionMessage out;
  auto decoded = decode_message_metadata(row.metadata_json, slim);
  out.metadata_json = std::move(decoded.metadata_json);
  out.model_replay_messages = std::move(decoded.replay_messages);
  if (row.role == "assistant" && row.turn_metadata_json) {
    auto turn = parse_json_or_discarded(*row.turn_metadata_json);
    if (turn.is_object()) out.metadata_json = overlay_turn_metadata(out.metadata_json, turn);
  }
  if (active) {
    json meta = out.metadata_json ? parse_json_or_discarded(*out.metadata_json) : json();
    if (!meta.is_object()) meta = json::object();
    meta["isActive"] = *active;
    out.metadata_json = to_compact_json(meta);
  }
  out.id = row.id;
  out.session_id = row.session_id;
  out.turn_id = row.turn_id;
  out.role = row.role;
  out.content = row.content;
  out.created_at_unix_ms = row.created_at_unix_ms;
  out.seq = row.seq;
  return out;
}

TurnRecord decode_turn_row(const sqlite::Statement& row) {
  TurnRecord t;
  t.id = row.get<std::string>(0);
  t.session_id = row.get<std::string>(1);
  t.status = row.get<std::string>(2);
  t.created_at_unix_ms = row.get<std::int64_t>(3);
  t.completed_at_unix_ms = row.get<std::optional<std::int64_t>>(4);
  t.metadata_json = row.get<std::optional<std::string>>(5);
  return t;
}

CompactionRecord decode_compaction_row(const sqlite::Statement& row) {
  auto u64 = [&](int col) { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, row.get<std::int64_t>(col))); };
  auto u32 = [&](int col) {
    auto v = std::clamp<std::int64_t>(row.get<std::int64_t>(col), 0, std::numeric_limits<std::uint32_t>::max());
    return static_cast<std::uint32_t>(v);
  };
  CompactionRecord c;
  c.id = row.get<std::string>(0);
  c.session_id = row.get<std::string>(1);
  c.trigger_kind = row.get<std::string>(2);
  c.strategy_used = row.get<std::string>(3);
  c.before_tokens = u64(4);
  c.after_tokens = u64(5);
  c.evicted_count = u32(6);
  c.pinned_count = u32(7);
  c.shaken_count = u32(8);
  c.duration_ms = u64(9);
  c.summary_preview = row.get<std::string>(10);
  c.distilled_at_unix_ms = row.get<std::optional<std::int64_t>>(11);
  c.created_at_unix_ms = row.get<std::int64_t>(12);
  return c;
}

}  // namespace vq::session
