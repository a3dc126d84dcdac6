#pragma once
// The settings repository's synchronous calls of a method of the core extension's component,
// run on a plugin runtime of their own through the plugin sync worker.
#include <memory>

#include "infra/file_settings_repository/file_settings_repository.hpp"

namespace vq::plugin {

// The runtime for the core extension; its engine is built by the first call, which fails (as a
// failure result) when it cannot be built.
std::shared_ptr<ComponentInvoker> build_core_component_invoker();

}  // namespace vq::plugin
