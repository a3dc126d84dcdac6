// A file named in a plugin call's media references is handed to the guest only from the folders
// that call may read; any other string reaches the guest as it was written.
#include <gtest/gtest.h>

#include <filesystem>

#include "biz/extension/dynamic_loader.hpp"
#include "common/util/base64.hpp"
#include "infra/extension/plugin_call_preparation.hpp"
#include "infra/extension/plugin_tool_runtime.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::extension {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(PluginMediaFiles, OnlyFilesInsideTheCallsFoldersBecomeMedia) {
  test::ScratchDir dir;
  const fs::path base = fs::canonical(dir.path());
  const fs::path workspace = base / "ws", shared = base / "shared", outside = base / "outside";
  test::write_text(workspace / "in.png", "inside");
  test::write_text(shared / "asset.png", "shared");
  test::write_text(outside / "secret.txt", "secret");
  fs::create_symlink(outside / "secret.txt", workspace / "leak.txt");
  fs::create_symlink(outside, workspace / "out");

  ToolSpec spec;
  spec.id = "run";
  spec.name = "Run";
  spec.kind = WasmToolKind{"tool.wasm", std::nullopt};
  const auto plugin = PluginToolRuntime::from_declaration("@org/tool", spec, base / "ext", base / "data", nullptr,
                                                          std::make_shared<UnavailablePluginRuntime>(), nullptr);
  tool::ToolCallContext turn;
  turn.workspace_root = workspace;
  turn.shared_asset_root = shared;
  const tool::ToolCallContext no_turn;

  const std::string data_url = "data:text/plain;base64," + base64_encode("hello");
  struct Case {
    std::string label;
    const tool::ToolCallContext* context;
    std::string reference;
    std::optional<std::variant<std::string, fs::path>> medium;  // none: the string is left as it is
  };
  const std::vector<Case> cases{
      {"relative, in the workspace", &turn, "in.png", workspace / "in.png"},
      {"absolute, in the workspace", &turn, (workspace / "in.png").string(), workspace / "in.png"},
      {"absolute, in the shared folder", &turn, (shared / "asset.png").string(), shared / "asset.png"},
      {"outside every folder", &turn, (outside / "secret.txt").string(), std::nullopt},
      {"climbing out", &turn, "../outside/secret.txt", std::nullopt},
      {"a link from inside leading out", &turn, "leak.txt", std::nullopt},
      {"a folder link from inside leading out", &turn, "out/secret.txt", std::nullopt},
      {"a system file", &turn, "/etc/passwd", std::nullopt},
      {"a folder, not a file", &turn, ".", std::nullopt},
      {"a data URL in a turn", &turn, data_url, std::string("hello")},
      {"a file without a turn", &no_turn, (workspace / "in.png").string(), std::nullopt},
      {"a data URL without a turn", &no_turn, data_url, std::string("hello")},
  };
  for (const Case& c : cases) {
    const auto bound = plugin_tool_for_call(*plugin, *c.context);
    const PluginInvocation p = build_plugin_invocation(*bound, json{{"input", {{"references", {c.reference}}}}});
    const json input = json::parse(p.input);
    if (!c.medium) {
      EXPECT_EQ(input["input"]["references"][0], c.reference) << c.label;
      EXPECT_TRUE(p.media_handles.empty()) << c.label;
      EXPECT_FALSE(input.contains("mediaHandles")) << c.label;
      continue;
    }
    EXPECT_EQ(input["input"]["references"][0], "media://0") << c.label;
    ASSERT_EQ(p.media_handles.size(), 1u) << c.label;
    EXPECT_EQ(p.media_handles[0].content, *c.medium) << c.label;
  }
}

}  // namespace
}  // namespace vq::extension
