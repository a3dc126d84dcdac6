#include "infra/plugin/wasm_plugin_runtime.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/log/capture.hpp"
#include "infra/plugin/plugin_component_invoker.hpp"
#include "infra/plugin/plugin_preparation.hpp"
#include "infra/plugin/plugin_sync_worker.hpp"
#include "infra/plugin/wat_components.hpp"
#include "support/build_paths.hpp"
#include "support/error_of.hpp"
#include "support/loopback_http_server.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::plugin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using extension::PluginFrame;
using extension::PluginInvocation;
using nlohmann::json;
using test::WatPlugin;

// A committed guest component of tests/fixtures/plugins.
fs::path guest(const std::string& name) {
  return fs::path(vq::test::source_dir()) / "tests/fixtures/plugins" / (name + ".wasm");
}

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
  std::unique_ptr<extension::PluginFrameStream> stream(PluginInvocation invocation) {
    return rt_->block_on(plugins()->invoke_plugin_stream(std::move(invocation)));
  }
  std::optional<PluginFrame> next(extension::PluginFrameStream& frames) { return rt_->block_on(frames.next()); }
  std::vector<PluginFrame> drain(extension::PluginFrameStream& frames) {
    std::vector<PluginFrame> items;
    while (auto item = next(frames)) items.push_back(std::move(*item));
    return items;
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
  // Texts the daemon's JSON reader refuses reach the guest unchanged.
  const std::string deep = "{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}";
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
      {R"({"x": 1e400})", "run", R"({"x": 1e400})"},
      {deep, "run", deep},
  };
  for (const Case& c : cases) EXPECT_EQ(inject_entry_func(c.input, c.entry), c.seen) << c.input;

  auto invocation = call(component("echo.wat", WatPlugin{}), cases[0].input);
  invocation.entry_func = cases[0].entry;
  EXPECT_EQ(invoke(invocation).output, cases[0].seen);
}

TEST(PluginNetworkPermissions, ReadFromTheNetworkMemberTheManifestPointerOrTheWholeValue) {
  const json network = {{"allow_outbound", true}, {"allowedHosts", {"api.example.com"}}};
  extension::NetworkPermissions expected;
  expected.allow_outbound = true;
  expected.allowedHosts = {"api.example.com"};
  for (const json& permissions : {json{{"network", network}},
                                  json{{"velquine", {{"permissions", {{"network", network}}}}}}, network}) {
    EXPECT_EQ(plugin_network_permissions(permissions), expected) << permissions;
  }
  EXPECT_EQ(plugin_network_permissions(std::nullopt), extension::NetworkPermissions{});
  EXPECT_EQ(plugin_network_permissions(json{{"network", "not an object"}}), extension::NetworkPermissions{});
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

  // First calls that come together wait for one compile rather than each compiling.
  const fs::path together = component("together.wat", WatPlugin{});
  auto all = [](std::shared_ptr<WasmPluginRuntime> runtime, fs::path path) -> rt::Task<std::size_t> {
    std::vector<rt::JoinHandle<extension::PluginInvokeOutput>> calls;
    for (int i = 0; i < 6; ++i) calls.push_back(rt::spawn(runtime->invoke_plugin(call(path))));
    std::size_t answered = 0;
    for (auto& c : calls) {
      auto joining = c.join();
      answered += (co_await std::move(joining)).plugin_name == "wat-echo" ? 1 : 0;
    }
    co_return answered;
  };
  EXPECT_EQ(rt_->block_on(all(plugins(), together)), 6u);
  EXPECT_EQ(compiled(), before + 4);
}

