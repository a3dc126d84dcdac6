#pragma once
// The team automation store: every statement the daemon runs against a team's team.db for
// schedules, schedule runs, connectors, connector events and the team-session register.
// Operations are synchronous and block on SQLite (async callers that may wait long run them on
// the blocking pool); failures are thrown as vq::Error, e.g.
//   "[NOT_FOUND] project group 'team_x' has been deleted" (writes of a deleted team),
//   "failed to query team_schedules for team 'team_x': <sqlite text>".
// Reads never create a database or a table; writes create both.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/team/automation.hpp"
#include "infra/sqlite/pool.hpp"
#include "infra/team_db/team_session_index.hpp"

namespace vq::team_db {

// A row of team_sessions; the role is "main", "topic" or "reflection".
using TeamSessionRecord = TeamSessionRow;

class TeamAutomationRepository {
 public:
  virtual ~TeamAutomationRepository() = default;

  virtual std::vector<team::TeamSchedule> list_schedules(const std::string& team_id) = 0;
  // Every team's schedules: teams in byte order of their folder names; the first failing team
  // ends the listing with its error.
  virtual std::vector<team::TeamSchedule> list_all_schedules() = 0;
  // The schedules of list_all_schedules that are due at `now_ms` (enabled, with no next run or
  // one at or before `now_ms`), in the same order and with the same failures.
  virtual std::vector<team::TeamSchedule> list_due_schedules(std::int64_t now_ms);
  virtual std::optional<team::TeamSchedule> get_schedule(const std::string& team_id,
                                                        const std::string& schedule_id) = 0;
  // The stored schedule; an id owned by another team fails ("failed to upsert team schedule: ...").
  virtual team::TeamSchedule upsert_schedule(const team::TeamSchedule& schedule) = 0;
  virtual bool delete_schedule(const std::string& team_id, const std::string& schedule_id) = 0;
  // Newest first.
  virtual std::vector<team::ScheduleRun> list_schedule_runs(const std::string& team_id,
                                                           const std::string& schedule_id, std::uint64_t limit) = 0;
  // Oldest first.
  virtual std::vector<team::ScheduleRun> list_running_schedule_runs(const std::string& team_id) = 0;
  // False when the run id or its (schedule, dedupe key) is already taken.
  virtual bool insert_schedule_run(const team::ScheduleRun& run) = 0;
  virtual void update_schedule_run(const team::ScheduleRun& run) = 0;
  // Compare-and-set on the schedule as last read (enabled, updated_at_ms, next_run_at_ms,
  // created_at_ms); true when it applied.
  virtual bool advance_next_run(const team::TeamSchedule& as_read, std::optional<std::int64_t> next_run_at_ms) = 0;

  virtual std::vector<team::TeamConnector> list_connectors(const std::string& team_id) = 0;
  virtual std::vector<team::TeamConnector> list_all_connectors() = 0;
  virtual std::optional<team::TeamConnector> get_connector(const std::string& team_id,
                                                          const std::string& connector_id) = 0;
  // "[CONFLICT] connector '<id>' already exists" when the id belongs to another team.
  virtual team::TeamConnector upsert_connector(const team::TeamConnector& connector) = 0;
  virtual bool delete_connector(const std::string& team_id, const std::string& connector_id) = 0;
  // Newest first.
  virtual std::vector<team::ConnectorEvent> list_connector_events(const std::string& team_id,
                                                                 const std::string& connector_id,
                                                                 std::uint64_t limit) = 0;
  // False when the event id or its (connector, dedupe key) is already taken.
  virtual bool insert_connector_event(const team::ConnectorEvent& event) = 0;
  virtual void update_connector_event(const team::ConnectorEvent& event) = 0;
  virtual std::optional<team::ConnectorEvent> find_connector_event(const std::string& team_id,
                                                                  const std::string& connector_id,
                                                                  const std::string& dedupe_key) = 0;

  // Main sessions first, then topics, then the rest; newest first within a role.
  virtual std::vector<TeamSessionRecord> list_team_sessions(const std::string& team_id,
                                                            const std::optional<std::string>& agent_id) = 0;
  virtual bool upsert_team_session(const TeamSessionRecord& record) = 0;
};

// The store over the team folders of one data directory.
class TeamAutomationStore final : public TeamAutomationRepository {
 public:
  explicit TeamAutomationStore(std::filesystem::path data_dir);

