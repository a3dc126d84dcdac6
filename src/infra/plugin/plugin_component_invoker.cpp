#include "infra/plugin/plugin_component_invoker.hpp"

#include "infra/plugin/plugin_sync_worker.hpp"
#include "infra/plugin/wasm_plugin_runtime.hpp"

namespace vq::plugin {

namespace {

class WasmComponentInvoker final : public ComponentInvoker {
 public:
  explicit WasmComponentInvoker(std::shared_ptr<extension::PluginRuntime> runtime) : runtime_(std::move(runtime)) {}

  // The method is named to the component through "_entry_func" of the arguments.
  Result invoke_component_method(const std::filesystem::path& component, std::string_view method,
                                 std::string_view arguments_json, const std::map<std::string, std::string>& environment,
                                 const std::filesystem::path& data_dir) override {
    extension::PluginInvocation invocation;
    invocation.input = std::string(arguments_json);
    invocation.wasm_path = component;
    invocation.entry_func = std::string(method);
    invocation.env = environment;
    invocation.writable_dir = data_dir;
    auto call = [runtime = runtime_, invocation] { return runtime->invoke_plugin(invocation); };
    try {
      return {Result::Kind::answer, run_plugin_call_blocking(std::move(call)).output};
    } catch (const std::exception& e) {
      return {Result::Kind::failure, e.what()};
    }
  }

 private:
  std::shared_ptr<extension::PluginRuntime> runtime_;
};

}  // namespace

std::shared_ptr<ComponentInvoker> build_core_component_invoker() {
  return std::make_shared<WasmComponentInvoker>(wasm_plugin_runtime_on_first_use());
}

}  // namespace vq::plugin
