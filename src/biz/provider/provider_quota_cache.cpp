#include <nlohmann/json.hpp>

#include "biz/provider/provider_service.hpp"
#include "common/error.hpp"
#include "common/log/log.hpp"
#include "common/util/ascii.hpp"
#include "common/util/unicode.hpp"

namespace vq::provider {

using nlohmann::json;

nlohmann::json provider_quota_document(std::string_view error_message) {
  nlohmann::json doc = nlohmann::json::object();
  doc["supportStatus"] = "error";
  doc["statusMessage"] = std::string(error_message);
  return doc;
}

void ProviderQuotaCache::advance_generation() {
  std::lock_guard lk(mutex_);
  ++generation_;
}

void ProviderQuotaCache::invalidate(const std::vector<std::string>& names) {
  std::lock_guard lk(mutex_);
  ++generation_;
  if (names.empty()) {
    entries_.clear();
    return;
  }
  std::erase_if(entries_, [&](const auto& entry) {
    for (const auto& name : names)
      if (ascii_iequals(trim(name), entry.first.first)) return true;
    return false;
  });
}

namespace {
[[noreturn]] void service_unavailable(std::string_view what) {
  throw Error("[UNAVAILABLE] provider service cannot " + std::string(what));
}
}  // namespace

json ProviderService::list_provider_summaries() { service_unavailable("list providers"); }
std::string ProviderService::upsert_provider(json) { service_unavailable("save providers"); }
bool ProviderService::delete_provider(const std::string&) { service_unavailable("delete providers"); }
bool ProviderService::toggle_provider(const std::string&, bool) { service_unavailable("toggle providers"); }
bool ProviderService::update_provider_proxy(const std::string&, std::optional<std::string>) {
  service_unavailable("change proxies");
}
json ProviderService::get_provider(const std::string&) { service_unavailable("read providers"); }
rt::Task<json> ProviderService::test_provider_connection(ProviderConnection) {
  service_unavailable("test connections");
  co_return json();
}

using SlotPtr = std::shared_ptr<ProviderQuotaCache::Slot>;

class QuotaCacheAccess {
 public:
  enum class Step { answer, join, lead };
  struct Decision {
    Step step = Step::answer;
    nlohmann::json answer;
    SlotPtr slot;
    bool refresh_behind = false;  // answer now, and `slot` leads a background refresh
  };

  static Decision decide(ProviderQuotaCache& c, const QuotaKey& key) {
    std::lock_guard lk(c.mutex_);
    const auto now = c.now_();
    auto live_slot = [&]() -> SlotPtr {
      auto it = c.in_flight_.find(key);
      return (it != c.in_flight_.end() && it->second->generation == c.generation_) ? it->second : nullptr;
    };
    auto new_slot = [&] {
      auto slot = std::make_shared<ProviderQuotaCache::Slot>(c.generation_);
      c.in_flight_[key] = slot;
      return slot;
    };
    if (auto it = c.entries_.find(key); it != c.entries_.end()) {
      const auto age = now - it->second.stored_at;
      if (age <= ProviderQuotaCache::kFresh) return {Step::answer, it->second.document, nullptr, false};
      if (age <= ProviderQuotaCache::kStale) {
        Decision d{Step::answer, it->second.document, nullptr, false};
        if (!live_slot()) {
          d.slot = new_slot();
          d.refresh_behind = true;
        }
        return d;
      }
    }
    if (auto slot = live_slot()) return {Step::join, nullptr, slot, false};
    return {Step::lead, nullptr, new_slot(), false};
  }

  static void finish(ProviderQuotaCache& c, const QuotaKey& key, const SlotPtr& slot,
                     const std::optional<nlohmann::json>& document) {
    {
      std::lock_guard lk(c.mutex_);
      if (document) {
        std::lock_guard slk(slot->mutex);
        slot->result = *document;
      }
      if (auto it = c.in_flight_.find(key); it != c.in_flight_.end() && it->second == slot) c.in_flight_.erase(it);
      // A lookup that started before an invalidation may hold the old key's answer.
      if (document && slot->generation == c.generation_ &&
          document->value("supportStatus", nlohmann::json()) != "error")
        c.entries_[key] = {c.now_(), *document};
    }
    slot->done.close();
  }
};

namespace {

// Leads one lookup. When the leader goes away without a result (its request dropped, or the
// lookup threw), the slot is abandoned: removed from the map and its waiters woken empty, so
// that one of them leads a new lookup.
class LeaderGuard {
 public:
  LeaderGuard(std::shared_ptr<ProviderService> service, QuotaKey key, SlotPtr slot)
      : service_(std::move(service)), key_(std::move(key)), slot_(std::move(slot)) {}
  LeaderGuard(const LeaderGuard&) = delete;
  LeaderGuard& operator=(const LeaderGuard&) = delete;
  ~LeaderGuard() {
    if (slot_) QuotaCacheAccess::finish(service_->quota_cache(), key_, slot_, std::nullopt);
  }
  void complete(const nlohmann::json& document) {
    store_provider_quota(*service_, key_, slot_, document);
    slot_.reset();
  }

 private:
  std::shared_ptr<ProviderService> service_;
  QuotaKey key_;
  SlotPtr slot_;
};

std::optional<std::string> account_arg(const QuotaKey& key) {
  return key.second.empty() ? std::nullopt : std::optional<std::string>(key.second);
}

rt::Task<nlohmann::json> lead_lookup(std::shared_ptr<ProviderService> service, QuotaKey key, SlotPtr slot) {
  LeaderGuard guard(service, key, slot);
  nlohmann::json doc = co_await service->lookup_provider_quota(key.first, account_arg(key));
  guard.complete(doc);
  co_return doc;
}

rt::Task<void> refresh_behind(std::shared_ptr<ProviderService> service, QuotaKey key, SlotPtr slot) {
  try {
    co_await lead_lookup(std::move(service), std::move(key), std::move(slot));
  } catch (const std::exception& e) {
    log::warn("velquined_biz::provider_quota", "background quota refresh failed", {{"error", e.what()}});
  }
}

}  // namespace

void store_provider_quota(ProviderService& service, const QuotaKey& key, const SlotPtr& slot,
                          const nlohmann::json& document) {
  QuotaCacheAccess::finish(service.quota_cache(), key, slot, document);
}

rt::Task<nlohmann::json> cached_provider_quota(std::shared_ptr<ProviderService> service, QuotaKey key) {
  for (;;) {
    auto d = QuotaCacheAccess::decide(service->quota_cache(), key);
    switch (d.step) {
      case QuotaCacheAccess::Step::answer:
        if (d.refresh_behind) rt::spawn(refresh_behind(service, key, d.slot));
        co_return d.answer;
      case QuotaCacheAccess::Step::lead:
        co_return co_await lead_lookup(service, key, d.slot);
      case QuotaCacheAccess::Step::join: {
        try {
          co_await d.slot->done.acquire();
        } catch (const rt::ClosedError&) {
        }
        std::lock_guard lk(d.slot->mutex);
        if (d.slot->result) co_return *d.slot->result;
        break;  // the leader was abandoned: start over
      }
    }
  }
}

}  // namespace vq::provider