  std::vector<team::TeamSchedule> list_schedules(const std::string& team_id) override;
  std::vector<team::TeamSchedule> list_all_schedules() override;
  // Reads only the due rows, and skips a team whose database is unchanged since a read that
  // found nothing due before `now_ms`: the schedule loop's tick over many teams.
  std::vector<team::TeamSchedule> list_due_schedules(std::int64_t now_ms) override;
  std::optional<team::TeamSchedule> get_schedule(const std::string& team_id, const std::string& schedule_id) override;
  team::TeamSchedule upsert_schedule(const team::TeamSchedule& schedule) override;
  bool delete_schedule(const std::string& team_id, const std::string& schedule_id) override;
  std::vector<team::ScheduleRun> list_schedule_runs(const std::string& team_id, const std::string& schedule_id,
                                                   std::uint64_t limit) override;
  std::vector<team::ScheduleRun> list_running_schedule_runs(const std::string& team_id) override;
  bool insert_schedule_run(const team::ScheduleRun& run) override;
  void update_schedule_run(const team::ScheduleRun& run) override;
  bool advance_next_run(const team::TeamSchedule& as_read, std::optional<std::int64_t> next_run_at_ms) override;

  std::vector<team::TeamConnector> list_connectors(const std::string& team_id) override;
  std::vector<team::TeamConnector> list_all_connectors() override;
  // list_all_connectors for callers that ask on every event: a team's rows are read again only
  // when its database changed since this store last read them (this process's writes, or the
  // files' size and times), so an unchanged daemon answers from a folder listing and stats.
  std::vector<team::TeamConnector> list_all_connectors_kept();
  std::optional<team::TeamConnector> get_connector(const std::string& team_id,
                                                  const std::string& connector_id) override;
  team::TeamConnector upsert_connector(const team::TeamConnector& connector) override;
  bool delete_connector(const std::string& team_id, const std::string& connector_id) override;
  std::vector<team::ConnectorEvent> list_connector_events(const std::string& team_id,
                                                         const std::string& connector_id,
                                                         std::uint64_t limit) override;
  bool insert_connector_event(const team::ConnectorEvent& event) override;
  void update_connector_event(const team::ConnectorEvent& event) override;
  std::optional<team::ConnectorEvent> find_connector_event(const std::string& team_id,
                                                          const std::string& connector_id,
                                                          const std::string& dedupe_key) override;

  std::vector<TeamSessionRecord> list_team_sessions(const std::string& team_id,
                                                    const std::optional<std::string>& agent_id) override;
  bool upsert_team_session(const TeamSessionRecord& record) override;

  const std::filesystem::path& data_dir() const noexcept { return data_dir_; }

 private:
  struct DueIndex;
  struct ConnectorIndex;
  std::filesystem::path data_dir_;
  std::shared_ptr<DueIndex> due_index_;
  std::shared_ptr<ConnectorIndex> connector_index_;
};

struct TeamSessionActivity {
  std::string session_id;
  std::string agent_id;
  bool active = false;
  std::string role;
  bool operator==(const TeamSessionActivity&) const = default;
};

// The team's sessions by agent, then session id; with `with_activity`, archived sessions are
// left out and `active` says whether the session has an unfinished turn.
std::vector<TeamSessionActivity> list_team_session_activity(const std::filesystem::path& data_dir,
                                                            const std::string& team_id, bool with_activity);

// How much automation a team has: connectors and schedules configured, connector messages
// (inbound and outbound) and schedule runs, read in one transaction. A team without a database,
// or a database older than a table, counts 0 there.
struct TeamAutomationCounts {
  std::uint64_t connectors = 0, schedules = 0, events = 0, runs = 0;
  bool operator==(const TeamAutomationCounts&) const = default;
};
TeamAutomationCounts count_team_automation(const std::filesystem::path& data_dir, const std::string& team_id);

// One team.db for the session clean-up: no team check, no schema set-up, never created.
// "failed to open team database <path>: <pool error>".
sqlite::PooledConnection open_team_db_for_session_gc(const std::string& path, bool read_only);

}  // namespace vq::team_db