// Waits (bounded) until `runtime` keeps `count` instances made ahead.
bool spares_become(const WasmPluginRuntime& runtime, std::uint64_t count) {
  for (int i = 0; i < 1000; ++i) {
    if (runtime.spare_instances() == count) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A call that ends has the next instance of its component made ahead; the next call takes it,
// so every call still has a fresh instance of its own (a guest that grows its memory by 200
// MiB could not do it twice in one instance), one is kept per component at most, and it is
// neither live nor counted as a call's store. A changed component file, a call with another
// environment and a release each leave it unused.
TEST_F(WasmPlugins, AnInstanceMadeAheadServesOneCallOnly) {
  const std::shared_ptr<WasmPluginRuntime> runtime = WasmPluginRuntime::build();
  const auto run = [&](PluginInvocation invocation) {
    return rt_->block_on(runtime->invoke_plugin(std::move(invocation)));
  };
  WatPlugin plugin;
  plugin.invoke_body = WatPlugin::grow_body(3200);
  const fs::path path = component("ahead.wat", plugin);
  EXPECT_EQ(runtime->spare_instances(), 0u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(run(call(path)).output, "grown") << i;
    EXPECT_TRUE(spares_become(*runtime, 1)) << i;
    EXPECT_EQ(runtime->live_stores(), 0u);
  }

  // Another environment: the call builds its own instance; the spare made ahead goes.
  auto other = call(path);
  other.env = {{"K", "v"}};
  EXPECT_EQ(run(other).output, "grown");
  EXPECT_TRUE(spares_become(*runtime, 1));

  // A new version of the file is compiled and instantiated; what was made for the old one is not used.
  WatPlugin renamed = plugin;
  renamed.name = "wat-grown";
  test::write_text(path, renamed.text());
  fs::last_write_time(path, fs::last_write_time(path) + 2s);
  EXPECT_EQ(run(call(path)).plugin_name, "wat-grown");
  EXPECT_TRUE(spares_become(*runtime, 1));

  // A writable folder removed after the spare was made is there again for the call, as a new
  // store would make it.
  auto with_folder = call(path);
  with_folder.writable_dir = dir_ / "config";
  EXPECT_EQ(run(with_folder).output, "grown");
  EXPECT_TRUE(spares_become(*runtime, 1));
  fs::remove_all(dir_ / "config");
  EXPECT_EQ(run(with_folder).output, "grown");
  EXPECT_TRUE(fs::is_directory(dir_ / "config"));

  runtime->release_prepared_instances();
  EXPECT_EQ(runtime->spare_instances(), 0u);
  EXPECT_EQ(run(call(path)).output, "grown");
}

// A guest that looks for the file its input names in every folder it was given, in the order
// given (the writable folder first): it answers one character per folder, "1" when the file is
// there, "0" when not. It asks the file's metadata hash, which a read-only folder allows too.
constexpr const char* kFolderProbe = R"((component $C
  (type $frames (stream string))
  (import "wasi:filesystem/types@0.3.0" (instance $types
    (export "descriptor" (type $desc (sub resource)))
    (type $pf (flags "symlink-follow"))
    (export "path-flags" (type $pflags (eq $pf)))
    (type $mh (record (field "lower" u64) (field "upper" u64)))
    (export "metadata-hash-value" (type $mhv (eq $mh)))
    (type $ec (variant (case "access") (case "already") (case "bad-descriptor") (case "busy") (case "deadlock") (case "quota") (case "exist") (case "file-too-large") (case "illegal-byte-sequence") (case "in-progress") (case "interrupted") (case "invalid") (case "io") (case "is-directory") (case "loop") (case "too-many-links") (case "message-size") (case "name-too-long") (case "no-device") (case "no-entry") (case "no-lock") (case "insufficient-memory") (case "insufficient-space") (case "not-directory") (case "not-empty") (case "not-recoverable") (case "unsupported") (case "no-tty") (case "no-such-device") (case "overflow") (case "not-permitted") (case "pipe") (case "read-only") (case "invalid-seek") (case "text-file-busy") (case "cross-device") (case "other" (option string))))
    (export "error-code" (type $errc (eq $ec)))
    (type $hash_at (func async (param "self" (borrow $desc)) (param "path-flags" $pflags) (param "path" string)
                              (result (result $mhv (error $errc)))))
    (export "[method]descriptor.metadata-hash-at" (func (type $hash_at)))))
  (alias export $types "descriptor" (type $descriptor))
  (import "wasi:filesystem/preopens@0.3.0" (instance $preopens
    (alias outer $C $descriptor (type $d))
    (export "descriptor" (type $dd (eq $d)))
    (type $pair (tuple (own $dd) string))
    (type $list (list $pair))
    (export "get-directories" (func (result $list)))))
  (core module $libc
    (memory (export "mem") 1)
    (global $next (mut i32) (i32.const 4096))
    (func (export "realloc") (param i32 i32 i32 i32) (result i32)
      (local $at i32)
      (local.set $at (i32.and (i32.add (global.get $next) (i32.const 7)) (i32.const -8)))
      (global.set $next (i32.add (local.get $at) (local.get 3)))
      (local.get $at)))
  (core instance $libc (instantiate $libc))
  (core func $get_dirs (canon lower (func $preopens "get-directories") (memory (core memory $libc "mem")) (realloc (core func $libc "realloc"))))
  (core func $hash_at (canon lower (func $types "[method]descriptor.metadata-hash-at") (memory (core memory $libc "mem"))
                                   (realloc (core func $libc "realloc"))))
  (core func $new (canon stream.new $frames))
  (core func $dropw (canon stream.drop-writable $frames))
  (core module $m
    (import "libc" "mem" (memory 1))
    (import "host" "get-directories" (func $get_dirs (param i32)))
    (import "host" "hash-at" (func $hash_at (param i32 i32 i32 i32 i32)))
    (import "host" "stream-new" (func $stream_new (result i64)))
    (import "host" "drop-writable" (func $drop_writable (param i32)))
    (data (i32.const 8) "\10\00\00\00\05\00\00\00")
    (data (i32.const 16) "probe")
    (func (export "name") (result i32) (i32.const 8))
    (func (export "invoke") (param $ptr i32) (param $len i32) (result i32)
      (local $i i32) (local $n i32)
      (call $get_dirs (i32.const 64))
      (local.set $n (i32.load (i32.const 68)))
      (block $done
        (loop $each
          (br_if $done (i32.ge_u (local.get $i) (local.get $n)))
          (call $hash_at (i32.load (i32.add (i32.load (i32.const 64)) (i32.mul (local.get $i) (i32.const 12))))
                         (i32.const 0) (local.get $ptr) (local.get $len) (i32.const 256))
          (i32.store8 (i32.add (i32.const 512) (local.get $i))
                      (select (i32.const 48) (i32.const 49) (i32.load8_u (i32.const 256))))
          (local.set $i (i32.add (local.get $i) (i32.const 1)))
          (br $each)))
      (i32.store (i32.const 200) (i32.const 512))
      (i32.store (i32.const 204) (local.get $n))
      (i32.const 200))
    (func (export "invoke-stream") (param i32 i32) (result i32)
      (local $pair i64)
      (local.set $pair (call $stream_new))
      (call $drop_writable (i32.wrap_i64 (i64.shr_u (local.get $pair) (i64.const 32))))
      (i32.wrap_i64 (local.get $pair))))
  (core instance $host (export "get-directories" (func $get_dirs)) (export "hash-at" (func $hash_at))
                       (export "stream-new" (func $new)) (export "drop-writable" (func $dropw)))
  (core instance $i (instantiate $m (with "libc" (instance $libc)) (with "host" (instance $host))))
  (type $invoke_t (func async (param "input" string) (result string)))
  (func (export "name") (result string) (canon lift (core func $i "name") (memory (core memory $libc "mem")) (realloc (core func $libc "realloc"))))
  (func (export "invoke") (type $invoke_t) (canon lift (core func $i "invoke") (memory (core memory $libc "mem")) (realloc (core func $libc "realloc"))))
  (func (export "invoke-stream") (param "input" string) (result $frames)
    (canon lift (core func $i "invoke-stream") (memory (core memory $libc "mem")) (realloc (core func $libc "realloc")))))
)";

