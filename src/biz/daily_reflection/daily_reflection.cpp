#include "biz/daily_reflection/daily_reflection.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <exception>
#include <set>

#include <nlohmann/json.hpp>

#include "biz/chat/team_session_records.hpp"
#include "biz/daily_reflection/reflection_distill.hpp"
#include "biz/daily_reflection/reflection_model.hpp"
#include "biz/daily_reflection/reflection_text.hpp"
#include "biz/session_gc/session_storage_gc.hpp"
#include "common/error.hpp"
#include "common/log/log.hpp"
#include "common/util/ids.hpp"
#include "common/util/time.hpp"
#include "common/util/unicode.hpp"
#include "domain/agent/agent_profile.hpp"
#include "domain/event/event_publisher.hpp"
#include "domain/fs/layout.hpp"
#include "domain/session/session_repository.hpp"
#include "infra/agent_memory_store/memory_store.hpp"

namespace vq::reflection {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kLogTarget = "velquined_biz::daily_reflection";
constexpr std::string_view kReflectionTitle = "每日反思";
constexpr std::string_view kReflectionRole = "reflection";
constexpr std::chrono::seconds kCycle{86'400};

using Service = std::shared_ptr<DailyReflectionService>;

// ---- plumbing ----

// A stage of the run. Its own failures (vq::Error) pass unchanged; any other fault becomes
// "daily reflection <stage> task failed: <fault>". Cancellation passes through.
template <class T>
rt::Task<T> stage(std::string name, rt::Task<T> task) {
  std::string fault;
  try {
    co_return co_await std::move(task);
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    fault = e.what();
  }
  throw Error("daily reflection " + name + " task failed: " + fault);
}

template <class Fn>
rt::Task<std::invoke_result_t<Fn&>> blocking(Fn fn) {
  co_return co_await rt::spawn_blocking(std::move(fn));
}

std::int64_t now_ms(const DailyReflectionService& s) {
  const auto& clock = s.deps().clock;
  return clock.now_unix_ms ? clock.now_unix_ms() : unix_ms();
}

std::string today(const DailyReflectionService& s) {
  const auto& clock = s.deps().clock;
  return clock.today ? clock.today() : local_date(std::chrono::system_clock::now());
}

bool is_cancellation_ptr(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return rt::is_cancellation(x);
  } catch (...) {
    return false;
  }
}

// ---- the reflection session ----

std::optional<int> title_rank(const IndexedTeamSession& s) {
  if (s.title == kReflectionTitle) return 2;
  if (s.title == "自我反思" || s.title.starts_with("每日全量反思") || s.title.starts_with(kReflectionTitle)) return 1;
  if (s.role == kReflectionRole) return 0;
  return std::nullopt;
}

struct PreparedRun {
  IndexedTeamSession session;
  session::SessionMetadata before;
};

void publish_team_session(const DailyReflectionService& s, const IndexedTeamSession& rec,
                          const session::SessionMetadata& meta, std::int64_t at) {
  if (!s.deps().events) return;
  try {
    chat::TeamSessionRecord record;
    record.row = rec.row;
    record.row.role = session::session_role_text(meta.role);
    if (record.row.member_id && record.row.member_id->empty()) record.row.member_id.reset();
    record.metadata = meta;
    record.session.id = rec.row.session_id;
    record.session.title = rec.title;
    record.session.updated_at_unix_ms = at;
    json payload = chat::team_session_event_payload(record);
    // Whether the session holds messages is not looked up for a status change.
    payload.erase("hasMessages");
    s.deps().events->publish(new_daemon_event("team.session", payload));
  } catch (const std::exception& e) {
    log::debug(kLogTarget, "team.session event not published", {{"error", e.what()}});
  }
}

std::string not_found(const std::string& id) { return "[NOT_FOUND] reflection session '" + id + "' not found"; }

rt::Task<void> write_status(Service s, IndexedTeamSession rec, session::SessionMetadata meta) {
  const bool existed = co_await s->deps().sessions->update_session_metadata(rec.row.session_id, meta);
  if (!existed) throw Error(not_found(rec.row.session_id));
  publish_team_session(*s, rec, meta, now_ms(*s));
}

rt::Task<void> set_status(Service s, IndexedTeamSession rec, std::string status, std::string date) {
  auto meta = co_await s->deps().sessions->get_session_metadata(rec.row.session_id);
  if (!meta) throw Error(not_found(rec.row.session_id));
  meta->role = session::SessionRole::Reflection;
  meta->session_status = status;
  meta->reflection_date = date;
  if (status == "completed") meta->reflection_completed_at_unix_ms = now_ms(*s);
  co_await write_status(s, std::move(rec), std::move(*meta));
}

rt::Task<void> restore_status(Service s, PreparedRun run, std::string date) {
  if (run.before.session_status == "completed") {
    co_await write_status(s, std::move(run.session), std::move(run.before));
  } else {
    co_await set_status(s, std::move(run.session), "failed", std::move(date));
  }
}

rt::Task<std::vector<IndexedTeamSession>> index_sessions(Service s, std::string team_id, std::string agent_id) {
  auto list = [teams = s->deps().teams, team_id, agent_id] {
    return teams->list_team_sessions(team_id, std::optional<std::string>(agent_id));
  };
  auto rows = co_await blocking(std::move(list));
  std::vector<IndexedTeamSession> out;
  for (auto& row : rows) {
    auto record = co_await s->deps().sessions->get_session_row(row.session_id);
    if (!record) continue;
    auto meta = co_await s->deps().sessions->get_session_metadata(row.session_id);
    if (!meta) continue;
    if (meta->team_id && *meta->team_id != team_id) continue;
    IndexedTeamSession rec;
    rec.role = meta->team_id ? std::string(session::session_role_text(meta->role)) : row.role;
    rec.row = std::move(row);
    rec.title = record->title;
    rec.updated_at_unix_ms = record->updated_at_unix_ms;
    rec.archived = record->archived;
    rec.metadata = std::move(*meta);
    out.push_back(std::move(rec));
  }
  co_return out;
}

rt::Task<void> save_row(Service s, team_db::TeamSessionRow row) {
  auto save = [teams = s->deps().teams, row = std::move(row)] { teams->save_team_session(row); };
  co_await blocking(std::move(save));
}

// Finds or makes the pair's reflection session and marks it "running".
rt::Task<PreparedRun> prepare(Service s, ReflectionRunRequest req, std::vector<IndexedTeamSession> records,
                              std::string date) {
  const IndexedTeamSession* best = nullptr;
  int best_rank = -1;
  for (const auto& r : records) {
    const auto rank = title_rank(r);
    if (!rank) continue;
    if (*rank > best_rank || (*rank == best_rank && r.updated_at_unix_ms >= best->updated_at_unix_ms)) {
      best = &r;
      best_rank = *rank;
    }
  }
  PreparedRun run;
  if (best) {
    run.session = *best;
    if (run.session.title != kReflectionTitle) {
      co_await s->deps().sessions->rename_session(run.session.row.session_id, std::string(kReflectionTitle));
      run.session.title = kReflectionTitle;
    }
    if (run.session.row.role != kReflectionRole) {
      run.session.row.role = kReflectionRole;
      co_await save_row(s, run.session.row);
    }
  } else {
    const auto created = co_await s->deps().sessions->create_session(std::string(kReflectionTitle), req.agent_id);
    team_db::TeamSessionRow row{created.id, req.team_id, req.agent_id, std::nullopt, std::string(kReflectionRole), "[]",
                                now_ms(*s)};
    std::exception_ptr failed;
    try {
      co_await save_row(s, row);
    } catch (const std::exception&) {
      failed = std::current_exception();
    }
    if (failed) {
      if (is_cancellation_ptr(failed)) std::rethrow_exception(failed);
      std::string cleanup_error;
      try {
        co_await s->deps().sessions->delete_session(created.id);
      } catch (const std::exception& e) {
        cleanup_error = e.what();
      }
      if (!cleanup_error.empty())
        log::warn(kLogTarget, "failed to remove unindexed reflection session",
                  {{"session_id", created.id}, {"cleanup_error", cleanup_error}});
      std::rethrow_exception(failed);
    }
    run.session.row = std::move(row);
    run.session.title = kReflectionTitle;
    run.session.updated_at_unix_ms = created.updated_at_unix_ms;
  }
  run.session.role = kReflectionRole;
  auto meta = co_await s->deps().sessions->get_session_metadata(run.session.row.session_id);
  if (!meta) throw Error(not_found(run.session.row.session_id));
  run.before = *meta;
  run.session.metadata = *meta;
  co_await set_status(s, run.session, "running", std::move(date));
  co_return run;
}

// ---- transcripts, model, persist ----

struct SourceMaterial {
  std::vector<std::string> transcripts;
  std::vector<session::StoredSessionMessage> messages;  // all source messages, sessions in run order
};

rt::Task<SourceMaterial> read_sources(Service s, std::vector<std::string> source_ids) {
  SourceMaterial m;
  for (auto& id : source_ids) {
    auto messages = co_await s->deps().sessions->list_session_messages(id);
    m.transcripts.push_back(render_transcript(messages));
    for (auto& msg : messages) m.messages.push_back(std::move(msg));
  }
  co_return m;
}

struct Summary {
  std::string answer;
  std::string text;          // trajectory removed
  std::string with_heading;  // the message content
  std::optional<json> trajectory;
};

rt::Task<Summary> summarise(Service s, std::vector<std::string> chunks, std::string date, std::uint64_t window) {
  std::vector<std::string> answers;
  for (std::size_t i = 0; i < chunks.size(); ++i)
    answers.push_back(co_await s->deps().summarizer->summarize(chunk_prompt(i + 1, chunks.size(), window, chunks[i])));
  Summary out;
  if (answers.size() == 1) {
    out.answer = std::move(answers.front());
  } else {
    out.answer = co_await s->deps().summarizer->summarize(merge_prompt(answers));
  }
  auto split = split_trajectory(out.answer);
  out.text = std::move(split.text);
  out.trajectory = std::move(split.trajectory);
  out.with_heading = with_reflection_heading(out.text, date);
  co_return out;
}

struct PersistInput {
  std::string agent_id;
  std::string reflection_session_id;
  std::string date;
  Summary summary;
  std::vector<session::StoredSessionMessage> source_messages;
  ReflectionRunReceipt receipt;
};

// The message first: when it cannot be stored nothing else is. Memories that then fail leave it
// in place, and a run that fails later reflects over the same sessions again.
rt::Task<void> persist(Service s, PersistInput in) {
  const std::int64_t now = now_ms(*s);
  nlohmann::ordered_json ordered;
  ordered["reflection"] = true;
  ordered["sourceSessionCount"] = in.receipt.source_session_count;
  ordered["chunkCount"] = in.receipt.chunk_count;
  ordered["totalChars"] = in.receipt.total_chars;
  session::StoredSessionMessage message;
  message.id = "msg-reflection-" + uuid_v4();
  message.session_id = in.reflection_session_id;
  message.role = "assistant";
  message.content = in.summary.with_heading;
  message.metadata_json = ordered.dump();
  message.created_at_unix_ms = now;
  co_await s->deps().sessions->append_message(std::move(message));

  const Distilled d = distill_reflection(in.summary.answer, in.summary.trajectory, in.source_messages);
  AgentMemory episodic{"episodic_" + in.date + "_" + uuid_v4(), "episodic", in.summary.text, now, std::nullopt, 0,
                       d.category, d.score, d.steps};
  std::optional<AgentMemory> procedural;
  if (!d.steps.empty())
    procedural = AgentMemory{"proc_" + d.category, "procedural", procedural_memory_content(d), now, std::nullopt, 0,
                             d.category, d.score, d.steps};
  auto write = [store = s->deps().memories, agent = in.agent_id, episodic = std::move(episodic),
                procedural = std::move(procedural)] {
    store->save_structured_memory(agent, episodic);
    if (procedural) store->save_structured_memory(agent, *procedural);
  };
  co_await blocking(std::move(write));
}

rt::Task<void> tidy_sessions(Service s, std::string agent_id) {
  if (!s->deps().session_gc) co_return;
  std::optional<SessionGcCounts> counts;
  std::string error;
  bool task_failed = false;
  try {
    auto job = [gc = s->deps().session_gc, agent_id] { return gc(agent_id); };
    counts = co_await blocking(std::move(job));
  } catch (const Error& e) {
    error = e.what();
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    error = e.what();
    task_failed = true;
  }
  if (counts) {
    log::info(kLogTarget, "incremental session gc completed",
              {{"agent_id", agent_id}, {"slimmed", counts->slimmed}, {"archived", counts->archived},
               {"deleted", counts->deleted}, {"bytes_freed", counts->bytes_freed}});
  } else {
    log::warn(kLogTarget, task_failed ? "incremental session gc task failed" : "incremental session gc failed",
              {{"agent_id", agent_id}, {"error", error}});
  }
}

// Steps 8 to 13 of a run, after the reflection session was marked "running".
rt::Task<ReflectionRunReceipt> reflect(Service s, ReflectionRunRequest req, PreparedRun run,
                                       std::vector<IndexedTeamSession> sources, std::string date) {
  std::vector<std::string> source_ids;
  for (const auto& src : sources) source_ids.push_back(src.row.session_id);
  const std::string reflection_id = run.session.row.session_id;
  SourceMaterial material = co_await stage("transcript", read_sources(s, source_ids));

  ReflectionRunReceipt receipt{reflection_id, sources.size(), 0, 0};
  std::string joined;
  for (std::size_t i = 0; i < material.transcripts.size(); ++i) {
    if (i) joined += kTranscriptSeparator;
    joined += material.transcripts[i];
    receipt.total_chars += char_count(material.transcripts[i]);
  }
  const std::uint64_t window = safe_window_tokens(req.context_window.value_or(s->deps().default_context_window));
  auto chunks = chunk_text(joined, window);
  receipt.chunk_count = chunks.size();
  Summary summary = co_await summarise(s, std::move(chunks), date, window);
  PersistInput in{req.agent_id, reflection_id, date, std::move(summary), std::move(material.messages), receipt};
  co_await stage("persist", persist(s, std::move(in)));
  co_await stage("complete status", set_status(s, run.session, "completed", date));
  co_return receipt;
}

}  // namespace

