// Connect methods for space capabilities, daemon information, the space and category settings
// (with the snapshot cache they share), mobile pairing and vault sync.
#include "biz/daemon/platform_record.hpp"
#include "biz/services/space_capability_service.hpp"
#include "biz/services/vault_sync_service.hpp"
#include "common/error.hpp"
#include "common/json/read.hpp"
#include "common/json/strict.hpp"
#include "common/util/unicode.hpp"
#include "domain/pairing/mobile_pairing.hpp"
#include "domain/settings/settings_repository.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/connect/handlers.hpp"
#include "open/http/rpc/rpc_internal.hpp"
#include "open/http/service_calls.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace vq::http {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
constexpr auto kSnapshotFresh = std::chrono::milliseconds(500);

// The last space settings document read, with the time it was read.
struct SettingsSnapshotCache {
  std::mutex mutex;
  std::optional<std::pair<json, Clock::time_point>> value;
};

SettingsSnapshotCache& settings_snapshot_cache() {
  static SettingsSnapshotCache cache;
  return cache;
}

std::optional<json> fresh_settings_snapshot() {
  auto& cache = settings_snapshot_cache();
  std::lock_guard lock(cache.mutex);
  if (cache.value && Clock::now() - cache.value->second < kSnapshotFresh) return cache.value->first;
  return std::nullopt;
}

void store_settings_snapshot(const json& document) {
  auto& cache = settings_snapshot_cache();
  std::lock_guard lock(cache.mutex);
  cache.value.emplace(document, Clock::now());
}

json category_view(const json& document) {
  json categories = json::object();
  std::uint64_t updated_at = 0;
  if (document.is_object()) {
    if (auto it = document.find("categories"); it != document.end()) categories = *it;
    if (auto it = document.find("updatedAtUnixMs"); it != document.end())
      updated_at = vq::json::unsigned_value(*it).value_or(0);
  }
  return {{"categories", std::move(categories)}, {"updatedAtUnixMs", updated_at}};
}

// Runs a settings write: success clears the snapshot; a message with the repository's
// invalid-argument prefix is the caller's fault, anything else a write failure.
Task<Response> settings_write(ConnectRequest req, std::string_view invalid_prefix,
                              std::function<json(ModelSettingsRepository&, const json&)> write) {
  auto settings = req.state->settings;
  auto body = [settings, request = std::move(req.request), prefix = std::string(invalid_prefix),
               write = std::move(write)]() -> Response {
    try {
      if (!settings) throw Error(rpc::unavailable("settings repository"));
      json answer = write(*settings, request);
      clear_settings_snapshot_cache();
      return connect_unary_json_response(answer);
    } catch (const Error& e) {
      const std::string_view message = e.what();
      if (!prefix.empty() && message.starts_with(prefix))
        return connect_error_response(400, "invalid_argument", message);
      return connect_error_response(500, "settings_write_failed", message);
    }
  };
  return run_blocking_dispatch(std::move(body));
}

}  // namespace

void clear_settings_snapshot_cache() {
  auto& cache = settings_snapshot_cache();
  std::lock_guard lock(cache.mutex);
  cache.value.reset();
}

json merge_space_settings(ModelSettingsRepository& settings, const json& patch) {
  json document = settings.update_root_settings(patch);
  clear_settings_snapshot_cache();
  return document;
}