// A made-ahead instance holds the folders it opened. A settings folder removed and made again
// under the same path (a settings reset, a restore) is another folder: the next call sees the
// new one and its files, and the same holds for a read-only folder, one that appeared since
// included.
TEST_F(WasmPlugins, AnInstanceMadeAheadIsUsedOnlyWhileItsFoldersAreTheSame) {
  const std::shared_ptr<WasmPluginRuntime> runtime = WasmPluginRuntime::build();
  const auto run = [&](PluginInvocation invocation) {
    return rt_->block_on(runtime->invoke_plugin(std::move(invocation))).output;
  };
  const fs::path settings = dir_ / "datas" / "@acme.net";
  const fs::path shared = dir_ / "shared";
  auto probe = call(component("probe.wat", std::string(kFolderProbe)), "a.txt");
  probe.writable_dir = settings;
  probe.read_only_dirs = {{"/shared", shared}};
  fs::create_directories(settings);
  test::write_text(settings / "a.txt", "old");
  EXPECT_EQ(run(probe), "1");  // the read-only folder does not exist: not given
  ASSERT_TRUE(spares_become(*runtime, 1));
  EXPECT_EQ(run(probe), "1");  // the folders are the same: the spare serves
  ASSERT_TRUE(spares_become(*runtime, 1));

  // Removed, made again without the file, then with it.
  fs::remove_all(settings);
  fs::create_directories(settings);
  EXPECT_EQ(run(probe), "0");
  ASSERT_TRUE(spares_become(*runtime, 1));
  fs::remove_all(settings);
  fs::create_directories(settings);
  test::write_text(settings / "a.txt", "new");
  EXPECT_EQ(run(probe), "1");
  ASSERT_TRUE(spares_become(*runtime, 1));

  // A read-only folder that appears, then is replaced by one without the file.
  test::write_text(shared / "a.txt", "shared");
  EXPECT_EQ(run(probe), "11");
  ASSERT_TRUE(spares_become(*runtime, 1));
  fs::remove_all(shared);
  fs::create_directories(shared);
  EXPECT_EQ(run(probe), "10");
}

