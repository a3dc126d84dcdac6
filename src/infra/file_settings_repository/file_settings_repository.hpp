#pragma once
// The settings repository over the data directory D: providers and accounts (kept by the
// core extension "@velquine.core" in D/plugin/datas/@velquine.core/config.json), per-account
// use counts, the model settings document D/core/models.json and the user profile.
// Provider changes run inside a commit-journal transaction; the journal is recovered when
// the repository is opened.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs/file_stamp.hpp"
#include "domain/settings/settings_repository.hpp"
#include "infra/file_settings_repository/commit_journal.hpp"

namespace vq {

// The plugin runtime's synchronous call of one method of a WebAssembly component.
class ComponentInvoker {
 public:
  struct Result {
    enum class Kind { answer, unavailable, failure };
    Kind kind = Kind::unavailable;
    std::string text;  // the answer text, or the failure text
  };
  virtual ~ComponentInvoker() = default;
  virtual Result invoke_component_method(const std::filesystem::path& component, std::string_view method,
                                         std::string_view arguments_json,
                                         const std::map<std::string, std::string>& environment,
                                         const std::filesystem::path& data_dir) = 0;
};

// Stand-in until the plugin runtime exists: every call is "unavailable", so the repository
// edits config.json itself.
class UnavailableComponentInvoker final : public ComponentInvoker {
 public:
  Result invoke_component_method(const std::filesystem::path&, std::string_view, std::string_view,
                                 const std::map<std::string, std::string>&, const std::filesystem::path&) override {
    return {};
  }
};

// The process-wide runtime for the core extension: built by `build` on first use (at most
// once per process). When building throws, "wasm plugin runtime unavailable: <error>" is
// logged once and null is returned from then on.
std::shared_ptr<ComponentInvoker> core_plugin_runtime(const std::function<std::shared_ptr<ComponentInvoker>()>& build);

class FileSettingsRepository final : public ProviderSettingsRepository, public ModelSettingsRepository {
 public:
  // Runs the commit-journal recovery; its failure becomes the sticky failure. Never throws.
  // A null runtime means the core extension is unavailable.
  FileSettingsRepository(std::filesystem::path data_dir, std::shared_ptr<ComponentInvoker> core_runtime);

  nlohmann::json list_providers() override;
  // The stored provider list (cached while core/config.json is unchanged), an empty list when
  // it cannot be read (logged).
  std::shared_ptr<const nlohmann::json> shared_providers() override;
  // The cached list while core/config.json is unchanged; null when not cached, being changed or
  // after a sticky failure.
  std::shared_ptr<const nlohmann::json> shared_providers_at_once() override;
  std::string upsert_provider(const nlohmann::json& payload) override;
  bool delete_provider(std::string_view name) override;
  bool toggle_provider(std::string_view name, bool enabled) override;
  bool update_provider_proxy(std::string_view name, std::optional<std::string> proxy) override;
  std::uint64_t record_account_usage(std::string_view provider_name, std::string_view account_id) override;

  nlohmann::json get_model_settings() override;
  std::shared_ptr<const nlohmann::json> shared_model_settings() override;
  // The cached document while its files are unchanged; null as for shared_providers_at_once.
  std::shared_ptr<const nlohmann::json> shared_model_settings_at_once() override;
  void save_model_settings(const nlohmann::json& document) override;
  nlohmann::json update_category_settings(const nlohmann::json& patch) override;
  nlohmann::json update_root_settings(const nlohmann::json& patch) override;
  nlohmann::json get_user_profile() override;
  // The member `key` of core/models.json as stored (null when absent), for a setting the model
  // settings document does not carry. Fails as get_model_settings does on an unreadable file.
  nlohmann::json stored_model_setting(std::string_view key);

  const std::filesystem::path& data_dir() const { return data_dir_; }
  // The failure that blocks every operation until restart, if any.
  std::optional<std::string> sticky_failure() const { return sticky_.get(); }

  // Unlocked body of get_model_settings (callers hold the lock).
  std::shared_ptr<const nlohmann::json> load_model_settings_document();

