#pragma once
// The unfinished output of every running chat turn, kept so that a turn cut off by a stop,
// crash or cancellation can later be shown as an "interrupted" assistant message.
//
// One in-memory draft per session, mirrored into the `session_drafts` table of the session's
// database. Every change lands in memory first; the database write follows, on the store's
// background writer task when the process runtime runs, else directly on the caller's thread.
// A failed write never fails the caller: it becomes one "[session_drafts] ..." line on standard
// error and the in-memory draft stays authoritative. Text and reasoning deltas are throttled to
// at most one write per session every 250 ms; the writer writes what is left 250 ms later.
//
//   auto store = std::make_shared<SqliteDraftStore>(data_dir, location);
//   store->begin_turn(session_id, turn_id, agent_id);
//   store->append_text(session_id, turn_id, "Hel");
//   ...
//   store->discard(session_id, turn_id);          // the turn's message was stored
//
// Operations that name a turn act only while the session's draft belongs to that turn.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "domain/session/model_message.hpp"
#include "domain/session/session_draft.hpp"
#include "domain/session/session_records.hpp"
#include "infra/sqlite_session_repository/session_db_routing.hpp"

namespace vq::session {

// Minimum time between two writes of a session's draft on the delta path.
inline constexpr std::int64_t kDraftThrottleMs = 250;

// A session's draft as the store holds it. A write is handed the draft itself, shared and never
// changed after: the next change goes to a copy (a long reply's draft is megabytes, and a turn's
// last change is often written while nothing changes it any more).
struct LiveDraft {
  std::shared_ptr<SessionDraft> draft = std::make_shared<SessionDraft>();  // never null
  bool shared = false;                    // a write holds `draft`
  std::int64_t last_persisted_at_ms = 0;  // when the draft was last handed to the database
  bool flush_pending = false;             // a throttled change waits to be written
  // The turn is ending and its answer is being stored whole: a throttled change waits for an
  // explicit flush (or the end's failure) rather than its deadline.
  bool settling = false;

  const SessionDraft& view() const noexcept { return *draft; }
  // The draft to change: a copy of it while a write still holds it. Called under the map's lock,
  // which share() needs too, so a draft held here alone cannot be taken meanwhile; one whose
  // write is done is changed in place rather than copied at every change after each write.
  SessionDraft& change() {
    if (shared && draft.use_count() > 1) draft = std::make_shared<SessionDraft>(*draft);
    shared = false;
    return *draft;
  }
  // The draft for a write, which reads it on another thread while it stays unchanged.
  std::shared_ptr<const SessionDraft> share() {
    shared = true;
    return draft;
  }
};

class DraftStore {
 public:
  virtual ~DraftStore() = default;

  virtual std::optional<std::string> data_dir() const = 0;
  // Replaces the session's draft with a fresh one for this turn.
  virtual void begin_turn(const std::string& session_id, const std::string& turn_id,
                          const std::optional<std::string>& agent_id) = 0;
  // The current parts were written out as a message: a new segment starts.
  virtual void mark_segment_flushed(const std::string& session_id, const std::string& turn_id) = 0;
  virtual void append_text(const std::string& session_id, const std::string& turn_id, std::string_view delta) = 0;
  virtual void append_reasoning(const std::string& session_id, const std::string& turn_id,
                                std::string_view delta) = 0;
  virtual void record_tool_call(const std::string& session_id, const std::string& turn_id,
                                const std::string& call_id, const std::string& tool_name,
                                const nlohmann::json& arguments) = 0;
  virtual void complete_tool_call(const std::string& session_id, const std::string& turn_id,
                                  const std::string& call_id, const std::string& tool_name, bool ok,
                                  const std::optional<std::string>& error, const nlohmann::json& output) = 0;
  virtual void push_steer(const std::string& session_id, const std::string& turn_id, const ModelMessage& message) = 0;
  virtual std::vector<ModelMessage> take_steers(const std::string& session_id, const std::string& turn_id) = 0;
  virtual void discard(const std::string& session_id, const std::string& turn_id) = 0;
  // The turn is ending: its answer is about to be stored with all the draft holds, so the
  // draft's last throttled changes are not written on their deadline (a long reply's draft is
  // megabytes). A flush still writes them, and so does discard_if_empty when it keeps the draft.
  virtual void settle(const std::string& session_id, const std::string& turn_id) = 0;
  // Drops the draft only when it has no output and no steers; a settled draft it keeps is
  // written at once.
  virtual void discard_if_empty(const std::string& session_id, const std::string& turn_id) = 0;
  // Drops the session's draft whatever its turn, and always deletes its stored rows.
  virtual void remove_session(const std::string& session_id) = 0;
  virtual std::optional<SessionDraft> get(const std::string& session_id) const = 0;
  // get without the model replay messages, which a turn's end does not read (a long reply's are large).
  virtual std::optional<SessionDraft> get_output(const std::string& session_id) const = 0;
  // Whether the session has a live draft, without copying it.
  virtual bool has_draft(const std::string& session_id) const = 0;
  // (session id, turn id) of every live draft.
  virtual std::vector<std::pair<std::string, std::string>> list_active() const = 0;
  // The session's in-flight draft as the provisional assistant message a history page shows,
  // slimmed for display; none without a draft or when it has nothing to show yet.
  virtual std::optional<StoredSessionMessage> read_draft_message(const std::string& session_id) const = 0;
  // read_draft_message, unless the turn already has its message among `messages`.
  virtual std::optional<StoredSessionMessage> interrupted_message(
      const std::string& session_id, const std::vector<StoredSessionMessage>& messages) const = 0;
  // The messages are taken, not copied: a long reply is large.
  virtual void set_model_replay_messages(const std::string& session_id, const std::string& turn_id,
                                         std::vector<ModelMessage> messages) = 0;
};

namespace detail {
struct DraftMapState;
class DraftWriterSlot;
}  // namespace detail

class SqliteDraftStore final : public DraftStore {
 public:
  using Clock = std::function<std::int64_t()>;  // Unix milliseconds

