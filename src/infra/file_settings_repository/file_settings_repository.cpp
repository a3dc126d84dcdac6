#include "infra/file_settings_repository/file_settings_repository.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "common/error.hpp"
#include "common/log/log.hpp"
#include "common/util/ascii.hpp"
#include "common/util/unicode.hpp"
#include "infra/file_settings_repository/repository_internal.hpp"
#include "infra/file_settings_repository/settings_files.hpp"
#include "infra/file_settings_repository/settings_paths.hpp"

namespace vq {

namespace fs = std::filesystem;
using nlohmann::json;

std::shared_ptr<ComponentInvoker> core_plugin_runtime(const std::function<std::shared_ptr<ComponentInvoker>()>& build) {
  static std::once_flag once;
  static std::shared_ptr<ComponentInvoker> runtime;
  std::call_once(once, [&] {
    try {
      runtime = build();
    } catch (const std::exception& e) {
      log::warn(kSettingsLogTarget, std::string("wasm plugin runtime unavailable: ") + e.what());
    }
  });
  return runtime;
}

FileSettingsRepository::FileSettingsRepository(fs::path data_dir, std::shared_ptr<ComponentInvoker> core_runtime)
    : data_dir_(std::move(data_dir)), core_runtime_(std::move(core_runtime)) {
  if (auto failure = recover_commit_journal(data_dir_)) sticky_.record(*failure);
}

std::shared_ptr<FileSettingsRepository> open_settings_repository(const fs::path& data_dir,
                                                                 std::shared_ptr<ComponentInvoker> core_runtime) {
  return std::make_shared<FileSettingsRepository>(data_dir, std::move(core_runtime));
}

void FileSettingsRepository::check_sticky() const {
  if (auto failure = sticky_.get()) throw Error(*failure);
}

FileSettingsRepository::CoreCall FileSettingsRepository::call_core_extension(std::string_view method,
                                                                             const json& arguments) {
  fs::path component = settings_paths::core_component_primary(data_dir_);
  if (!settings_files::is_regular_file(component)) {
    component = settings_paths::core_component_secondary(data_dir_);
    if (!settings_files::is_regular_file(component)) return {CoreCall::Kind::unavailable, {}, {}};
  }
  if (!core_runtime_) return {CoreCall::Kind::unavailable, {}, {}};
  ComponentInvoker::Result result;
  try {
    result = core_runtime_->invoke_component_method(component, method, arguments.dump(),
                                                    {{"VELQUINE_EXTENSION_CONFIG_DIR", "."}},
                                                    settings_paths::core_extension_data_dir(data_dir_));
  } catch (...) {
    return {CoreCall::Kind::failure, {}, "core plugin thread panicked"};
  }
  switch (result.kind) {
    case ComponentInvoker::Result::Kind::unavailable: return {CoreCall::Kind::unavailable, {}, {}};
    case ComponentInvoker::Result::Kind::failure: return {CoreCall::Kind::failure, {}, std::move(result.text)};
    case ComponentInvoker::Result::Kind::answer: break;
  }
  if (vq::trim(result.text).empty()) return {CoreCall::Kind::answer, json::object(), {}};
  try {
    return {CoreCall::Kind::answer, settings_files::parse_json(result.text), {}};
  } catch (const Error& e) {
    return {CoreCall::Kind::failure, {}, std::string("core plugin returned non-json: ") + e.what()};
  }
}

json FileSettingsRepository::read_core_config() const {
  if (auto value = settings_files::read_json_lenient(settings_paths::core_config_path(data_dir_))) return *value;
  return json{{"providers", json::array()}};
}

void FileSettingsRepository::write_core_config(const json& value) const {
  settings_files::write_json_file(settings_paths::core_config_path(data_dir_), value);
}

void FileSettingsRepository::invalidate_provider_cache() {
  std::lock_guard lock(cache_mutex_);
  cached_providers_.reset();
  cached_stamp_.reset();
}

FileStamp FileSettingsRepository::core_config_stamp() const {
  return file_stamp(settings_paths::core_config_path(data_dir_));
}

json FileSettingsRepository::run_provider_transaction(const std::vector<fs::path>& files, const Change& change) {
  check_sticky();
  CommitJournal journal = begin_settings_transaction(data_dir_, files);
  json value;
  try {
    value = change();
  } catch (const std::exception& e) {
    invalidate_provider_cache();
    const std::string failure = e.what();
    try {
      rollback_settings_transaction(data_dir_, journal.files);
    } catch (const std::exception& r) {
      std::string text = "SETTINGS_ROLLBACK_FAILED: " + failure + "; commit journal restore failed: " + r.what();
      sticky_.record(text);
      throw Error(text);
    }
    try {
      remove_commit_journal(data_dir_);
    } catch (const std::exception&) {
      // A pending journal left behind restores the same contents again at the next start.
    }
    throw Error(failure);
  }
  invalidate_provider_cache();
  commit_settings_transaction(data_dir_, journal, sticky_);
  return value;
}

// ---------------------------------------------------------------- secrets

namespace {
constexpr std::string_view kBullet = "\xE2\x80\xA2";
constexpr std::string_view kMaskedUserInfo = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";
constexpr const char* kSecretFields[] = {"key", "apiKey", "api_key"};

// Where the user information of a URL's authority lies: from just after "://" (or the start)
// up to its last "@"; none when the authority has no "@".
std::optional<std::pair<std::size_t, std::size_t>> user_info_span(std::string_view url) {
  const auto scheme = url.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t end = url.find_first_of("/?#", start);
  const std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return std::make_pair(start, start + at);
}

bool is_utf8_lead(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

void mask_secret_fields(json& object) {
  if (!object.is_object()) return;
  for (const char* field : kSecretFields) {
    auto it = object.find(field);
    if (it == object.end() || it->is_null()) continue;
    if (it->is_string()) {
      if (!vq::trim(it->get_ref<const std::string&>()).empty())
        *it = mask_secret(it->get_ref<const std::string&>());
    } else {
      object.erase(it);  // a secret of another shape cannot be masked; leave it out
    }
  }
}
}  // namespace

std::string mask_secret(std::string_view secret) {
  std::string_view text = vq::trim(secret);
  std::size_t chars = 0;
  std::size_t tail_start = text.size();
  for (std::size_t i = text.size(); i > 0; --i) {
    if (is_utf8_lead(text[i - 1])) {
      ++chars;
      if (chars <= 4) tail_start = i - 1;
    }
  }
  std::string out;
  for (int i = 0; i < 4; ++i) out += kBullet;
  if (chars >= 5) out += text.substr(tail_start);
  return out;
}

bool is_masked_secret(const json& value) {
  if (!value.is_string()) return false;
  std::string_view text = vq::trim(value.get_ref<const std::string&>());
  if (text.find("***") != std::string_view::npos || text.find(kBullet) != std::string_view::npos) return true;
  return ascii_iequals(text, "redacted");  // ignoring ASCII case, by rule
}

std::string mask_url_user_info(std::string_view url) {
  const auto span = user_info_span(url);
  if (!span) return std::string(url);
  return std::string(url.substr(0, span->first)) + std::string(kMaskedUserInfo) + std::string(url.substr(span->second));
}

bool is_masked_url(std::string_view url) {
  const auto span = user_info_span(url);
  return span && url.substr(span->first, span->second - span->first) == kMaskedUserInfo;
}

void mask_provider_url_fields(json& object) {
  if (!object.is_object()) return;
  for (const char* field : kProviderUrlFields)
    if (auto it = object.find(field); it != object.end() && it->is_string())
      *it = mask_url_user_info(it->get_ref<const std::string&>());
}

json mask_provider_secrets(const json& providers) {
  json out = providers.is_array() ? providers : json::array();
  for (auto& provider : out) {
    mask_secret_fields(provider);
    mask_provider_url_fields(provider);
    if (provider.is_object()) {
      auto accounts = provider.find("accounts");
      if (accounts != provider.end() && accounts->is_array())
        for (auto& account : *accounts) {
          mask_secret_fields(account);
          mask_provider_url_fields(account);
        }
    }
  }
  return out;
}

}  // namespace vq