 private:
  struct CoreCall;
  // The files the model settings document is made from, as last read.
  struct ModelSettingsStamps {
    FileStamp models, legacy, plugin;
    bool operator==(const ModelSettingsStamps&) const = default;
  };
  ModelSettingsStamps model_settings_stamps() const;
  // `cached` while `stamp()` equals `cached_stamp`, looked at without waiting: null when not
  // cached, after a sticky failure, or while a writer holds the lock.
  template <class Stamp, class StampOf>
  std::shared_ptr<const nlohmann::json> cached_at_once(const std::shared_ptr<const nlohmann::json>& cached,
                                                       const std::optional<Stamp>& cached_stamp, StampOf stamp) {
    if (sticky_.get()) return nullptr;
    std::shared_lock lock(lock_, std::try_to_lock);
    if (!lock) return nullptr;
    const Stamp now = stamp();
    std::lock_guard cache_lock(cache_mutex_);
    return cached && cached_stamp == now ? cached : nullptr;
  }
  using Change = std::function<nlohmann::json()>;

  void check_sticky() const;
  CoreCall call_core_extension(std::string_view method, const nlohmann::json& arguments);
  nlohmann::json read_core_config() const;
  void write_core_config(const nlohmann::json& value) const;
  void invalidate_provider_cache();
  FileStamp core_config_stamp() const;
  // Journals `files`, runs `change`, then commits or rolls back. Caller holds the lock.
  nlohmann::json run_provider_transaction(const std::vector<std::filesystem::path>& files, const Change& change);
  // Files (and their new contents) rewritten when provider `from` is renamed to `to`.
  std::vector<std::pair<std::filesystem::path, nlohmann::json>> prepare_rename_cascade(const std::string& from,
                                                                                       const std::string& to);
  bool change_named_provider(std::string_view method, const nlohmann::json& arguments,
                             const std::function<bool(nlohmann::json& providers)>& direct_edit, bool found_by_default);
  void save_model_settings_locked(const nlohmann::json& document);
  void sync_extension_versions(const nlohmann::json& document);

  std::filesystem::path data_dir_;
  std::shared_ptr<ComponentInvoker> core_runtime_;
  mutable std::shared_mutex lock_;
  std::mutex cache_mutex_;
  std::shared_ptr<const nlohmann::json> cached_providers_;
  std::optional<FileStamp> cached_stamp_;
  // Every turn resolves its model from this document: it is read and normalised again only
  // when one of its files changed.
  std::shared_ptr<const nlohmann::json> cached_model_settings_;
  std::optional<ModelSettingsStamps> cached_model_settings_stamps_;
  StickyFailure sticky_;
};

// Builds the repository (journal recovery first). Construction never fails.
std::shared_ptr<FileSettingsRepository> open_settings_repository(const std::filesystem::path& data_dir,
                                                                 std::shared_ptr<ComponentInvoker> core_runtime = nullptr);

// The storable model settings document: normalised "categories" ({} when missing) and the
// other stored keys that are present; everything else (e.g. "extensionVersions") dropped.
nlohmann::json normalize_model_settings(const nlohmann::json& document);

// A copy of a provider list fit for a client: every secret field ("key", "apiKey",
// "api_key") of each provider and of each of its accounts is masked, and so is the user
// information of its URLs ("baseUrl", "base_url", "proxy"); no secret survives.
nlohmann::json mask_provider_secrets(const nlohmann::json& providers);
// "••••" followed by the last four characters of the trimmed secret (only the bullets when
// it is shorter than five characters).
std::string mask_secret(std::string_view secret);
// Whether a secret sent back by a client is a masked placeholder rather than a credential.
bool is_masked_secret(const nlohmann::json& value);
// A URL with the user information of its authority masked ("http://••••@host:port/path"); a
// URL without user information comes back unchanged.
std::string mask_url_user_info(std::string_view url);
// Whether a URL's user information is the mask itself rather than a credential.
bool is_masked_url(std::string_view url);
// Masks the user information of the URL fields of a provider or account object in place.
void mask_provider_url_fields(nlohmann::json& object);

}  // namespace vq
