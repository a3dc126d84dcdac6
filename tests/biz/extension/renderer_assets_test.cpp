#include "biz/extension/renderer_assets.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "biz/extension/dynamic_loader.hpp"
#include "biz/tool/core_tool_registry.hpp"
#include "support/error_of.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::extension {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::error_of;
using test::write_text;

class RendererAssetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const json renderer{{"id", "view"}, {"title", "View"}, {"surface", "sandbox-frame"}, {"placements", {"sidebar"}},
                        {"entry", "ui/index.html"}};
    write_text(ext / "manifest.json",
               json{{"id", "@acme/view"}, {"name", "View"}, {"version", "1.0.0"}, {"renderers", {renderer}}}.dump());
    write_text(ext / "ui/index.html",
               "<html><script type='module' defer src=\"app.js\"></script>"
               "<script src=\"https://cdn.example/x.js\"></script>"
               "<link rel=\"stylesheet\" href=\"style.css?v=1\"></html>");
    write_text(ext / "ui/app.js", "let s = '</SCRIPT>';");
    write_text(ext / "ui/style.css", "body{}");
    write_text(ext / "ui/data.txt", "x");
    write_text(ext / "renderers/shared/common.css", "p{}");
    write_text(ext / "secret.json", "{}");
    fs::create_symlink(ext / "secret.json", ext / "ui/leak.json");
    auto registry = std::make_shared<tool::CoreToolRegistry>(std::vector<tool::SharedTool>{}, nullptr,
                                                             tool::ProviderToolHandles{}, nullptr);
    loader = std::make_shared<DynamicLoader>(registry, nullptr, nullptr);
    loader->load_extension_dir(ext);
  }
  RendererAsset serve(std::string_view renderer, std::string_view path, bool inline_page = false) {
    return serve_renderer_asset(*loader, "@acme/view", renderer, path, inline_page);
  }

  test::ScratchDir dir;
  fs::path ext = dir / "@acme.view";
  std::shared_ptr<DynamicLoader> loader;
};

TEST_F(RendererAssetsTest, ServesOnlyAllowedFilesOfTheRenderer) {
  const RendererAsset js = serve("view", "ui/app.js");
  EXPECT_EQ(js.content_type, "application/javascript; charset=utf-8");
  EXPECT_EQ(js.body, "let s = '</SCRIPT>';");
  EXPECT_EQ(serve("view", "renderers/shared/common.css").body, "p{}");  // the shared folder
  EXPECT_EQ(serve("view", "ui/app.js", true).body, js.body);            // inline only touches pages
  // A path missing from the extension folder is the renderer folder's; so is one whose link there
  // leads nowhere.
  EXPECT_EQ(serve("view", "app.js").body, js.body);
  fs::create_symlink(ext / "gone.css", ext / "style.css");
  EXPECT_EQ(serve("view", "style.css").body, "body{}");

  const std::pair<std::string, std::string> refused[] = {
      {"ui/../secret.json", "[INVALID_ARGUMENT] invalid renderer asset path segment in 'ui/../secret.json'"},
      {"ui//app.js", "[INVALID_ARGUMENT] invalid renderer asset path segment in 'ui//app.js'"},
      {"/ui/app.js", "[INVALID_ARGUMENT] invalid renderer asset path '/ui/app.js'"},
      {"c:/x.js", "[INVALID_ARGUMENT] invalid renderer asset path 'c:/x.js'"},
      {"ui/data.txt", "[INVALID_ARGUMENT] unsupported renderer asset extension for 'ui/data.txt'"},
      {"ui/missing", "[INVALID_ARGUMENT] unsupported renderer asset extension for 'ui/missing'"},
      {"secret.json", "[PERMISSION_DENIED] renderer asset 'secret.json' is outside renderer directory"},
      {"ui/leak.json", "[PERMISSION_DENIED] renderer asset 'ui/leak.json' is outside renderer directory"},
  };
  for (const auto& [path, error] : refused) EXPECT_EQ(error_of([&] { serve("view", path); }), error) << path;
  EXPECT_EQ(error_of([&] { serve("nope", "ui/app.js"); }).rfind("[NOT_FOUND] renderer 'nope'", 0), 0u);
}

TEST_F(RendererAssetsTest, InlinesLocalScriptsAndStylesheets) {
  const RendererAsset page = serve("view", "ui/index.html", true);
  EXPECT_EQ(page.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(page.body,
            "<html><script type=\"module\">\nlet s = '<\\/script>';\n</script>"
            "<script src=\"https://cdn.example/x.js\"></script>"
            "<style>\nbody{}\n</style></html>");
  EXPECT_EQ(serve("view", "ui/index.html").content_type, "text/html; charset=utf-8");
}

TEST_F(RendererAssetsTest, SizeLimit) {
  write_text(ext / "ui/big.json", std::string(kMaxRendererAssetBytes, ' '));
  EXPECT_EQ(serve("view", "ui/big.json").body.size(), kMaxRendererAssetBytes);
  write_text(ext / "ui/big.json", std::string(kMaxRendererAssetBytes + 1, ' '));
  EXPECT_EQ(error_of([&] { serve("view", "ui/big.json"); }), "[INVALID_ARGUMENT] renderer asset exceeds 8388608 bytes");
}

}  // namespace
}  // namespace vq::extension
