#include "domain/extension/source_bundles.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "support/error_of.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::extension {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::error_of;
using test::write_text;

void write_manifest_package(const fs::path& dir, const std::string& id, const std::string& version,
                   const std::string& file_name = "manifest.json") {
  write_text(dir / file_name, json{{"id", id}, {"name", "Pkg"}, {"version", version}}.dump());
}

struct ExtensionRootsEnv {
  explicit ExtensionRootsEnv(const std::string& value) { ::setenv("VELQUINE_EXTENSION_ROOTS", value.c_str(), 1); }
  ~ExtensionRootsEnv() { ::unsetenv("VELQUINE_EXTENSION_ROOTS"); }
};

TEST(SourceBundles, VersionOrder) {
  struct Case {
    const char* a;
    const char* b;
    std::strong_ordering expected;
  };
  const Case cases[] = {
      {"1.10.0", "1.2.0", std::strong_ordering::greater},
      {"2.0.0-beta.1", "2.0.0", std::strong_ordering::less},
      {"2.0.0-beta.2", "2.0.0-beta.10", std::strong_ordering::less},
      {"1.2.0+build.5", "1.2.0", std::strong_ordering::equal},
      {"1.0.0", "garbage", std::strong_ordering::greater},
      {"abc", "abd", std::strong_ordering::less},
  };
  for (const Case& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

TEST(SourceBundles, RootsComeFromTheEnvironmentAndTheExtensionsFolderOnly) {
  test::ScratchDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  fs::create_directories(dir / "exts");
  fs::create_directory_symlink(dir / "a", dir / "a-link");
  ExtensionRootsEnv env((dir / "b").string() + ":" + (dir / "a").string() + "::" + (dir / "a-link").string() + ":" +
               (dir / "missing").string());
  const fs::path base = fs::canonical(dir.path());
  // The working directory is never a root, whatever it holds.
  fs::create_directories(dir / "extensions");
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  const auto roots = extension_source_roots(dir / "exts");
  fs::current_path(cwd);
  EXPECT_EQ(roots, (std::vector<fs::path>{base / "b", base / "a", base / "exts"}));
}

TEST(SourceBundles, ResolveAndCatalog) {
  test::ScratchDir dir;
  const fs::path exts = dir / "exts";
  write_manifest_package(dir / "r1/@acme.pkg", "@acme/pkg", "1.2.0");
  write_manifest_package(dir / "r2/@acme.pkg", "@acme/pkg", "1.10.0", "bundle.json");
  write_manifest_package(dir / "r1/@acme.same", "@acme/same", "1.0.0+b1");
  write_manifest_package(dir / "r2/@acme.same", "@acme/same", "1.0.0");
  write_manifest_package(dir / "r1/@acme.wrong", "@acme/other", "1.0.0");
  write_manifest_package(exts / "@acme.inst", "@acme/inst", "1.0.0");
  write_manifest_package(dir / "r2/@acme.inst", "@acme/inst", "1.1.0");
  write_manifest_package(dir / "r1/.hidden", "@acme/hidden", "1.0.0");
  ExtensionRootsEnv env((dir / "r1").string() + ":" + (dir / "r2").string());
  const fs::path r1 = fs::canonical(dir / "r1"), r2 = fs::canonical(dir / "r2");

  EXPECT_EQ(resolve_bundle_source(exts, parse_bundle_source("@acme/pkg")), r2 / "@acme.pkg");
  EXPECT_EQ(resolve_bundle_source(exts, parse_bundle_source(" @acme.pkg@1.2.0 ")), r1 / "@acme.pkg");
  EXPECT_EQ(resolve_bundle_source(exts, parse_bundle_source("@acme/pkg@9.0.0")), std::nullopt);
  EXPECT_EQ(resolve_bundle_source(exts, parse_bundle_source("@acme/same")), r1 / "@acme.same");  // tie: earlier root
  EXPECT_EQ(error_of([&] { resolve_bundle_source(exts, parse_bundle_source("@acme/wrong")); }),
            "[INVALID_ARGUMENT] source manifest coordinate mismatch");
  EXPECT_EQ(error_of([&] { parse_bundle_source("acme"); }), "plugin id 'acme' must match @org/name or @org.name");

  const std::vector<json> catalog = scan_bundle_catalog(exts);
  std::map<std::string, json> by_id;
  for (const json& s : catalog) by_id[s["id"].get<std::string>()] = s;
  ASSERT_EQ(by_id.size(), 3u);  // the mismatched folder and the hidden one are not listed
  EXPECT_EQ(by_id["@acme/inst"]["installed"], true);
  EXPECT_EQ(by_id["@acme/inst"]["availableVersion"], "1.1.0");
  EXPECT_EQ(by_id["@acme/inst"]["updateAvailable"], true);
  EXPECT_EQ(by_id["@acme/pkg"]["installed"], false);
  EXPECT_EQ(by_id["@acme/pkg"]["availableVersion"], "1.10.0");
  EXPECT_EQ(catalog.front()["id"], "@acme/inst");  // package-id order
}

}  // namespace
}  // namespace vq::extension
