#include "open/http/session_json.hpp"

#include "biz/session/session_input.hpp"
#include "common/error.hpp"
#include "common/util/unicode.hpp"
#include "infra/draft_store/draft_store.hpp"
#include "infra/sqlite_session_repository/history_page.hpp"
#include "infra/sqlite_session_repository/sqlite_session_repository.hpp"
#include "open/http/connect/connect_reply.hpp"

#include <fmt/format.h>

#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace vq::http {
namespace {

using nlohmann::json;

json optional_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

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

namespace {

// The page's text in `form`, from the text kept for its cache entry when there is one.
std::string history_text(const session::HistoryPage& page, HistoryPageForm form) {
  if (page.cache_id != 0) {
    if (auto text = history_texts().get(page.cache_id, form.id)) return *text;
  }
  auto text = std::make_shared<const std::string>(write_history_page(page, form));
  if (page.cache_id != 0) history_texts().put(page.cache_id, form.id, text);
  return *text;
}

// The text kept for the page the SQLite store would serve from its cache, if any. A hit also
// proves the session is still there: deleting it changes the database, and so the key. It
// opens no database (the store only looks at its files' sizes and times), so a repeated read
// is answered on the calling thread, without two hand-offs to and from the blocking pool.
std::shared_ptr<const std::string> kept_history_text(const session::SqliteSessionStore& store,
                                                     const HistoryRequest& request, HistoryPageForm form) {
  try {
    session::check_session_id(request.session_id);  // a bad id gets its refusal from the read
  } catch (const std::exception&) {
    return nullptr;
  }
  const session::HistoryPageRequest peek{request.session_id, request.page.limit, request.page.before_cursor};
  const std::uint64_t id = store.cached_history_page_id(peek);
  return id != 0 ? history_texts().get(id, form.id) : nullptr;
}

// The page's text with the running turn's draft after its messages when `drafts` has one to
// show; else the page's (kept) text.
std::string page_text(const session::HistoryPage& page, const std::string& session_id, HistoryPageForm form,
                      const session::DraftStore* drafts) {
  if (drafts) {
    if (auto draft = session::draft_history_message(*drafts, session_id, page))
      return write_history_page(page, form, &*draft);
  }
  return history_text(page, form);
}

// A history read against the SQLite store as one blocking job: the kept text once more (another
// read may have made it meanwhile), else checking the session and reading the page.
std::string sqlite_history_text(const session::SqliteSessionStore& store, const HistoryRequest& request,
                                HistoryPageForm form, const session::DraftStore* drafts) {
  if (!drafts) {
    if (auto text = kept_history_text(store, request, form)) return *text;
  }
  auto page = session::stored_history_page_blocking(store, request.session_id, request.page);
  return page_text(*page, request.session_id, form, drafts);
}

}  // namespace

rt::Task<std::string> history_page_text(std::shared_ptr<session::SessionRepository> repository, HistoryRequest request,
                                        HistoryPageForm form, std::shared_ptr<session::DraftStore> drafts) {
  // Only the first page (the newest messages) shows a draft; kept texts are of pages without one.
  const bool first_page = !request.page.before_cursor || request.page.before_cursor->empty();
  if (drafts && (!first_page || !drafts->has_draft(request.session_id))) drafts.reset();
  if (auto* sqlite = dynamic_cast<session::SqliteSessionRepository*>(repository.get())) {
    if (!drafts) {
      if (auto text = kept_history_text(sqlite->store(), request, form)) co_return *text;
    }
    auto job = [repository, sqlite, request = std::move(request), form, drafts = std::move(drafts)] {
      return sqlite_history_text(sqlite->store(), request, form, drafts.get());
    };
    co_return co_await rt::spawn_blocking(std::move(job));
  }
  const std::string session_id = request.session_id;
  auto read = session::stored_history_page(std::move(repository), std::move(request.session_id), std::move(request.page));
  const session::HistoryPage stored = co_await std::move(read);
  co_return page_text(stored, session_id, form, drafts.get());
}

json session_list_item(const session::SessionRecord& s) {
  json item = created_session(s);
  item.erase("session");
  item["archived"] = s.archived;
  return item;
}

json session_summary(const session::SessionRecord& s) {
  return {{"id", s.id},
          {"title", s.title},
          {"projectId", optional_text(s.project_id)},
          {"createdAtUnixMs", s.created_at_unix_ms},
          {"updatedAtUnixMs", s.updated_at_unix_ms},
          {"archived", s.archived}};
}

json created_session(const session::SessionRecord& s) {
  return {{"sessionId", s.id},
          {"id", s.id},
          {"projectId", optional_text(s.project_id)},
          {"title", s.title},
          {"createdAtUnixMs", s.created_at_unix_ms},
          {"updatedAtUnixMs", s.updated_at_unix_ms},
          {"session", session_summary(s)}};
}

HistoryRequest read_history_request(const json& request) {
  auto session_id = first_string_field(request, {"sessionId", "session_id"});
  if (!session_id || session_id->empty()) throw Error("sessionId is required");
  return {std::move(*session_id), session::parse_history_page_args(request)};
}

namespace {

// Writes JSON text exactly as nlohmann::json::dump(-1, ' ', false, handler) writes the same
// value, straight from the page's fields: a page is written once per cached page and form, and
// building the whole document first would copy every text of it.
class JsonWriter {
 public:
  explicit JsonWriter(json::error_handler_t handler) : handler_(handler) {}

