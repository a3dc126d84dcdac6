#include "domain/session/session_records.hpp"

#include <nlohmann/json.hpp>

#include "common/json/read.hpp"
#include "common/json/strict.hpp"
#include "domain/session/session_repository.hpp"

namespace vq::session {

std::optional<IdleSeedRow> prompt_size_in_metadata(std::string_view metadata_json) {
  const auto meta = vq::json::parse_value_or_discarded(metadata_json);
  if (!meta.is_object()) return std::nullopt;
  const auto found = meta.find("lastPromptTokens");
  const auto tokens = found == meta.end() ? std::nullopt : vq::json::unsigned_value(*found);
  if (!tokens || *tokens == 0) return std::nullopt;
  auto text_of = [&](const char* key) {
    auto m = meta.find(key);
    return m != meta.end() && m->is_string() ? m->get<std::string>() : std::string();
  };
  IdleSeedRow row;
  row.prompt_tokens = *tokens;
  row.model_id = text_of("modelId");
  if (std::string provider = text_of("providerName"); !provider.empty()) row.provider = std::move(provider);
  return row;
}

std::vector<StoredSessionMessage> take_active_messages(ActiveMessagesRead& read) {
  auto held = std::move(read.messages);
  if (!held) return {};
  // Made mutable (see ActiveMessagesRead): the only holder may move it out.
  if (held.use_count() == 1) return std::move(*std::const_pointer_cast<std::vector<StoredSessionMessage>>(held));
  return *held;
}

std::optional<IdleSeedRow> newest_prompt_size(const std::vector<StoredSessionMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!it->metadata_json) continue;
    auto row = prompt_size_in_metadata(*it->metadata_json);
    if (!row) continue;
    row->turn_id = it->turn_id.value_or(std::string());
    row->created_at_unix_ms = it->created_at_unix_ms;
    return row;
  }
  return std::nullopt;
}

std::string_view session_role_text(SessionRole role) noexcept {
  switch (role) {
    case SessionRole::Topic: return "topic";
    case SessionRole::Reflection: return "reflection";
    case SessionRole::Main: break;
  }
  return "main";
}

std::optional<SessionRole> parse_session_role(std::string_view text) noexcept {
  if (text == "main") return SessionRole::Main;
  if (text == "topic") return SessionRole::Topic;
  if (text == "reflection") return SessionRole::Reflection;
  return std::nullopt;
}

bool is_main_role(std::string_view role) noexcept { return role == "main"; }
bool is_topic_role(std::string_view role) noexcept { return role == "topic"; }
bool is_reflection_role(std::string_view role) noexcept { return role == "reflection"; }

rt::Task<void> SessionRepository::store_turn_start(std::optional<TurnRecord> turn,
                                                   std::optional<StoredSessionMessage> message) {
  if (turn) co_await create_turn(std::move(*turn));
  if (message) co_await append_message(std::move(*message));
}

rt::Task<void> SessionRepository::store_turn_start_and_read(std::string session_id, std::optional<TurnRecord> turn,
                                                            std::optional<StoredSessionMessage> message,
                                                            std::function<void(std::exception_ptr)> stored,
                                                            std::function<void(ActiveMessagesRead)> read) {
  std::exception_ptr failure;
  if (turn || message) {
    try {
      auto storing = store_turn_start(std::move(turn), std::move(message));
      co_await std::move(storing);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  stored(failure);
  if (failure) co_return;
  ActiveMessagesRead out;
  try {
    auto listing = list_active_messages(std::move(session_id));
    out.messages = std::make_shared<std::vector<StoredSessionMessage>>(co_await std::move(listing));
  } catch (...) {
    out.error = std::current_exception();
  }
  read(std::move(out));
}

rt::Task<void> SessionRepository::store_turn_end(std::string turn_id, std::string status,
                                                 std::optional<std::int64_t> completed_at_unix_ms,
                                                 std::optional<StoredSessionMessage>& message) {
  co_await update_turn_status(std::move(turn_id), std::move(status), completed_at_unix_ms);
  if (message) co_await append_message(*message);
}

}  // namespace vq::session
