#pragma once
// The preparations shared by the submission and the polling of a media task: the trusted
// origin and its roots, the provider contexts handed to drivers and to the built-in client,
// the chosen model's configuration, the request input with local media inlined and video
// references named, the artifacts a driver reports, and the media-type tables.
#include "client/media/media_protocols.hpp"
#include "domain/provider/provider_instance.hpp"
#include "infra/task_records/task_records.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vq::media {

struct AuthorizedRoots {
  std::filesystem::path workspace;
  std::optional<std::filesystem::path> shared;
};

// The origin context's workspaceRoot (required) and sharedRoot; UNAUTHENTICATED otherwise.
std::variant<AuthorizedRoots, tasks::TaskError> trusted_origin(const tasks::TaskRecord& record);

// The instance with `accounts` replaced by the one chosen account.
nlohmann::json provider_account_object(const nlohmann::json& instance, const provider::ProviderAccount& account);
// A copy with "selectedWireProtocol"; the account the selection picks for the protocol
// overlays its key, base URL, proxy and accountId.
nlohmann::json provider_context(const nlohmann::json& instance, std::string_view protocol);
// {driverKey, protocol, category, modelId, baseUrl, apiKey, proxy[, accountId]}.
nlohmann::json driver_request_context(const nlohmann::json& context, std::string_view driver_key,
                                      std::string_view protocol, std::string_view category, std::string_view model_id);
// workflowId, webappId, parameterMappings, nodeMappings, parameters, voiceId of the model
// object; none when it has none of them.
std::optional<nlohmann::json> model_configuration(const nlohmann::json& instance, std::string_view model_id,
                                                  std::string_view category);

// The bytes all local references of one input may put into it together (each path is read
// once); past it the input fails and nothing is sent.
inline constexpr std::size_t kMediaInputBound = std::size_t{64} << 20;

// Inlines local images, names and inlines video references, inlines frames, fills the video
// aliases and extracts the prompt's reference mentions. A failure names the reason (a local
// reference past kMediaInputBound, a link on its path or one that is not a regular file
// included).
std::optional<std::string> prepare_media_input(nlohmann::json& input, std::string_view kind,
                                               const AuthorizedRoots& roots);

// The artifacts of a driver output's "artifacts" array.
std::vector<MediaArtifact> artifact_descriptors(const nlohmann::json& artifacts, std::string_view kind);

struct SniffedType {
  std::string mime_type;
  std::string extension;
};
std::optional<SniffedType> media_type_from_bytes(std::string_view bytes);
std::optional<std::string> media_type_from_extension(std::string_view extension);

// A "task://" reference, a "file://" URI or a path, resolved inside the roots; the failure text
// otherwise.
std::variant<std::filesystem::path, std::string> resolve_local_reference(std::string_view reference,
                                                                         const AuthorizedRoots& roots);

}  // namespace vq::media
