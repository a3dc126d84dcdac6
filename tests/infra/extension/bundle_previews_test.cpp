#include "infra/extension/bundle_previews.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/util/time.hpp"
#include "domain/extension/bundle_install.hpp"
#include "infra/extension/test_bundles.hpp"
#include "support/error_of.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::extension {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::error_of;

const std::string kManifest = json{{"id", "@acme/pkg"}, {"name", "Pkg"}, {"version", "1.0.0"}}.dump();

TEST(BundlePreviews, LocalSourcesAndTheirErrors) {
  test::ScratchDir dir;
  const ExtensionDirs dirs = prepare_extension_storage(dir / "data");
  test::write_text(dir / "bundle/manifest.json", kManifest);

  const std::int64_t before = unix_ms();
  const json preview = preview_local_bundle_source(dirs.extensions_dir, "  " + (dir / "bundle").string() + " ");
  EXPECT_TRUE(preview["previewId"].get<std::string>().starts_with("prev_"));
  EXPECT_GE(preview["expiresAtUnixMs"].get<std::int64_t>(), before + kPreviewLifetimeMs);
  EXPECT_EQ(preview["installed"], false);
  const auto record = find_bundle_preview(preview["previewId"]);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->manifest_digest, preview["manifestDigest"]);

  // An identical installed copy counts as installed.
  install_bundle_dir(dirs, dir / "bundle", "@acme/pkg", preview["manifestDigest"].get<std::string>());
  EXPECT_EQ(preview_local_bundle_source(dirs.extensions_dir, (dir / "bundle").string())["installed"], true);

  const std::pair<std::string, std::string> cases[] = {
      {"   ", "[INVALID_ARGUMENT] bundle source is required"},
      {"https://x/a.tar.gz", "[INVALID_ARGUMENT] synchronous preview requires a local bundle source"},
      {"npm:pkg", "[INVALID_ARGUMENT] synchronous preview requires a local bundle source"},
      {"relative/dir", "[INVALID_ARGUMENT] source must be an absolute directory or @org/pkg@version coordinate"},
      {"@acme/none@1.0.0", "[NOT_FOUND] bundle source '@acme/none@1.0.0' not found in available roots"},
  };
  for (const auto& [source, error] : cases) {
    EXPECT_EQ(error_of([&] { preview_local_bundle_source(dirs.extensions_dir, source); }), error) << source;
  }
}

TEST(BundlePreviews, ArchivePreviewKeepsTheExtractedBundle) {
  test::ScratchDir dir;
  const ExtensionDirs dirs = prepare_extension_storage(dir / "data");
  test::write_text(dir / "dl.tar.gz", test::package_targz("pkg", {{"manifest.json", kManifest}}));
  const json preview = preview_bundle_archive(dir / "dl.tar.gz", dir / "staging/one", dirs.extensions_dir, "src",
                                              new_preview_id(), BundleRef{"@acme.pkg", "1.0.0"});
  EXPECT_FALSE(fs::exists(dir / "dl.tar.gz"));
  EXPECT_EQ(find_bundle_preview(preview["previewId"])->bundle_root, dir / "staging/one/pkg");

  // Another package than the one asked for: refused, staging removed.
  test::write_text(dir / "dl.tar.gz", test::package_targz("pkg", {{"manifest.json", kManifest}}));
  EXPECT_EQ(error_of([&] {
              preview_bundle_archive(dir / "dl.tar.gz", dir / "staging/two", dirs.extensions_dir, "src",
                                     new_preview_id(), BundleRef{"@acme.other", std::nullopt});
            }),
            "[INVALID_ARGUMENT] source manifest coordinate mismatch");
  EXPECT_FALSE(fs::exists(dir / "staging/two"));

  // At start-up no preview of a previous run is alive: its staging goes.
  fs::create_directories(dir / "staging/old");
  remove_stale_preview_staging(dir / "staging");
  EXPECT_FALSE(fs::exists(dir / "staging/old"));
  EXPECT_TRUE(fs::exists(dir / "staging/one"));  // still previewed
}

}  // namespace
}  // namespace vq::extension