namespace connect_methods {

json parsed_member_or_request(const json& request, std::initializer_list<std::string_view> names) {
  if (auto text = first_string_field(request, names)) {
    try {
      return vq::json::parse_value(*text);
    } catch (const vq::json::Error&) {
    }
  }
  return request;
}

Task<Response> space_capabilities(ConnectRequest req) {
  std::string space_id = first_string_field(req.request, {"spaceId", "space_id", "id"}).value_or("default");
  auto body = [service = req.state->space_capabilities, space_id = std::move(space_id)]() -> Response {
    try {
      if (!service) throw Error(rpc::unavailable("space capability service"));
      services::SpaceCapabilityDetail detail = service->capability_detail(space_id);
      json out = json::object();
      out["categories"] = detail.categories;
      out["providers"] = std::move(detail.providers);
      out["models"] = std::move(detail.models);
      out["snapshot"] = std::move(detail.snapshot);
      return connect_unary_json_response(out);
    } catch (const Error& e) {
      return connect_error_from(e);
    }
  };
  return run_blocking_dispatch(std::move(body));
}

Task<Response> daemon_info(ConnectRequest req) {
  const auto r = daemon::daemon_platform_record(req.state->started_at_unix_ms);
  co_return connect_unary_json_response({{"daemonVersion", r.version},
                                         {"platform", r.platform},
                                         {"processArchitecture", r.architecture},
                                         {"startedAtUnixMs", r.started_at_unix_ms}});
}

Task<Response> get_space_settings(ConnectRequest req) {
  auto body = [settings = req.state->settings]() -> Response {
    std::optional<json> document = fresh_settings_snapshot();
    if (!document) {
      try {
        if (!settings) throw Error(rpc::unavailable("settings repository"));
        document = settings->get_model_settings();
      } catch (const Error& e) {
        return connect_error_response(500, "settings_read_failed", e.what());
      }
      store_settings_snapshot(*document);
    }
    json categories = nullptr;
    if (document->is_object())
      if (auto it = document->find("categories"); it != document->end()) categories = *it;
    return connect_unary_json_response({{"categories", std::move(categories)}, {"settingsJson", document->dump()}});
  };
  return run_blocking_dispatch(std::move(body));
}

Task<Response> get_category_settings(ConnectRequest req) {
  auto body = [settings = req.state->settings]() -> Response {
    json document;
    try {
      if (!settings) throw Error(rpc::unavailable("settings repository"));
      document = settings->get_model_settings();
    } catch (const Error& e) {
      return connect_error_response(500, "settings_read_failed", e.what());
    }
    return connect_unary_json_response(category_view(document));
  };
  return run_blocking_dispatch(std::move(body));
}

Task<Response> save_category_settings(ConnectRequest req) {
  return settings_write(std::move(req),
                        "CATEGORY_SETTINGS_INVALID_ARGUMENT:", [](ModelSettingsRepository& s, const json& request) {
                          return category_view(s.update_category_settings(request));
                        });
}

Task<Response> update_space_settings(ConnectRequest req) {
  return settings_write(std::move(req),
                        "SPACE_SETTINGS_INVALID_ARGUMENT:", [](ModelSettingsRepository& s, const json& request) {
                          return merge_space_settings(s, request);
                        });
}

namespace {

// The document a whole-settings save stores: the text member parsed, else the request itself.
// Anything but a JSON object (no body at all, null, an array, a scalar, a text that is not an
// object) is refused: saved, it would replace the settings with empty ones. An empty body decodes
// as an empty request object, told apart from a body that is "{}" by the body itself.
std::optional<json> settings_document(const ConnectRequest& req) {
  if (auto text = first_string_field(req.request, {"settingsJson", "settings_json", "settings"})) {
    json parsed = vq::json::parse_value_or_discarded(*text);
    if (parsed.is_object()) return parsed;
    return std::nullopt;
  }
  if (!req.request.is_object() || (req.request.empty() && trim(req.body).empty())) return std::nullopt;
  return req.request;
}

}  // namespace

Task<Response> save_space_settings(ConnectRequest req) {
  auto document = settings_document(req);
  if (!document)
    co_return invalid_argument("[INVALID_ARGUMENT] the settings to save must be a JSON object (the request, or its "
                               "settingsJson text)");
  req.request = std::move(*document);
  // No prefix: every failure of a whole-document save is a write failure.
  auto write = settings_write(std::move(req), "", [](ModelSettingsRepository& s, const json& document) {
    s.save_model_settings(document);
    return json{{"success", true}};
  });
  co_return co_await std::move(write);
}

Task<Response> migrate_settings(ConnectRequest) {
  co_return connect_unary_json_response({{"success", true}});  // nothing is left to migrate
}

Task<Response> pairing_status(ConnectRequest) { co_return connect_unary_json_response(pairing::pairing_status()); }

Task<Response> pairing_code(ConnectRequest) {
  // Connect answers the expiry and the payload only; the code travels inside the payload.
  json answer = pairing::new_pairing_code();
  answer.erase("code");
  co_return connect_unary_json_response(answer);
}

Response get_vault_sync(const json&, const StatePtr& state) {
  std::optional<json> envelope;
  if (auto vault = state->vault) {
    try {
      envelope = vault->read_vault_sync();
    } catch (const Error&) {
      // An unreadable document counts as none stored.
    }
  }
  return connect_unary_json_response({{"success", true},
                                      {"vault", envelope ? *envelope : json(nullptr)},
                                      {"vaultJson", envelope ? compact_json_text(*envelope) : std::string()}});
}

Response push_vault_sync(const json& request, const StatePtr& state) {
  try {
    auto vault = state->vault;
    if (!vault) throw Error(rpc::unavailable("vault service"));
    const std::int64_t updated_at = vault->save_vault_sync(request);
    return connect_unary_json_response({{"success", true}, {"updatedAtUnixMs", updated_at}});
  } catch (const Error& e) {
    return invalid_argument(e.what());
  }
}

}  // namespace connect_methods
}  // namespace vq::http