// Instances of a component take turns in the same memory slot; each starts from the
// component's image all the same. The guest looks at what the one before it would have left in
// its data segment, in the zeroed rest of its first page and in memory it grows (more written
// pages than a freed slot keeps in place, so some are given back), then leaves marks in all of
// them and answers "clean" or "dirty".
TEST_F(WasmPlugins, EveryInstanceOfAComponentStartsFromItsImage) {
  WatPlugin plugin;
  plugin.invoke_body = R"((local $seen i32)
      (local.set $seen (i32.or (i32.ne (i32.load8_u (i32.const 16)) (i32.const 119)) (i32.load (i32.const 40000))))
      (drop (memory.grow (i32.const 160)))
      (local.set $seen (i32.or (local.get $seen) (i32.or (i32.load (i32.const 100000))
                                                         (i32.or (i32.load (i32.const 5300000)) (i32.load (i32.const 9000000))))))
      (i32.store8 (i32.const 16) (i32.const 88))
      (i32.store (i32.const 40000) (i32.const 1))
      (memory.fill (i32.const 65536) (i32.const 1) (i32.const 5242880))
      (i32.store (i32.const 9000000) (i32.const 1))
      (i64.store (i32.const 208) (select (i64.const 0x7974726964) (i64.const 0x6e61656c63) (local.get $seen)))
      (i32.store (i32.const 200) (i32.const 208))
      (i32.store (i32.const 204) (i32.const 5))
      (i32.const 200))";
  const fs::path path = component("marks.wat", plugin);
  for (int i = 0; i < 12; ++i) {
    const auto out = invoke(call(path));
    EXPECT_EQ(out.plugin_name, "wat-echo") << i;  // `name` reads the data segment the last call changed
    EXPECT_EQ(out.output, "clean") << i;
  }
}

