#include "domain/extension/bundle_install.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "domain/extension/bundle_digest.hpp"
#include "domain/extension/source_bundles.hpp"
#include "support/error_of.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::extension {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::error_of;
using test::read_text;
using test::write_text;

void write_package(const fs::path& dir, const std::string& id, const std::string& version,
                   const std::string& file_name = "manifest.json") {
  write_text(dir / file_name, json{{"id", id}, {"name", "Pkg"}, {"version", version}}.dump());
  write_text(dir / "data" / "payload.txt", "payload " + version);
}

json versions(const fs::path& data_dir) { return json::parse(read_text(data_dir / "plugin/plugin.json")); }

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Sets VELQUINE_EXTENSION_ROOTS for one test.
struct RootsEnv {
  explicit RootsEnv(const std::string& value) { ::setenv("VELQUINE_EXTENSION_ROOTS", value.c_str(), 1); }
  ~RootsEnv() { ::unsetenv("VELQUINE_EXTENSION_ROOTS"); }
};

struct Fixture {
  test::ScratchDir dir;
  fs::path data = dir / "data";
  ExtensionDirs dirs = prepare_extension_storage(data);
  fs::path target = dirs.extensions_dir / "@acme.pkg";

  void install(const fs::path& bundle, const std::string& ref, const ExtensionLoadFn* loader = nullptr) {
    install_bundle_dir(dirs, bundle, ref, compute_bundle_digest(bundle).digest, loader);
  }
};

TEST(BundleDigest, DependsOnContentNamesAndFoldersOnly) {
  test::ScratchDir dir;
  write_text(dir / "a/x.txt", "one");
  write_text(dir / "a/sub/y.txt", "two");
  write_text(dir / "b/sub/y.txt", "two");  // created in the other order
  write_text(dir / "b/x.txt", "one");
  const BundleDigest a = compute_bundle_digest(dir / "a");
  EXPECT_EQ(a.digest.size(), 64u);
  EXPECT_EQ(a.digest, compute_bundle_digest(dir / "b").digest);

  write_text(dir / "b/x.txt", "onf");
  EXPECT_NE(compute_bundle_digest(dir / "b").digest, a.digest);
  write_text(dir / "b/x.txt", "one");
  fs::create_directory(dir / "b/empty");
  EXPECT_NE(compute_bundle_digest(dir / "b").digest, a.digest);
  fs::remove(dir / "b/empty");
  fs::rename(dir / "b/x.txt", dir / "b/z.txt");
  EXPECT_NE(compute_bundle_digest(dir / "b").digest, a.digest);

  write_text(dir / "a/manifest.json", "{\"id\":1}");
  EXPECT_EQ(compute_bundle_digest(dir / "a").manifest_json, "{\"id\":1}");
  fs::create_symlink("x.txt", dir / "a/link");
  EXPECT_EQ(error_of([&] { compute_bundle_digest(dir / "a"); }),
            "[INVALID_ARGUMENT] bundle contains symbolic link or special file");
}

TEST(BundleInstall, ReplacesThePreviousVersion) {
  Fixture f;
  write_package(f.dir / "v1", "@acme/pkg", "1.0.0");
  write_package(f.dir / "v2", "@acme/pkg", "1.1.0", "bundle.json");
  f.install(f.dir / "v1", "@acme/pkg@1.0.0");
  f.install(f.dir / "v2", "@acme/pkg");
  EXPECT_EQ(entries(f.dirs.extensions_dir), std::vector<std::string>{"@acme.pkg"});
  EXPECT_EQ(read_text(f.target / "data/payload.txt"), "payload 1.1.0");
  EXPECT_TRUE(fs::is_regular_file(f.target / "manifest.json"));  // bundle.json renamed
  EXPECT_FALSE(fs::exists(f.target / "bundle.json"));
  EXPECT_EQ(versions(f.data)["packages"]["@acme.pkg"], "1.1.0");

  // The installed folder itself: nothing copied, the version recorded.
  f.install(f.target, "@acme/pkg@1.1.0");
  EXPECT_EQ(entries(f.dirs.extensions_dir), std::vector<std::string>{"@acme.pkg"});
}

TEST(BundleInstall, RefusedInstallationsLeaveTheOldVersion) {
  Fixture f;
  write_package(f.dir / "v1", "@acme/pkg", "1.0.0");
  f.install(f.dir / "v1", "@acme/pkg");
  write_package(f.dir / "v2", "@acme/pkg", "2.0.0");
  const std::string digest = compute_bundle_digest(f.dir / "v2").digest;

  struct Case {
    std::string what;
    std::function<void()> change;
    std::string ref;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"wrong version", [] {}, "@acme/pkg@3.0.0", "[INVALID_ARGUMENT] source manifest does not match requested coordinate"},
      {"file changed", [&] { write_text(f.dir / "v2/data/payload.txt", "evil"); }, "@acme/pkg",
       "[CONFLICT] source changed during installation"},
      {"link added", [&] { fs::create_symlink("/etc/passwd", f.dir / "v2/data/link"); }, "@acme/pkg",
       "Failed to copy extension bundle from " + (f.dir / "v2").string() +
           " to staging dir: bundle contains symbolic link or special file"},
  };
  for (const Case& c : cases) {
    write_package(f.dir / "v2", "@acme/pkg", "2.0.0");
    fs::remove(f.dir / "v2/data/link");
    c.change();
    EXPECT_EQ(error_of([&] { install_bundle_dir(f.dirs, f.dir / "v2", c.ref, digest); }).rfind(c.error_prefix, 0), 0u)
        << c.what;
    EXPECT_EQ(read_text(f.target / "data/payload.txt"), "payload 1.0.0") << c.what;
    EXPECT_EQ(entries(f.dirs.extensions_dir), std::vector<std::string>{"@acme.pkg"}) << c.what;
  }

  // A package folder that is a link to elsewhere is never written through.
  fs::remove_all(f.target);
  fs::create_directory(f.dir / "elsewhere");
  fs::create_directory_symlink(f.dir / "elsewhere", f.target);
  fs::remove(f.dir / "v2/data/link");
  write_package(f.dir / "v2", "@acme/pkg", "2.0.0");
  EXPECT_EQ(error_of([&] { f.install(f.dir / "v2", "@acme/pkg"); }),
            "[INVALID_ARGUMENT] installed extension path contains a symbolic link");
  EXPECT_TRUE(fs::is_empty(f.dir / "elsewhere"));
}

