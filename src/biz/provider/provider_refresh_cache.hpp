#pragma once
// The process-wide record of provider model discoveries: per data directory, per provider
// instance id, when the models were last discovered and what came back (empty after a failed
// or timed-out discovery). The capability documents read it; the Connect capability methods
// refresh it at most every 15 seconds per provider.
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vq::provider {

inline constexpr auto kProviderRefreshInterval = std::chrono::seconds(15);

struct ProviderRefreshEntry {
  std::chrono::steady_clock::time_point discovered_at;
  nlohmann::json models;
};

std::optional<ProviderRefreshEntry> provider_refresh_lookup(const std::filesystem::path& data_dir,
                                                            const std::string& provider_id);
void provider_refresh_store(const std::filesystem::path& data_dir, const std::string& provider_id,
                            ProviderRefreshEntry entry);

}  // namespace vq::provider