// More calls at once than the instance pool has room for: the one past it fails with a message
// that says so and takes no slot, and a call succeeds again once one ends. An instance made
// ahead for another component gives its slot up to a call rather than make it fail.
TEST_F(WasmPlugins, ACallPastTheInstancePoolFailsUntilAnotherEnds) {
  const std::shared_ptr<WasmPluginRuntime> runtime = WasmPluginRuntime::build();
  // Each stream's guest waits at its 17th frame until the reader takes one, holding its instance.
  const auto open = [&] { return rt_->block_on(runtime->invoke_plugin_stream(call(guest("echo"), R"({"count":40})"))); };
  std::vector<std::unique_ptr<extension::PluginFrameStream>> held;
  const auto fill = [&] {
    std::string refusal;
    while (refusal.empty() && held.size() < 2000) {
      try {
        held.push_back(open());
      } catch (const Error& e) {
        refusal = e.what();
      }
    }
    return refusal;
  };
  // Reads the last stream to its end: its call ends as calls do, and makes the next instance ahead.
  const auto finish_last = [&] {
    const std::vector<PluginFrame> rest = drain(*held.back());
    EXPECT_EQ(rest.empty() ? PluginFrame{} : rest.back(), (PluginFrame{"39"}));
    held.pop_back();
  };

  const std::string refusal = fill();
  ASSERT_FALSE(refusal.empty());
  const std::size_t capacity = held.size();
  EXPECT_GE(capacity, 100u);
  EXPECT_TRUE(refusal.starts_with("failed to instantiate plugin component: [UNAVAILABLE] too many plugin instances at once: "))
      << refusal;
  EXPECT_EQ(runtime->live_stores(), capacity);
  EXPECT_EQ(runtime->spare_instances(), 0u);
  EXPECT_EQ(test::error_of([&] { open(); }), refusal);

  finish_last();
  EXPECT_TRUE(spares_become(*runtime, 1));  // made in the slot the call gave back
  held.push_back(open());
  EXPECT_EQ(next(*held.back()), (PluginFrame{"0"}));
  EXPECT_EQ(runtime->spare_instances(), 0u);
  EXPECT_EQ(runtime->live_stores(), capacity);

  while (!held.empty()) finish_last();
  EXPECT_TRUE(spares_become(*runtime, 1));
  EXPECT_EQ(rt_->block_on(runtime->invoke_plugin(call(component("other.wat", WatPlugin{})))).plugin_name, "wat-echo");
  EXPECT_TRUE(spares_become(*runtime, 2));  // one for each component
  EXPECT_EQ(fill(), refusal);
  EXPECT_EQ(held.size(), capacity);
  EXPECT_EQ(runtime->spare_instances(), 0u);
  held.clear();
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

TEST_F(WasmPlugins, GetEnvAndListEnvAnswerFromTheCallsEnvironment) {
  auto invocation = call(guest("echo"));
  invocation.env = {{"B", "2"}, {"a", "x"}, {"A", "1"}};
  for (const auto& [name, expected] : std::vector<std::pair<std::string, json>>{{"A", "1"}, {"a", "x"}, {"b", nullptr}}) {
    invocation.input = json{{"getEnv", name}}.dump();
    const json out = json::parse(invoke(invocation).output);
    EXPECT_EQ(out["getEnv"], expected) << name;
    EXPECT_EQ(out["listEnv"], json::parse(R"([["A","1"],["B","2"],["a","x"]])"));
  }
  invocation.env.clear();
  EXPECT_EQ(json::parse(invoke(invocation).output)["listEnv"], json::array());
}

TEST_F(WasmPlugins, LogWritesOneEventPerCallWithTheCredentialMasked) {
  struct Case {
    std::string level;
    log::Level written;
  };
  const std::vector<Case> cases = {{"error", log::Level::error}, {"warn", log::Level::warn},
                                   {"debug", log::Level::debug}, {"info", log::Level::info},
                                   {"trace", log::Level::info},  {"ERROR", log::Level::info},
                                   {"Warn", log::Level::info},   {"", log::Level::info}};
  json entries = json::array();
  for (const Case& c : cases) entries.push_back(json{{"level", c.level}, {"message", "[" + c.level + "] key sk-9"}});
  auto invocation = call(guest("echo"), json{{"log", entries}}.dump());
  invocation.credential = "sk-9";
  {
    log::ScopedCapture logs;
    invoke(invocation);
    std::vector<log::CapturedEvent> events;
    for (auto& e : logs.events()) {
      if (e.target == kPluginLogTarget) events.push_back(e);
    }
    ASSERT_EQ(events.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(events[i].level, cases[i].written) << cases[i].level;
      EXPECT_EQ(events[i].message, "[" + cases[i].level + "] key ***");
    }
  }
  invocation.credential.reset();
  log::ScopedCapture logs;
  invoke(invocation);
  EXPECT_EQ(logs.find("[error] key sk-9").size(), 1u);
}

TEST_F(WasmPlugins, StreamedFramesArriveInOrderAndUnmasked) {
  auto invocation = call(guest("echo"), R"({"frames":["a","","key sk-9"],"count":3})");
  invocation.credential = "sk-9";
  auto frames = stream(invocation);
  const std::vector<PluginFrame> expected = {{"a"}, {""}, {"key sk-9"}, {"0"}, {"1"}, {"2"}};
  EXPECT_EQ(drain(*frames), expected);
}

TEST_F(WasmPlugins, AReaderThatStopsHoldsTheGuestAfterSixteenFrames) {
  log::ScopedCapture logs;
  auto frames = stream(call(guest("echo"), R"({"count":40,"logWrites":true})"));
  const auto writes = [&] {
    std::size_t n = 0;
    for (const auto& e : logs.events()) n += e.message.starts_with("wrote frame ") ? 1 : 0;
    return n;
  };
  const auto wait_for_writes = [&](std::size_t n) {
    for (int i = 0; i < 1000 && writes() < n; ++i) std::this_thread::sleep_for(10ms);
    return writes();
  };
  EXPECT_EQ(wait_for_writes(16), 16u);
  std::this_thread::sleep_for(200ms);  // room for a wrongful 17th write to show
  EXPECT_EQ(writes(), 16u);
  EXPECT_EQ(next(*frames), (PluginFrame{"0"}));
  EXPECT_EQ(wait_for_writes(17), 17u);
  EXPECT_EQ(drain(*frames).size(), 39u);
  EXPECT_EQ(wait_for_writes(40), 40u);
}

TEST_F(WasmPlugins, DroppingTheStreamStopsTheGuest) {
  auto frames = stream(call(guest("spin"), R"({"frameFirst":true})"));
  EXPECT_EQ(next(*frames), (PluginFrame{"spinning"}));
  frames.reset();
  EXPECT_TRUE(stores_released());
}

TEST_F(WasmPlugins, FailuresOfAStreamingGuestEndItsStream) {
  auto before = stream(call(guest("trap"), R"({"trap":"before"})"));
  auto items = drain(*before);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].error);
  EXPECT_TRUE(items[0].text.starts_with("failed to call plugin export `invoke-stream`: ")) << items[0].text;

  auto after = stream(call(guest("trap"), R"({"trap":"after","frames":2})"));
  items = drain(*after);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_FALSE(items[1].error);
  EXPECT_TRUE(items[2].error);
  EXPECT_TRUE(items[2].text.starts_with("plugin concurrent execution failed: ")) << items[2].text;
}

