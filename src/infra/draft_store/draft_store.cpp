#include "infra/draft_store/draft_store.hpp"

#include <algorithm>
#include <future>
#include <limits>

#include "common/json/writer.hpp"
#include "common/util/growing_text.hpp"
#include "common/util/time.hpp"
#include "domain/session/draft_message.hpp"
#include "infra/draft_store/draft_rows.hpp"
#include "infra/draft_store/draft_writer.hpp"
#include "infra/sqlite_session_repository/history_slim.hpp"

namespace vq::session {

using detail::DraftWriteCommand;
using detail::DraftWriterSlot;

namespace {

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

bool has_replay(const SessionDraft& d) { return d.modelReplayMessages && !d.modelReplayMessages->empty(); }

DraftToolPart* find_tool_part(SessionDraft& d, const std::string& call_id) {
  for (auto& p : d.parts) {
    if (p.kind == DraftPart::Kind::Tool && p.tool.callId == call_id) return &p.tool;
  }
  return nullptr;
}

// Empties the base64 data of every image of model messages in their JSON form.
void blank_message_images(std::vector<nlohmann::json>& messages) {
  for (auto& m : messages) {
    if (!m.is_object()) continue;
    auto images = m.find("images");
    if (images == m.end() || !images->is_array()) continue;
    for (auto& img : *images) {
      if (img.is_object() && img.contains("dataBase64")) img["dataBase64"] = "";
    }
  }
}

constexpr const char* kDraftPartPayloadKeys[] = {"arguments", "output", "result", "preview"};

// Slims a "draftParts" array like tool diagnostics while keeping each entry's payload
// members (taken from its "data" object, or from the entry itself) as they were.
void slim_draft_parts(nlohmann::json& parts) {
  struct Saved {
    bool in_data = false;
    std::vector<std::pair<std::string, nlohmann::json>> values;
  };
  std::vector<Saved> saved(parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto& entry = parts[i];
    if (!entry.is_object()) continue;
    auto data = entry.find("data");
    const bool in_data = data != entry.end();
    const nlohmann::json* source = in_data ? &*data : &entry;
    saved[i].in_data = in_data;
    if (!source->is_object()) continue;
    for (const char* key : kDraftPartPayloadKeys) {
      auto it = source->find(key);
      if (it != source->end()) saved[i].values.emplace_back(key, *it);
    }
  }
  slim_tool_diagnostics(parts);
  for (std::size_t i = 0; i < parts.size() && i < saved.size(); ++i) {
    auto& entry = parts[i];
    if (!entry.is_object() || saved[i].values.empty()) continue;
    nlohmann::json* target = &entry;
    if (saved[i].in_data) {
      auto data = entry.find("data");
      if (data == entry.end() || !data->is_object()) continue;
      target = &*data;
    }
    for (auto& [key, value] : saved[i].values) (*target)[key] = value;
  }
}

// Slims the metadata of an interrupted message for display; true when it lists tool calls.
bool slim_draft_metadata(nlohmann::json& meta) {
  bool had_tool_diagnostics = false;
  meta.erase("_modelReplayMessages");
  meta.erase("modelReplayMessages");
  meta.erase("_model_replay_messages");
  if (auto d = meta.find("toolDiagnostics"); d != meta.end() && d->is_array()) {
    had_tool_diagnostics = !d->empty();
    slim_tool_diagnostics(*d);
  }
  if (auto p = meta.find("orderedParts"); p != meta.end() && p->is_array()) slim_ordered_parts(*p);
  if (auto p = meta.find("draftParts"); p != meta.end() && p->is_array()) slim_draft_parts(*p);
  blank_image_data(meta);
  return had_tool_diagnostics;
}

// The provisional message of the draft, slimmed for display; its metadata kept as a value so
// that slimming it does not cost a write and a parse of the whole tool output.
StoredSessionMessage shown_draft_message(const SessionDraft& draft) {
  nlohmann::json meta = draft_message_metadata(draft);
  const bool had_tool_diagnostics = slim_draft_metadata(meta);
  StoredSessionMessage message = draft_assistant_message(draft, meta);

  if (had_tool_diagnostics) {
    message.model_replay_messages.clear();
  } else if (!message.model_replay_messages.empty()) {
    nlohmann::json replay = nlohmann::json::array();
    for (const auto& m : message.model_replay_messages) replay.push_back(m);
    slim_replay_messages(replay);
    blank_image_data(replay);
    std::vector<nlohmann::json> read_back;
    bool all_read = replay.is_array();
    if (all_read) {
      for (const auto& m : replay) {
        try {
          read_back.push_back(json::to_value(read_model_message(m)));
        } catch (const std::exception&) {
          all_read = false;
          break;
        }
      }
    }
    if (all_read) {
      message.model_replay_messages = std::move(read_back);
    } else {
      blank_message_images(message.model_replay_messages);
    }
  }
  return message;
}

}  // namespace

void blank_image_data(nlohmann::json& value) {
  if (value.is_array()) {
    for (auto& v : value) blank_image_data(v);
    return;
  }
  if (!value.is_object()) return;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const auto& key = it.key();
    if (key == "dataBase64" || key == "imageData" || key == "data_base64" || key == "image_data") {
      if (!(it->is_string() && it->get_ref<const std::string&>().empty())) *it = "";
    } else {
      blank_image_data(*it);
    }
  }
}

