// Messages, compactions and the clean-up of retired messages.
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <unordered_map>

#include <fmt/format.h>

#include "common/log/log.hpp"
#include "domain/session/session_repository.hpp"
#include "infra/sqlite/sql_context.hpp"
#include "infra/sqlite_session_repository/message_rows.hpp"
#include "infra/sqlite_session_repository/session_schema.hpp"
#include "infra/sqlite_session_repository/session_store.hpp"
#include "infra/sqlite_session_repository/store_util.hpp"

namespace vq::session {

namespace fs = std::filesystem;
using nlohmann::json;
using sqlite::bare;
using sqlite::Begin;
using sqlite::Transaction;
using sqlite::with_context;

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint32_t count32(std::int64_t n) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(n, 0, std::numeric_limits<std::uint32_t>::max()));
}

std::uint64_t file_size_or_zero(const std::string& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

// Empties the non-empty "dataBase64" texts of an image array; true when any changed.
bool strip_image_payloads(json& images) {
  bool changed = false;
  if (!images.is_array()) return false;
  for (auto& image : images) {
    if (!image.is_object()) continue;
    auto it = image.find("dataBase64");
    if (it != image.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      *it = "";
      changed = true;
    }
  }
  return changed;
}

std::uint64_t json_u64(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) {
    // Non-negative integers parsed from text are unsigned in the JSON library; anything else reads 0.
    if (it != object.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
      return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return 0;
  }
  return it->get<std::uint64_t>();
}

std::optional<std::string> json_text(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

struct TokenValues {
  std::uint64_t system = 0;
  std::uint64_t reference = 0;
  std::uint64_t tool_share = 0;
  std::uint64_t history_share = 0;
  std::uint64_t after_tokens = 0;
  std::int64_t compacted_at = 0;
  std::string compaction_id;
  std::optional<std::string> model_id;
  std::optional<std::string> provider;
  std::optional<std::uint64_t> capacity;
};

void refresh_assistant_token_metadata(sqlite::Connection& c, const std::string& session_id,
                                      const std::string& message_id, const std::optional<std::string>& metadata,
                                      const TokenValues& v) {
  json meta = metadata ? parse_json_or_discarded(*metadata) : json::object();
  if (meta.is_discarded()) meta = json::object();
  if (!meta.is_object()) throw vq::Error("assistant metadata is not an object");
  meta["systemTokens"] = v.system;
  meta["referenceTokens"] = v.reference;
  meta["toolTokens"] = v.tool_share;
  meta["historyTokens"] = v.history_share;
  meta["lastPromptTokens"] = v.after_tokens;
  meta["completionTokens"] = 0;
  meta["compactedAtUnixMs"] = v.compacted_at;
  meta["compactionId"] = v.compaction_id;
  if (v.model_id) meta["modelId"] = *v.model_id;
  if (v.provider) meta["providerName"] = *v.provider;
  if (v.capacity) meta["capacityTokens"] = *v.capacity;
  with_context(
      [&] {
        c.execute("UPDATE messages SET metadata_json = ?1 WHERE id = ?2 AND session_id = ?3", to_compact_json(meta),
                  message_id, session_id);
      },
      "failed to refresh assistant token metadata");
}

// So that the context meter of the newest assistant message shows the compacted state.
void refresh_token_metadata(sqlite::Connection& c, const CompactionCommit& commit, const std::string& compaction_id,
                            std::int64_t created_at) {
  struct Row {
    std::string id;
    std::string role;
    std::optional<std::string> metadata;
  };
  std::vector<Row> rows;
  {
    auto stmt = with_context(
        [&] {
          auto s = c.prepare(
              "SELECT id, role, metadata_json FROM messages\n"
              "                 WHERE session_id = ?1 AND is_active = 1\n"
              "                 ORDER BY created_at_unix_ms, rowid");
          s.bind(1, commit.session_id);
          return s;
        },
        "failed to read active messages");
    for (;;) {
      bool more = with_context([&] { return stmt.step(); }, "failed to read active messages");
      if (!more) break;
      with_context(
          [&] {
            rows.push_back(
                {stmt.get<std::string>(0), stmt.get<std::string>(1), stmt.get<std::optional<std::string>>(2)});
          },
          "failed to scan active messages");
    }
  }
  std::uint64_t tool = 0, history = 0;
  std::optional<std::pair<std::string, std::optional<std::string>>> last_assistant;
  std::optional<std::pair<std::string, json>> source;
  for (const auto& row : rows) {
    json meta = row.metadata ? parse_json_or_discarded(*row.metadata) : json();
    if (meta.is_object()) {
      const json* replay = nullptr;
      for (const char* key : {"_modelReplayMessages", "model_messages", "modelMessages"}) {
        auto it = meta.find(key);
        if (it != meta.end()) {
          if (it->is_array()) replay = &*it;
          break;
        }
      }
      if (replay) {
        for (const auto& m : *replay) {
          std::uint64_t estimate = 0;
          if (m.is_object()) {
            auto content = m.find("content");
            if (content != m.end() && content->is_string() && !content->get_ref<const std::string&>().empty()) {
              // Characters, not bytes.
              const auto& text = content->get_ref<const std::string&>();
              std::uint64_t chars = 0;
              for (unsigned char ch : text) chars += (ch & 0xC0) != 0x80;
              estimate = std::max<std::uint64_t>(8, chars / 3);
            }
            auto role = m.find("role");
            auto calls = m.find("toolCalls");
            bool is_tool = (role != m.end() && role->is_string() && role->get_ref<const std::string&>() == "tool") ||
                           (calls != m.end() && calls->is_array() && !calls->empty());
            if (is_tool) {
              tool = saturating_add(tool, estimate);
            } else if (role != m.end() && role->is_string() &&
                       (role->get_ref<const std::string&>() == "user" ||
                        role->get_ref<const std::string&>() == "assistant")) {
              history = saturating_add(history, estimate);
            }
          }
        }
      }
    }
    if (row.role == "assistant") {
      last_assistant.emplace(row.id, row.metadata);
      if (meta.is_object() && (meta.contains("systemTokens") || meta.contains("lastPromptTokens")))
        source.emplace(row.id, meta);
    }
  }
  if (!last_assistant) return;
  TokenValues v;
  if (source) {
    v.system = json_u64(source->second, "systemTokens");
    v.reference = json_u64(source->second, "referenceTokens");
    auto cap = source->second.find("capacityTokens");
    if (cap != source->second.end() &&
        (cap->is_number_unsigned() || (cap->is_number_integer() && cap->get<std::int64_t>() >= 0)))
      v.capacity = json_u64(source->second, "capacityTokens");
    v.model_id = json_text(source->second, "modelId");
    v.provider = json_text(source->second, "providerName");
  }
  const std::uint64_t budget = saturating_sub(saturating_sub(commit.after_tokens, v.system), v.reference);
  const std::uint64_t total = saturating_add(tool, history);
  if (total > 0) {
    v.tool_share = static_cast<std::uint64_t>(static_cast<unsigned __int128>(budget) * tool / total);
    v.history_share = budget - v.tool_share;
  } else {
    v.history_share = budget;
  }
  v.after_tokens = commit.after_tokens;
  v.compacted_at = created_at;
  v.compaction_id = compaction_id;
  refresh_assistant_token_metadata(c, commit.session_id, last_assistant->first, last_assistant->second, v);
  if (source && source->first != last_assistant->first)
    refresh_assistant_token_metadata(c, commit.session_id, source->first, to_compact_json(source->second), v);
}

std::vector<CompactionRecord> read_recent_compactions(sqlite::Connection& conn, std::size_t limit) {
  std::vector<CompactionRecord> out;
  auto stmt = conn.prepare(fmt::format(
      "SELECT {} FROM session_compactions\n         ORDER BY created_at_unix_ms DESC, rowid DESC LIMIT ?1",
      kCompactionColumns));
  stmt.bind(1, static_cast<std::int64_t>(std::min<std::size_t>(limit, std::numeric_limits<std::int64_t>::max())));
  while (stmt.step()) {
    try {
      out.push_back(decode_compaction_row(stmt));
    } catch (const sqlite::SqliteError&) {
      // A row that does not decode is left out; the others still count.
    }
  }
  return out;
}

std::string immutable_uri(const std::string& path) {
  std::string out = "file:";
  for (char ch : path) {
    if (ch == '%')
      out += "%25";
    else if (ch == '?')
      out += "%3F";
    else if (ch == '#')
      out += "%23";
    else
      out += ch;
  }
  out += "?immutable=1";
  return out;
}

}  // namespace

MessageRow read_message_row(const sqlite::Statement& stmt, bool with_turn_metadata) {
  MessageRow row;
  row.id = stmt.get<std::string>(0);
  row.session_id = stmt.get<std::string>(1);
  row.turn_id = stmt.get<std::optional<std::string>>(2);
  row.role = stmt.get<std::string>(3);
  row.content = stmt.get<std::string>(4);
  row.metadata_json = stmt.get<std::optional<std::string>>(5);
  row.created_at_unix_ms = stmt.get<std::int64_t>(6);
  row.seq = stmt.get<std::int64_t>(7);
  if (with_turn_metadata) row.turn_metadata_json = stmt.get<std::optional<std::string>>(8);
  return row;
}

std::uint64_t db_file_bytes(const std::string& path) {
  return file_size_or_zero(path) + file_size_or_zero(path + "-wal");
}

void write_message_rows(sqlite::Connection& c, const StoredSessionMessage& message, const std::string* anchor_id) {
  // Metadata without replay messages is written as held, not copied first.
  std::optional<std::string> folded;
  if (!message.model_replay_messages.empty()) folded = metadata_for_write(message);
  const std::optional<std::string>& metadata = message.model_replay_messages.empty() ? message.metadata_json : folded;
  bool exists = false;
  try {
    exists = c.query_value<bool>("SELECT EXISTS(SELECT 1 FROM messages WHERE session_id = ?1 AND id = ?2)",
                                 message.session_id, message.id);
  } catch (const sqlite::SqliteError&) {
    exists = false;
  }
  std::optional<std::int64_t> seq;
  if (!exists && anchor_id) {
    auto anchor_seq = bare([&] {
      auto stmt = c.prepare("SELECT seq FROM messages WHERE session_id = ?1 AND id = ?2");
      stmt.bind_all(message.session_id, *anchor_id);
      return stmt.step() ? stmt.get<std::optional<std::int64_t>>(0) : std::nullopt;
    });
    if (anchor_seq) {
      with_context(
          [&] {
            c.execute("UPDATE messages SET seq = seq + 1 WHERE session_id = ?1 AND seq >= ?2", message.session_id,
                      *anchor_seq);
          },
          "failed to shift message seq");
      seq = anchor_seq;
    }
  }
  if (!seq) {
    seq = with_context(
        [&] {
          return c.query_value<std::int64_t>("SELECT COALESCE(MAX(seq), 0) + 1 FROM messages WHERE session_id = ?1",
                                             message.session_id);
        },
        "failed to allocate message seq");
  }
  with_context(
      [&] {
        c.execute(
            "INSERT INTO messages (id, session_id, turn_id, role, content, metadata_json, created_at_unix_ms, seq)\n"
            "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)\n"
            "             ON CONFLICT(id) DO UPDATE SET\n"
            "                 content = excluded.content,\n"
            "                 metadata_json = excluded.metadata_json,\n"
            "                 created_at_unix_ms = excluded.created_at_unix_ms",
            message.id, message.session_id, message.turn_id, message.role, message.content, metadata,
            message.created_at_unix_ms, *seq);
      },
      "failed to insert message");
  with_context(
      [&] {
        c.execute("UPDATE sessions SET updated_at_unix_ms = ?1 WHERE id = ?2", message.created_at_unix_ms,
                  message.session_id);
      },
      "failed to touch session {}", message.session_id);
}

void SqliteSessionStore::write_message(const StoredSessionMessage& message, const std::string* anchor_id) const {
  auto conn = open_session_db_for_store(location_, message.session_id);
  auto& c = *conn;
  std::optional<Transaction> tx;
  with_context([&] { tx.emplace(c, Begin::Immediate); }, "failed to start message write");
  write_message_rows(c, message, anchor_id);
  with_context([&] { tx->commit(); }, "failed to commit message write");
}

void SqliteSessionStore::append_message(const StoredSessionMessage& message) const { write_message(message, nullptr); }

void SqliteSessionStore::insert_message_before(const std::string& anchor_message_id,
                                               const StoredSessionMessage& message) const {
  write_message(message, &anchor_message_id);
}

std::vector<StoredSessionMessage> SqliteSessionStore::list_session_messages(const std::string& session_id) const {
  auto conn = open_session_db_for_store(location_, session_id);
  return bare([&] {
    std::vector<StoredSessionMessage> out;
    auto stmt = conn->prepare(
        "SELECT m.id, m.session_id, m.turn_id, m.role, m.content, m.metadata_json,\n"
        "                        m.created_at_unix_ms, COALESCE(m.seq, 0), t.metadata_json, m.is_active\n"
        "                 FROM messages m\n"
        "                 LEFT JOIN turns t ON m.turn_id = t.id\n"
        "                 WHERE m.session_id = ?1\n"
        "                 ORDER BY COALESCE(m.seq, 0) ASC, m.rowid ASC");
    stmt.bind(1, session_id);
    while (stmt.step()) {
      auto row = read_message_row(stmt, true);
      auto active = stmt.get<std::optional<std::int64_t>>(9);
      out.push_back(decode_message_row(std::move(row), !active || *active != 0, false));
    }
    return out;
  });
}

std::vector<StoredSessionMessage> list_active_messages_on(sqlite::Connection& conn, const std::string& session_id,
                                                         std::size_t* held_bytes) {
  return bare([&] {
    // Only the keys are sorted, then each row is read in that order: sorting whole rows would
    // hold every long reply of the session in the sorter at once, and copy each out again. One
    // snapshot for both reads.
    std::optional<sqlite::Transaction> snapshot;
    if (!conn.in_transaction()) snapshot.emplace(conn);
    std::vector<std::int64_t> rowids;
    {
      auto keys = conn.prepare_cached(
          "SELECT rowid FROM messages WHERE session_id = ?1 AND is_active = 1\n"
          "                 ORDER BY COALESCE(seq, 0) ASC, rowid ASC");
      keys.bind(1, session_id);
      while (keys.step()) rowids.push_back(keys.get<std::int64_t>(0));
    }
    std::vector<StoredSessionMessage> out;
    out.reserve(rowids.size());
    auto stmt = conn.prepare_cached(
        "SELECT id, session_id, turn_id, role, content, metadata_json, created_at_unix_ms, COALESCE(seq, 0)\n"
        "                 FROM messages WHERE rowid = ?1");
    ActiveRowDecoder decoder;
    std::size_t bytes = 0;
    for (const std::int64_t rowid : rowids) {
      stmt.reset().bind(1, rowid);
      if (!stmt.step()) continue;
      MessageRow row = read_message_row(stmt, false);
      bytes += message_row_bytes(row);
      out.push_back(decoder.decode(std::move(row)));
    }
    stmt.reset();
    if (snapshot) snapshot->commit();
    if (held_bytes) *held_bytes = bytes;
    decoder.keep();
    return out;
  });
}

std::vector<StoredSessionMessage> SqliteSessionStore::list_active_messages(const std::string& session_id) const {
  auto conn = open_session_db_for_store(location_, session_id);
  return list_active_messages_on(*conn, session_id);
}

bool SqliteSessionStore::has_messages(const std::string& session_id) const {
  auto conn = open_session_db_for_store(location_, session_id);
  return with_context(
      [&] {
        return conn->query_value<bool>("SELECT EXISTS(SELECT 1 FROM messages WHERE session_id = ?1 LIMIT 1)",
                                       session_id);
      },
      "failed to check messages in {}", session_id);
}

bool SqliteSessionStore::has_user_message(const std::string& session_id, const std::string& content) const {
  auto conn = open_session_db_for_store(location_, session_id);
  auto& c = *conn;
  const std::string wanted(trim_space(content));
  bool exact = with_context(
      [&] {
        return c.query_value<bool>(
            "SELECT EXISTS(\n"
            "                    SELECT 1 FROM messages\n"
            "                    WHERE session_id = ?1 AND role = 'user' AND content = ?2\n"
            "                    LIMIT 1\n"
            "                )",
            session_id, wanted);
      },
      "failed to check user message in {}", session_id);
  if (exact) return true;
  auto stmt = with_context([&] { return c.prepare("SELECT content FROM messages WHERE session_id = ?1 AND role = 'user'"); },
                           "failed to prepare user message check in {}", session_id);
  stmt.bind(1, session_id);
  for (;;) {
    bool row = with_context([&] { return stmt.step(); }, "failed to query user messages in {}", session_id);
    if (!row) return false;
    if (bare([&] { return trim_space(stmt.get<std::string_view>(0)) == wanted; })) return true;
  }
}

CompactionCommitResult SqliteSessionStore::commit_compaction(const CompactionCommit& commit) const {
  auto conn = open_session_db_for_store(location_, commit.session_id);
  auto& c = *conn;
  std::optional<Transaction> tx;
  with_context([&] { tx.emplace(c); }, "failed to start compaction transaction");

  if (commit.expected_latest_turn_id && !commit.expected_latest_turn_id->empty()) {
    auto latest = with_context(
        [&] {
          return c.query_optional<std::string>(
              "SELECT id FROM turns WHERE session_id = ?1 ORDER BY created_at_unix_ms DESC, rowid DESC LIMIT 1",
              commit.session_id);
        },
        "failed to read latest turn");
    if (!latest || *latest != *commit.expected_latest_turn_id)
      fail("CONFLICT", fmt::format("session advanced past expected turn {} (latest: {})",
                                   *commit.expected_latest_turn_id, latest ? *latest : std::string("<none>")));
  }
  const std::string compaction_id =
      trim_space(commit.compaction_id).empty() ? new_short_id("cmp-") : commit.compaction_id;

  auto stored_metadata = [&](const std::string& id) {
    return with_context(
        [&]() -> std::optional<std::string> {
          auto stmt = c.prepare("SELECT metadata_json FROM messages WHERE id = ?1 AND session_id = ?2");
          stmt.bind_all(id, commit.session_id);
          if (!stmt.step()) return std::nullopt;
          return stmt.get<std::optional<std::string>>(0);
        },
        "failed to read message {}", id);
  };

  std::uint64_t updated = 0;
  for (const auto& m : commit.rewritten_messages) {
    auto merged = merge_message_metadata(m.metadata_json, stored_metadata(m.id), m.model_replay_messages);
    updated += static_cast<std::uint64_t>(with_context(
        [&] {
          return c.execute("UPDATE messages SET content = ?1, metadata_json = ?2 WHERE id = ?3 AND session_id = ?4",
                           m.content, merged, m.id, commit.session_id);
        },
        "failed to update message {}", m.id));
  }

  std::uint64_t deactivated = 0;
  for (const auto& id : commit.deactivated_message_ids) {
    auto metadata = stored_metadata(id);
    if (metadata) {
      auto parsed = parse_json_or_discarded(*metadata);
      if (!parsed.is_discarded()) {
        bool changed = false;
        if (parsed.is_object()) {
          if (auto replay = parsed.find(std::string(kReplayKey)); replay != parsed.end() && replay->is_array()) {
            for (auto& element : *replay)
              if (element.is_object())
                if (auto images = element.find("images"); images != element.end())
                  changed = strip_image_payloads(*images) || changed;
          }
          if (auto images = parsed.find("images"); images != parsed.end())
            changed = strip_image_payloads(*images) || changed;
        }
        if (changed) metadata = to_compact_json(parsed);
      }
    }
    deactivated += static_cast<std::uint64_t>(with_context(
        [&] {
          return c.execute(
              "UPDATE messages SET is_active = 0, compaction_id = ?1, metadata_json = ?2 WHERE id = ?3 AND "
              "session_id = ?4",
              compaction_id, metadata, id, commit.session_id);
        },
        "failed to deactivate message {}", id));
  }

  std::optional<std::string> checkpoint_id;
  if (commit.checkpoint) {
    const auto& cp = *commit.checkpoint;
    auto window_start = with_context(
        [&] {
          return c.query_value<std::optional<std::int64_t>>(
              "SELECT MIN(created_at_unix_ms) FROM messages WHERE session_id = ?1 AND is_active = 1",
              commit.session_id);
        },
        "failed to read active window start");
    const std::int64_t created = window_start ? *window_start - 1 : cp.created_at_unix_ms;
    auto min_seq = with_context(
        [&] {
          return c.query_value<std::optional<std::int64_t>>(
              "SELECT MIN(seq) FROM messages WHERE session_id = ?1 AND is_active = 1 AND seq IS NOT NULL",
              commit.session_id);
        },
        "failed to read active window min seq");
    std::int64_t seq = 0;
    if (min_seq) {
      seq = *min_seq - 1;
    } else {
      seq = with_context(
          [&] {
            return c.query_value<std::int64_t>("SELECT COALESCE(MAX(seq), 0) + 1 FROM messages WHERE session_id = ?1",
                                               commit.session_id);
          },
          "failed to allocate checkpoint seq");
    }
    auto metadata = merge_message_metadata(cp.metadata_json, std::nullopt, cp.model_replay_messages);
    with_context(
        [&] {
          c.execute(
              "INSERT INTO messages (id, session_id, turn_id, role, content, metadata_json, created_at_unix_ms, seq, "
              "is_active, compaction_id)\n"
              "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1, ?9)",
              cp.id, commit.session_id, cp.turn_id, cp.role, cp.content, metadata, created, seq, compaction_id);
        },
        "failed to insert compaction checkpoint {}", cp.id);
    checkpoint_id = cp.id;
  }

  const std::int64_t now = now_unix_ms();
  const std::int64_t created_at = commit.created_at_unix_ms < 1 ? now : commit.created_at_unix_ms;
  auto as_i64 = [](std::uint64_t v) { return static_cast<std::int64_t>(v); };
  with_context(
      [&] {
        auto stmt = c.prepare(
            "INSERT OR REPLACE INTO session_compactions (id, session_id, trigger_kind, strategy_used, "
            "before_tokens,\n"
            "                 after_tokens, evicted_count, pinned_count, shaken_count, duration_ms, "
            "summary_preview,\n"
            "                 distilled_at_unix_ms, created_at_unix_ms)\n"
            "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
        stmt.bind_all(compaction_id, commit.session_id, commit.trigger_kind, commit.strategy_used,
                      as_i64(commit.before_tokens), as_i64(commit.after_tokens), commit.evicted_count,
                      commit.pinned_count, commit.shaken_count, as_i64(commit.duration_ms), commit.summary_preview,
                      commit.distilled_at_unix_ms, created_at);
        stmt.run();
      },
      "failed to insert compaction audit");
  refresh_token_metadata(c, commit, compaction_id, created_at);
  with_context([&] { tx->commit(); }, "failed to commit session compaction");
  return CompactionCommitResult{compaction_id, checkpoint_id, now, count32(static_cast<std::int64_t>(updated)),
                                count32(static_cast<std::int64_t>(deactivated))};
}

std::vector<CompactionRecord> SqliteSessionStore::list_compactions(const std::string& session_id) const {
  auto conn = open_session_db_for_store(location_, session_id);
  auto stmt = with_context(
      [&] {
        return conn->prepare(fmt::format(
            "SELECT {} FROM session_compactions WHERE session_id = ?1\n"
            "                 ORDER BY created_at_unix_ms DESC, rowid DESC",
            kCompactionColumns));
      },
      "failed to prepare compaction list");
  with_context([&] { stmt.bind(1, session_id); }, "failed to read compaction list");
  std::vector<CompactionRecord> out;
  for (bool first = true;; first = false) {
    bool row = first ? with_context([&] { return stmt.step(); }, "failed to read compaction list")
                     : bare([&] { return stmt.step(); });
    if (!row) break;
    out.push_back(bare([&] { return decode_compaction_row(stmt); }));
  }
  return out;
}

std::pair<std::uint64_t, std::uint64_t> SqliteSessionStore::count_message_states(
    const std::string& session_id) const {
  auto conn = open_session_db_for_store(location_, session_id);
  return with_context(
      [&] {
        auto stmt = conn->prepare("SELECT SUM(is_active = 1), SUM(is_active = 0) FROM messages WHERE session_id = ?1");
        stmt.bind(1, session_id);
        stmt.step();
        auto active = stmt.get<std::optional<std::int64_t>>(0).value_or(0);
        auto inactive = stmt.get<std::optional<std::int64_t>>(1).value_or(0);
        return std::pair<std::uint64_t, std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(0, active)),
                                                       static_cast<std::uint64_t>(std::max<std::int64_t>(0, inactive)));
      },
      "failed to count session message states");
}

