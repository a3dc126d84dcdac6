#pragma once
// Whether a media category (image, video, audio, music) can be served at all under the user's
// settings: the tool policy, the credential readiness of provider instances, the routing of
// the category (default group, default primary, primaries with fallbacks) and the models that
// declare the category. Pure decisions over the settings documents as JSON; nothing fails:
// missing or mistyped settings count as absent.
#include "domain/extension/provider_driver_spec.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::media {

inline constexpr std::string_view kImageGenerateTool = "@velquine.core:image.generate";
inline constexpr std::string_view kVideoGenerateTool = "@velquine.core:video.generate";
inline constexpr std::string_view kAudioGenerateTool = "@velquine.core:audio.generate";
inline constexpr std::string_view kMusicGenerateTool = "@velquine.core:music.generate";
inline constexpr std::string_view kVideoModelListTool = "@velquine.core:video.model_list";

// The category of a media tool ("image", "video", "audio", "music"); none for other ids.
std::optional<std::string> media_tool_category(std::string_view tool_id);
// The generate tool of a media category; none for other categories.
std::optional<std::string_view> media_generate_tool(std::string_view category);

// An element of /toolPolicy/disabledTools names the tool (trimmed equal, or equal short forms).
bool is_media_tool_disabled(const nlohmann::json& root, std::string_view tool_id);

// Basic readiness: a key, an OAuth credential, a "configured" status, auth type "none", a
// local instance, no base URL, or a loopback base URL; a disabled instance never.
bool is_provider_credential_ready(const nlohmann::json& provider);
// Readiness through accounts (masked keys do not count) and the serving driver's auth type.
bool is_provider_credential_ready_for_drivers(const nlohmann::json& provider,
                                              const std::vector<extension::ProviderDriverSpec>& drivers);

bool model_supports_media_category(const nlohmann::json& model, std::string_view category);
bool is_media_target_available(const nlohmann::json& providers, const nlohmann::json& target);
bool is_media_routing_entry_available(const nlohmann::json& providers, const nlohmann::json& entry);
bool is_media_category_available(const nlohmann::json& root, const nlohmann::json& providers,
                                 std::string_view category);

struct MediaModelCandidate {
  std::string provider;
  std::string model_id;
  std::optional<std::string> wire_protocol;
  friend bool operator==(const MediaModelCandidate&, const MediaModelCandidate&) = default;
};
// Every model of an enabled, ready, named instance whose `category` is exactly `category`.
std::vector<MediaModelCandidate> media_model_candidates(const nlohmann::json& providers, std::string_view category);

}  // namespace vq::media
