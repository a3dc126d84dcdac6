#pragma once
// What the HTTP faces need of the provider service: the quota lookup of a provider instance
// with the cache in front of it, and the optional driver executor that runs extension tools.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "biz/provider/provider_driver_executor.hpp"
#include "common/runtime/runtime.hpp"
#include "common/runtime/sync.hpp"

namespace vq::provider {

// A quota document saying that the quota could not be read: `supportStatus` "error" and the
// message in `statusMessage`.
nlohmann::json provider_quota_document(std::string_view error_message);

// (trimmed instance name, trimmed account id or "").
using QuotaKey = std::pair<std::string, std::string>;

// The quota cache: results are reused for 15 s; for the next 15 s a stale result is answered at
// once while one refresh runs behind it; at most one lookup per key runs at a time; error
// results are never stored.
class ProviderQuotaCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kFresh = std::chrono::seconds(15);
  static constexpr auto kStale = std::chrono::seconds(30);

  // One lookup in progress; joiners wait until `done` is closed, then read `result` (none when
  // the leader was abandoned).
  struct Slot {
    explicit Slot(std::uint64_t gen) : generation(gen) {}
    std::uint64_t generation;
    std::mutex mutex;
    std::optional<nlohmann::json> result;
    rt::Semaphore done{0};
  };

  explicit ProviderQuotaCache(std::function<Clock::time_point()> now = [] { return Clock::now(); })
      : now_(std::move(now)) {}

  // Lookups that start after this belong to the new generation; older in-flight lookups are
  // no longer joined.
  void advance_generation();

 private:
  friend class QuotaCacheAccess;
  struct Entry {
    Clock::time_point stored_at;
    nlohmann::json document;
  };
  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::map<QuotaKey, Entry> entries_;
  std::map<QuotaKey, std::shared_ptr<Slot>> in_flight_;
  std::uint64_t generation_ = 0;
};

class ProviderService {
 public:
  virtual ~ProviderService() = default;
  // The provider's quota document; failures are expressed inside it (`supportStatus`).
  virtual rt::Task<nlohmann::json> lookup_provider_quota(std::string instance_name,
                                                         std::optional<std::string> account_id) = 0;
  // None when the service runs without a driver executor.
  virtual std::shared_ptr<ProviderDriverExecutor> driver_executor() { return nullptr; }

  ProviderQuotaCache& quota_cache() noexcept { return quota_cache_; }

 private:
  ProviderQuotaCache quota_cache_;
};

// Puts `document` into the slot, drops the slot from the in-flight map when it is still the
// registered one, stores the document unless its `supportStatus` is "error", wakes the waiters.
void store_provider_quota(ProviderService& service, const QuotaKey& key, const std::shared_ptr<ProviderQuotaCache::Slot>& slot,
                          const nlohmann::json& document);

// The quota document for `key` through the cache (the rules of ProviderQuotaCache).
rt::Task<nlohmann::json> cached_provider_quota(std::shared_ptr<ProviderService> service, QuotaKey key);

}  // namespace vq::provider