MessageGcReport SqliteSessionStore::gc_inactive_messages(const StorageGcConfig& config, bool dry_run,
                                                         bool force) const {
  MessageGcReport report;
  report.dry_run = dry_run;
  if (!force && !config.enabled) return report;
  const std::uint64_t threshold = static_cast<std::uint64_t>(config.max_db_size_mb) * 1048576ULL;
  const std::int64_t cutoff = now_unix_ms() - static_cast<std::int64_t>(config.retention_days) * 86400000LL;
  const std::int64_t keep = config.min_retain_recent_compactions;
  const std::int64_t batch = std::max<std::uint32_t>(1, config.batch_delete_limit);
  constexpr std::string_view kPredicate =
      "is_active = 0 AND created_at_unix_ms < ?1 AND (compaction_id IS NULL OR compaction_id NOT IN (SELECT id FROM "
      "session_compactions ORDER BY created_at_unix_ms DESC, rowid DESC LIMIT ?2))";

  for (const auto& db : candidate_session_dbs(location_)) {
    ++report.databases_scanned;
    const std::uint64_t size = db_file_bytes(db);
    if (!force && size < threshold) continue;
    std::optional<sqlite::PooledConnection> conn;
    try {
      conn.emplace(open_session_db_connection(db));
    } catch (const vq::Error& e) {
      throw vq::Error(fmt::format("failed to open {} for gc: {}", db, e.what()));
    }
    auto& c = **conn;
    if (dry_run) {
      auto count = with_context(
          [&] {
            return c.query_value<std::int64_t>(fmt::format("SELECT COUNT(*) FROM messages WHERE {}", kPredicate),
                                               cutoff, keep);
          },
          "failed to count gc candidates in {}", db);
      report.candidate_messages += static_cast<std::uint64_t>(std::max<std::int64_t>(0, count));
      continue;
    }
    std::uint64_t deleted = 0;
    with_context(
        [&] {
          auto stmt = c.prepare(fmt::format(
              "DELETE FROM messages WHERE rowid IN (\n"
              "                     SELECT rowid FROM messages WHERE {}\n"
              "                     ORDER BY created_at_unix_ms ASC LIMIT ?3)",
              kPredicate));
          for (;;) {
            auto n = stmt.reset().bind_all(cutoff, keep, batch).run();
            if (n <= 0) break;
            deleted += static_cast<std::uint64_t>(n);
          }
        },
        "failed to gc messages in {}", db);
    if (deleted == 0) continue;
    std::int64_t auto_vacuum = 0;
    try {
      auto_vacuum = c.query_value<std::int64_t>("PRAGMA auto_vacuum");
    } catch (const sqlite::SqliteError&) {
    }
    if (auto_vacuum == 2 && config.incremental_vacuum_pages != 0) {
      auto freelist = [&]() -> std::int64_t {
        try {
          return c.query_value<std::int64_t>("PRAGMA freelist_count");
        } catch (const sqlite::SqliteError&) {
          return 0;
        }
      };
      auto before = freelist();
      with_context([&] { c.exec(fmt::format("PRAGMA incremental_vacuum({});", config.incremental_vacuum_pages)); },
                   "failed to run incremental vacuum on {}", db);
      auto after = freelist();
      report.vacuumed_pages += static_cast<std::uint64_t>(std::max<std::int64_t>(0, before - after));
    }
    ++report.databases_cleaned;
    report.deleted_messages += deleted;
    report.candidate_messages += deleted;
    report.bytes_before += size;
    report.bytes_after += db_file_bytes(db);
  }
  return report;
}

