#pragma once
// Turning rows of the session database into records, and the metadata rules of stored
// messages (replay messages kept under "_modelReplayMessages", turn metadata overlaid on
// assistant messages, the "isActive" flag added on reads).
#include <nlohmann/json.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/session/session_records.hpp"
#include "infra/sqlite/sqlite.hpp"

namespace vq::session {

inline constexpr std::string_view kReplayKey = "_modelReplayMessages";

// Compact JSON text (invalid UTF-8 replaced rather than failing).
std::string to_compact_json(const nlohmann::json& value);
// Parsed value, or a discarded value when the text is not JSON.
nlohmann::json parse_json_or_discarded(std::string_view text);

// A replay element as a model message in its JSON value form, or none when it does not read
// as one (such elements are dropped).
std::optional<nlohmann::json> read_replay_message(const nlohmann::json& value);

// Adds every key of the turn object that the message metadata lacks. No message metadata:
// the turn object; message metadata that is not a JSON object: unchanged.
std::optional<std::string> overlay_turn_metadata(const std::optional<std::string>& message_metadata,
                                                 const nlohmann::json& turn_object);

// Metadata to store when a message is rewritten: the new object (or the stored text when none
// is given and there are no replay messages), with replay messages set, or kept from the
// stored text. Throws "invalid message metadata: ..." / "message metadata must be an object".
std::optional<std::string> merge_message_metadata(const std::optional<std::string>& new_metadata,
                                                  const std::optional<std::string>& stored_metadata,
                                                  const std::vector<nlohmann::json>& replay_messages);
// The metadata text a message is written with: its replay messages folded in, when it has any.
std::optional<std::string> metadata_for_write(const StoredSessionMessage& message);

// Writes one message (placed before `anchor_id` when given and found, else last) and touches its
// session, inside the caller's transaction.
void write_message_rows(sqlite::Connection& c, const StoredSessionMessage& message, const std::string* anchor_id);
// The session's active messages in their order, read on `c`; with `held_bytes`, about what
// they hold in memory (message_row_bytes of their rows).
std::vector<StoredSessionMessage> list_active_messages_on(sqlite::Connection& c, const std::string& session_id,
                                                         std::size_t* held_bytes = nullptr);

// One row of a message query, before decoding.
struct MessageRow {
  std::string id;
  std::string session_id;
  std::optional<std::string> turn_id;
  std::string role;
  std::string content;
  std::optional<std::string> metadata_json;
  std::int64_t created_at_unix_ms = 0;
  std::int64_t seq = 0;
  std::optional<std::string> turn_metadata_json;
};

struct DecodedMetadata {
  std::optional<std::string> metadata_json;
  std::vector<nlohmann::json> replay_messages;
};
// Splits stored metadata into the caller's metadata and the replay messages; `slim` also trims
// oversized tool data for history pages.
DecodedMetadata decode_message_metadata(const std::optional<std::string>& metadata_json, bool slim);

// The current row of a message query (columns id, session_id, turn_id, role, content,
// metadata_json, created_at_unix_ms, seq, then the turn's metadata_json when asked for).
MessageRow read_message_row(const sqlite::Statement& stmt, bool with_turn_metadata);

// About the memory the message decoded from the row holds.
std::size_t message_row_bytes(const MessageRow& row);
// No more than message_row_bytes of the row `message` is written as (write_message_rows): it
// counts only the columns written as the message holds them.
std::size_t least_message_row_bytes(const StoredSessionMessage& message);

// The row is taken by value: its texts move into the record rather than being copied.
StoredSessionMessage decode_message_row(MessageRow row, std::optional<bool> active, bool slim);
// decode_message_row(row, none, false), with the metadata's decoding remembered by its text: a
// session's rows are read again every turn, and the same text always decodes the same way, so
// each stored text is parsed once while it stays among the texts decoded last (bounded by bytes).
StoredSessionMessage decode_active_message_row(MessageRow row);
// The rows of one read of a session's active messages, decoded as decode_active_message_row
// does; the decodings it made are remembered (by `keep`) only when the whole read fits in half
// the bound: a session too long for it would only churn it, and decodings kept among a long
// read's transient rows would hold the heap pages around them after the read.
class ActiveRowDecoder {
 public:
  StoredSessionMessage decode(MessageRow row);
  void keep();

 private:
  std::vector<std::pair<std::string, std::shared_ptr<const DecodedMetadata>>> fresh_;
  std::size_t read_bytes_ = 0;
};
// Bytes the remembered decodings hold, and their bound.
std::size_t remembered_metadata_bytes();
inline constexpr std::size_t kRememberedMetadataBytes = 4u << 20;

// Rows of `turns` (id, session_id, status, created_at_unix_ms, completed_at_unix_ms,
// metadata_json) and of `session_compactions` (the 13 columns in table order).
TurnRecord decode_turn_row(const sqlite::Statement& row);
CompactionRecord decode_compaction_row(const sqlite::Statement& row);

inline constexpr std::string_view kCompactionColumns =
    "id, session_id, trigger_kind, strategy_used, before_tokens, after_tokens, evicted_count, pinned_count, "
    "shaken_count, duration_ms, summary_preview, distilled_at_unix_ms, created_at_unix_ms";

// Bytes of the value's compact JSON text.
std::optional<std::size_t> json_text_length(const nlohmann::json& value);

}  // namespace vq::session