TEST_F(WasmPlugins, GuestsThatDoNotFitFailAtInstantiation) {
  const std::string prefix = "failed to instantiate plugin component: ";
  EXPECT_EQ(invoke_error(call(guest("no-stream"))), prefix + "no export `invoke-stream` found");
  EXPECT_TRUE(invoke_error(call(guest("async-log")))
                  .starts_with(prefix + "component imports instance `velquine:plugin/host@0.3.0`"));
  EXPECT_TRUE(invoke_error(call(guest("wasi-p2"))).starts_with(prefix + "component imports instance `wasi:"));
}

TEST_F(WasmPlugins, GuestTrapsTimeLimitsAndMemoryLimits) {
  EXPECT_TRUE(invoke_error(call(guest("trap"))).starts_with("failed to call plugin export `name`: "));
  auto skip_name = call(guest("trap"), R"({"trap":true})");
  skip_name.env = {{"TRAP_SKIP_NAME", "1"}};
  EXPECT_TRUE(invoke_error(skip_name).starts_with("failed to call plugin export `invoke`: "));

  auto limited = rt::timeout(300ms, plugins()->invoke_plugin(call(guest("spin"))));
  EXPECT_EQ(rt_->block_on(std::move(limited)), std::nullopt);
  EXPECT_TRUE(stores_released());

  EXPECT_EQ(json::parse(invoke(call(guest("grow"), R"({"mib":300})")).output)["grown"], false);
  EXPECT_EQ(json::parse(invoke(call(guest("grow"), R"({"mib":200})")).output)["grown"], true);
}

