#pragma once
// The agents routes: list, read and save agents, open a session for an agent, list and save its
// memories. Every route needs the token and answers its own short refusal.
#include "open/http/server/router.hpp"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vq::http {

RouteSet agents_api_routes();

// Why a profile bound to a model group ("group:<id>") cannot be saved, none when it can: the
// group must exist in the text category and one of its members (the group itself, then its
// fallbacks unless degrading is off) must name an enabled provider and a supported protocol.
// A failure of `load_model_settings` (vq::Error) is returned as its text.
std::optional<std::string> model_group_failure(std::string_view model,
                                               const std::function<nlohmann::json()>& load_model_settings,
                                               const std::function<nlohmann::json()>& list_provider_instances);

}  // namespace vq::http
