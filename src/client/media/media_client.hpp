#pragma once
// The shared pieces of the built-in media client: which (category, wire protocol) pairs it
// serves, the endpoint of a provider context (protocol, base URL, model, key, proxy), the
// refused endpoints, the media errors with their stable codes, and the small request and
// answer helpers every protocol uses. The credential never reaches a message or a detail.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vq::media {

// One failure of the media client. `pre_request`: the request can be proven never to have
// reached the provider (configuration, input, a connection never made), so another account
// or target may be tried without risking a second paid job.
struct MediaError {
  std::string code;
  std::string message;
  nlohmann::json details;
  bool pre_request = false;
  friend bool operator==(const MediaError&, const MediaError&) = default;
};

template <class T>
using MediaResult = std::variant<T, MediaError>;

MediaError media_error(std::string code, std::string message, bool pre_request, nlohmann::json details = nullptr);

// True for "openai-compatible" with image, video and audio; "openai-images", "xai-images",
// "gemini" with image; "xai-videos" with video; "openai-audio", "xai-tts" with audio.
bool is_builtin_media_protocol(std::string_view category, std::string_view protocol);

struct MediaEndpoint {
  std::string protocol;
  std::string base_url;  // normalised: ".../v1", or ".../v1beta" for gemini
  std::string model;
  std::optional<std::string> key;
  std::optional<std::string> proxy;
};

// The endpoint of a provider context (the instance, or the provider-account object, with
// "selectedWireProtocol" set). Failures are pre-request: PROTOCOL_MISSING,
// PROTOCOL_NOT_INTEGRATED, MODEL_MISSING, BASE_URL_MISSING, ENDPOINT_REJECTED,
// CREDENTIAL_MISSING.
MediaResult<MediaEndpoint> resolve_builtin_endpoint(const nlohmann::json& provider_context, std::string_view category,
                                                    std::string_view model_id);

// "ENDPOINT_REJECTED" for the subscription chat hosts that serve no media API.
std::optional<MediaError> check_media_endpoint(std::string_view base_url);
// Only http and https: "ARTIFACT_URL_REJECTED" otherwise; a refused endpoint host:
// "ENDPOINT_REJECTED"; an unparsable URL: "ARTIFACT_URL_INVALID".
std::optional<MediaError> check_artifact_url(std::string_view url);

// The base without trailing "/", "/", the path without leading "/".
std::string join_endpoint_url(std::string_view base, std::string_view path);
// Every byte other than ASCII letters, digits, "-", ".", "_", "~" as "%XX" (upper-case).
std::string percent_encode(std::string_view text);

// ---- texts for messages and logs ----

// The body as short text (a JSON string's text, other values compact JSON), trimmed, cut to
// 1024 bytes on a character boundary with "…", the credential replaced by "[REDACTED]".
std::string body_excerpt(const nlohmann::json& body, const std::optional<std::string>& key);
// The credential replaced by "[REDACTED]" (nothing to do without one).
std::string redact_key(std::string_view text, const std::optional<std::string>& key);
// The failure of an answer with a status outside 2xx: "HTTP_<status>", pre-request exactly
// for 4xx other than 408, 409, 425 and 429.
MediaError upstream_http_failure(std::uint16_t status, const nlohmann::json& body,
                                 const std::optional<std::string>& key);
// "UPSTREAM_INCOMPLETE: HTTP <status> body=<excerpt>；<hint>", details {"phase": "submit", ...}.
MediaError upstream_incomplete_error(std::uint16_t status, const nlohmann::json& body, std::string_view hint,
                                     const std::optional<std::string>& key);

// ---- request building blocks ----

// A copy of the input without the keys reserved for the daemon ("model", "category",
// "model_id", "selectedWireProtocol", the reference lists, "prompt_references", "clean_prompt").
nlohmann::json base_request_body(const nlohmann::json& input);
// The first of `keys` holding a string non-empty after trimming, trimmed; else
// "INPUT_INVALID" / "缺少 <keys joined by ' 或 '>" (pre-request).
MediaResult<std::string> required_input_text(const nlohmann::json& input, std::initializer_list<std::string_view> keys);
// "voice", "voiceId", "voice_id", "defaultVoice" (the first present, trimmed, when non-empty),
// else by the model id: "eve" (grok), "Rachel" (eleven), "female-shaonv" (speech), "alloy".
std::string choose_speech_voice(const nlohmann::json& input, std::string_view model_id);
// Copies "outputFormat", then "responseFormat", into "response_format" when the body has none.
void copy_response_format(const nlohmann::json& input, nlohmann::json& body);
// The element's "mime_type" / "mimeType", else the request's "output_format" /
// "response_format", mapped to image/png, image/jpeg, image/webp or application/octet-stream.
std::string image_mime_type(const nlohmann::json& element, const nlohmann::json& request);
// Standard base64, padded or not; "ARTIFACT_DECODE_FAILED" otherwise.
MediaResult<std::string> decode_image_base64(std::string_view text);
// The video body: aliases folded to the upstream's snake-case keys, aspect-ratio sizes
// dropped, a size derived from "resolution".
nlohmann::json video_request_body(const nlohmann::json& input);
// First non-empty of "execId", "exec_id", "jobId", "job_id", "request_id", "id", "taskId",
// "task_id"; and of "taskId", "task_id".
std::optional<std::string> video_upstream_id(const nlohmann::json& answer);
std::optional<std::string> upstream_task_id(const nlohmann::json& answer);
// A string member, trimmed, when non-empty.
std::optional<std::string> nonempty_text(const nlohmann::json& object, std::string_view key);

}  // namespace vq::media
