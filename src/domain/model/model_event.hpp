#pragma once
// What a model call yields: model events (answer and reasoning deltas, replay state, tool
// calls, token usage, the finish marker), the model layer's error value, and the decoding
// of one frame streamed by a provider driver's inference tool.
//
// A frame is {"type": <tag>, "data": <payload>} (or the array [<tag>, <payload>]); the tag
// "error" carries a driver's rejection of the request and is no event.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json/strict.hpp"
#include "domain/session/model_message.hpp"

namespace vq {

struct ModelUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::optional<std::uint32_t> cache_read_tokens;
  std::optional<std::uint32_t> cache_creation_tokens;
  friend bool operator==(const ModelUsage&, const ModelUsage&) = default;
};

struct ModelEvent {
  // A piece of answer text.
  struct Content {
    std::string text;
    friend bool operator==(const Content&, const Content&) = default;
  };
  // A piece of reasoning text.
  struct Thought {
    std::string text;
    friend bool operator==(const Thought&, const Thought&) = default;
  };
  // The end of the answer, with the reason as the driver reports it.
  struct Finish {
    std::string reason;
    friend bool operator==(const Finish&, const Finish&) = default;
  };
  // The alternatives in wire order: content, thought, replay_state, tool_call, usage, finish.
  using Value = std::variant<Content, Thought, ModelReplayState, ModelToolCall, ModelUsage, Finish>;
  enum class Kind : std::uint8_t { content, thought, replay_state, tool_call, usage, finish };

  Value value;

  Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
  bool is_finish() const noexcept { return kind() == Kind::finish; }

  static ModelEvent content(std::string text) { return {Content{std::move(text)}}; }
  static ModelEvent thought(std::string text) { return {Thought{std::move(text)}}; }
  static ModelEvent finish(std::string reason) { return {Finish{std::move(reason)}}; }
  friend bool operator==(const ModelEvent&, const ModelEvent&) = default;
};

// The wire tag of a kind ("content", ..., "finish").
std::string_view model_event_tag(ModelEvent::Kind kind) noexcept;

// Codes of the model layer's errors.
namespace model_error_code {
inline constexpr std::string_view kDefinitelyNotSubmitted = "DEFINITELY_NOT_SUBMITTED";
inline constexpr std::string_view kModelTargetUnavailable = "MODEL_TARGET_UNAVAILABLE";
inline constexpr std::string_view kDriverNotIntegrated = "DRIVER_NOT_INTEGRATED";
inline constexpr std::string_view kDriverStreamInterrupted = "DRIVER_STREAM_INTERRUPTED";
inline constexpr std::string_view kDriverProtocolError = "DRIVER_PROTOCOL_ERROR";
inline constexpr std::string_view kUpstreamRejected = "UPSTREAM_REJECTED";
inline constexpr std::string_view kInvalidConfig = "INVALID_CONFIG";
inline constexpr std::string_view kInvalidArgument = "INVALID_ARGUMENT";
inline constexpr std::string_view kUnavailable = "UNAVAILABLE";
}  // namespace model_error_code

// The error of every model call and of every model stream item that is not an event.
struct ModelError {
  std::string message;
  std::string code;
  friend bool operator==(const ModelError&, const ModelError&) = default;
};

// No installed driver declares the target's wire protocol:
// "[DRIVER_NOT_INTEGRATED] 没有已安装驱动声明协议 '<protocol>'".
ModelError driver_not_integrated_error(std::string_view wire_protocol);

// A driver's "error" frame. Only a rejection flagged as never submitted lets the caller try
// another account.
struct DriverRejection {
  std::string code;
  std::string message;
  bool definitely_not_submitted = false;
  friend bool operator==(const DriverRejection&, const DriverRejection&) = default;
};

// One decoded frame: an event, a rejection, or a protocol error (code "DRIVER_PROTOCOL_ERROR").
using DecodedFrame = std::variant<ModelEvent, DriverRejection, ModelError>;

// Decodes one frame. Never fails: every malformed frame becomes a protocol error.
DecodedFrame decode_driver_frame(std::string_view frame);

// The frame text of an event: compact {"data": <payload>, "type": <tag>}.
std::string model_event_frame(const ModelEvent& event);

template <>
struct json::Record<ModelUsage> {
  using T = ModelUsage;
  static constexpr std::string_view name = "ModelUsage";
  static constexpr auto fields = std::tuple{json::req("prompt_tokens", &T::prompt_tokens),
                                            json::req("completion_tokens", &T::completion_tokens),
                                            json::opt("cache_read_tokens", &T::cache_read_tokens),
                                            json::opt("cache_creation_tokens", &T::cache_creation_tokens)};
};

template <>
struct json::Codec<ModelEvent> {
  static ModelEvent read(const Node& n);
  static nlohmann::json value(const ModelEvent& e);
};

}  // namespace vq