  // Without a location the store keeps drafts in memory only and never touches SQLite.
  // `flush_delay` is how long the writer lets throttled changes gather before writing them.
  SqliteDraftStore(std::optional<std::string> data_dir, std::optional<SessionDbLocation> location,
                   Clock clock = {}, std::chrono::milliseconds flush_delay = std::chrono::milliseconds(kDraftThrottleMs));
  ~SqliteDraftStore() override;
  SqliteDraftStore(const SqliteDraftStore&) = delete;
  SqliteDraftStore& operator=(const SqliteDraftStore&) = delete;

  // Fills the map with drafts read back at start-up: each keeps its stored update time as
  // its last write and is not pending. A draft of a session already held replaces it.
  void restore(std::vector<SessionDraft> drafts);

  // Writes every pending draft now and waits until they are written: through the writer when
  // the process runtime runs, else directly. Blocks: from a task, run it on the blocking pool.
  void flush();

  std::optional<std::string> data_dir() const override { return data_dir_; }
  void begin_turn(const std::string& session_id, const std::string& turn_id,
                  const std::optional<std::string>& agent_id) override;
  void mark_segment_flushed(const std::string& session_id, const std::string& turn_id) override;
  void append_text(const std::string& session_id, const std::string& turn_id, std::string_view delta) override;
  void append_reasoning(const std::string& session_id, const std::string& turn_id, std::string_view delta) override;
  void record_tool_call(const std::string& session_id, const std::string& turn_id, const std::string& call_id,
                        const std::string& tool_name, const nlohmann::json& arguments) override;
  void complete_tool_call(const std::string& session_id, const std::string& turn_id, const std::string& call_id,
                          const std::string& tool_name, bool ok, const std::optional<std::string>& error,
                          const nlohmann::json& output) override;
  void push_steer(const std::string& session_id, const std::string& turn_id, const ModelMessage& message) override;
  std::vector<ModelMessage> take_steers(const std::string& session_id, const std::string& turn_id) override;
  void discard(const std::string& session_id, const std::string& turn_id) override;
  void settle(const std::string& session_id, const std::string& turn_id) override;
  void discard_if_empty(const std::string& session_id, const std::string& turn_id) override;
  void remove_session(const std::string& session_id) override;
  std::optional<SessionDraft> get(const std::string& session_id) const override;
  std::optional<SessionDraft> get_output(const std::string& session_id) const override;
  bool has_draft(const std::string& session_id) const override;
  std::vector<std::pair<std::string, std::string>> list_active() const override;
  std::optional<StoredSessionMessage> read_draft_message(const std::string& session_id) const override;
  std::optional<StoredSessionMessage> interrupted_message(
      const std::string& session_id, const std::vector<StoredSessionMessage>& messages) const override;
  void set_model_replay_messages(const std::string& session_id, const std::string& turn_id,
                                 std::vector<ModelMessage> messages) override;

 private:
  std::shared_ptr<detail::DraftWriterSlot> writer_for_change() const;
  void append_delta(const std::string& session_id, const std::string& turn_id, std::string_view delta,
                    bool reasoning);
  // The common tail of a change: timestamps, snapshot, then the write after unlocking.
  template <class Change>
  void change_draft(const std::string& session_id, const std::string& turn_id, Change&& change);
  void persist_snapshot(std::shared_ptr<const SessionDraft> snapshot) const;
  void delete_rows(const std::string& session_id, const std::optional<std::string>& turn_id) const;

  std::optional<std::string> data_dir_;
  std::shared_ptr<detail::DraftMapState> map_;
  std::optional<SessionDbLocation> location_;
  std::shared_ptr<detail::DraftWriterSlot> slot_;
  Clock clock_;
};

// Empties every "dataBase64", "imageData", "data_base64" and "image_data" member, at any depth.
void blank_image_data(nlohmann::json& value);

}  // namespace vq::session
