#pragma once
// The settings repository's synchronous calls of a method of the core extension's component,
// run on a plugin runtime of their own through the plugin sync worker.
#include <memory>

#include "infra/file_settings_repository/file_settings_repository.hpp"

namespace vq::plugin {

// Builds the runtime for the core extension. Throws vq::Error when it cannot be built.
std::shared_ptr<ComponentInvoker> build_core_component_invoker();

}  // namespace vq::plugin
