#pragma once
// The session and history objects that the three-segment RPC and the Connect services both
// answer with.
#include <nlohmann/json.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "biz/session/session_history.hpp"
#include "common/runtime/runtime.hpp"
#include "domain/session/session_records.hpp"

namespace vq::http {

// The session summary: `id`, `title`, `projectId` (null when none), the two times and `archived`.
nlohmann::json session_summary(const session::SessionRecord& s);
// `sessionId`, `id`, `projectId` (null when none), `title`, the two times and `archived`.
nlohmann::json session_list_item(const session::SessionRecord& s);
// The list item without `archived`, plus `session`: the session summary.
nlohmann::json created_session(const session::SessionRecord& s);

// How the faces differ in writing a history page.
struct HistoryPageForm {
  std::string_view model_messages_key;  // member holding the model replay messages
  bool null_cursor = false;             // without a next cursor: null (true) or left out
  bool strict_utf8 = false;             // text that is not UTF-8: refused (true) or replaced
  std::uint8_t id = 0;                  // tells the forms apart in the text cache
};
inline constexpr HistoryPageForm kRpcHistoryForm{"modelMessages", false, false, 0};
inline constexpr HistoryPageForm kConnectHistoryForm{"modelMessage", true, true, 1};

// What a history request names: the session (required, not empty) and the page.
struct HistoryRequest {
  std::string session_id;
  session::HistoryPageArgs page;
};
// Throws vq::Error "sessionId is required" or the page reader's message.
HistoryRequest read_history_request(const nlohmann::json& request);

// The page as compact JSON text: `hasMore`, `messages` (those a person sees, each with `id`,
// `sessionId`, `role`, `content`, `createdAtUnixMs` and, when present, `turnId`,
// `metadataJson`, `seq`, the model messages and its turn's `status`) and `nextCursor`. Members
// are in key order, as nlohmann::json writes an object. Throws nlohmann::json::exception for
// text that is not UTF-8 in a strict form.
// A running turn's `draft` (draft_history_message) follows the stored messages.
std::string write_history_page(const session::HistoryPage& page, HistoryPageForm form,
                               const session::VisibleHistoryMessage* draft = nullptr);

// The history page of the request as compact JSON text in `form`. The first page of a session
// whose turn is running ends with that turn's draft (from `drafts`, when given). The text of a
// page that the store serves from its page cache is kept and served again while that cache
// entry lives, so a repeated request skips building and writing the page (most of its cost);
// a page with a draft is written afresh, since the draft moves on without the store. Against
// the SQLite store the whole read is one blocking job. Throws what the store throws, and
// nlohmann::json::exception for text that is not UTF-8 in a strict form.
rt::Task<std::string> history_page_text(std::shared_ptr<session::SessionRepository> repository, HistoryRequest request,
                                        HistoryPageForm form, std::shared_ptr<session::DraftStore> drafts = nullptr);

}  // namespace vq::http
