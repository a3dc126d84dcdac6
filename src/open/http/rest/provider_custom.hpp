#pragma once
// The custom-provider handlers of the provider REST routes (test, upsert, delete, toggle,
// proxy, list). The three-segment RPC hands its provider requests to the same handlers, so
// both faces answer alike.
#include "open/http/server/router.hpp"

#include <memory>
#include <string>

namespace vq::http {

enum class ProviderCustomOp { test, upsert, remove, toggle, proxy, list };

class ProviderCustomHandlers {
 public:
  virtual ~ProviderCustomHandlers() = default;
  // A complete reply, status and body as the REST route gives them.
  virtual Task<Response> handle(ProviderCustomOp op, std::shared_ptr<AppState> state, Headers headers,
                                std::string body) = 0;
};

}  // namespace vq::http