// ---- wiring helpers ----

namespace {

class FolderTeamSessions final : public TeamSessionRegister {
 public:
  explicit FolderTeamSessions(std::filesystem::path data_dir) : data_dir_(data_dir), index_(std::move(data_dir)) {}
  std::vector<std::string> list_team_ids() override {
    std::vector<std::string> ids;
    for (const auto& folder : layout::list_team_ids(data_dir_)) ids.push_back(folder.filename().string());
    return ids;
  }
  std::vector<team_db::TeamSessionRow> list_team_sessions(const std::string& team_id,
                                                          const std::optional<std::string>& agent_id) override {
    return index_.list({team_id, agent_id});
  }
  void save_team_session(const team_db::TeamSessionRow& row) override { index_.upsert(row); }

 private:
  std::filesystem::path data_dir_;
  team_db::SqliteTeamSessionIndex index_;
};

}  // namespace

std::shared_ptr<TeamSessionRegister> team_session_register(std::filesystem::path data_dir) {
  return std::make_shared<FolderTeamSessions>(std::move(data_dir));
}

SessionGc session_storage_gc(std::filesystem::path data_dir) {
  return [data_dir = std::move(data_dir)](const std::string& agent_id) {
    const auto index = session_gc::load_team_session_index(data_dir);
    const auto r = session_gc::gc_session_storage(data_dir, agent_id, index, unix_ms(), /*dry_run=*/false);
    return SessionGcCounts{r.slimmed_messages, r.archived_sessions, r.deleted_sessions, r.bytes_freed};
  };
}