std::vector<CompactionRecord> SqliteSessionStore::list_recent_compactions(std::size_t limit) const noexcept {
  std::vector<CompactionRecord> all;
  try {
    all.reserve(std::min<std::size_t>(limit, 64));
    for (const auto& db : candidate_session_dbs(location_)) {
      std::string failure;
      try {
        auto conn = sqlite::Connection::open(db, {.read_only = true});
        auto rows = read_recent_compactions(conn, limit);
        all.insert(all.end(), rows.begin(), rows.end());
        continue;
      } catch (const sqlite::SqliteError& e) {
        failure = e.what();
      }
      if (failure.find("no such table") != std::string::npos) continue;
      if (file_size_or_zero(db + "-wal") != 0) continue;
      try {
        auto conn = sqlite::Connection::open(immutable_uri(db), {.read_only = true, .uri = true});
        auto rows = read_recent_compactions(conn, limit);
        all.insert(all.end(), rows.begin(), rows.end());
      } catch (const sqlite::SqliteError&) {
      }
    }
    std::stable_sort(all.begin(), all.end(), [](const CompactionRecord& a, const CompactionRecord& b) {
      return a.created_at_unix_ms > b.created_at_unix_ms;
    });
    if (all.size() > limit) all.resize(limit);
  } catch (...) {
    // Never fails: whatever could be read is the answer.
  }
  return all;
}

}  // namespace vq::session