// A guest's request leaves from the thread that makes the call, before the call waits: it
// reaches the server even while the one worker of the runtime that awaits its answer is busy.
TEST_F(WasmPlugins, AGuestsRequestLeavesWithoutARuntimeThread) {
  test::LoopbackHttpServer server;
  server.on("/first", test::ScriptedResponse{.status = 200, .body = "ok"});
  auto invocation = call(guest("http"), json{{"request", {{"url", server.url("/first")}}}}.dump());
  invocation.permissions = json{{"network", {{"allowedHosts", {"127.0.0.1"}}}}};
  const auto one_worker = rt::Runtime::create({.worker_threads = 1});
  auto go = [](std::shared_ptr<WasmPluginRuntime> runtime, PluginInvocation inv,
               const test::LoopbackHttpServer* service) -> rt::Task<bool> {
    auto calling = rt::spawn(runtime->invoke_plugin(std::move(inv)));
    while (runtime->live_stores() == 0) co_await rt::sleep(1ms);
    // Holds the only worker until the request arrived (or 5 s passed).
    bool arrived = false;
    for (int i = 0; i < 500 && !arrived; ++i) {
      arrived = !service->requests().empty();
      if (!arrived) std::this_thread::sleep_for(10ms);
    }
    auto joining = calling.join();
    co_await std::move(joining);
    co_return arrived;
  };
  EXPECT_TRUE(one_worker->block_on(go(plugins(), std::move(invocation), &server)));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/first");
}

TEST_F(WasmPlugins, HttpThroughTheHostFunctions) {
  test::LoopbackHttpServer server;
  server.on("/hello", test::ScriptedResponse{.status = 200, .body = "hi there"});
  server.on("/chunks", test::ScriptedResponse{.status = 200, .chunks = {"ab", "cd"}});

  auto invocation = call(guest("http"), json{{"request", {{"url", server.url("/hello")}}}}.dump());
  EXPECT_TRUE(json::parse(invoke(invocation).output).contains("error"));  // no network permission

  invocation.permissions = json{{"network", {{"allowedHosts", {"127.0.0.1"}}}}};
  const json reply = json::parse(invoke(invocation).output);
  EXPECT_EQ(reply["status"], 200);
  EXPECT_EQ(reply["body"], "hi there");

  invocation.input = json{{"request", {{"url", server.url("/chunks")}}}, {"readSize", 1}}.dump();
  auto frames = stream(invocation);
  std::string body;
  std::vector<json> items;
  for (const PluginFrame& frame : drain(*frames)) {
    ASSERT_FALSE(frame.error) << frame.text;
    items.push_back(json::parse(frame.text));
  }
  ASSERT_GE(items.size(), 3u);
  EXPECT_EQ(items.front()["status"], 200);
  for (std::size_t i = 1; i + 1 < items.size(); ++i) {
    EXPECT_EQ(items[i]["len"], 1);  // never more than the guest asked for
    body += items[i]["chunk"].get<std::string>();
  }
  EXPECT_EQ(body, "abcd");
  EXPECT_EQ(items.back(), (json{{"end", true}, {"total", 4}}));
}

// A read the guest cancels closes its body stream: the cancel does not wait for the body, the
// next read sees the end, and the upstream connection is let go while the guest still holds
// the stream.
TEST_F(WasmPlugins, ACancelledBodyReadClosesTheStream) {
  test::LoopbackHttpServer server;
  server.on("/slow", test::ScriptedResponse{.status = 200,
                                            .chunks = std::vector<std::string>(100, std::string(1024, 'x')),
                                            .chunk_delay = 50ms});
  // Answers once the body's connection has ended (or after 5 s, when it is still open).
  server.on("/probe", [&server](const test::RecordedRequest&) {
    for (int i = 0; i < 500 && server.closed_connections() == 0; ++i) std::this_thread::sleep_for(10ms);
    return test::ScriptedResponse::whole(200, {}, server.closed_connections() > 0 ? "released" : "open");
  });
  auto invocation = call(guest("http"), json{{"request", {{"url", server.url("/slow")}}},
                                             {"cancelFirstRead", true},
                                             {"probe", {{"url", server.url("/probe")}}}}
                                            .dump());
  invocation.permissions = json{{"network", {{"allowedHosts", {"127.0.0.1"}}}}};
  auto frames = stream(invocation);
  std::vector<json> items;
  for (const PluginFrame& frame : drain(*frames)) {
    ASSERT_FALSE(frame.error) << frame.text;
    items.push_back(json::parse(frame.text));
  }
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0]["status"], 200);
  EXPECT_EQ(items[1], (json{{"cancel", "dropped"}, {"pending", true}, {"len", 0}}));
  EXPECT_EQ(items[2], (json{{"after", "dropped"}, {"len", 0}}));
  EXPECT_EQ(items[3]["probe"]["body"], "released");
}

}  // namespace
}  // namespace vq::plugin
