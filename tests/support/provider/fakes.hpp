#pragma once
// Stand-ins for the provider services' tests: provider settings kept in memory (saves are
// stored, use counts recorded) and a driver executor that answers one-shot driver tools from
// a script per tool kind and counts the runs.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "biz/provider/provider_driver_executor.hpp"
#include "common/error.hpp"
#include "domain/provider/provider_instance.hpp"
#include "domain/settings/settings_repository.hpp"

namespace vq::test {

class MemoryProviderSettings final : public ProviderSettingsRepository {
 public:
  explicit MemoryProviderSettings(nlohmann::json providers = nlohmann::json::array()) : providers_(std::move(providers)) {}

  nlohmann::json list_providers() override {
    std::lock_guard lock(mutex_);
    return providers_;
  }
  std::string upsert_provider(const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    const std::string name = payload.value("name", "");
    const std::string original = payload.value("originalName", name);
    for (auto& p : providers_)
      if (p.value("name", "") == name || p.value("name", "") == original) {
        p = payload;
        return name;
      }
    providers_.push_back(payload);
    return name;
  }
  bool delete_provider(std::string_view name) override {
    std::lock_guard lock(mutex_);
    const auto before = providers_.size();
    nlohmann::json kept = nlohmann::json::array();
    for (auto& p : providers_)
      if (p.value("name", "") != name) kept.push_back(p);
    providers_ = kept;
    return kept.size() != before;
  }
  bool toggle_provider(std::string_view name, bool enabled) override {
    std::lock_guard lock(mutex_);
    for (auto& p : providers_)
      if (p.value("name", "") == name) {
        p["enabled"] = enabled;
        return true;
      }
    return false;
  }
  bool update_provider_proxy(std::string_view, std::optional<std::string>) override { return false; }
  std::uint64_t record_account_usage(std::string_view provider, std::string_view account) override {
    std::lock_guard lock(mutex_);
    uses_.push_back(std::string(provider) + ":" + std::string(account));
    used_.notify_all();
    return uses_.size();
  }
  std::vector<std::string> uses() {
    std::lock_guard lock(mutex_);
    return uses_;
  }
  // The uses once `n` are recorded (they are recorded off the call's path), sorted; what was
  // recorded by then if that takes longer than a test can wait.
  std::vector<std::string> wait_uses(std::size_t n) {
    std::unique_lock lock(mutex_);
    used_.wait_for(lock, std::chrono::seconds(10), [&] { return uses_.size() >= n; });
    std::vector<std::string> out = uses_;
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable used_;
  nlohmann::json providers_;
  std::vector<std::string> uses_;
};

// A model settings document kept in memory.
class MemoryModelSettings final : public ModelSettingsRepository {
 public:
  explicit MemoryModelSettings(nlohmann::json document = nlohmann::json::object()) : document_(std::move(document)) {}
  nlohmann::json get_model_settings() override {
    std::lock_guard lock(mutex_);
    return document_;
  }
  void save_model_settings(const nlohmann::json& document) override {
    std::lock_guard lock(mutex_);
    document_ = document;
  }
  nlohmann::json update_category_settings(const nlohmann::json&) override { return get_model_settings(); }
  nlohmann::json update_root_settings(const nlohmann::json&) override { return get_model_settings(); }
  nlohmann::json get_user_profile() override { return nlohmann::json::object(); }

 private:
  std::mutex mutex_;
  nlohmann::json document_;
};

class ScriptedDriverExecutor final : public provider::ProviderDriverExecutor {
 public:
  struct Run {
    provider::DriverToolKind kind;
    nlohmann::json arguments;
  };
  explicit ScriptedDriverExecutor(std::vector<extension::ProviderDriverSpec> drivers) : drivers_(std::move(drivers)) {}

  // The answers of the kind's runs in order; a string answer is thrown as the run's failure.
  void add(provider::DriverToolKind kind, nlohmann::json answer) {
    std::lock_guard lock(mutex_);
    answers_[kind].push_back(std::move(answer));
  }
  std::vector<Run> runs() {
    std::lock_guard lock(mutex_);
    return runs_;
  }

  std::optional<extension::ProviderDriverSpec> find_driver(const nlohmann::json& instance,
                                                           const std::optional<std::string>& wire) override {
    std::vector<provider::InstalledDriver> installed;
    for (const auto& d : drivers_) installed.push_back({"@acme.drivers", d});
    return provider::select_driver(installed, instance, wire);
  }
  rt::Task<nlohmann::json> run_tool_once(std::string, nlohmann::json) override {
    throw Error("[UNAVAILABLE] not scripted");
  }
  rt::Task<nlohmann::json> run_driver_tool_once(extension::ProviderDriverSpec, provider::DriverToolKind kind,
                                                nlohmann::json arguments) override {
    nlohmann::json answer;
    {
      std::lock_guard lock(mutex_);
      runs_.push_back({kind, arguments});
      auto& queue = answers_[kind];
      if (!queue.empty()) {
        last_[kind] = queue.front();
        queue.pop_front();
      }
      auto last = last_.find(kind);
      if (last == last_.end()) throw Error("no scripted answer");
      answer = last->second;  // once the script is used up, its last answer repeats
    }
    if (answer.is_string()) throw Error(answer.get<std::string>());
    co_return answer;
  }
  rt::Task<ToolStream> run_tool_streaming(std::string, nlohmann::json) override { throw Error("not scripted"); }
  rt::Task<ToolStream> run_driver_tool_streaming(extension::ProviderDriverSpec, provider::DriverToolKind,
                                                 nlohmann::json) override {
    throw Error("not scripted");
  }

 private:
  std::mutex mutex_;
  std::vector<extension::ProviderDriverSpec> drivers_;
  std::map<provider::DriverToolKind, std::deque<nlohmann::json>> answers_;
  std::map<provider::DriverToolKind, nlohmann::json> last_;
  std::vector<Run> runs_;
};

}  // namespace vq::test