namespace vq::session {

namespace {

// Per session that is not archived: the newest message with seq > 0 whose metadata names
// "lastPromptTokens" (found backwards through the (session, seq) index, so it stops at the first
// match; the metadata is checked by the caller), and whether the session has messages without a
// positive seq. Those sort before every positive one, so they matter only when nothing was
// found above them.
constexpr std::string_view kIdleSeedQuery = R"sql(
SELECT s.id, s.project_id, m.turn_id, m.created_at_unix_ms, m.metadata_json,
       m.rowid IS NULL AND EXISTS(SELECT 1 FROM messages o WHERE o.session_id = s.id AND (o.seq IS NULL OR o.seq <= 0))
FROM sessions s
LEFT JOIN messages m ON m.rowid = (
    SELECT c.rowid FROM messages c
    WHERE c.session_id = s.id AND c.seq > 0 AND instr(c.metadata_json, 'lastPromptTokens') > 0
    ORDER BY c.seq DESC, c.rowid DESC LIMIT 1)
WHERE s.archived = 0
)sql";

}  // namespace

std::vector<IdleSeedRow> SqliteSessionStore::idle_seed_rows() const {
  std::vector<IdleSeedRow> rows;
  for (const auto& db : candidate_session_dbs(location_)) {
    std::vector<IdleSeedRow> found;
    std::vector<std::pair<std::string, std::optional<std::string>>> walk;  // sessions read message by message
    std::unordered_map<std::string, std::pair<std::int64_t, std::int64_t>> latest;  // session -> (time, rowid)
    std::unordered_map<std::string, std::string> latest_id;
    try {
      auto conn = open_session_db_connection(db);
      bare([&] {
        auto stmt = conn->prepare(kIdleSeedQuery);
        while (stmt.step()) {
          auto id = stmt.get<std::string>(0);
          auto project = stmt.get<std::optional<std::string>>(1);
          const auto metadata = stmt.get<std::optional<std::string>>(4);
          std::optional<IdleSeedRow> row = metadata ? prompt_size_in_metadata(*metadata) : std::nullopt;
          if (row) {
            row->session_id = std::move(id);
            row->project_id = std::move(project);
            row->turn_id = stmt.get<std::optional<std::string>>(2).value_or(std::string());
            row->created_at_unix_ms = stmt.get<std::int64_t>(3);
            found.push_back(std::move(*row));
          } else if (metadata || stmt.get<std::int64_t>(5) != 0) {
            // The newest message naming the key holds no usable size, or older positions remain:
            // this session is read message by message.
            walk.emplace_back(std::move(id), std::move(project));
          }
        }
        if (found.empty() && walk.empty()) return;
        // The latest turn of every session in one scan of the turns: they have no index by session.
        auto turns = conn->prepare("SELECT session_id, id, created_at_unix_ms, rowid FROM turns");
        while (turns.step()) {
          auto session = turns.get<std::string>(0);
          const std::pair<std::int64_t, std::int64_t> key{turns.get<std::int64_t>(2), turns.get<std::int64_t>(3)};
          auto [it, inserted] = latest.try_emplace(session, key);
          if (!inserted && key <= it->second) continue;
          it->second = key;
          latest_id[std::move(session)] = turns.get<std::string>(1);
        }
      });
    } catch (const std::exception& e) {
      // One unreadable session database does not keep the others from being tracked.
      log::warn("velquined_infra::session_store", "idle compaction seed skipped a session database",
                {{"path", db}, {"error", e.what()}});
      continue;
    }
    for (auto& [id, project] : walk) {
      try {
        auto row = newest_prompt_size(list_session_messages(id));
        if (!row) continue;
        row->session_id = id;
        row->project_id = std::move(project);
        found.push_back(std::move(*row));
      } catch (const std::exception& e) {
        log::warn("velquined_infra::session_store", "idle compaction seed skipped a session",
                  {{"session_id", id}, {"error", e.what()}});
      }
    }
    for (auto& row : found) {
      if (auto it = latest_id.find(row.session_id); it != latest_id.end()) row.turn_id = it->second;
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

}  // namespace vq::session
