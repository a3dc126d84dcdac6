// Connect methods for extensions and bundles. Loading, unloading and deleting are flagged in
// the table as needing an extension id, which is checked before they run.
#include "biz/services/extension_service.hpp"
#include "common/error.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/connect/handlers.hpp"
#include "open/http/rpc/rpc.hpp"
#include "open/http/rpc/rpc_internal.hpp"
#include "open/http/service_calls.hpp"

#include <optional>
#include <string>
#include <utility>

namespace vq::http::connect_methods {
namespace {

std::string extension_id(const json& request) {
  return first_string_field(request, {"id", "extensionId", "extension_id"}).value_or("");
}

}  // namespace

Response list_extensions(const json&, const StatePtr& state) {
  auto extensions = state->extensions;
  const json summaries = extensions ? extensions->list_extension_summaries() : json::array();
  return connect_unary_json_response({{"extensions", summaries}, {"plugins", summaries}});
}

Response list_bundles(const json& request, const StatePtr& state) {
  auto extensions = state->extensions;
  json entries = json::array();
  if (extensions) {
    try {
      entries = extensions->list_bundle_entries(first_string_field(request, {"spaceId"}));
    } catch (const Error& e) {
      return connect_error_from(e);
    }
  }
  return connect_unary_json_response({{"bundles", entries}, {"plugins", entries}});
}

Response load_extension(const json& request, const StatePtr& state) {
  const std::string id = extension_id(request);
  auto extensions = state->extensions;
  if (!extensions) return invalid_argument(rpc::unavailable("extension service"));
  ExtensionLoadOutcome load = load_extension_by_id(*extensions, id);
  if (load.status == 404) return connect_error_response(404, "not_found", load.error);
  if (load.status != 200) return invalid_argument(load.error);
  return connect_unary_json_response({{"success", true}, {"id", id}, {"record", std::move(load.record)}});
}

Response unload_extension(const json& request, const StatePtr& state) {
  const std::string id = extension_id(request);
  try {
    auto extensions = state->extensions;
    if (!extensions) throw Error(rpc::unavailable("extension service"));
    extensions->unload_extension(id);
  } catch (const Error& e) {
    return invalid_argument(e.what());
  }
  return connect_unary_json_response({{"success", true}, {"id", id}});
}

Response delete_extension(const json& request, const StatePtr& state) {
  const std::string id = extension_id(request);
  try {
    auto extensions = state->extensions;
    if (!extensions) throw Error(rpc::unavailable("extension service"));
    extensions->delete_extension(id);
  } catch (const Error& e) {
    return connect_error_response(500, "internal", e.what());
  }
  return connect_unary_json_response({{"success", true}, {"id", id}});
}

}  // namespace vq::http::connect_methods
