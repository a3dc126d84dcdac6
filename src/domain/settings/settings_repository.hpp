#pragma once
// The settings services the rest of the daemon sees: the configured model providers with
// their accounts, and the model settings document with the user profile. One object
// (FileSettingsRepository) implements both. Operations are synchronous file work; async
// callers run them on the blocking pool. Failures are thrown as vq::Error whose text starts
// with an upper-case code and a colon ("SETTINGS_INVALID_JSON: ...") or is a plain sentence.
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vq {

class ProviderSettingsRepository {
 public:
  virtual ~ProviderSettingsRepository() = default;

  // The stored provider objects, secrets included (the model calls need them): never hand
  // this list to a client as it is; mask it with mask_provider_secrets first. Never fails:
  // problems are logged and give an empty array. Accounts carry fresh "useCount" values.
  virtual nlohmann::json list_providers() = 0;
  // The same objects without fresh "useCount" values, shared and never changed: for readers
  // that never look at the accounts' counts.
  virtual std::shared_ptr<const nlohmann::json> shared_providers();
  // The same list when it is known current without reading or waiting for anything (a look at
  // a file's stamp at most), else null: for callers that would otherwise hand the read to a
  // blocking thread.
  virtual std::shared_ptr<const nlohmann::json> shared_providers_at_once() { return nullptr; }
  // Adds or replaces a provider (renaming it when "originalName" differs); returns its name.
  virtual std::string upsert_provider(const nlohmann::json& payload) = 0;
  // Each returns whether a provider of that name was found.
  virtual bool delete_provider(std::string_view name) = 0;
  virtual bool toggle_provider(std::string_view name, bool enabled) = 0;
  virtual bool update_provider_proxy(std::string_view name, std::optional<std::string> proxy) = 0;
  // Adds one use to (provider, account) and returns the new count (saturating).
  virtual std::uint64_t record_account_usage(std::string_view provider_name, std::string_view account_id) = 0;
};

class ModelSettingsRepository {
 public:
  virtual ~ModelSettingsRepository() = default;

  // The model settings document, always with "categories" and "extensionVersions" objects.
  virtual nlohmann::json get_model_settings() = 0;
  // The same document, shared and never changed: a caller that only reads it copies nothing.
  virtual std::shared_ptr<const nlohmann::json> shared_model_settings();
  // The same document when it is known current without reading or waiting for anything, else
  // null (as shared_providers_at_once).
  virtual std::shared_ptr<const nlohmann::json> shared_model_settings_at_once() { return nullptr; }
  virtual void save_model_settings(const nlohmann::json& document) = 0;
  // Each returns the whole document after the change.
  virtual nlohmann::json update_category_settings(const nlohmann::json& patch) = 0;
  virtual nlohmann::json update_root_settings(const nlohmann::json& patch) = 0;
  // The user profile; the default profile when the file is missing or not JSON. Never fails.
  virtual nlohmann::json get_user_profile() = 0;
};

}  // namespace vq