SqliteDraftStore::SqliteDraftStore(std::optional<std::string> data_dir, std::optional<SessionDbLocation> location,
                                   Clock clock, std::chrono::milliseconds flush_delay)
    : data_dir_(std::move(data_dir)),
      map_(std::make_shared<detail::DraftMapState>()),
      location_(std::move(location)),
      clock_(clock ? std::move(clock) : Clock([] { return vq::unix_ms(); })) {
  if (location_) slot_ = std::make_shared<DraftWriterSlot>(map_, *location_, clock_, flush_delay);
}

SqliteDraftStore::~SqliteDraftStore() = default;

std::shared_ptr<DraftWriterSlot> SqliteDraftStore::writer_for_change() const {
  if (!slot_ || !slot_->ensure_running()) return nullptr;
  return slot_;
}

void SqliteDraftStore::persist_snapshot(std::shared_ptr<const SessionDraft> snapshot) const {
  if (!location_ || !snapshot) return;
  if (auto w = writer_for_change()) {
    if (w->send(DraftWriteCommand::persist(snapshot))) return;
  }
  try {
    persist_draft_row(*location_, *snapshot);
  } catch (const std::exception& e) {
    detail::report_persist_failure(snapshot->sessionId, e);
  }
}

void SqliteDraftStore::delete_rows(const std::string& session_id, const std::optional<std::string>& turn_id) const {
  if (!location_) return;
  if (auto w = writer_for_change()) {
    if (w->send(DraftWriteCommand::erase(session_id, turn_id))) return;
  }
  try {
    delete_draft_rows(*location_, session_id, turn_id);
  } catch (const std::exception& e) {
    detail::report_delete_failure(session_id, e);
  }
}

void SqliteDraftStore::restore(std::vector<SessionDraft> drafts) {
  std::lock_guard lk(map_->mu);
  for (auto& d : drafts) {
    std::string key = d.sessionId;
    LiveDraft live;
    live.last_persisted_at_ms = d.updatedAtUnixMs;
    live.draft = std::make_shared<SessionDraft>(std::move(d));
    map_->drafts.insert_or_assign(std::move(key), std::move(live));
  }
}

template <class Change>
void SqliteDraftStore::change_draft(const std::string& session_id, const std::string& turn_id, Change&& change) {
  std::shared_ptr<const SessionDraft> snapshot;
  {
    std::lock_guard lk(map_->mu);
    auto it = map_->drafts.find(session_id);
    if (it == map_->drafts.end() || it->second.view().turnId != turn_id) return;
    LiveDraft& live = it->second;
    SessionDraft& draft = live.change();
    if (!change(draft)) return;
    const std::int64_t now = clock_();
    draft.updatedAtUnixMs = std::max(now, draft.startedAtUnixMs);
    live.flush_pending = false;
    live.last_persisted_at_ms = now;
    if (location_) snapshot = live.share();
  }
  persist_snapshot(std::move(snapshot));
}

