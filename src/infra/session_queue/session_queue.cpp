#include "infra/session_queue/session_queue.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <set>
#include <unordered_set>

#include "common/error.hpp"
#include "common/json/read.hpp"
#include "common/json/writer.hpp"
#include "common/util/ids.hpp"
#include "common/util/time.hpp"
#include "common/util/unicode.hpp"
#include "domain/fs/layout.hpp"
#include "infra/session_queue/chat_queue_file_store.hpp"
#include "infra/sqlite/sql_context.hpp"
#include "infra/sqlite_session_repository/session_schema.hpp"

namespace vq::session {

namespace fs = std::filesystem;
using sqlite::Connection;
using sqlite::Statement;
using sqlite::with_context;

namespace {

constexpr std::string_view kQueueColumns =
    "\n    queue_item_id, content, status, position, created_at_unix_ms, revision,"
    "\n    degraded_from_steer, source_steer_id, source_steer_request_id,"
    "\n    reserved_request_id, consumed_turn_id, fail_reason, hold_reason,"
    "\n    merge_group_id, attachment_ids_json, file_references_json, model_target_json\n";

const std::string kSelectActive = "SELECT " + std::string(kQueueColumns) +
                                  "FROM session_queue\n"
                                  "WHERE session_id = ?1 AND status IN ('pending', 'delivering')\n"
                                  "ORDER BY position ASC, created_at_unix_ms ASC, rowid ASC";
const std::string kSelectOne = "SELECT " + std::string(kQueueColumns) +
                               "FROM session_queue\n"
                               "WHERE session_id = ?1 AND queue_item_id = ?2";

constexpr std::string_view kStoreNextPosition =
    "UPDATE session_queue_meta SET next_position = ?1, updated_at_unix_ms = ?2 WHERE session_id = ?3";

bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::uint32_t clamp_u32(std::int64_t v) {
  if (v < 0) return 0;
  if (v > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// The lenient list columns: anything but a JSON array of the right elements is an empty list.
std::vector<std::string> read_id_list(std::string_view text) {
  auto v = vq::json::parse_value_or_discarded(text);
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::vector<nlohmann::json> read_value_list(std::string_view text) {
  auto v = vq::json::parse_value_or_discarded(text);
  if (!v.is_array()) return {};
  return std::vector<nlohmann::json>(v.begin(), v.end());
}

ChatQueueItem decode_queue_row(const Statement& row) {
  ChatQueueItem item;
  item.queueItemId = row.get<std::string>(0);
  item.content = row.get<std::string>(1);
  item.status = row.get<std::string>(2);
  item.position = clamp_u32(row.get<std::int64_t>(3));
  item.createdAtUnixMs = row.get<std::int64_t>(4);
  item.revision = clamp_u32(row.get<std::int64_t>(5));
  item.degradedFromSteer = row.get<std::int64_t>(6) != 0;
  item.sourceSteerId = row.get<std::optional<std::string>>(7);
  item.sourceSteerRequestId = row.get<std::optional<std::string>>(8);
  item.reservedRequestId = row.get<std::optional<std::string>>(9);
  item.consumedTurnId = row.get<std::optional<std::string>>(10);
  item.failReason = row.get<std::optional<std::string>>(11);
  item.holdReason = row.get<std::optional<std::string>>(12);
  item.mergeGroupId = row.get<std::optional<std::string>>(13);
  if (auto t = row.get<std::optional<std::string>>(14)) item.attachmentIds = read_id_list(*t);
  if (auto t = row.get<std::optional<std::string>>(15)) item.fileReferences = read_value_list(*t);
  item.modelTarget = read_stored_model_target(row.get<std::optional<std::string>>(16));
  return item;
}

std::string ids_json(const std::vector<std::string>& ids) {
  try {
    return json::dump(nlohmann::json(ids));
  } catch (const std::exception&) {
    return "[]";
  }
}

std::string values_json(const std::vector<nlohmann::json>& values) {
  try {
    return json::dump(nlohmann::json(values));
  } catch (const std::exception&) {
    return "[]";
  }
}

std::optional<std::string> model_target_json(const std::optional<ModelSelection>& target) {
  if (!target) return std::nullopt;
  return json::to_text(*target);
}

// "BEGIN IMMEDIATE", with an optional "failed to ..." text in front of a failure.
sqlite::Transaction begin_immediate(Connection& conn, std::string_view failure_prefix = {}) {
  try {
    return sqlite::Transaction(conn, sqlite::Begin::Immediate);
  } catch (const sqlite::SqliteError& e) {
    if (failure_prefix.empty()) throw vq::Error(e.what());
    throw vq::Error(std::string(failure_prefix) + e.what());
  }
}

void commit(sqlite::Transaction& tx, std::string_view failure_prefix = {}) {
  try {
    tx.commit();
  } catch (const sqlite::SqliteError& e) {
    if (failure_prefix.empty()) throw vq::Error(e.what());
    throw vq::Error(std::string(failure_prefix) + e.what());
  }
}

bool meta_exists(Connection& conn, const std::string& session_id) {
  return conn.query_value<std::int64_t>("SELECT EXISTS(SELECT 1 FROM session_queue_meta WHERE session_id = ?1)",
                                        session_id) != 0;
}

void upsert_queue_meta(Connection& conn, const std::string& project_id, const std::string& session_id,
                       std::int64_t now) {
  with_context(
      [&] {
        conn.execute(
            "INSERT INTO session_queue_meta (session_id, project_id, consumption_mode, next_position, frozen, "
            "frozen_reason, updated_at_unix_ms)\n"
            "VALUES (?1, ?2, 'one_by_one', 0, 0, NULL, ?3)\n"
            "ON CONFLICT(session_id) DO UPDATE SET\n"
            "project_id = CASE WHEN session_queue_meta.project_id = '' THEN excluded.project_id ELSE "
            "session_queue_meta.project_id END,\n"
            "updated_at_unix_ms = excluded.updated_at_unix_ms",
            session_id, project_id, now);
      },
      "failed to upsert session_queue_meta for {}", session_id);
}

// Positions 1, 2, 3, ... over the active items in their order; returns the next free one.
std::uint32_t normalize_queue_positions(Connection& conn, const std::string& session_id) {
  return with_context(
      [&] {
        std::vector<std::string> ids;
        {
          auto stmt = conn.prepare(
              "SELECT queue_item_id FROM session_queue\n"
              "WHERE session_id = ?1 AND status IN ('pending', 'delivering')\n"
              "ORDER BY position ASC, created_at_unix_ms ASC, rowid ASC");
          stmt.bind(1, session_id);
          while (stmt.step()) ids.push_back(stmt.get<std::string>(0));
        }
        auto update =
            conn.prepare("UPDATE session_queue SET position = ?1 WHERE queue_item_id = ?2 AND session_id = ?3");
        for (std::size_t i = 0; i < ids.size(); ++i) {
          update.reset().bind_all(static_cast<std::int64_t>(i + 1), ids[i], session_id).run();
        }
        return static_cast<std::uint32_t>(ids.size() + 1);
      },
      "failed to normalize queue position for {}", session_id);
}

void store_next_position(Connection& conn, const std::string& session_id, std::uint32_t next, std::int64_t now) {
  sqlite::bare([&] { conn.execute(kStoreNextPosition, next, now, session_id); });
}

std::optional<ChatQueueItem> read_queue_item(Connection& conn, const std::string& session_id,
                                             const std::string& item_id) {
  return with_context(
      [&]() -> std::optional<ChatQueueItem> {
        auto stmt = conn.prepare(kSelectOne);
        stmt.bind_all(session_id, item_id);
        if (!stmt.step()) return std::nullopt;
        return decode_queue_row(stmt);
      },
      "failed to read queue item {}", item_id);
}

std::vector<ChatQueueItem> list_active_queue_items(Connection& conn, const std::string& session_id) {
  return with_context(
      [&] {
        std::vector<ChatQueueItem> items;
        auto stmt = conn.prepare(kSelectActive);
        stmt.bind(1, session_id);
        while (stmt.step()) items.push_back(decode_queue_row(stmt));
        return items;
      },
      "failed to decode session_queue items for {}", session_id);
}

SessionQueueState read_queue_snapshot(Connection& conn, const std::string& project_id,
                                      const std::string& session_id) {
  SessionQueueState snap;
  snap.sessionId = session_id;
  snap.projectId = project_id;
  snap.consumptionMode = std::string(kQueueModeOneByOne);
  with_context(
      [&] {
        auto stmt = conn.prepare(
            "SELECT project_id, consumption_mode, frozen, frozen_reason\n"
            "FROM session_queue_meta WHERE session_id = ?1");
        stmt.bind(1, session_id);
        if (!stmt.step()) return;
        auto stored = stmt.get<std::string>(0);
        if (!stored.empty()) snap.projectId = std::move(stored);
        snap.consumptionMode = stmt.get<std::string>(1);
        snap.frozen = stmt.get<std::int64_t>(2) != 0;
        snap.frozenReason = stmt.get<std::optional<std::string>>(3);
      },
      "failed to read session_queue_meta for {}", session_id);
  snap.items = list_active_queue_items(conn, session_id);
  std::uint32_t largest = 0;
  for (const auto& item : snap.items) largest = std::max(largest, item.position);
  snap.nextPosition = snap.items.empty() ? 0 : largest + 1;
  return snap;
}

void require_session_id(const std::string& session_id) {
  if (vq::trim(session_id).empty()) fail("INVALID_ARGUMENT", "sessionId is required");
}

}  // namespace

sqlite::PooledConnection SqliteSessionQueue::open_queue_db(const std::string& project_id,
                                                           const std::string& session_id) const {
  require_session_id(session_id);
  if (location_.pinned_db_path) return open_session_db_connection(*location_.pinned_db_path);
  if (auto cached = cached_session_db(location_, session_id, false)) return open_session_db_connection(*cached);

  const std::string resolved = resolve_session_db_path(location_, session_id);
  if (file_exists(resolved)) {
    auto conn = open_session_db_connection(resolved);
    bool holds = false;
    try {
      holds = session_exists_in_db(*conn, session_id) || meta_exists(*conn, session_id);
    } catch (const std::exception&) {
      holds = false;
    }
    if (holds) return conn;
  }

  // The queue of a session that no database holds yet goes where its project's sessions go.
  std::string target = resolved;
  const std::string_view project = vq::trim(project_id);
  if (!project.empty()) {
    const bool names_agent =
        project.starts_with("agt_") ||
        (is_valid_owner_id(project) && file_exists(fs::path(agents_dir(location_.data_dir)) / project / "agent.json"));
    if (names_agent) target = ensure_default_agent(location_, project);
  }
  auto conn = open_session_db_connection(target);
  remember_session_db(location_.data_dir, session_id, target, false);
  return conn;
}

void SqliteSessionQueue::ensure_queue_migrated(Connection& conn, const std::string& project_id,
                                               const std::string& session_id) const {
  auto [has_meta, has_failed] = with_context(
      [&] {
        auto stmt = conn.prepare(
            "SELECT EXISTS(SELECT 1 FROM session_queue_meta WHERE session_id = ?1),\n"
            "EXISTS(SELECT 1 FROM session_queue WHERE session_id = ?1 AND status = 'failed'\n"
            "AND hold_reason = 'launch_failed' AND consumed_turn_id IS NULL)");
        stmt.bind(1, session_id);
        stmt.step();
        return std::pair{stmt.get<std::int64_t>(0) != 0, stmt.get<std::int64_t>(1) != 0};
      },
      "failed to check queue migration for {}", session_id);
  if (!has_meta) {
    import_legacy_queue(conn, project_id, session_id);
    return;
  }
  if (!has_failed) return;
  // Items whose launch failed go back to waiting, held while the queue is frozen.
  auto tx = begin_immediate(conn);
  const auto changed = sqlite::bare([&] {
    return conn.execute(
        "UPDATE session_queue\n"
        "SET status = 'pending', reserved_request_id = NULL, merge_group_id = NULL,\n"
        "hold_reason = COALESCE(\n"
        "(SELECT frozen_reason FROM session_queue_meta WHERE session_id = ?1 AND frozen = 1),\n"
        "'launch_failed'\n"
        "), revision = revision + 1\n"
        "WHERE session_id = ?1 AND status = 'failed' AND hold_reason = 'launch_failed'\n"
        "AND consumed_turn_id IS NULL",
        session_id);
  });
  if (changed > 0) {
    const auto next = normalize_queue_positions(conn, session_id);
    store_next_position(conn, session_id, next, vq::unix_ms());
  }
  commit(tx);
}

void SqliteSessionQueue::import_legacy_queue(Connection& conn, const std::string& project_id,
                                             const std::string& session_id) const {
  ChatQueueFileStore file(layout::chat_queues_path(location_.data_dir));
  const auto document = file.load_all();
  const ChatQueueBucket* found = find_legacy_bucket(document, session_id, project_id);
  if (!found) return;
  const ChatQueueBucket& bucket = *found;

  auto tx = begin_immediate(conn, "failed to start legacy queue import: ");
  if (sqlite::bare([&] { return meta_exists(conn, session_id); })) return;
  std::string mode;
  try {
    mode = normalize_queue_mode(bucket.mode);
  } catch (const std::exception&) {
    mode = std::string(kQueueModeOneByOne);
  }
  const std::string& project = bucket.projectId.empty() ? project_id : bucket.projectId;
  sqlite::bare([&] {
    conn.execute(
        "INSERT OR IGNORE INTO session_queue_meta (session_id, project_id, consumption_mode, next_position, frozen, "
        "frozen_reason, updated_at_unix_ms)\n"
        "VALUES (?1, ?2, ?3, 0, 0, NULL, ?4)",
        session_id, project, mode, vq::unix_ms());
    auto insert = conn.prepare(
        "INSERT OR IGNORE INTO session_queue (\n"
        "    queue_item_id, session_id, project_id, content, status, position, created_at_unix_ms, revision,\n"
        "    degraded_from_steer, source_steer_id, source_steer_request_id, reserved_request_id,\n"
        "    consumed_turn_id, fail_reason, hold_reason, merge_group_id, attachment_ids_json,\n"
        "    file_references_json, model_target_json\n"
        ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)");
    for (const auto& item : bucket.items) {
      if (!is_active_queue_status(item.status)) continue;
      insert.reset()
          .bind_all(item.queueItemId, session_id, project, item.content, item.status, item.position,
                    item.createdAtUnixMs, item.revision, item.degradedFromSteer, item.sourceSteerId,
                    item.sourceSteerRequestId, item.reservedRequestId, item.consumedTurnId, item.failReason,
                    item.holdReason, item.mergeGroupId, ids_json(item.attachmentIds),
                    values_json(item.fileReferences), model_target_json(item.modelTarget))
          .run();
    }
  });
  const auto next = normalize_queue_positions(conn, session_id);
  sqlite::bare([&] {
    conn.execute("UPDATE session_queue_meta SET next_position = ?1 WHERE session_id = ?2", next, session_id);
  });
  commit(tx, "failed to commit legacy queue import: ");
}

SessionQueueState SqliteSessionQueue::get_queue(const std::string& project_id, const std::string& session_id) const {
  auto conn = open_queue_db(project_id, session_id);
  ensure_queue_migrated(*conn, project_id, session_id);
  return read_queue_snapshot(*conn, project_id, session_id);
}

QueueItemResult SqliteSessionQueue::enqueue(const QueueEnqueueRequest& request) const {
  const std::string content(vq::trim(request.content));
  if (content.empty() && request.attachment_ids.empty() && request.file_references.empty())
    fail("INVALID_ARGUMENT", "content or attachment is required");
  const std::string& sid = request.session_id;
  auto conn = open_queue_db(request.project_id, sid);
  auto& c = *conn;
  ensure_queue_migrated(c, request.project_id, sid);
  auto tx = begin_immediate(c, "failed to start queue enqueue: ");
  const std::int64_t now = vq::unix_ms();
  upsert_queue_meta(c, request.project_id, sid, now);

  const auto active = sqlite::bare([&] {
    return c.query_value<std::int64_t>(
        "SELECT COUNT(*) FROM session_queue\n"
        "WHERE session_id = ?1 AND status IN ('pending', 'delivering')",
        sid);
  });
  if (active >= kMaxActiveQueueItems && !request.degraded_from_steer)
    fail("FAILED_PRECONDITION", "queue full: maximum 20 active items reached");

  std::int64_t position = 0;
  std::optional<std::int64_t> first_pending;
  if (request.insert_first) {
    first_pending = sqlite::bare([&] {
      return c.query_value<std::optional<std::int64_t>>(
          "SELECT MIN(position) FROM session_queue WHERE session_id = ?1 AND status = 'pending'", sid);
    });
  }
  if (first_pending) {
    sqlite::bare([&] {
      c.execute(
          "UPDATE session_queue SET position = position + 1\n"
          "WHERE session_id = ?1 AND status = 'pending' AND position >= ?2",
          sid, *first_pending);
    });
    position = *first_pending;
  } else {
    position = sqlite::bare([&] {
      return c.query_value<std::int64_t>(
          "SELECT COALESCE(MAX(position), 0) + 1 FROM session_queue\n"
          "WHERE session_id = ?1 AND status IN ('pending', 'delivering')",
          sid);
    });
  }

  const std::string id = "q_" + vq::short_hex(12);
  with_context(
      [&] {
        c.execute(
            "INSERT INTO session_queue (\n"
            "    queue_item_id, session_id, project_id, content, status, position, created_at_unix_ms, revision,\n"
            "    degraded_from_steer, source_steer_id, source_steer_request_id, reserved_request_id,\n"
            "    consumed_turn_id, fail_reason, hold_reason, merge_group_id, attachment_ids_json,\n"
            "    file_references_json, model_target_json\n"
            ") VALUES (?1, ?2, ?3, ?4, 'pending', ?5, ?6, 0, ?7, ?8, ?9, NULL, NULL, NULL, NULL, NULL, ?10, ?11, ?12)",
            id, sid, request.project_id, content, position, now, request.degraded_from_steer, request.source_steer_id,
            request.source_steer_request_id, ids_json(request.attachment_ids), values_json(request.file_references),
            model_target_json(request.model_target));
      },
      "failed to insert queue item");
  const auto next = normalize_queue_positions(c, sid);
  store_next_position(c, sid, next, now);
  commit(tx, "failed to commit queue enqueue: ");

  auto item = read_queue_item(c, sid, id);
  if (!item) fail("INTERNAL", "inserted queue item missing");
  return {std::move(*item), read_queue_snapshot(c, request.project_id, sid)};
}

namespace {

// The item, which must exist and still be pending for `action` ("edit", "cancel") to apply.
std::optional<ChatQueueItem> pending_queue_item(Connection& c, const std::string& session_id,
                                                const std::string& item_id, std::string_view action) {
  auto item = read_queue_item(c, session_id, item_id);
  if (!item) fail("NOT_FOUND", "queue item '" + item_id + "' not found");
  if (item->status != kQueueStatusPending)
    fail("FAILED_PRECONDITION", "cannot " + std::string(action) + " queue item in status '" + item->status + "'");
  return item;
}

}  // namespace

QueueItemResult SqliteSessionQueue::edit_item(const std::string& project_id, const std::string& session_id,
                                              const std::string& item_id, const std::string& content) const {
  const std::string text(vq::trim(content));
  if (text.empty()) fail("INVALID_ARGUMENT", "content is required");
  auto conn = open_queue_db(project_id, session_id);
  auto& c = *conn;
  ensure_queue_migrated(c, project_id, session_id);
  auto tx = begin_immediate(c);
  auto item = pending_queue_item(c, session_id, item_id, "edit");
  sqlite::bare([&] {
    c.execute(
        "UPDATE session_queue SET content = ?1, revision = revision + 1\n"
        "WHERE session_id = ?2 AND queue_item_id = ?3",
        text, session_id, item_id);
  });
  upsert_queue_meta(c, project_id, session_id, vq::unix_ms());
  commit(tx);
  item = read_queue_item(c, session_id, item_id);
  if (!item) fail("INTERNAL", "edited queue item missing");
  return {std::move(*item), read_queue_snapshot(c, project_id, session_id)};
}

QueueItemResult SqliteSessionQueue::cancel_item(const std::string& project_id, const std::string& session_id,
                                                const std::string& item_id) const {
  auto conn = open_queue_db(project_id, session_id);
  auto& c = *conn;
  ensure_queue_migrated(c, project_id, session_id);
  auto tx = begin_immediate(c);
  auto item = pending_queue_item(c, session_id, item_id, "cancel");
  sqlite::bare([&] {
    c.execute(
        "UPDATE session_queue SET status = 'cancelled', hold_reason = NULL, revision = revision + 1\n"
        "WHERE session_id = ?1 AND queue_item_id = ?2",
        session_id, item_id);
  });
  const std::int64_t now = vq::unix_ms();
  upsert_queue_meta(c, project_id, session_id, now);
  store_next_position(c, session_id, normalize_queue_positions(c, session_id), now);
  commit(tx);
  item = read_queue_item(c, session_id, item_id);
  if (!item) fail("INTERNAL", "cancelled queue item missing");
  return {std::move(*item), read_queue_snapshot(c, project_id, session_id)};
}

SessionQueueState SqliteSessionQueue::reorder(const std::string& project_id, const std::string& session_id,
                                              const std::vector<std::string>& ordered_ids) const {
  auto conn = open_queue_db(project_id, session_id);
  auto& c = *conn;
  ensure_queue_migrated(c, project_id, session_id);
  auto tx = begin_immediate(c);
  const std::int64_t now = vq::unix_ms();
  upsert_queue_meta(c, project_id, session_id, now);
  const auto items = list_active_queue_items(c, session_id);

  // Delivering items keep their order at the front; pending ones follow as requested, then
  // the pending ones the request did not name.
  std::vector<const ChatQueueItem*> pending_order;
  std::set<std::string, std::less<>> placed;
  for (const auto& id : ordered_ids) {
    auto it = std::find_if(items.begin(), items.end(), [&](const ChatQueueItem& i) { return i.queueItemId == id; });
    if (it == items.end() || it->status != kQueueStatusPending || !placed.insert(id).second) continue;
    pending_order.push_back(&*it);
  }
  for (const auto& item : items) {
    if (item.status == kQueueStatusPending && !placed.contains(item.queueItemId)) pending_order.push_back(&item);
  }
  std::int64_t position = 0;
  sqlite::bare([&] {
    for (const auto& item : items) {
      if (item.status != kQueueStatusDelivering) continue;
      c.execute("UPDATE session_queue SET position = ?1 WHERE session_id = ?2 AND queue_item_id = ?3", ++position,
                session_id, item.queueItemId);
    }
    for (const auto* item : pending_order) {
      c.execute(
          "UPDATE session_queue SET position = ?1, revision = revision + 1 WHERE session_id = ?2 AND queue_item_id = ?3",
          ++position, session_id, item->queueItemId);
    }
  });
  store_next_position(c, session_id, static_cast<std::uint32_t>(position + 1), now);
  commit(tx);
  return read_queue_snapshot(c, project_id, session_id);
}

SessionQueueState SqliteSessionQueue::set_consumption_mode(const std::string& project_id,
                                                           const std::string& session_id,
                                                           const std::string& mode) const {
  const std::string canonical = normalize_queue_mode(mode);
  auto conn = open_queue_db(project_id, session_id);
  auto& c = *conn;
  ensure_queue_migrated(c, project_id, session_id);
  auto tx = begin_immediate(c);
  const std::int64_t now = vq::unix_ms();
  upsert_queue_meta(c, project_id, session_id, now);
  sqlite::bare([&] {
    c.execute("UPDATE session_queue_meta SET consumption_mode = ?1, updated_at_unix_ms = ?2 WHERE session_id = ?3",
              canonical, now, session_id);
  });
  commit(tx);
  return read_queue_snapshot(c, project_id, session_id);
}

SessionQueueState SqliteSessionQueue::freeze(const std::string& project_id, const std::string& session_id,
                                             const std::string& reason) const {
  auto conn = open_queue_db(project_id, session_id);
  auto& c = *conn;
  ensure_queue_migrated(c, project_id, session_id);
  auto tx = begin_immediate(c);
  const std::int64_t now = vq::unix_ms();
  upsert_queue_meta(c, project_id, session_id, now);
  sqlite::bare([&] {
    c.execute(
        "UPDATE session_queue_meta SET frozen = 1, frozen_reason = ?1, updated_at_unix_ms = ?2 WHERE session_id = ?3",
        reason, now, session_id);
    c.execute(
        "UPDATE session_queue SET hold_reason = ?1, revision = revision + 1\n"
        "WHERE session_id = ?2 AND status = 'pending'",
        reason, session_id);
  });
  commit(tx);
  return read_queue_snapshot(c, project_id, session_id);
}

SessionQueueState SqliteSessionQueue::unfreeze(const std::string& project_id, const std::string& session_id) const {
  auto conn = open_queue_db(project_id, session_id);
  auto& c = *conn;
  ensure_queue_migrated(c, project_id, session_id);
  auto tx = begin_immediate(c);
  const std::int64_t now = vq::unix_ms();
  upsert_queue_meta(c, project_id, session_id, now);
  sqlite::bare([&] {
    c.execute(
        "UPDATE session_queue_meta SET frozen = 0, frozen_reason = NULL, updated_at_unix_ms = ?1 WHERE session_id = ?2",
        now, session_id);
    c.execute(
        "UPDATE session_queue SET hold_reason = NULL, revision = revision + 1\n"
        "WHERE session_id = ?1 AND status = 'pending'",
        session_id);
  });
  commit(tx);
  return read_queue_snapshot(c, project_id, session_id);
}

std::optional<QueueReservation> SqliteSessionQueue::reserve_next(const std::string& project_id,
                                                                 const std::string& session_id,
                                                                 const std::string& request_id) const {
  auto conn = open_queue_db(project_id, session_id);
  auto& c = *conn;
  ensure_queue_migrated(c, project_id, session_id);
  auto tx = begin_immediate(c);
  const auto settings = read_queue_snapshot(c, project_id, session_id);
  if (settings.frozen) return std::nullopt;
  const bool delivering = sqlite::bare([&] {
    return c.query_value<std::int64_t>(
               "SELECT EXISTS(SELECT 1 FROM session_queue WHERE session_id = ?1 AND status = 'delivering')",
               session_id) != 0;
  });
  if (delivering) return std::nullopt;
  std::vector<std::string> chosen;
  for (const auto& item : settings.items) {
    if (item.status == kQueueStatusPending) chosen.push_back(item.queueItemId);
  }
  if (chosen.empty()) return std::nullopt;
  std::optional<std::string> merge_group;
  if (settings.consumptionMode == kQueueModeMerge && chosen.size() >= 2) {
    merge_group = "merge_" + vq::short_hex(12);
  } else {
    chosen.resize(1);
  }
  upsert_queue_meta(c, project_id, session_id, vq::unix_ms());
  sqlite::bare([&] {
    auto update = c.prepare(
        "UPDATE session_queue\n"
        "SET status = 'delivering', reserved_request_id = ?1, hold_reason = NULL,\n"
        "merge_group_id = ?2, revision = revision + 1\n"
        "WHERE session_id = ?3 AND queue_item_id = ?4");
    for (const auto& id : chosen) update.reset().bind_all(request_id, merge_group, session_id, id).run();
  });
  commit(tx);

  QueueReservation reservation;
  for (const auto& id : chosen) {
    if (auto item = read_queue_item(c, session_id, id)) reservation.items.push_back(std::move(*item));
  }
  if (reservation.items.empty()) return std::nullopt;
  reservation.first = reservation.items.front();
  reservation.snapshot = read_queue_snapshot(c, project_id, session_id);
  return reservation;
}

SessionQueueState SqliteSessionQueue::consume(const std::string& session_id, const std::vector<std::string>& item_ids,
                                              const std::string& turn_id) const {
  const std::string no_project;
  auto conn = open_queue_db(no_project, session_id);
  auto& c = *conn;
  auto tx = begin_immediate(c);
  sqlite::bare([&] {
    auto update = c.prepare(
        "UPDATE session_queue\n"
        "SET status = 'consumed', consumed_turn_id = ?1, reserved_request_id = NULL,\n"
        "hold_reason = NULL, revision = revision + 1\n"
        "WHERE session_id = ?2 AND queue_item_id = ?3");
    for (const auto& id : item_ids) update.reset().bind_all(turn_id, session_id, id).run();
  });
  store_next_position(c, session_id, normalize_queue_positions(c, session_id), vq::unix_ms());
  commit(tx);
  return read_queue_snapshot(c, no_project, session_id);
}

SessionQueueState SqliteSessionQueue::record_launch_failure(const std::string& project_id,
                                                            const std::string& session_id,
                                                            const std::vector<std::string>& item_ids,
                                                            const std::string& hold_reason,
                                                            const std::optional<std::string>& fail_reason) const {
  auto conn = open_queue_db(project_id, session_id);
  auto& c = *conn;
  ensure_queue_migrated(c, project_id, session_id);
  auto tx = begin_immediate(c);
  const std::int64_t now = vq::unix_ms();
  upsert_queue_meta(c, project_id, session_id, now);
  const auto items = list_active_queue_items(c, session_id);
  const bool back_to_pending = !fail_reason || hold_reason == kHoldReasonLaunchFailed;
  sqlite::bare([&] {
    auto update = c.prepare(back_to_pending
                                ? "UPDATE session_queue\n"
                                  "SET status = 'pending', fail_reason = ?1, reserved_request_id = NULL, "
                                  "hold_reason = ?2,\n"
                                  "merge_group_id = NULL, revision = revision + 1\n"
                                  "WHERE session_id = ?3 AND queue_item_id = ?4"
                                : "UPDATE session_queue\n"
                                  "SET status = 'failed', fail_reason = ?1, reserved_request_id = NULL,\n"
                                  "hold_reason = ?2, merge_group_id = NULL, revision = revision + 1\n"
                                  "WHERE session_id = ?3 AND queue_item_id = ?4");
    const std::unordered_set<std::string_view> named(item_ids.begin(), item_ids.end());
    for (const auto& item : items) {
      const bool affected =
          item_ids.empty() ? item.status == kQueueStatusDelivering : named.contains(item.queueItemId);
      if (!affected) continue;
      update.reset().bind_all(fail_reason, hold_reason, session_id, item.queueItemId).run();
    }
  });
  store_next_position(c, session_id, normalize_queue_positions(c, session_id), now);
  commit(tx);
  return read_queue_snapshot(c, project_id, session_id);
}

bool SqliteSessionQueue::has_pending(const std::string& session_id) const {
  const std::string path = resolve_session_db_path(location_, session_id);
  if (!file_exists(path)) return false;
  auto conn = open_session_db_connection(path);
  return sqlite::bare([&] {
    return conn->query_value<std::int64_t>(
               "SELECT EXISTS(SELECT 1 FROM session_queue WHERE session_id = ?1 AND status IN ('pending', "
               "'delivering'))",
               session_id) != 0;
  });
}

}  // namespace vq::session