ReflectionClock system_reflection_clock() {
  return {[] { return unix_ms(); }, [] { return local_date(std::chrono::system_clock::now()); }};
}

ReflectionSleeper runtime_sleeper() {
  return [](std::chrono::seconds d, rt::CancellationToken token) -> rt::Task<bool> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto slept = rt::sleep(d);
    auto cancelled = token.cancelled();
    auto first = co_await (std::move(slept) || std::move(cancelled));
    co_return first.index() == 0 && !token.is_cancelled();
  };
}

std::shared_ptr<rt::Mutex> ReflectionLockRegistry::mutex_for(const std::pair<std::string, std::string>& key) {
  std::lock_guard lock(mu_);
  if (auto it = mutexes_.find(key); it != mutexes_.end())
    if (auto live = it->second.lock()) return live;
  std::erase_if(mutexes_, [](const auto& entry) { return entry.second.expired(); });
  auto created = std::make_shared<rt::Mutex>();
  mutexes_[key] = created;
  return created;
}

rt::Task<ReflectionLockRegistry::Held> ReflectionLockRegistry::lock(std::string team_id, std::string agent_id) {
  auto mutex = mutex_for({std::move(team_id), std::move(agent_id)});
  auto guard = co_await mutex->lock();
  co_return Held{std::move(mutex), std::move(guard)};
}

