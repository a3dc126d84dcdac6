#include "infra/sqlite_session_repository/message_rows.hpp"

#include <algorithm>
#include <array>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "common/json/read.hpp"
#include "common/json/writer.hpp"
#include "domain/session/model_message.hpp"
#include "infra/sqlite_session_repository/history_slim.hpp"
#include "infra/sqlite_session_repository/store_util.hpp"

namespace vq::session {

using nlohmann::json;

std::string to_compact_json(const json& value) { return vq::json::dump_compact_replacing(value); }

json parse_json_or_discarded(std::string_view text) { return vq::json::parse_value_or_discarded(text); }

std::optional<std::size_t> json_text_length(const json& value) {
  try {
    return value.dump().size();
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

std::optional<json> read_replay_message(const json& value) {
  try {
    return vq::json::to_value(vq::read_model_message(value));
  } catch (const std::exception&) {
    return std::nullopt;  // not a model message: left out
  }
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
    value = vq::json::parse_value(text);
  } catch (const vq::json::Error& e) {
    throw vq::Error(std::string("invalid message metadata: ") + e.what());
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

namespace {

// Stored metadata split into what the caller sees and the replay messages. `object` is set when
// the remaining metadata is a JSON object with members; `raw` keeps text that is no object.
struct SplitMetadata {
  std::optional<json> object;
  std::optional<std::string> raw;
  std::vector<json> replay;
};

SplitMetadata split_metadata(const std::optional<std::string>& metadata_json, bool slim) {
  SplitMetadata out;
  if (!metadata_json || trim_space(*metadata_json).empty()) return out;
  auto meta = parse_json_or_discarded(*metadata_json);
  if (!meta.is_object()) {
    out.raw = metadata_json;
    return out;
  }
  if (slim) {
    auto diags = meta.find("toolDiagnostics");
    if (diags != meta.end() && diags->is_array()) slim_tool_diagnostics(*diags);
    auto parts = meta.find("orderedParts");
    if (parts != meta.end() && parts->is_array()) slim_ordered_parts(*parts);
  }
  if (auto it = meta.find(std::string(kReplayKey)); it != meta.end()) {
    json replay = std::move(*it);
    meta.erase(it);
    if (replay.is_array()) {
      if (slim) slim_replay_messages(replay);
      for (const auto& element : replay)
        if (auto m = read_replay_message(element)) out.replay.push_back(std::move(*m));
    }
  }
  if (meta.empty()) return out;
  if (slim) {
    // Only metadata with more than 16 diagnostics or ordered parts may need shrinking, once it
    // is 256 KiB or more (rare): text in, text out. Other metadata is not written twice.
    auto many = [&](const char* name) {
      auto it = meta.find(name);
      return it != meta.end() && it->is_array() && it->size() > 16;
    };
    if (many("toolDiagnostics") || many("orderedParts")) {
      std::string text = to_compact_json(meta);
      if (text.size() >= 262144) meta = vq::json::parse_value_or_discarded(shrink_oversized_metadata(std::move(text)));
    }
  }
  out.object = std::move(meta);
  return out;
}

// The row's own fields moved into the record (its metadata is the caller's).
void take_row_fields(MessageRow& row, StoredSessionMessage& out) {
  out.id = std::move(row.id);
  out.session_id = std::move(row.session_id);
  out.turn_id = std::move(row.turn_id);
  out.role = std::move(row.role);
  out.content = std::move(row.content);
  out.created_at_unix_ms = row.created_at_unix_ms;
  out.seq = row.seq;
}

}  // namespace

DecodedMetadata decode_message_metadata(const std::optional<std::string>& metadata_json, bool slim) {
  auto split = split_metadata(metadata_json, slim);
  DecodedMetadata out;
  out.replay_messages = std::move(split.replay);
  if (split.object)
    out.metadata_json = to_compact_json(*split.object);
  else
    out.metadata_json = std::move(split.raw);
  return out;
}

StoredSessionMessage decode_message_row(MessageRow row, std::optional<bool> active, bool slim) {
  StoredSessionMessage out;
  auto split = split_metadata(row.metadata_json, slim);
  out.model_replay_messages = std::move(split.replay);
  if (row.role == "assistant" && row.turn_metadata_json) {
    auto turn = parse_json_or_discarded(*row.turn_metadata_json);
    if (turn.is_object()) {
      // Only keys the message lacks are added; metadata that is no object stays as it is.
      if (split.object) {
        for (auto it = turn.begin(); it != turn.end(); ++it)
          if (!split.object->contains(it.key())) (*split.object)[it.key()] = it.value();
      } else if (!split.raw) {
        split.object = std::move(turn);
      }
    }
  }
  if (active) {
    if (!split.object) split.object = json::object();
    split.raw.reset();
    (*split.object)["isActive"] = *active;
  }
  if (split.object)
    out.metadata_json = to_compact_json(*split.object);
  else
    out.metadata_json = std::move(split.raw);
  take_row_fields(row, out);
  return out;
}

namespace {

// What remembering the decoding of a text holds: the decoded form is about as large as the
// text it came from (twice, with the JSON nodes).
std::size_t remembered_cost(const std::string& text) { return 3 * text.size() + 256; }

// Decoded metadata by its stored text, the most recently used first.
class MetadataMemo {
 public:
  std::shared_ptr<const DecodedMetadata> find(const std::string& text) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(text);
    if (it == entries_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second.place);
    return it->second.decoded;
  }

  void keep(const std::string& text, std::shared_ptr<const DecodedMetadata> decoded) {
    const std::size_t bytes = remembered_cost(text);
    if (bytes > kRememberedMetadataBytes / 8) return;  // one large row must not push out a session
    std::lock_guard lock(mutex_);
    if (entries_.contains(text)) return;
    order_.push_front(text);
    entries_.emplace(text, Entry{std::move(decoded), order_.begin(), bytes});
    bytes_ += bytes;
    while (bytes_ > kRememberedMetadataBytes && !order_.empty()) {
      auto last = entries_.find(order_.back());
      bytes_ -= last->second.bytes;
      entries_.erase(last);
      order_.pop_back();
    }
  }

  std::size_t bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  struct Entry {
    std::shared_ptr<const DecodedMetadata> decoded;
    std::list<std::string>::iterator place;
    std::size_t bytes = 0;
  };
  mutable std::mutex mutex_;
  std::list<std::string> order_;
  std::unordered_map<std::string, Entry> entries_;
  std::size_t bytes_ = 0;
};

MetadataMemo& metadata_memo() {
  static MetadataMemo memo;
  return memo;
}

}  // namespace

StoredSessionMessage ActiveRowDecoder::decode(MessageRow row) {
  if (!row.metadata_json) return decode_message_row(std::move(row), std::nullopt, false);
  auto& memo = metadata_memo();
  read_bytes_ += remembered_cost(*row.metadata_json);
  std::shared_ptr<const DecodedMetadata> decoded = memo.find(*row.metadata_json);
  StoredSessionMessage out;
  if (!decoded) {
    DecodedMetadata fresh = decode_message_metadata(row.metadata_json, false);
    if (read_bytes_ > kRememberedMetadataBytes / 2) {
      // Not remembered: the message takes the decoding over instead of copying it.
      if (!fresh_.empty()) std::vector<std::pair<std::string, std::shared_ptr<const DecodedMetadata>>>().swap(fresh_);
      out.metadata_json = std::move(fresh.metadata_json);
      out.model_replay_messages = std::move(fresh.replay_messages);
      take_row_fields(row, out);
      return out;
    }
    decoded = std::make_shared<const DecodedMetadata>(std::move(fresh));
    fresh_.emplace_back(*row.metadata_json, decoded);
  }
  out.metadata_json = decoded->metadata_json;
  out.model_replay_messages = decoded->replay_messages;
  take_row_fields(row, out);
  return out;
}

void ActiveRowDecoder::keep() {
  if (read_bytes_ > kRememberedMetadataBytes / 2) return;
  auto& memo = metadata_memo();
  for (auto& [text, decoded] : fresh_) memo.keep(text, std::move(decoded));
  fresh_.clear();
}

std::size_t message_row_bytes(const MessageRow& row) {
  const std::size_t texts = row.id.size() + row.session_id.size() + row.role.size() + row.content.size() +
                            (row.turn_id ? row.turn_id->size() : 0);
  return sizeof(StoredSessionMessage) + texts + (row.metadata_json ? remembered_cost(*row.metadata_json) : 0);
}

std::size_t least_message_row_bytes(const StoredSessionMessage& message) {
  const std::size_t texts = message.id.size() + message.session_id.size() + message.role.size() +
                            message.content.size() + (message.turn_id ? message.turn_id->size() : 0);
  // The metadata is written as it is held unless replay messages are folded into it.
  const bool metadata_as_held = message.model_replay_messages.empty() && message.metadata_json;
  return sizeof(StoredSessionMessage) + texts + (metadata_as_held ? remembered_cost(*message.metadata_json) : 0);
}

StoredSessionMessage decode_active_message_row(MessageRow row) {
  ActiveRowDecoder decoder;
  StoredSessionMessage out = decoder.decode(std::move(row));
  decoder.keep();
  return out;
}

std::size_t remembered_metadata_bytes() { return metadata_memo().bytes(); }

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