void SqliteDraftStore::begin_turn(const std::string& session_id, const std::string& turn_id,
                                  const std::optional<std::string>& agent_id) {
  const std::int64_t now = clock_();
  LiveDraft live;
  SessionDraft& fresh = live.change();
  fresh.sessionId = session_id;
  fresh.turnId = turn_id;
  fresh.agentId = agent_id;
  fresh.updatedAtUnixMs = now;
  fresh.startedAtUnixMs = now;
  live.last_persisted_at_ms = now;
  const std::shared_ptr<const SessionDraft> snapshot = live.share();
  std::optional<std::string> previous_turn;
  {
    std::lock_guard lk(map_->mu);
    auto it = map_->drafts.find(session_id);
    if (it != map_->drafts.end()) {
      if (it->second.view().turnId != turn_id) previous_turn = it->second.view().turnId;
      it->second = std::move(live);
    } else {
      map_->drafts.emplace(session_id, std::move(live));
    }
  }
  if (!location_) return;
  if (auto w = writer_for_change()) {
    if (w->send(DraftWriteCommand::persist(snapshot))) {
      if (previous_turn) {
        if (!w->send(DraftWriteCommand::erase(session_id, previous_turn))) delete_rows(session_id, previous_turn);
      }
      return;
    }
  }
  try {
    persist_draft_row(*location_, *snapshot);
  } catch (const std::exception& e) {
    // The previous turn's row stays: it is better than no row at all.
    detail::report_persist_failure(session_id, e);
    return;
  }
  if (previous_turn) {
    try {
      delete_draft_rows(*location_, session_id, previous_turn);
    } catch (const std::exception& e) {
      detail::report_delete_failure(session_id, e);
    }
  }
}

void SqliteDraftStore::mark_segment_flushed(const std::string& session_id, const std::string& turn_id) {
  change_draft(session_id, turn_id, [&](SessionDraft& d) {
    if (draft_is_empty(d)) return false;
    d.parts.clear();
    if (d.modelReplayMessages) d.modelReplayMessages->clear();
    if (d.flushedSegments != std::numeric_limits<std::uint64_t>::max()) ++d.flushedSegments;
    const std::int64_t now = clock_();
    d.startedAtUnixMs = std::max(saturating_add(d.startedAtUnixMs, 2), saturating_add(now, 2));
    d.updatedAtUnixMs = d.startedAtUnixMs;
    return true;
  });
}

void SqliteDraftStore::append_text(const std::string& session_id, const std::string& turn_id,
                                   std::string_view delta) {
  append_delta(session_id, turn_id, delta, false);
}

void SqliteDraftStore::append_reasoning(const std::string& session_id, const std::string& turn_id,
                                        std::string_view delta) {
  append_delta(session_id, turn_id, delta, true);
}

void SqliteDraftStore::append_delta(const std::string& session_id, const std::string& turn_id,
                                    std::string_view delta, bool reasoning) {
  // The writer is taken before the map lock: the writer slot's lock always comes first.
  auto writer = location_ ? writer_for_change() : nullptr;
  const auto kind = reasoning ? DraftPart::Kind::Reasoning : DraftPart::Kind::Text;
  std::shared_ptr<const SessionDraft> snapshot;
  bool schedule = false;
  {
    std::lock_guard lk(map_->mu);
    auto it = map_->drafts.find(session_id);
    if (it == map_->drafts.end() || it->second.view().turnId != turn_id) return;
    LiveDraft& live = it->second;
    SessionDraft& draft = live.change();
    auto& parts = draft.parts;
    if (!parts.empty() && parts.back().kind == kind) {
      append_growing(parts.back().text, delta);
    } else {
      parts.push_back(reasoning ? DraftPart::reasoning(std::string(delta)) : DraftPart::text_part(std::string(delta)));
    }
    const std::int64_t now = clock_();
    draft.updatedAtUnixMs = std::max(now, draft.startedAtUnixMs);
    if (!location_) return;
    if (live.settling) {
      live.flush_pending = true;  // written by a flush, or by discard_if_empty if the draft stays
      return;
    }
    if (writer && saturating_sub(now, live.last_persisted_at_ms) < kDraftThrottleMs) {
      const bool already = live.flush_pending;
      live.flush_pending = true;
      if (already) return;
      schedule = true;
    } else {
      live.flush_pending = false;
      live.last_persisted_at_ms = now;
      snapshot = live.share();
    }
  }
  if (schedule) {
    DraftWriteCommand cmd;
    cmd.kind = DraftWriteCommand::Kind::ScheduleFlush;
    if (writer->send(std::move(cmd))) return;
    // The writer is gone: write the pending draft now rather than leave it unscheduled.
    std::lock_guard lk(map_->mu);
    auto it = map_->drafts.find(session_id);
    if (it == map_->drafts.end() || !it->second.flush_pending) return;
    it->second.flush_pending = false;
    it->second.last_persisted_at_ms = clock_();
    snapshot = it->second.share();
  }
  if (snapshot) persist_snapshot(std::move(snapshot));
}

