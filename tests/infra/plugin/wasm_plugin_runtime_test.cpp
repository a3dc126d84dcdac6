#include "infra/plugin/wasm_plugin_runtime.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/error.hpp"
#include "infra/plugin/plugin_component_invoker.hpp"
#include "infra/plugin/plugin_preparation.hpp"
#include "infra/plugin/plugin_sync_worker.hpp"
#include "infra/plugin/wat_components.hpp"
#include "support/error_of.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::plugin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using extension::PluginFrame;
using extension::PluginInvocation;
using test::WatPlugin;

// One plugin runtime for the whole file, like the daemon's.
std::shared_ptr<WasmPluginRuntime> plugins() {
  static std::shared_ptr<WasmPluginRuntime> runtime = WasmPluginRuntime::build();
  return runtime;
}

class WasmPlugins : public ::testing::Test {
 protected:
  fs::path component(const std::string& file, const WatPlugin& plugin) const {
    const fs::path path = dir_ / file;
    test::write_text(path, plugin.text());
    return path;
  }
  fs::path component(const std::string& file, const std::string& wat) const {
    const fs::path path = dir_ / file;
    test::write_text(path, wat);
    return path;
  }

  extension::PluginInvokeOutput invoke(PluginInvocation invocation) {
    return rt_->block_on(plugins()->invoke_plugin(std::move(invocation)));
  }
  std::string invoke_error(PluginInvocation invocation) {
    return test::error_of([&] { invoke(std::move(invocation)); });
  }
  static PluginInvocation call(const fs::path& path, std::string input = "{}") {
    PluginInvocation invocation;
    invocation.wasm_path = path;
    invocation.input = std::move(input);
    return invocation;
  }
  // Waits (bounded) until no call of the runtime holds a store any more.
  static bool stores_released() {
    for (int i = 0; i < 1000; ++i) {
      if (plugins()->live_stores() == 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  test::ScratchDir dir_;
  std::shared_ptr<rt::Runtime> rt_ = rt::Runtime::create({.worker_threads = 2});
};

TEST_F(WasmPlugins, NameAndInvokeAnswerAndTheCredentialIsMasked) {
  WatPlugin plugin;
  plugin.name = "wat-sk-123";
  auto invocation = call(component("echo.wat", plugin), R"({"key":"sk-123","text":"hello"})");
  invocation.credential = " sk-123 ";
  const auto out = invoke(invocation);
  EXPECT_EQ(out.plugin_name, "wat-***");
  EXPECT_EQ(out.output, R"({"key":"***","text":"hello"})");

  invocation.credential.reset();
  EXPECT_EQ(invoke(invocation).output, R"({"key":"sk-123","text":"hello"})");
}

TEST_F(WasmPlugins, TheGuestGetsItsEntryFunction) {
  struct Case {
    std::string input;
    std::optional<std::string> entry;
    std::string seen;
  };
  const std::vector<Case> cases = {
      {R"({ "b": 1,  "a": [1, 2] })", " run ", R"({"_entry_func":"run","a":[1,2],"b":1})"},
      {R"({"_entry_func":"old","x":true})", "new", R"({"_entry_func":"new","x":true})"},
      {"[1, 2]", "run", "[1, 2]"},
      {"not json", "run", "not json"},
      {R"({ "b": 1 })", "   ", R"({ "b": 1 })"},
      {R"({ "b": 1 })", std::nullopt, R"({ "b": 1 })"},
  };
  for (const Case& c : cases) EXPECT_EQ(inject_entry_func(c.input, c.entry), c.seen) << c.input;

  auto invocation = call(component("echo.wat", WatPlugin{}), cases[0].input);
  invocation.entry_func = cases[0].entry;
  EXPECT_EQ(invoke(invocation).output, cases[0].seen);
}

TEST_F(WasmPlugins, ComponentsThatDoNotFitFailAtInstantiation) {
  WatPlugin without_stream;
  without_stream.with_stream = false;
  WatPlugin invoke_not_a_function;
  invoke_not_a_function.invoke_export = R"((core module $not_a_func) (export "invoke" (core module $not_a_func)))";
  WatPlugin invoke_returns_number;
  invoke_returns_number.invoke_export =
      R"((func (export "invoke") (param "input" string) (result u32) (canon lift (core func $i "invoke") (memory (core memory $i "mem")) (realloc (core func $i "realloc")))))";
  WatPlugin imports_wasi_02;
  imports_wasi_02.imports = R"(  (import "wasi:io/poll@0.2.6" (instance (export "poll" (func (param "n" u32)))))
)";
  WatPlugin imports_log_as_async;
  imports_log_as_async.imports = R"(  (import "velquine:plugin/host@0.3.0" (instance (export "log" (func async (param "level" string) (param "message" string)))))
)";
  struct Case {
    std::string file;
    std::string wat;
    std::string message;
  };
  const std::string prefix = "failed to instantiate plugin component: ";
  const std::vector<Case> cases = {
      {"empty.wat", "(component)", prefix + "no export `invoke` found"},
      {"no-stream.wat", without_stream.text(), prefix + "no export `invoke-stream` found"},
      {"not-func.wat", invoke_not_a_function.text(), prefix + "export `invoke` is not a function"},
      {"typed.wat", invoke_returns_number.text(), prefix + "type-checking export func `invoke`"},
      {"wasi-p2.wat", imports_wasi_02.text(),
       prefix + "component imports instance `wasi:io/poll@0.2.6`, but a matching implementation was not found in the "
                "linker"},
      {"async-log.wat", imports_log_as_async.text(),
       prefix + "component imports instance `velquine:plugin/host@0.3.0`, but a matching implementation was not "
                "found in the linker"},
  };
  for (const Case& c : cases) {
    const fs::path path = component(c.file, c.wat);
    EXPECT_EQ(invoke_error(call(path)), c.message) << c.file;
    const std::string stream_error =
        test::error_of([&] { rt_->block_on(plugins()->invoke_plugin_stream(call(path))); });
    EXPECT_EQ(stream_error, c.message) << c.file;
  }
}

TEST_F(WasmPlugins, ATrapInNameEndsTheCallBeforeInvoke) {
  WatPlugin plugin;
  plugin.name_body = "(unreachable)";
  plugin.invoke_body = WatPlugin::kSpinBody;  // were invoke called, the call would never end
  const std::string error = invoke_error(call(component("trap.wat", plugin)));
  EXPECT_TRUE(error.starts_with("failed to call plugin export `name`: wasm trap: ")) << error;
  EXPECT_TRUE(stores_released());
}

TEST_F(WasmPlugins, DroppingTheCallStopsASpinningGuest) {
  WatPlugin plugin;
  plugin.invoke_body = WatPlugin::kSpinBody;
  const auto invocation = call(component("spin.wat", plugin));
  auto limited = rt::timeout(300ms, plugins()->invoke_plugin(invocation));
  EXPECT_EQ(rt_->block_on(std::move(limited)), std::nullopt);
  EXPECT_TRUE(stores_released());
}

TEST_F(WasmPlugins, MemoryGrowthPastTheLimitFailsWithoutATrap) {
  struct Case {
    int pages;
    std::string answer;
  };
  for (const Case& c : {Case{4800, "grow-failed"}, Case{3200, "grown"}}) {  // 300 MiB, 200 MiB
    WatPlugin plugin;
    plugin.invoke_body = WatPlugin::grow_body(c.pages);
    EXPECT_EQ(invoke(call(component("grow" + std::to_string(c.pages) + ".wat", plugin))).output, c.answer);
  }
}

TEST_F(WasmPlugins, ComponentsAreCompiledOncePerPathAndFileVersion) {
  const fs::path path = component("cached.wat", WatPlugin{});
  const auto compiled = [] { return plugins()->compiled_components(); };
  const std::uint64_t before = compiled();
  invoke(call(path));
  invoke(call(path));
  EXPECT_EQ(compiled(), before + 1);

  // Same length and modification time: the old compiled component stays.
  const auto stamp = fs::last_write_time(path);
  WatPlugin renamed;
  renamed.name = "wat-ohce";
  test::write_text(path, renamed.text());
  fs::last_write_time(path, stamp);
  EXPECT_EQ(invoke(call(path)).plugin_name, "wat-echo");
  EXPECT_EQ(compiled(), before + 1);

  // Touched: compiled again.
  fs::last_write_time(path, stamp + 2s);
  EXPECT_EQ(invoke(call(path)).plugin_name, "wat-ohce");
  EXPECT_EQ(compiled(), before + 2);

  // Another spelling of the same file is another entry.
  invoke(call(path.parent_path() / "." / path.filename()));
  EXPECT_EQ(compiled(), before + 3);
}

TEST_F(WasmPlugins, ComponentPaths) {
  const fs::path missing = dir_ / "missing.wasm";
  EXPECT_EQ(invoke_error(call(missing)), "specified wasm component does not exist: " + missing.string());
  const fs::path folder = dir_ / "folder.wasm";
  fs::create_directories(folder);
  EXPECT_TRUE(invoke_error(call(folder)).starts_with("failed to load plugin component " + folder.string() + ": "));

  // Without a path: the sample candidates, relative to the working folder.
  struct Cwd {
    fs::path saved = fs::current_path();
    ~Cwd() { fs::current_path(saved); }
  } restore;
  const fs::path work = dir_ / "a" / "b";
  fs::create_directories(work);
  fs::current_path(work);
  EXPECT_EQ(test::error_of([] { resolve_plugin_component_path(std::nullopt); }),
            "no wasm component found; checked plugins/velquine_plugin_sample.wasm and target/wasm32-wasip3");
  test::write_text(dir_ / "plugins/sample/target/wasm32-wasip3/debug/velquine_plugin_sample.wasm", "x");
  EXPECT_THROW(resolve_plugin_component_path(std::nullopt), Error);  // two levels up: not a candidate
  const fs::path debug = "plugins/sample/target/wasm32-wasip3/debug/velquine_plugin_sample.wasm";
  test::write_text(work / debug, "x");
  EXPECT_EQ(resolve_plugin_component_path(std::nullopt), debug);
  test::write_text(work / "plugins/velquine_plugin_sample.wasm", "x");
  EXPECT_EQ(resolve_plugin_component_path(std::nullopt), fs::path("plugins/velquine_plugin_sample.wasm"));
}

TEST_F(WasmPlugins, TheWritableFolderIsCreatedOrRefused) {
  auto invocation = call(component("echo.wat", WatPlugin{}));
  invocation.writable_dir = dir_ / "config" / "nested";
  invoke(invocation);
  EXPECT_TRUE(fs::is_directory(*invocation.writable_dir));

  test::write_text(dir_ / "plain-file", "x");
  invocation.writable_dir = dir_ / "plain-file";
  EXPECT_TRUE(invoke_error(invocation).starts_with("[FAILED_PRECONDITION] plugin writable dir " +
                                                   (dir_ / "plain-file").string() + " is not usable: "));
}

TEST_F(WasmPlugins, AStreamThatTheGuestClosesAtOnceEndsWithoutItems) {
  auto stream = rt_->block_on(plugins()->invoke_plugin_stream(call(component("echo.wat", WatPlugin{}))));
  EXPECT_EQ(rt_->block_on(stream->next()), std::nullopt);
}

TEST_F(WasmPlugins, SynchronousCallersWaitThroughTheSyncWorker) {
  const fs::path path = component("echo.wat", WatPlugin{});
  auto make_call = [path] { return plugins()->invoke_plugin(call(path, "plain")); };
  EXPECT_EQ(run_plugin_call_blocking(make_call).output, "plain");  // from a thread outside any runtime
  auto from_worker = [make_call]() -> rt::Task<std::string> { co_return run_plugin_call_blocking(make_call).output; };
  EXPECT_EQ(rt_->block_on(from_worker()), "plain");  // from a worker of a runtime
  auto failing = [&] { return plugins()->invoke_plugin(call(dir_ / "none.wasm")); };
  EXPECT_EQ(test::error_of([&] { run_plugin_call_blocking(failing); }),
            "specified wasm component does not exist: " + (dir_ / "none.wasm").string());
}

TEST_F(WasmPlugins, TheCoreInvokerNamesTheMethodAndTheDataFolder) {
  auto core = build_core_component_invoker();
  const fs::path data = dir_ / "datas" / "@velquine.core";
  const auto result = core->invoke_component_method(component("core.wat", WatPlugin{}), "list_providers",
                                                    R"({"a":1})", {{"VELQUINE_EXTENSION_CONFIG_DIR", "."}}, data);
  EXPECT_EQ(result.kind, ComponentInvoker::Result::Kind::answer);
  EXPECT_EQ(result.text, R"({"_entry_func":"list_providers","a":1})");
  EXPECT_TRUE(fs::is_directory(data));
}

}  // namespace
}  // namespace vq::plugin
