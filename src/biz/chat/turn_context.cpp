// History conversion for a new turn: what the model sees of the stored conversation.
#include "biz/chat/turn_context.hpp"
#include "common/json/read.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "biz/chat/vision.hpp"
#include "common/log/log.hpp"
#include "domain/tool/analytics_tool_names.hpp"
#include "common/util/base64.hpp"
#include "common/util/unicode.hpp"

namespace vq::chat {

namespace {

constexpr std::string_view kPromptTarget = "velquined_biz::chat_runtime::prompt";
constexpr std::string_view kSelfReviewMarker = "\n---\n\n### 🔧 [Velquine 框架 Turn-End 自动自省";
constexpr std::string_view kOldSelfReviewMarker = "\n---\n\n### 🔧 [Dremvorn 框架 Turn-End 自动自省";

std::string strip_self_review(std::string content) {
  auto pos = content.find(kSelfReviewMarker);
  if (pos == std::string::npos) pos = content.find(kOldSelfReviewMarker);
  if (pos != std::string::npos) content.resize(pos);
  return content;
}

// Checks every image of a replayed message; returns how many were cleared.
std::size_t check_images(ModelMessage& msg, const ImagePreparer& prepare) {
  std::size_t dropped = 0;
  for (auto& image : msg.images) {
    image.dataBase64 = std::string(vq::trim(image.dataBase64));
    if (image.dataBase64.empty()) continue;
    auto bytes = base64_decode(image.dataBase64);
    if (!bytes) {
      image.dataBase64.clear();
      ++dropped;
      continue;
    }
    if (!prepare) continue;
    auto prepared = prepare(*bytes, image.mediaType);
    if (!prepared) {
      image.dataBase64.clear();
      ++dropped;
      continue;
    }
    if (prepared->bytes == *bytes && prepared->media_type == image.mediaType) continue;
    image.mediaType = std::move(prepared->media_type);
    image.dataBase64 = base64_encode(prepared->bytes);
  }
  return dropped;
}

}  // namespace

ImagePreparer model_image_preparer() {
  return [](std::string bytes, std::string /*media_type*/) -> std::optional<PreparedImage> {
    auto prepared = prepare_image_for_model(std::move(bytes));
    if (!prepared) return std::nullopt;
    return PreparedImage{std::move(prepared->bytes), std::move(prepared->media_type)};
  };
}

std::optional<std::uint64_t> reported_prompt_tokens(const std::vector<session::StoredSessionMessage>& stored) {
  for (auto it = stored.rbegin(); it != stored.rend(); ++it) {
    if (!it->metadata_json) continue;
    const auto meta = vq::json::parse_value_or_discarded(*it->metadata_json);
    if (meta.is_discarded() || !meta.is_object()) continue;
    const auto found = meta.find("lastPromptTokens");
    if (found == meta.end() || !found->is_number_integer()) continue;
    if (found->is_number_unsigned()) {
      const auto v = found->get<std::uint64_t>();
      if (v > 0) return v;
    } else if (const auto v = found->get<std::int64_t>(); v > 0) {
      return static_cast<std::uint64_t>(v);
    }
  }
  return std::nullopt;
}

ConvertedHistory convert_stored_history(std::vector<session::StoredSessionMessage> stored, const ImagePreparer& prepare) {
  ConvertedHistory out;
  out.reported_prompt_tokens = reported_prompt_tokens(stored);
  for (auto& slot : stored) {
    // Each row is let go once converted: its metadata is no part of the history.
    session::StoredSessionMessage m = std::move(slot);
    if (m.role == "event") continue;
    if (!m.model_replay_messages.empty()) {
      for (const auto& v : m.model_replay_messages) {
        ModelMessage msg = read_model_message(v);
        const std::size_t dropped = check_images(msg, prepare);
        if (dropped > 0) {
          log::warn(kPromptTarget, "replayed image payload failed vision validation; cleared before upstream",
                    {{"event", "chat.replay_image_dropped"},
                     {"role", msg.role},
                     {"dropped", dropped},
                     {"total", msg.images.size()}});
        }
        // Old sessions name tools in earlier spellings: the model sees the current ids.
        for (auto& call : msg.toolCalls) call.name = analytics::current_tool_id(call.name);
        if (msg.name) msg.name = analytics::current_tool_id(*msg.name);
        out.messages.push_back(std::move(msg));
      }
      continue;
    }
    ModelMessage msg;
    msg.role = m.role;
    msg.content = m.role == "assistant" ? strip_self_review(std::move(m.content)) : std::move(m.content);
    out.messages.push_back(std::move(msg));
  }
  return out;
}

TurnHistoryRead history_before_turn(std::vector<session::StoredSessionMessage> rows, std::exception_ptr error,
                                    const std::optional<session::StoredSessionMessage>& input) {
  TurnHistoryRead out;
  try {
    if (error) std::rethrow_exception(error);
    const bool read_it =
        input && std::any_of(rows.begin(), rows.end(), [&](const auto& m) { return m.id == input->id; });
    if (input && !read_it) rows.push_back(*input);
    out.converted = convert_stored_history(std::move(rows), model_image_preparer());
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

ModelMessage system_event_input(std::string_view content) {
  ModelMessage msg;
  msg.role = "user";
  if (content.starts_with(kSystemEventMarker)) {
    msg.content = std::string(content);
  } else {
    msg.content = std::string(kSystemEventMarker) + "\n" + std::string(content);
  }
  return msg;
}

}  // namespace vq::chat