void SqliteDraftStore::record_tool_call(const std::string& session_id, const std::string& turn_id,
                                        const std::string& call_id, const std::string& tool_name,
                                        const nlohmann::json& arguments) {
  change_draft(session_id, turn_id, [&](SessionDraft& d) {
    if (auto* part = find_tool_part(d, call_id)) {
      part->name = tool_name;
      part->arguments = arguments;
    } else {
      DraftToolPart p;
      p.callId = call_id;
      p.name = tool_name;
      p.status = std::string(kDraftToolRunning);
      p.arguments = arguments;
      d.parts.push_back(DraftPart::tool_part(std::move(p)));
    }
    return true;
  });
}

void SqliteDraftStore::complete_tool_call(const std::string& session_id, const std::string& turn_id,
                                          const std::string& call_id, const std::string& tool_name, bool ok,
                                          const std::optional<std::string>& error, const nlohmann::json& output) {
  change_draft(session_id, turn_id, [&](SessionDraft& d) {
    const std::string status(ok ? kDraftToolSuccess : kDraftToolFail);
    std::optional<nlohmann::json> out;
    if (!output.is_null()) out = output;
    if (auto* part = find_tool_part(d, call_id)) {
      part->status = status;
      part->error = error;
      part->output = std::move(out);
    } else {
      DraftToolPart p;
      p.callId = call_id;
      p.name = tool_name;
      p.status = status;
      p.error = error;
      p.output = std::move(out);
      d.parts.push_back(DraftPart::tool_part(std::move(p)));
    }
    return true;
  });
}

void SqliteDraftStore::push_steer(const std::string& session_id, const std::string& turn_id,
                                  const ModelMessage& message) {
  change_draft(session_id, turn_id, [&](SessionDraft& d) {
    d.steers.push_back(message);
    return true;
  });
}

std::vector<ModelMessage> SqliteDraftStore::take_steers(const std::string& session_id, const std::string& turn_id) {
  std::vector<ModelMessage> taken;
  std::shared_ptr<const SessionDraft> snapshot;
  {
    std::lock_guard lk(map_->mu);
    auto it = map_->drafts.find(session_id);
    if (it == map_->drafts.end() || it->second.view().turnId != turn_id || it->second.view().steers.empty()) return {};
    LiveDraft& live = it->second;
    SessionDraft& draft = live.change();
    taken.swap(draft.steers);
    const std::int64_t now = clock_();
    draft.updatedAtUnixMs = now;
    live.flush_pending = false;
    live.last_persisted_at_ms = now;
    if (location_) snapshot = live.share();
  }
  persist_snapshot(std::move(snapshot));
  return taken;
}

void SqliteDraftStore::set_model_replay_messages(const std::string& session_id, const std::string& turn_id,
                                                 std::vector<ModelMessage> messages) {
  change_draft(session_id, turn_id, [&](SessionDraft& d) {
    d.modelReplayMessages = std::move(messages);
    return true;
  });
}

void SqliteDraftStore::discard(const std::string& session_id, const std::string& turn_id) {
  {
    std::lock_guard lk(map_->mu);
    auto it = map_->drafts.find(session_id);
    if (it == map_->drafts.end() || it->second.view().turnId != turn_id) return;
    map_->drafts.erase(it);
  }
  delete_rows(session_id, turn_id);
}

void SqliteDraftStore::settle(const std::string& session_id, const std::string& turn_id) {
  std::lock_guard lk(map_->mu);
  auto it = map_->drafts.find(session_id);
  if (it == map_->drafts.end() || it->second.view().turnId != turn_id) return;
  it->second.settling = true;
}