TEST(BundleInstall, NestedSourceAndTargetAreRefused) {
  Fixture f;
  write_package(f.target / "inner", "@acme/pkg", "1.0.0");
  EXPECT_EQ(error_of([&] { f.install(f.target / "inner", "@acme/pkg"); }).rfind("Source directory ", 0), 0u);
  // A bundle folder that holds the extensions folder.
  write_package(f.data, "@acme/pkg", "1.0.0");
  EXPECT_EQ(error_of([&] { install_bundle_dir(f.dirs, f.data, "@acme/pkg", "x"); }),
            "[INVALID_ARGUMENT] target installation directory cannot be inside source bundle");
}

TEST(BundleInstall, FailedActivationIsTakenBack) {
  Fixture f;
  const ExtensionLoadFn failing = [](const fs::path&) { throw std::runtime_error("load failed"); };
  write_package(f.dir / "v1", "@acme/pkg", "1.0.0");
  // First installation: nothing stays.
  EXPECT_EQ(error_of([&] { f.install(f.dir / "v1", "@acme/pkg", &failing); }), "load failed");
  EXPECT_TRUE(fs::is_empty(f.dirs.extensions_dir));
  EXPECT_FALSE(versions(f.data)["packages"].contains("@acme.pkg"));

  // Over a previous version: that version is back, files and record.
  fs::path loaded;
  const ExtensionLoadFn ok = [&](const fs::path& p) { loaded = p; };
  f.install(f.dir / "v1", "@acme/pkg", &ok);
  EXPECT_EQ(loaded, f.target);
  write_package(f.dir / "v2", "@acme/pkg", "2.0.0");
  EXPECT_EQ(error_of([&] { f.install(f.dir / "v2", "@acme/pkg", &failing); }), "load failed");
  EXPECT_EQ(read_text(f.target / "data/payload.txt"), "payload 1.0.0");
  EXPECT_EQ(versions(f.data)["packages"]["@acme.pkg"], "1.0.0");
  EXPECT_EQ(entries(f.dirs.extensions_dir), std::vector<std::string>{"@acme.pkg"});
}

TEST(BundleInstall, InterruptedInstallationIsFinishedAtStart) {
  Fixture f;
  // Killed between moving the old version aside and committing the new one.
  write_package(f.dirs.extensions_dir / ".backup_0123", "@acme/pkg", "1.0.0");
  write_package(f.dirs.extensions_dir / ".tmp_install__acme_pkg_2_0_0_x", "@acme/pkg", "2.0.0");
  // Killed after the commit: the backup of another package is stale.
  write_package(f.dirs.extensions_dir / "@acme.other", "@acme/other", "2.0.0");
  write_package(f.dirs.extensions_dir / ".backup_4567", "@acme/other", "1.0.0");

  EXPECT_EQ(recover_interrupted_installs(f.dirs.extensions_dir), std::vector<std::string>{"@acme/pkg"});
  EXPECT_EQ(entries(f.dirs.extensions_dir), (std::vector<std::string>{"@acme.other", "@acme.pkg"}));
  EXPECT_EQ(read_text(f.target / "data/payload.txt"), "payload 1.0.0");
  EXPECT_EQ(versions(f.data)["packages"], (json{{"@acme.pkg", "1.0.0"}, {"@acme.other", "2.0.0"}}));
}

TEST(SeedBundledExtension, InstallsTheNewestBundledVersionOnce) {
  Fixture f;
  write_package(f.dir / "r1/@velquine.core", "@velquine/core", "2.0.0");
  write_package(f.dir / "r2/@velquine.core", "@velquine/core", "2.1.0");
  write_text(f.dir / "r3/@velquine.core/manifest.json", "not json");
  RootsEnv env((f.dir / "r3").string() + ":" + (f.dir / "r1").string() + "::" + (f.dir / "r2").string());

  EXPECT_EQ(seed_core_extension(f.data), "2.1.0");
  const fs::path core = f.dirs.extensions_dir / "@velquine.core";
  EXPECT_EQ(read_text(core / "data/payload.txt"), "payload 2.1.0");
  EXPECT_EQ(seed_core_extension(f.data), std::nullopt);  // current already
  EXPECT_EQ(versions(f.data)["packages"]["@velquine.core"], "2.1.0");

  // A newer installed copy is kept.
  write_package(core, "@velquine/core", "3.0.0");
  EXPECT_EQ(seed_core_extension(f.data), std::nullopt);
  EXPECT_EQ(versions(f.data)["packages"]["@velquine.core"], "3.0.0");
  EXPECT_EQ(seed_bundled_extension(f.data, kOpenAiCompatiblePackage), std::nullopt);  // none bundled here
}

}  // namespace
}  // namespace vq::extension
