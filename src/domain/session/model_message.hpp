#pragma once
// One message of a conversation in the form handed to a model, with its images, tool
// calls and the provider's replay state. One JSON form, read strictly and written with
// empty lists and absent optional members left out.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/strict.hpp"

namespace vq {

struct ModelImage {
  std::string mediaType;
  std::string dataBase64;
  friend bool operator==(const ModelImage&, const ModelImage&) = default;
};

struct ModelToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // the arguments' JSON text, kept as text
  friend bool operator==(const ModelToolCall&, const ModelToolCall&) = default;
};

struct ModelReplayState {
  std::string providerInstanceId;
  std::string modelId;
  std::string wireProtocol;
  std::vector<nlohmann::json> items;  // opaque to the daemon
  friend bool operator==(const ModelReplayState&, const ModelReplayState&) = default;
};

struct ModelMessage {
  std::string role;  // "user", "assistant" or "tool" when the daemon makes it; any text read
  std::string content;
  std::vector<ModelImage> images;
  std::vector<ModelToolCall> toolCalls;
  std::optional<std::string> toolCallId;
  std::optional<std::string> name;
  std::optional<ModelReplayState> replayState;
  friend bool operator==(const ModelMessage&, const ModelMessage&) = default;
};

// A "user" message holding only `text`.
ModelMessage new_model_message_with_text(std::string text);

// One message from a parsed value; throws json::Error.
ModelMessage read_model_message(const nlohmann::json& value);
ModelMessage read_model_message(const json::Node& node);
// A JSON array of messages from text; throws json::Error (any other top-level value,
// one bad element, or anything after the array).
std::vector<ModelMessage> read_model_messages(std::string_view text);

// Compact text with keys in field order (the draft store's form).
std::string model_messages_text(const std::vector<ModelMessage>& messages);

template <>
struct json::Record<ModelImage> {
  static constexpr std::string_view name = "ModelImage";
  static constexpr auto fields = std::tuple{json::req("mediaType", &ModelImage::mediaType),
                                            json::req("dataBase64", &ModelImage::dataBase64)};
};

template <>
struct json::Record<ModelToolCall> {
  static constexpr std::string_view name = "ModelToolCall";
  static constexpr auto fields = std::tuple{json::req("id", &ModelToolCall::id),
                                            json::req("name", &ModelToolCall::name),
                                            json::req("arguments", &ModelToolCall::arguments)};
};

template <>
struct json::Record<ModelReplayState> {
  using T = ModelReplayState;
  static constexpr std::string_view name = "ModelReplayState";
  static constexpr auto fields = std::tuple{json::req("providerInstanceId", &T::providerInstanceId),
                                            json::req("modelId", &T::modelId),
                                            json::req("wireProtocol", &T::wireProtocol),
                                            json::req("items", &T::items)};
};

template <>
struct json::Record<ModelMessage> {
  using T = ModelMessage;
  static constexpr std::string_view name = "ModelMessage";
  static constexpr auto fields = std::tuple{
      json::req("role", &T::role),
      json::req("content", &T::content),
      json::def("images", &T::images).omit_empty(),
      json::def("toolCalls", &T::toolCalls).omit_empty(),
      json::opt("toolCallId", &T::toolCallId),
      json::opt("name", &T::name),
      json::opt("replayState", &T::replayState),
  };
};

}  // namespace vq