void SqliteDraftStore::discard_if_empty(const std::string& session_id, const std::string& turn_id) {
  std::shared_ptr<const SessionDraft> kept;
  {
    std::lock_guard lk(map_->mu);
    auto it = map_->drafts.find(session_id);
    if (it == map_->drafts.end() || it->second.view().turnId != turn_id) return;
    LiveDraft& live = it->second;
    if (!draft_is_empty(live.view()) || !live.view().steers.empty()) {
      // Its answer was not stored: what settling held back is written now.
      if (!std::exchange(live.settling, false) || !live.flush_pending || !location_) return;
      live.flush_pending = false;
      live.last_persisted_at_ms = clock_();
      kept = live.share();
    } else {
      map_->drafts.erase(it);
    }
  }
  if (kept) {
    persist_snapshot(std::move(kept));
    return;
  }
  delete_rows(session_id, turn_id);
}

void SqliteDraftStore::remove_session(const std::string& session_id) {
  {
    std::lock_guard lk(map_->mu);
    map_->drafts.erase(session_id);
  }
  delete_rows(session_id, std::nullopt);
}

std::optional<SessionDraft> SqliteDraftStore::get(const std::string& session_id) const {
  std::lock_guard lk(map_->mu);
  auto it = map_->drafts.find(session_id);
  if (it == map_->drafts.end()) return std::nullopt;
  return it->second.view();
}

std::optional<SessionDraft> SqliteDraftStore::get_output(const std::string& session_id) const {
  std::lock_guard lk(map_->mu);
  auto it = map_->drafts.find(session_id);
  if (it == map_->drafts.end()) return std::nullopt;
  const SessionDraft& draft = it->second.view();
  SessionDraft out;
  out.sessionId = draft.sessionId;
  out.turnId = draft.turnId;
  out.agentId = draft.agentId;
  out.parts = draft.parts;
  out.updatedAtUnixMs = draft.updatedAtUnixMs;
  out.startedAtUnixMs = draft.startedAtUnixMs;
  out.flushedSegments = draft.flushedSegments;
  out.steers = draft.steers;
  return out;  // every member but modelReplayMessages
}

bool SqliteDraftStore::has_draft(const std::string& session_id) const {
  std::lock_guard lk(map_->mu);
  return map_->drafts.contains(session_id);
}

std::vector<std::pair<std::string, std::string>> SqliteDraftStore::list_active() const {
  std::lock_guard lk(map_->mu);
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(map_->drafts.size());
  for (const auto& [sid, live] : map_->drafts) out.emplace_back(sid, live.view().turnId);
  return out;
}

std::optional<StoredSessionMessage> SqliteDraftStore::read_draft_message(const std::string& session_id) const {
  auto draft = get(session_id);
  if (!draft || (draft->parts.empty() && !has_replay(*draft))) return std::nullopt;
  return shown_draft_message(*draft);
}

std::optional<StoredSessionMessage> SqliteDraftStore::interrupted_message(
    const std::string& session_id, const std::vector<StoredSessionMessage>& messages) const {
  auto draft = get(session_id);
  if (!draft) return std::nullopt;
  if (draft->parts.empty() && !has_replay(*draft)) return std::nullopt;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->turn_id != draft->turnId) continue;
    if (it->role == "assistant" && (!it->model_replay_messages.empty() || !has_replay(*draft))) return std::nullopt;
    break;
  }
  return shown_draft_message(*draft);
}

void SqliteDraftStore::flush() {
  if (!location_) return;
  if (auto w = writer_for_change()) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    DraftWriteCommand cmd;
    cmd.kind = DraftWriteCommand::Kind::Flush;
    // Only the command holds the promise: a writer that drops it unanswered breaks it.
    cmd.notify = [done = std::move(done)] { done->set_value(); };
    if (w->send(std::move(cmd))) {
      try {
        finished.get();
        return;
      } catch (const std::future_error&) {
        // The writer ended before it got to the flush: write what is pending here.
      }
    }
  }
  for (auto& snapshot : detail::collect_pending_drafts(*map_, clock_(), true)) {
    try {
      persist_draft_row(*location_, *snapshot);
    } catch (const std::exception& e) {
      detail::report_persist_failure(snapshot->sessionId, e);
    }
  }
}

}  // namespace vq::session
