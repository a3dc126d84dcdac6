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
#include <vector>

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
  // no longer joined and do not store their results.
  void advance_generation();
  // Advances the generation and drops the stored results of the named providers (compared
  // ignoring ASCII case), or of every provider when `names` is empty.
  void invalidate(const std::vector<std::string>& names);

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

// What the connection test is given: an endpoint, or a configured provider by name.
struct ProviderConnection {
  std::string base_url;
  std::string api_key;
  std::optional<std::string> proxy;
  std::string provider_name;
  std::string driver_key;
  std::optional<std::string> provider_type;
};

// The provider changes and views of the provider API. The blocking operations are marked;
// async callers run them on the blocking pool. Failures are vq::Error texts with a code.
class ProviderService {
 public:
  virtual ~ProviderService() = default;
  // The provider's quota document; failures are expressed inside it (`supportStatus`).
  virtual rt::Task<nlohmann::json> lookup_provider_quota(std::string instance_name,
                                                         std::optional<std::string> account_id) = 0;
  // None when the service runs without a driver executor.
  virtual std::shared_ptr<ProviderDriverExecutor> driver_executor() { return nullptr; }

  // Blocking. The instances as a client may see them (every credential masked).
  virtual nlohmann::json list_provider_summaries();
  // Blocking. Saves an instance merged with its stored counterpart; the stored name.
  virtual std::string upsert_provider(nlohmann::json request);
  // Blocking. Each returns whether the instance was found.
  virtual bool delete_provider(const std::string& name);
  virtual bool toggle_provider(const std::string& name, bool enabled);
  virtual bool update_provider_proxy(const std::string& name, std::optional<std::string> proxy);
  // Blocking. The stored instance of that exact (trimmed) name.
  virtual nlohmann::json get_provider(const std::string& name);
  // The probe of an endpoint: {success, latencyMs, models, modelObjects, errorMessage}.
  virtual rt::Task<nlohmann::json> test_provider_connection(ProviderConnection connection);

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
