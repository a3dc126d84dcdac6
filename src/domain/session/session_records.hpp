#pragma once
// Records exchanged with the session repository: sessions, turns, stored messages,
// compactions, history pages and the message clean-up report.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::session {

struct SessionRecord {
  std::string id;
  std::optional<std::string> project_id;
  std::string title;
  std::int64_t created_at_unix_ms = 0;
  std::int64_t updated_at_unix_ms = 0;
  bool archived = false;
  bool operator==(const SessionRecord&) const = default;
};

enum class SessionRole { Main, Topic, Reflection };
// "main", "topic", "reflection".
std::string_view session_role_text(SessionRole role) noexcept;
std::optional<SessionRole> parse_session_role(std::string_view text) noexcept;
bool is_main_role(std::string_view role) noexcept;
bool is_topic_role(std::string_view role) noexcept;
bool is_reflection_role(std::string_view role) noexcept;

struct SessionMetadata {
  SessionRole role = SessionRole::Main;
  std::optional<std::string> team_id;
  std::optional<std::string> parent_session_id;
  std::optional<std::string> origin_source_type;
  std::optional<std::string> origin_source_id;
  std::optional<std::string> reflection_date;
  std::optional<std::string> session_status;
  std::optional<std::int64_t> reflection_completed_at_unix_ms;
  bool operator==(const SessionMetadata&) const = default;
};

struct TurnRecord {
  std::string id;
  std::string session_id;
  std::string status;
  std::int64_t created_at_unix_ms = 0;
  std::optional<std::int64_t> completed_at_unix_ms;
  std::optional<std::string> metadata_json;
  bool operator==(const TurnRecord&) const = default;
};

struct StoredSessionMessage {
  std::string id;
  std::string session_id;
  std::optional<std::string> turn_id;
  std::string role;
  std::string content;
  std::optional<std::string> metadata_json;
  std::int64_t created_at_unix_ms = 0;
  // Position within the session as read back; ignored on writes.
  std::optional<std::int64_t> seq;
  // The provider-level messages this chat message stands for, each in its JSON object form.
  // Kept in the metadata under "_modelReplayMessages"; readers see them only here.
  std::vector<nlohmann::json> model_replay_messages;
  bool operator==(const StoredSessionMessage&) const = default;
};

struct CompactionCommit {
  std::string session_id;
  std::optional<std::string> expected_latest_turn_id;
  std::string compaction_id;  // blank: a new "cmp-" id is made
  std::string trigger_kind;
  std::string strategy_used;
  std::uint64_t before_tokens = 0;
  std::uint64_t after_tokens = 0;
  std::uint32_t evicted_count = 0;
  std::uint32_t pinned_count = 0;
  std::uint32_t shaken_count = 0;
  std::uint64_t duration_ms = 0;
  std::string summary_preview;
  std::optional<std::int64_t> distilled_at_unix_ms;
  std::int64_t created_at_unix_ms = 0;  // below 1: now
  std::vector<StoredSessionMessage> rewritten_messages;
  std::vector<std::string> deactivated_message_ids;
  std::optional<StoredSessionMessage> checkpoint;
};

struct CompactionCommitResult {
  std::string compaction_id;
  std::optional<std::string> checkpoint_message_id;
  std::int64_t committed_at_unix_ms = 0;
  std::uint32_t updated_messages = 0;
  std::uint32_t deactivated_messages = 0;
};

struct CompactionRecord {
  std::string id;
  std::string session_id;
  std::string trigger_kind;
  std::string strategy_used;
  std::uint64_t before_tokens = 0;
  std::uint64_t after_tokens = 0;
  std::uint32_t evicted_count = 0;
  std::uint32_t pinned_count = 0;
  std::uint32_t shaken_count = 0;
  std::uint64_t duration_ms = 0;
  std::string summary_preview;
  std::optional<std::int64_t> distilled_at_unix_ms;
  std::int64_t created_at_unix_ms = 0;
  bool operator==(const CompactionRecord&) const = default;
};

// Storage clean-up settings as the message clean-up reads them.
struct StorageGcConfig {
  bool enabled = false;
  std::uint32_t max_db_size_mb = 0;
  std::uint32_t retention_days = 0;
  std::uint32_t batch_delete_limit = 0;
  std::uint32_t incremental_vacuum_pages = 0;
  std::uint32_t min_retain_recent_compactions = 0;
};

struct MessageGcReport {
  std::uint64_t deleted_messages = 0;
  std::uint64_t candidate_messages = 0;
  std::uint64_t vacuumed_pages = 0;
  std::uint64_t bytes_before = 0;
  std::uint64_t bytes_after = 0;
  std::uint32_t databases_scanned = 0;
  std::uint32_t databases_cleaned = 0;
  bool dry_run = false;
  bool operator==(const MessageGcReport&) const = default;
};

struct HistoryPageRequest {
  std::string session_id;
  std::optional<std::uint32_t> limit;        // none: 200; 0: 1; above 200: 200
  std::optional<std::string> before_cursor;  // "<seq>:<rowid>" of the oldest message already shown
};

struct HistoryPage {
  std::vector<StoredSessionMessage> messages;  // oldest first
  std::optional<std::string> next_cursor;
  std::map<std::string, std::optional<std::string>> turn_statuses;
  bool has_more = false;
  // Nonzero when the store's page cache holds this page: the id of that cache entry, which
  // never names different content, so whatever a caller derives from the page (its JSON text)
  // can be kept under it. Not part of the page's value.
  std::uint64_t cache_id = 0;
  bool operator==(const HistoryPage& o) const {
    return messages == o.messages && next_cursor == o.next_cursor && turn_statuses == o.turn_statuses &&
           has_more == o.has_more;
  }
};

}  // namespace vq::session
