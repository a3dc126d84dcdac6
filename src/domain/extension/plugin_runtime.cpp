#include "domain/extension/plugin_runtime.hpp"

#include <mutex>

#include "common/error.hpp"

namespace vq::extension {

rt::Task<PluginInvokeOutput> UnavailablePluginRuntime::invoke_plugin(PluginInvocation) {
  throw Error(std::string(kPluginRuntimeUnavailable));
  co_return PluginInvokeOutput{};
}

rt::Task<std::unique_ptr<PluginFrameStream>> UnavailablePluginRuntime::invoke_plugin_stream(PluginInvocation) {
  throw Error(std::string(kPluginRuntimeUnavailable));
  co_return nullptr;
}

void EventPublisherSlot::set(std::shared_ptr<EventPublisher> publisher) {
  std::unique_lock lock(mutex_);
  publisher_ = std::move(publisher);
}

bool EventPublisherSlot::publish(DaemonEvent event) const {
  std::shared_lock lock(mutex_);
  if (!publisher_) return false;
  publisher_->publish(std::move(event));
  return true;
}

}  // namespace vq::extension