std::size_t ReflectionLockRegistry::entries() {
  std::lock_guard lock(mu_);
  return mutexes_.size();
}

DailyReflectionService::DailyReflectionService(DailyReflectionDeps deps) : deps_(std::move(deps)) {
  if (!deps_.sleeper) deps_.sleeper = runtime_sleeper();
}

std::shared_ptr<DailyReflectionService> daemon_reflection_service(std::filesystem::path data_dir,
                                                                  std::shared_ptr<session::SessionRepository> sessions,
                                                                  std::shared_ptr<model::ModelFactory> models,
                                                                  std::shared_ptr<EventPublisher> events) {
  DailyReflectionDeps deps;
  deps.sessions = std::move(sessions);
  deps.teams = team_session_register(data_dir);
  deps.memories = std::make_shared<agent_memory::SqliteAgentMemoryStore>(data_dir);
  deps.summarizer = std::make_shared<ReflectionModel>(std::move(models));
  deps.events = std::move(events);
  deps.session_gc = session_storage_gc(data_dir);
  return std::make_shared<DailyReflectionService>(std::move(deps));
}

// ---- the run ----

rt::Task<std::optional<ReflectionRunReceipt>> run_agent_reflection(Service s, ReflectionRunRequest req) {
  // Both ids end up in paths and decide which agent's database gets the session.
  if (!layout::is_team_scope_id(req.team_id)) throw Error("[INVALID_ARGUMENT] invalid teamId '" + req.team_id + "'");
  if (!is_valid_agent_id(req.agent_id)) throw Error("[INVALID_ARGUMENT] invalid agentId '" + req.agent_id + "'");
  auto held = co_await s->locks().lock(req.team_id, req.agent_id);

  auto records = co_await stage("indexed_sessions", index_sessions(s, req.team_id, req.agent_id));
  std::int64_t watermark = 0;
  for (const auto& r : records)
    if (r.role == kReflectionRole && r.metadata.reflection_completed_at_unix_ms)
      watermark = std::max(watermark, *r.metadata.reflection_completed_at_unix_ms);
  std::vector<IndexedTeamSession> sources;
  for (const auto& r : records)
    if (session::is_topic_role(r.role) && r.updated_at_unix_ms > watermark) sources.push_back(r);
  if (sources.empty()) {
    if (!req.force) co_return std::nullopt;
    for (const auto& r : records)
      if (session::is_main_role(r.role) && !r.archived && r.metadata.session_status != "archived") sources.push_back(r);
  }
  const std::string date = req.reflection_date ? *req.reflection_date : today(*s);

  PreparedRun run = co_await stage("prepare", prepare(s, req, records, date));

  std::exception_ptr failure;
  std::optional<ReflectionRunReceipt> receipt;
  try {
    receipt = co_await reflect(s, req, run, std::move(sources), date);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    if (is_cancellation_ptr(failure)) std::rethrow_exception(failure);
    std::string restore_error;
    try {
      co_await stage("restore status", restore_status(s, run, date));
    } catch (const std::exception& e) {
      if (rt::is_cancellation(e)) throw;
      restore_error = e.what();
    }
    if (!restore_error.empty())
      log::warn(kLogTarget, "failed to persist reflection failure status",
                {{"team_id", req.team_id}, {"agent_id", req.agent_id}, {"error", restore_error}});
    std::rethrow_exception(failure);
  }
  co_await tidy_sessions(s, req.agent_id);
  co_return receipt;
}

