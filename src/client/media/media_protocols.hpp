#pragma once
// The built-in media protocols: for one submission attempt, the request each wire protocol
// sends ("images/generations", "audio/speech" or "tts", "videos/generations" or "videos",
// "models/{model}:generateContent") and how its answer becomes finished artifacts or an
// upstream job id to poll. Failures before anything is sent are pre-request, so the caller may
// try another account or target; failures after a 2xx answer are not.
#include "client/media/media_client.hpp"
#include "client/media/media_http.hpp"
#include "common/runtime/runtime.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace vq::media {

struct MediaArtifact {
  std::string mime_type;
  std::optional<std::string> url;
  std::optional<std::string> bytes;
  friend bool operator==(const MediaArtifact&, const MediaArtifact&) = default;
};

struct MediaAcceptance {
  std::vector<MediaArtifact> artifacts;
  std::optional<std::string> upstream_id;
  std::optional<std::string> upstream_task_id;
  nlohmann::json poll_context;  // null when none
};

struct MediaAttempt {
  std::string category;
  std::string model_id;
  nlohmann::json input;             // the prepared request input
  nlohmann::json provider_context;  // with "selectedWireProtocol"
};

// Resolves the endpoint of the attempt's provider context and sends the protocol's request.
rt::Task<MediaResult<MediaAcceptance>> request_media_generation(MediaAttempt attempt, MediaHttpSettings settings);

// The request bodies, exposed for tests: the image body, the speech body (with the text
// check) and the Gemini body.
nlohmann::json image_request_body(const nlohmann::json& input, std::string_view model_id);
MediaResult<nlohmann::json> speech_request_body(const nlohmann::json& input, std::string_view protocol,
                                                std::string_view model_id);
MediaResult<nlohmann::json> gemini_request_body(const nlohmann::json& input);

}  // namespace vq::media
