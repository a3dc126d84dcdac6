#include "biz/provider/provider_refresh_cache.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace vq::provider {
namespace {

struct RefreshCache {
  std::mutex mu;
  std::map<std::string, std::map<std::string, ProviderRefreshEntry>> by_data_dir;
};

RefreshCache& cache() {
  static RefreshCache c;
  return c;
}

}  // namespace

std::optional<ProviderRefreshEntry> provider_refresh_lookup(const std::filesystem::path& data_dir,
                                                            const std::string& provider_id) {
  auto& c = cache();
  std::lock_guard lock(c.mu);
  auto dir = c.by_data_dir.find(data_dir.string());
  if (dir == c.by_data_dir.end()) return std::nullopt;
  auto it = dir->second.find(provider_id);
  if (it == dir->second.end()) return std::nullopt;
  return it->second;
}

void provider_refresh_store(const std::filesystem::path& data_dir, const std::string& provider_id,
                            ProviderRefreshEntry entry) {
  auto& c = cache();
  std::lock_guard lock(c.mu);
  c.by_data_dir[data_dir.string()][provider_id] = std::move(entry);
}

}  // namespace vq::provider
