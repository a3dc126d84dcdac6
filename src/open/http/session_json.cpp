#include "open/http/session_json.hpp"

#include "common/error.hpp"
#include "infra/sqlite_session_repository/history_page.hpp"
#include "infra/sqlite_session_repository/sqlite_session_repository.hpp"
#include "open/http/connect/connect_reply.hpp"

#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace vq::http {
namespace {

using nlohmann::json;

json optional_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

json history_message(const session::VisibleHistoryMessage& v, HistoryPageForm form) {
  const session::StoredSessionMessage& m = v.message;
  json out = {{"id", m.id},
              {"sessionId", m.session_id},
              {"role", m.role},
              {"content", m.content},
              {"createdAtUnixMs", m.created_at_unix_ms}};
  if (m.turn_id) out["turnId"] = *m.turn_id;
  if (m.metadata_json) out["metadataJson"] = *m.metadata_json;
  if (m.seq) out["seq"] = *m.seq;
  if (!m.model_replay_messages.empty()) out[std::string(form.model_messages_key)] = m.model_replay_messages;
  if (v.status) out["status"] = *v.status;
  return out;
}

// Texts of cached store pages, least recently used first; as many as the store keeps pages
// in each form and at most as many bytes as its page cache, so a text lives about as long as
// its page and the texts never hold more than the pages do.
class HistoryTextCache {
 public:
  static constexpr std::size_t kCapacity = 64;
  static constexpr std::size_t kByteBudget = session::kHistoryPageCacheBytes;

  std::shared_ptr<const std::string> get(std::uint64_t page_id, std::uint8_t form) {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->page_id == page_id && it->form == form) {
        entries_.splice(entries_.end(), entries_, it);
        return entries_.back().text;
      }
    }
    return nullptr;
  }

  void put(std::uint64_t page_id, std::uint8_t form, std::shared_ptr<const std::string> text) {
    if (text->size() > kByteBudget) return;
    std::list<Entry> dropped;  // released after the lock
    std::lock_guard lock(mu_);
    bytes_ += text->size();
    entries_.push_back({page_id, form, std::move(text)});
    while (entries_.size() > kCapacity || bytes_ > kByteBudget) {
      bytes_ -= entries_.front().text->size();
      dropped.splice(dropped.end(), entries_, entries_.begin());
    }
  }

 private:
  struct Entry {
    std::uint64_t page_id;
    std::uint8_t form;
    std::shared_ptr<const std::string> text;
  };
  std::mutex mu_;
  std::list<Entry> entries_;
  std::size_t bytes_ = 0;
};

HistoryTextCache& history_texts() {
  static auto* cache = new HistoryTextCache();
  return *cache;
}

}  // namespace

rt::Task<std::string> history_page_text(std::shared_ptr<session::SessionRepository> repository, HistoryRequest request,
                                        HistoryPageForm form) {
  // The SQLite store can say which cached page it would serve without copying the page. A hit
  // also proves the session is still there: deleting it changes the database, and so the key.
  if (auto* sqlite = dynamic_cast<session::SqliteSessionRepository*>(repository.get())) {
    session::HistoryPageRequest peek{request.session_id, request.page.limit, request.page.before_cursor};
    auto look = sqlite->cached_history_page_id(std::move(peek));
    if (const std::uint64_t id = co_await std::move(look); id != 0) {
      if (auto text = history_texts().get(id, form.id)) co_return *text;
    }
  }
  auto read = session::stored_history_page(std::move(repository), std::move(request.session_id), std::move(request.page));
  session::HistoryPage stored = co_await std::move(read);
  const std::uint64_t page_id = stored.cache_id;
  if (page_id != 0) {
    if (auto text = history_texts().get(page_id, form.id)) co_return *text;
  }
  const json value = history_page_json(session::visible_history_page(std::move(stored)), form);
  std::string text = value.dump(-1, ' ', false,
                                form.strict_utf8 ? json::error_handler_t::strict : json::error_handler_t::replace);
  if (page_id != 0) history_texts().put(page_id, form.id, std::make_shared<const std::string>(text));
  co_return text;
}

json session_list_item(const session::SessionRecord& s) {
  json item = created_session(s);
  item.erase("session");
  item["archived"] = s.archived;
  return item;
}

json created_session(const session::SessionRecord& s) {
  json record = {{"id", s.id},
                 {"title", s.title},
                 {"projectId", optional_text(s.project_id)},
                 {"createdAtUnixMs", s.created_at_unix_ms},
                 {"updatedAtUnixMs", s.updated_at_unix_ms},
                 {"archived", s.archived}};
  return {{"sessionId", s.id},
          {"id", s.id},
          {"projectId", optional_text(s.project_id)},
          {"title", s.title},
          {"createdAtUnixMs", s.created_at_unix_ms},
          {"updatedAtUnixMs", s.updated_at_unix_ms},
          {"session", std::move(record)}};
}

HistoryRequest read_history_request(const json& request) {
  auto session_id = first_string_field(request, {"sessionId", "session_id"});
  if (!session_id || session_id->empty()) throw Error("sessionId is required");
  return {std::move(*session_id), session::parse_history_page_args(request)};
}

json history_page_json(const session::VisibleHistoryPage& page, HistoryPageForm form) {
  json messages = json::array();
  for (const auto& m : page.messages) messages.push_back(history_message(m, form));
  json out = {{"messages", std::move(messages)}, {"hasMore", page.has_more}};
  if (page.next_cursor)
    out["nextCursor"] = *page.next_cursor;
  else if (form.null_cursor)
    out["nextCursor"] = nullptr;
  return out;
}

}  // namespace vq::http
