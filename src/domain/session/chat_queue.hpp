#pragma once
// A user input waiting in a session's queue, and the queue of one session as the legacy
// queue document `core/chat_queues.json` keeps it.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/strict.hpp"
#include "domain/session/model_selection.hpp"

namespace vq {

// Item statuses. "pending" and "delivering" are the active ones.
inline constexpr std::string_view kQueueStatusPending = "pending";
inline constexpr std::string_view kQueueStatusDelivering = "delivering";
inline constexpr std::string_view kQueueStatusConsumed = "consumed";
inline constexpr std::string_view kQueueStatusFailed = "failed";
inline constexpr std::string_view kQueueStatusCancelled = "cancelled";
// The hold reason of an item whose turn could not be launched.
inline constexpr std::string_view kHoldReasonLaunchFailed = "launch_failed";
// Queue consumption modes; "one_by_one" is the default of a new queue.
inline constexpr std::string_view kQueueModeOneByOne = "one_by_one";
inline constexpr std::string_view kQueueModeContinuous = "continuous";
inline constexpr std::string_view kQueueModeMerge = "merge";

bool is_active_queue_status(std::string_view status) noexcept;

// Trims `mode`, takes "sequential" as "one_by_one" and accepts the three modes; anything
// else throws vq::Error "[INVALID_ARGUMENT] unsupported queue consumption mode '<mode>'".
std::string normalize_queue_mode(std::string_view mode);

struct ChatQueueItem {
  std::string queueItemId;
  std::string content;
  std::string status;
  std::uint32_t position = 0;
  std::int64_t createdAtUnixMs = 0;
  std::uint32_t revision = 0;
  bool degradedFromSteer = false;
  std::optional<std::string> sourceSteerId;
  std::optional<std::string> sourceSteerRequestId;
  std::optional<std::string> reservedRequestId;
  std::optional<std::string> consumedTurnId;
  std::optional<std::string> failReason;
  std::optional<std::string> holdReason;
  std::optional<std::string> mergeGroupId;
  std::vector<std::string> attachmentIds;
  std::vector<nlohmann::json> fileReferences;  // kept as the client sent them
  std::optional<ModelSelection> modelTarget;
  friend bool operator==(const ChatQueueItem&, const ChatQueueItem&) = default;
};

struct ChatQueueBucket {
  std::string sessionId;
  std::string projectId;
  std::string mode;
  std::vector<ChatQueueItem> items;
  friend bool operator==(const ChatQueueBucket&, const ChatQueueBucket&) = default;
};

// Member name -> bucket, as in the legacy document.
using ChatQueueDocument = std::map<std::string, ChatQueueBucket>;

// The bucket of a session in the legacy document, or null: one whose own `sessionId` is the
// session id and whose project is empty, equal to `project_id`, or `project_id` blank.
// Buckets were stored under the session id and, by the file bucket store, under
// "<project>::<session>": those two members are tried first, then every member in key order.
const ChatQueueBucket* find_legacy_bucket(const ChatQueueDocument& doc, const std::string& session_id,
                                          const std::string& project_id);

// Throws json::Error.
ChatQueueItem read_chat_queue_item(const nlohmann::json& value);
ChatQueueItem read_chat_queue_item(const json::Node& node);
// The object form used in events and API answers (a generic value: keys sorted).
nlohmann::json serialize_chat_queue_item(const ChatQueueItem& item);
nlohmann::json serialize_chat_queue_items(const std::vector<ChatQueueItem>& items);

// The legacy document from its bytes; throws json::Error, refusing the whole document on
// any bad bucket or item.
ChatQueueDocument parse_chat_queue_document(std::string_view bytes);
// The document's text: pretty-printed with two spaces, keys of each record in field order.
std::string chat_queue_document_text(const ChatQueueDocument& doc);

// Writes the document atomically: the text goes to a temporary beside `path`, unique to the
// write ("<name>.<unique>.json.tmp"), then replaces it. Throws vq::Error.
void write_chat_queue_document(const std::filesystem::path& path, const ChatQueueDocument& doc);

template <>
struct json::Record<ChatQueueItem> {
  using T = ChatQueueItem;
  static constexpr std::string_view name = "ChatQueueItem";
  static constexpr auto fields = std::tuple{
      json::req("queueItemId", &T::queueItemId),
      json::req("content", &T::content),
      json::req("status", &T::status),
      json::req("position", &T::position),
      json::req("createdAtUnixMs", &T::createdAtUnixMs),
      json::req("revision", &T::revision),
      json::req("degradedFromSteer", &T::degradedFromSteer),
      json::opt("sourceSteerId", &T::sourceSteerId),
      json::opt("sourceSteerRequestId", &T::sourceSteerRequestId),
      json::opt("reservedRequestId", &T::reservedRequestId),
      json::opt("consumedTurnId", &T::consumedTurnId),
      json::opt("failReason", &T::failReason),
      json::opt("holdReason", &T::holdReason),
      json::opt("mergeGroupId", &T::mergeGroupId),
      json::def("attachmentIds", &T::attachmentIds),
      json::def("fileReferences", &T::fileReferences),
      json::opt("modelTarget", &T::modelTarget),
  };
};

template <>
struct json::Record<ChatQueueBucket> {
  using T = ChatQueueBucket;
  static constexpr std::string_view name = "ChatQueueBucket";
  static constexpr auto fields = std::tuple{json::req("sessionId", &T::sessionId),
                                            json::req("projectId", &T::projectId), json::req("mode", &T::mode),
                                            json::req("items", &T::items)};
};

}  // namespace vq
