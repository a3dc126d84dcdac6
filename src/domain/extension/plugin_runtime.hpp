#pragma once
// The runtime that calls functions of WebAssembly components shipped with extensions, and the
// slot through which runtime-backed tools reach the daemon's event publisher. This build has no
// component runtime: `UnavailablePluginRuntime` refuses every call, so runtime-backed tools are
// registered like any other extension tool but fail when called.
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/runtime/runtime.hpp"
#include "domain/event/event_publisher.hpp"

namespace vq::extension {

// One call of a component export.
struct PluginInvocation {
  std::string extension_id;
  std::filesystem::path component_file;
  std::optional<std::string> entry_function;
  nlohmann::json arguments;  // without the daemon's reserved keys
};

// What `invoke` answers: the plugin's name and its output text.
struct PluginInvokeOutput {
  std::string plugin_name;
  std::string output;
};

// The frames of a streaming call, in order: a text, or an error text.
struct PluginFrame {
  std::string text;
  bool error = false;
};

class PluginRuntime {
 public:
  virtual ~PluginRuntime() = default;
  // Both throw vq::Error with the failure message.
  virtual rt::Task<PluginInvokeOutput> invoke_plugin(PluginInvocation invocation) = 0;
  virtual rt::Task<std::vector<PluginFrame>> invoke_plugin_stream(PluginInvocation invocation) = 0;
};

// "[UNAVAILABLE] WebAssembly plugin runtime is not available on this platform"
inline constexpr std::string_view kPluginRuntimeUnavailable =
    "[UNAVAILABLE] WebAssembly plugin runtime is not available on this platform";

class UnavailablePluginRuntime final : public PluginRuntime {
 public:
  rt::Task<PluginInvokeOutput> invoke_plugin(PluginInvocation invocation) override;
  rt::Task<std::vector<PluginFrame>> invoke_plugin_stream(PluginInvocation invocation) override;
};

// Empty until the daemon's wiring installs the publisher.
class EventPublisherSlot {
 public:
  void set(std::shared_ptr<EventPublisher> publisher);
  // Hands the event to the installed publisher; false when there is none.
  bool publish(DaemonEvent event) const;

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<EventPublisher> publisher_;
};

}  // namespace vq::extension
