#include "biz/session/session_history.hpp"
#include "biz/session/session_input.hpp"
#include "common/json/read.hpp"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "common/json/strict.hpp"
#include "common/util/decimal.hpp"
#include "common/error.hpp"
#include "common/util/unicode.hpp"
#include "domain/session/session_repository.hpp"
#include "infra/draft_store/draft_store.hpp"
#include "infra/sqlite_session_repository/history_page.hpp"
#include "infra/sqlite_session_repository/session_store.hpp"

namespace vq::session {
namespace {

constexpr std::uint64_t kMaxHistoryLimit = 200;

// The member under the first name present; the second name is read only when the first is
// missing. A null member counts as absent and hides the second name.
const nlohmann::json* member(const nlohmann::json& request, std::string_view first, std::string_view second) {
  if (!request.is_object()) return nullptr;
  for (std::string_view name : {first, second}) {
    auto it = request.find(name);
    if (it != request.end()) return it->is_null() ? nullptr : &*it;
  }
  return nullptr;
}

std::optional<std::uint64_t> positive_integer(const nlohmann::json& v) {
  if (v.is_number_integer()) return vq::json::unsigned_value(v);
  if (v.is_string()) {
    // Untrimmed: " 5" is no number; "+5" is.
    return parse_unsigned_decimal(v.get_ref<const std::string&>());
  }
  return std::nullopt;
}

std::optional<std::string> turn_outcome(const HistoryPage& page, const StoredSessionMessage& m) {
  if (!m.turn_id) return std::nullopt;
  if (m.role == "user") {
    // The user's message of an interrupted turn that never answered carries the outcome.
    const auto it = page.turn_statuses.find(*m.turn_id);
    if (it == page.turn_statuses.end() || it->second != std::optional<std::string>("interrupted")) return std::nullopt;
    const bool answered = std::any_of(page.messages.begin(), page.messages.end(), [&](const StoredSessionMessage& o) {
      return o.role == "assistant" && o.turn_id == m.turn_id;
    });
    return answered ? std::nullopt : std::optional<std::string>("interrupted");
  }
  if (m.role != "assistant") return std::nullopt;
  auto it = page.turn_statuses.find(*m.turn_id);
  if (it == page.turn_statuses.end() || !it->second) return std::nullopt;
  const std::string& s = *it->second;
  if (s == "completed") return "completed";
  if (s == "failed") return "failed";
  // A turn cut short by the daemon's end says so: the user did not cancel it.
  if (s == "interrupted") return "interrupted";
  if (s == "stopped" || s == "canceled") return "canceled";
  return std::nullopt;
}

bool is_block(std::string_view text, std::string_view open, std::string_view close) {
  return text.size() >= open.size() + close.size() && text.starts_with(open) && text.ends_with(close);
}

}  // namespace

HistoryPageArgs parse_history_page_args(const nlohmann::json& request) {
  HistoryPageArgs args;
  if (const auto* limit = member(request, "limit", "Limit")) {
    const auto n = positive_integer(*limit);
    if (!n) throw Error("[INVALID_ARGUMENT] limit must be a positive integer");
    if (*n == 0 || *n > kMaxHistoryLimit)
      throw Error("[INVALID_ARGUMENT] limit must be between 1 and 200, got " + std::to_string(*n));
    args.limit = static_cast<std::uint32_t>(*n);
  }
  if (const auto* cursor = member(request, "beforeCursor", "before_cursor")) {
    if (!cursor->is_string()) throw Error("[INVALID_ARGUMENT] beforeCursor must be a string");
    const std::string& text = cursor->get_ref<const std::string&>();
    if (!text.empty()) parse_history_cursor(text);  // blanks included: they are no cursor
    args.before_cursor = text;
  }
  return args;
}

bool is_checkpoint_message(const StoredSessionMessage& m) {
  if (m.id.starts_with("msg-ckpt-")) return true;
  // A "checkpoint" member is spelled out in the text, or escaped (with a backslash): other
  // metadata need not be parsed.
  if (m.metadata_json && (m.metadata_json->find("checkpoint") != std::string::npos ||
                          m.metadata_json->find('\\') != std::string::npos)) {
    const auto meta = vq::json::parse_value_or_discarded(*m.metadata_json);
    if (meta.is_object()) {
      auto it = meta.find("checkpoint");
      if (it != meta.end() && it->is_boolean() && it->get<bool>()) return true;
    }
  }
  if (m.role != "user") return false;
  const std::string_view text = trim(m.content);
  return is_block(text, "<context_snapshot>", "</context_snapshot>") ||
         is_block(text, "<context_checkpoint>", "</context_checkpoint>");
}

rt::Task<HistoryPage> stored_history_page(std::shared_ptr<SessionRepository> repository, std::string session_id,
                                          HistoryPageArgs args) {
  check_session_id(session_id);
  // An unknown session has no messages: its page is empty, and reading it creates nothing.
  auto row = co_await repository->get_session_row(session_id);
  if (!row) co_return HistoryPage{};
  HistoryPageRequest request{std::move(session_id), args.limit, std::move(args.before_cursor)};
  co_return co_await repository->history_page(std::move(request));
}

rt::Task<VisibleHistoryPage> session_history_page(std::shared_ptr<SessionRepository> repository, std::string session_id,
                                                  HistoryPageArgs args) {
  auto stored = stored_history_page(std::move(repository), std::move(session_id), std::move(args));
  co_return visible_history_page(co_await std::move(stored));
}

std::shared_ptr<const HistoryPage> stored_history_page_blocking(const SqliteSessionStore& store,
                                                                const std::string& session_id,
                                                                const HistoryPageArgs& args) {
  check_session_id(session_id);
  if (!store.get_session_row(session_id)) {
    static const auto empty = std::make_shared<const HistoryPage>();
    return empty;
  }
  return store.shared_history_page(HistoryPageRequest{session_id, args.limit, args.before_cursor});
}

bool shows_model_messages(const StoredSessionMessage& m) {
  if (m.role != "assistant" || m.model_replay_messages.empty() || !m.metadata_json) return true;
  // Most metadata names no diagnostics: only those that may are parsed.
  if (m.metadata_json->find("toolDiagnostics") == std::string::npos) return true;
  const auto meta = vq::json::parse_value_or_discarded(*m.metadata_json);
  if (!meta.is_object()) return true;
  const auto it = meta.find("toolDiagnostics");
  return it == meta.end() || !it->is_array() || it->empty();
}

std::vector<VisibleHistoryEntry> visible_history_entries(const HistoryPage& page) {
  // Every outcome is read from the whole page as stored, before anything is moved out of it.
  std::vector<VisibleHistoryEntry> out;
  out.reserve(page.messages.size());
  for (std::size_t i = 0; i < page.messages.size(); ++i) {
    const auto& m = page.messages[i];
    if (is_checkpoint_message(m)) continue;
    out.push_back({i, turn_outcome(page, m), shows_model_messages(m)});
  }
  return out;
}

std::optional<VisibleHistoryMessage> draft_history_message(const DraftStore& drafts, const std::string& session_id,
                                                           const HistoryPage& page) {
  auto draft = drafts.read_draft_message(session_id);
  if (!draft) return std::nullopt;
  for (auto it = page.messages.rbegin(); it != page.messages.rend(); ++it) {
    if (it->turn_id != draft->turn_id) continue;
    if (it->role == "assistant") return std::nullopt;
    break;
  }
  auto status = turn_outcome(page, *draft);
  if (!shows_model_messages(*draft)) draft->model_replay_messages.clear();
  return VisibleHistoryMessage{std::move(*draft), std::move(status)};
}

VisibleHistoryPage visible_history_page(HistoryPage page) {
  VisibleHistoryPage out;
  out.has_more = page.has_more;
  out.next_cursor = page.next_cursor;
  auto entries = visible_history_entries(page);
  out.messages.reserve(entries.size());
  for (auto& e : entries) {
    out.messages.push_back({std::move(page.messages[e.index]), std::move(e.status)});
    if (!e.model_messages) out.messages.back().message.model_replay_messages.clear();
  }
  return out;
}

rt::Task<void> delete_chat_session(std::shared_ptr<SessionRepository> repository, std::shared_ptr<DraftStore> drafts,
                                   std::string session_id) {
  check_session_id(session_id);
  // Nothing to delete is no failure: the session is gone either way.
  co_await repository->delete_session(session_id);
  if (!drafts) co_return;
  // Removing the drafts deletes rows: blocking work. Its outcome does not change the answer.
  auto forget = [drafts, session_id] {
    try {
      drafts->remove_session(session_id);
    } catch (const std::exception&) {
    }
  };
  co_await rt::spawn_blocking(std::move(forget));
}

}  // namespace vq::session
