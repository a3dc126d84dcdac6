#pragma once
// Per-model metadata beside the provider settings: the model catalogue (the providers of the
// core extension's config.json) read through a process-wide cache, model-id normalisation,
// metadata lookup with a fixed ranking of candidates, context windows and output reserves,
// and which target a request effectively means. All blocking reads of local files; nothing
// here reports an error (unknown gives nothing, absent or (0, 0)).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vq::model {

// The providers array of the catalogue, shared and immutable; the same pointer while the file
// is unchanged.
std::shared_ptr<const nlohmann::json> load_model_catalogue(const std::filesystem::path& base_dir);
std::optional<nlohmann::json> lookup_model_metadata(const std::filesystem::path& base_dir,
                                                    const std::optional<std::string>& provider, std::string_view model);
// (context window, output reserve); (0, 0) when unknown.
std::pair<std::int64_t, std::int64_t> resolve_context_window(const std::filesystem::path& base_dir,
                                                             const std::optional<std::string>& provider,
                                                             std::string_view reference);
// The window alone, for budgets held in 32 bits: none when unknown, and none when the catalogue
// names 2^32 tokens or more (such a figure is no window; the caller's default applies).
std::optional<std::uint32_t> read_model_context_window(const std::filesystem::path& base_dir,
                                                       const std::optional<std::string>& provider,
                                                       std::string_view model);

std::optional<std::int64_t> first_positive_integer(const nlohmann::json& entry, std::initializer_list<std::string_view> keys);
std::string strip_model_variant_suffix(std::string_view id);
std::string strip_model_decorations(std::string_view id, std::string_view provider);
void mirror_metadata_aliases(nlohmann::json& entry);

struct EffectiveTarget {
  std::string provider;
  std::string model;
  std::optional<std::string> wire_protocol;
};

// (provider instance id, model id) of the first text target of the group (or the defaults).
std::optional<std::pair<std::string, std::string>> first_text_target(const std::filesystem::path& base_dir,
                                                                     const std::optional<std::string>& group_id);
std::optional<std::string> agent_configured_model(const std::filesystem::path& base_dir, std::string_view agent_id);
EffectiveTarget resolve_effective_target(const std::filesystem::path& base_dir, std::string_view agent_id,
                                         const std::optional<std::string>& provider, std::string_view reference);
// A JSON string, or null.
nlohmann::json resolve_wire_protocol(const std::filesystem::path& base_dir, std::string_view provider,
                                     std::string_view model, const std::optional<std::string>& explicit_protocol);

// The models a discovery reported for a provider, kept with the loaded catalogue until its file
// is reloaded.
struct LiveModelList {
  std::chrono::steady_clock::time_point stored_at;
  nlohmann::json models;
};
// The list stored for the provider (id compared in ASCII lower case), if any.
std::optional<LiveModelList> stored_live_model_list(const std::filesystem::path& base_dir, std::string_view provider);
// Stores the provider's discovered models, only while the cached catalogue is still `catalogue`
// (what load_model_catalogue gave the caller before the discovery); false otherwise.
bool store_live_model_list(const std::filesystem::path& base_dir, std::string_view provider,
                           const std::shared_ptr<const nlohmann::json>& catalogue, nlohmann::json models);
// The stored list as model entries (an empty list when what was stored is no array), if any.
std::optional<nlohmann::json> live_model_list(const std::filesystem::path& base_dir, std::string_view provider);

}  // namespace vq::model
