#pragma once
// Internals of the draft store shared with its writer task: the draft map, the writer's
// commands and the batch rules. Not for use outside the draft store.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "infra/draft_store/draft_store.hpp"

namespace vq::session::detail {

struct DraftMapState {
  std::mutex mu;
  std::unordered_map<std::string, LiveDraft> drafts;
};

struct DraftWriteCommand {
  enum class Kind { Persist, Delete, ScheduleFlush, Flush };
  Kind kind = Kind::Persist;
  std::shared_ptr<const SessionDraft> draft;  // Persist: never changed while held
  std::string session_id;              // Delete
  std::optional<std::string> turn_id;  // Delete: only that turn's row
  std::function<void()> notify;        // Flush: called once everything pending is written

  static DraftWriteCommand persist(std::shared_ptr<const SessionDraft> d) {
    DraftWriteCommand c;
    c.kind = Kind::Persist;
    c.draft = std::move(d);
    return c;
  }
  static DraftWriteCommand persist(SessionDraft d) { return persist(std::make_shared<const SessionDraft>(std::move(d))); }
  static DraftWriteCommand erase(std::string session, std::optional<std::string> turn) {
    DraftWriteCommand c;
    c.kind = Kind::Delete;
    c.session_id = std::move(session);
    c.turn_id = std::move(turn);
    return c;
  }
};

// Adds a Persist or Delete to a batch, keeping each session's writes in order: a Persist
// replaces a queued Persist of its session unless a Delete of that session stands after it;
// a Delete removes the queued Persists of its session (of its turn when it names one).
void add_to_batch(std::vector<DraftWriteCommand>& batch, DraftWriteCommand command);

// Under the map lock: every pending draft, its flag cleared and its write time set to `now`;
// settled ones (LiveDraft::settling) only for a flush (`settled_too`), never on a deadline.
std::vector<std::shared_ptr<const SessionDraft>> collect_pending_drafts(DraftMapState& map, std::int64_t now,
                                                                        bool settled_too);
// True when some draft that is not settled waits for a throttled write.
bool any_pending(DraftMapState& map);
// Under the map lock: the batch's writes of drafts settled since they were queued are taken out
// and their drafts marked pending again, for a flush or an end that keeps them.
void hold_back_settled(DraftMapState& map, std::vector<DraftWriteCommand>& batch);

// Writes Persist and Delete commands in order; each failure is reported and the next one
// is written. Each draft is let go once written out.
void write_draft_batch(const SessionDbLocation& location, std::vector<DraftWriteCommand> batch);
void report_persist_failure(const std::string& session_id, const std::exception& e);
void report_delete_failure(const std::string& session_id, const std::exception& e);

// The store's writer slot: the handle of the running writer task, started on demand on the
// process runtime. Without a runtime there is no writer and the store writes directly.
class DraftWriterSlot {
 public:
  DraftWriterSlot(std::shared_ptr<DraftMapState> map, SessionDbLocation location,
                  std::function<std::int64_t()> clock, std::chrono::milliseconds flush_delay);
  ~DraftWriterSlot();
  DraftWriterSlot(const DraftWriterSlot&) = delete;
  DraftWriterSlot& operator=(const DraftWriterSlot&) = delete;

  // Starts the writer when none runs and a runtime exists; false when there is no writer.
  bool ensure_running();
  // Hands a command to the writer; false when it could not (no writer, or it has ended).
  bool send(DraftWriteCommand command);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vq::session::detail