  // Keys are plain ASCII and need no escapes.
  void key(std::string_view name) {
    out_ += '"';
    out_ += name;
    out_ += "\":";
  }
  void text(std::string_view s) {
    if (!is_valid_utf8(s)) {
      // The library decides what becomes of bytes that are not UTF-8 (replaced, or refused).
      out_ += json(std::string(s)).dump(-1, ' ', false, handler_);
      return;
    }
    out_ += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out_.append(s.data() + run, i - run);
      run = i + 1;
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default: {
          static constexpr char kHex[] = "0123456789abcdef";
          const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out_.append(escaped, sizeof escaped);
        }
      }
    }
    out_.append(s.data() + run, s.size() - run);
    out_ += '"';
  }
  void number(std::int64_t n) { fmt::format_to(std::back_inserter(out_), "{}", n); }
  void boolean(bool b) { out_ += b ? "true" : "false"; }
  void null() { out_ += "null"; }
  void value(const json& v) { out_ += v.dump(-1, ' ', false, handler_); }
  void raw(char c) { out_ += c; }
  std::string take() { return std::move(out_); }
  void reserve(std::size_t n) { out_.reserve(n); }

 private:
  json::error_handler_t handler_;
  std::string out_;
};

// One message's members in key order, as the library orders an object's members.
void write_history_message(JsonWriter& w, const session::StoredSessionMessage& m,
                           const std::optional<std::string>& status, HistoryPageForm form, bool model_messages) {
  w.raw('{');
  w.key("content");
  w.text(m.content);
  w.raw(',');
  w.key("createdAtUnixMs");
  w.number(m.created_at_unix_ms);
  w.raw(',');
  w.key("id");
  w.text(m.id);
  if (m.metadata_json) {
    w.raw(',');
    w.key("metadataJson");
    w.text(*m.metadata_json);
  }
  if (model_messages && !m.model_replay_messages.empty()) {
    w.raw(',');
    w.key(form.model_messages_key);
    w.raw('[');
    for (std::size_t i = 0; i < m.model_replay_messages.size(); ++i) {
      if (i) w.raw(',');
      w.value(m.model_replay_messages[i]);
    }
    w.raw(']');
  }
  w.raw(',');
  w.key("role");
  w.text(m.role);
  if (m.seq) {
    w.raw(',');
    w.key("seq");
    w.number(*m.seq);
  }
  w.raw(',');
  w.key("sessionId");
  w.text(m.session_id);
  if (status) {
    w.raw(',');
    w.key("status");
    w.text(*status);
  }
  if (m.turn_id) {
    w.raw(',');
    w.key("turnId");
    w.text(*m.turn_id);
  }
  w.raw('}');
}

}  // namespace

std::string write_history_page(const session::HistoryPage& page, HistoryPageForm form,
                               const session::VisibleHistoryMessage* draft) {
  JsonWriter w(form.strict_utf8 ? json::error_handler_t::strict : json::error_handler_t::replace);
  std::size_t size = 64;
  for (const auto& m : page.messages) size += 160 + m.content.size() + (m.metadata_json ? m.metadata_json->size() : 0);
  w.reserve(size);
  w.raw('{');
  w.key("hasMore");
  w.boolean(page.has_more);
  w.raw(',');
  w.key("messages");
  w.raw('[');
  bool first = true;
  for (const auto& e : session::visible_history_entries(page)) {
    if (!first) w.raw(',');
    first = false;
    write_history_message(w, page.messages[e.index], e.status, form, e.model_messages);
  }
  if (draft) {
    if (!first) w.raw(',');
    write_history_message(w, draft->message, draft->status, form, session::shows_model_messages(draft->message));
  }
  w.raw(']');
  if (page.next_cursor) {
    w.raw(',');
    w.key("nextCursor");
    w.text(*page.next_cursor);
  } else if (form.null_cursor) {
    w.raw(',');
    w.key("nextCursor");
    w.null();
  }
  w.raw('}');
  return w.take();
}

}  // namespace vq::http
