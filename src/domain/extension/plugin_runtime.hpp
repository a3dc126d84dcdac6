#pragma once
// The runtime that calls functions of WebAssembly components shipped with extensions, and the
// slot through which runtime-backed tools reach the daemon's event publisher.
// `UnavailablePluginRuntime` stands in where no component runtime was built: it refuses every
// call.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/runtime/runtime.hpp"
#include "domain/event/event_publisher.hpp"

namespace vq::extension {

// A folder the guest may only read, seen under `guest_path`.
struct ReadOnlyDir {
  std::string guest_path;
  std::filesystem::path host_path;
  bool operator==(const ReadOnlyDir&) const = default;
};

// One medium a call may send by handle ("media://N") in a multipart body.
struct MediaHandleEntry {
  std::variant<std::string, std::filesystem::path> content;  // inline bytes | file
  std::string handle;
  std::string media_type;
  std::string file_name;
  bool operator==(const MediaHandleEntry&) const = default;
};

// The inputs of one plugin call.
struct PluginInvocation {
  std::string input;  // as a rule a JSON document
  std::optional<std::filesystem::path> wasm_path;  // absent: the sample component
  std::optional<std::string> entry_func;
  std::map<std::string, std::string> env;  // the guest's environment
  std::optional<std::filesystem::path> writable_dir;  // seen by the guest as "."
  std::vector<ReadOnlyDir> read_only_dirs;
  std::optional<nlohmann::json> permissions;  // where the network permissions are read from
  std::optional<std::string> credential;  // placed for "{{credential}}"; masked in results
  std::optional<std::string> allowed_base_url;
  std::optional<std::string> provider_proxy;
  std::vector<MediaHandleEntry> media_handles;
};

// What `invoke_plugin` answers: the plugin's name and its output text, both masked.
struct PluginInvokeOutput {
  std::string plugin_name;
  std::string output;
};

// One item of a streaming call: a frame as the guest wrote it, or an error text (always the
// last item).
struct PluginFrame {
  std::string text;
  bool error = false;
  bool operator==(const PluginFrame&) const = default;
};

// The frames of a streaming call as they arrive. Dropping the stream stops the plugin.
class PluginFrameStream {
 public:
  virtual ~PluginFrameStream() = default;
  // The next item, or nullopt once the call has ended and every item was read.
  virtual rt::Task<std::optional<PluginFrame>> next() = 0;
};

class PluginRuntime {
 public:
  virtual ~PluginRuntime() = default;
  // Both throw vq::Error with the failure message. A caller that wants a time limit drops the
  // task (or the stream), which stops the guest.
  virtual rt::Task<PluginInvokeOutput> invoke_plugin(PluginInvocation invocation) = 0;
  virtual rt::Task<std::unique_ptr<PluginFrameStream>> invoke_plugin_stream(PluginInvocation invocation) = 0;
  // Lets go of what the runtime made ahead for the next calls of components (an extension was
  // switched off, removed or replaced); the next call of each builds its instance afresh.
  virtual void release_prepared_instances() {}
};

// "[UNAVAILABLE] WebAssembly plugin runtime is not available on this platform"
inline constexpr std::string_view kPluginRuntimeUnavailable =
    "[UNAVAILABLE] WebAssembly plugin runtime is not available on this platform";

class UnavailablePluginRuntime final : public PluginRuntime {
 public:
  rt::Task<PluginInvokeOutput> invoke_plugin(PluginInvocation invocation) override;
  rt::Task<std::unique_ptr<PluginFrameStream>> invoke_plugin_stream(PluginInvocation invocation) override;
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