// ---- the loop ----

std::vector<std::pair<std::string, std::string>> reflection_pairs(TeamSessionRegister& teams) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& team : teams.list_team_ids()) {
    std::vector<team_db::TeamSessionRow> rows;
    try {
      rows = teams.list_team_sessions(team, std::nullopt);
    } catch (const std::exception& e) {
      log::warn(kLogTarget, "failed to list daily reflection sessions", {{"team_id", team}, {"error", e.what()}});
      continue;
    }
    std::set<std::string> seen;
    for (const auto& row : rows)
      if (session::is_topic_role(row.role) && seen.insert(row.agent_id).second) pairs.emplace_back(team, row.agent_id);
  }
  return pairs;
}

rt::Task<void> run_daily_reflection_loop(Service s, rt::CancellationToken shutdown) {
  while (true) {
    if (!co_await s->deps().sleeper(kCycle, shutdown) || shutdown.is_cancelled()) co_return;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string enumeration_error;
    try {
      auto job = [teams = s->deps().teams] { return reflection_pairs(*teams); };
      pairs = co_await blocking(std::move(job));
    } catch (const std::exception& e) {
      if (rt::is_cancellation(e)) throw;
      enumeration_error = e.what();
    }
    if (!enumeration_error.empty()) {
      log::warn(kLogTarget, "daily reflection enumeration task failed", {{"error", enumeration_error}});
      continue;
    }
    for (auto& [team, agent] : pairs) {
      if (shutdown.is_cancelled()) co_return;
      try {
        ReflectionRunRequest request{team, agent, std::nullopt, std::nullopt, false};
        co_await run_agent_reflection(s, std::move(request));
      } catch (const std::exception& e) {
        if (rt::is_cancellation(e)) throw;
        log::warn(kLogTarget, "daily reflection failed", {{"team_id", team}, {"agent_id", agent}, {"error", e.what()}});
      }
    }
  }
}

}  // namespace vq::reflection
