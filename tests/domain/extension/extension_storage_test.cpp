#include "domain/extension/extension_storage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/fs/json_file.hpp"
#include "support/error_of.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::extension {
namespace {

namespace fs = std::filesystem;
using test::error_of;
using test::read_text;
using test::write_text;

TEST(ExtensionStorage, PrepareCreatesTheLayout) {
  test::ScratchDir dir;
  const ExtensionDirs dirs = prepare_extension_storage(dir.path());
  EXPECT_EQ(dirs, (ExtensionDirs{dir / "cache", dir / "plugin/files"}));
  EXPECT_TRUE(fs::is_directory(dirs.cache_dir));
  EXPECT_TRUE(fs::is_directory(dirs.extensions_dir));
  EXPECT_EQ(prepare_extension_storage(dir.path()), dirs);  // existing folders are fine

  write_text(dir / "blocked", "a file");
  EXPECT_EQ(error_of([&] { create_extension_dirs(dir / "blocked/cache", dir / "x"); }).rfind(
                "Failed to create cache dir " + (dir / "blocked/cache").string() + ": ", 0),
            0u);
  EXPECT_EQ(error_of([&] { create_extension_dirs(dir / "cache", dir / "blocked/files"); }).rfind(
                "Failed to create extensions dir " + (dir / "blocked/files").string() + ": ", 0),
            0u);
}

TEST(ExtensionStorage, DataRootAndVersionsPath) {
  struct Case {
    fs::path extensions_dir;
    std::optional<fs::path> root;
  };
  for (const Case& c : std::vector<Case>{{"/d/plugin/files", fs::path("/d")},
                                         {"/d/plugin/files/", fs::path("/d")},
                                         {"/plugin/files", fs::path("/")},
                                         {"/x/exts", std::nullopt},
                                         {"/d/files", std::nullopt},
                                         {"/", std::nullopt}})
    EXPECT_EQ(extensions_data_root(c.extensions_dir), c.root) << c.extensions_dir;
  EXPECT_EQ(plugin_json_path("/d"), fs::path("/d/plugin/plugin.json"));
}

TEST(ExtensionStorage, ParseExtensionRef) {
  struct Case {
    std::string_view text;
    std::string_view name;
    std::optional<std::string_view> version;
  };
  for (const Case& c : std::vector<Case>{{"  @org/name@1.2.0 ", "@org/name", "1.2.0"},
                                         {"@org.name", "@org.name", std::nullopt},
                                         {"\t@org/name\n", "@org/name", std::nullopt}}) {
    auto [name, version] = parse_extension_ref(c.text);
    EXPECT_EQ(name, c.name) << c.text;
    EXPECT_EQ(version, c.version) << c.text;
  }
  EXPECT_EQ(error_of([] { parse_extension_ref(""); }), "Extension id must not be empty");
  EXPECT_EQ(error_of([] { parse_extension_ref("   "); }), "Extension id must not be empty");
  EXPECT_EQ(error_of([] { parse_extension_ref(" org/name "); }), "plugin id 'org/name' must match @org/name or @org.name");
  EXPECT_EQ(error_of([] { parse_extension_ref("@org/name@1.x"); }),
            "plugin id '@org/name@1.x' must match @org/name or @org.name");
}

TEST(ExtensionStorage, VersionsDocumentRoundTrip) {
  test::ScratchDir dir;
  const fs::path files = dir / "plugin/files";
  const fs::path doc = dir / "plugin/plugin.json";

  // Forgetting what is not recorded writes nothing.
  set_extension_version(files, "@org/name", std::nullopt);
  EXPECT_FALSE(fs::exists(doc));

  // The first record creates the folder and a document with exactly that member, keyed by
  // the dotted id, pretty-printed without a trailing newline.
  set_extension_version(files, "@org/name", "1.2.0");
  EXPECT_EQ(read_text(doc), "{\n  \"packages\": {\n    \"@org.name\": \"1.2.0\"\n  }\n}");
  EXPECT_FALSE(fs::exists(dir / "plugin/plugin.json.tmp"));

  // The same version again leaves the file alone.
  const auto before = fs::last_write_time(doc);
  const auto inode = [&] {
    struct stat st {};
    ::stat(doc.c_str(), &st);
    return st.st_ino;
  };
  const auto ino = inode();
  set_extension_version(files, "@org.name", "1.2.0");
  EXPECT_EQ(fs::last_write_time(doc), before);
  EXPECT_EQ(inode(), ino);

  // Other members survive changes; forgetting removes just the one package.
  write_text(doc, R"({"schema": 2, "packages": {"@org.name": "1.2.0", "@a.b": 7}})");
  set_extension_version(files, "@z.z", "0.1.0");
  set_extension_version(files, "@org/name", std::nullopt);
  EXPECT_EQ(nlohmann::json::parse(read_text(doc)),
            nlohmann::json::parse(R"({"schema": 2, "packages": {"@a.b": 7, "@z.z": "0.1.0"}})"));

  // A null packages member is an empty one.
  write_text(doc, R"({"packages": null})");
  set_extension_version(files, "@a.b", "1.0.0");
  EXPECT_EQ(nlohmann::json::parse(read_text(doc)), nlohmann::json::parse(R"({"packages": {"@a.b": "1.0.0"}})"));

  // Any other folder keeps its versions in a plugin folder beside it.
  set_extension_version(dir / "x/exts", "@a.b", "2.0.0");
  EXPECT_TRUE(fs::exists(dir / "x/plugin/plugin.json"));
}

TEST(ExtensionStorage, BrokenVersionsDocumentsAreNeverOverwritten) {
  test::ScratchDir dir;
  const fs::path files = dir / "plugin/files";
  const fs::path doc = dir / "plugin/plugin.json";
  struct Case {
    std::string_view text;
    std::string_view error_prefix;
  };
  for (const Case& c : std::vector<Case>{{"[1]", "[CONFLICT] extension versions must be an object"},
                                         {R"({"packages": 3})", "[CONFLICT] packages must be an object"},
                                         {"{} x", "[CONFLICT] invalid extension versions: "},
                                         {"", "[CONFLICT] invalid extension versions: "}}) {
    write_text(doc, c.text);
    EXPECT_EQ(error_of([&] { set_extension_version(files, "@a.b", "1.0.0"); }).rfind(c.error_prefix, 0), 0u)
        << c.text;
    EXPECT_EQ(read_text(doc), c.text);
  }
  fs::remove(doc);
  fs::create_directories(doc);
  EXPECT_EQ(error_of([&] { set_extension_version(files, "@a.b", "1.0.0"); }).rfind("cannot read extension versions: ", 0),
            0u);
  EXPECT_EQ(error_of([] { set_extension_version("/", "@a.b", "1.0.0"); }),
            "[INVALID_ARGUMENT] extensions root has no parent");
}

TEST(ExtensionStorage, AtomicJsonWrite) {
  test::ScratchDir dir;
  const fs::path target = dir / "a/b/doc.json";
  write_json_file_atomically(target, nlohmann::json::parse(R"({"b": [1, {}], "a": "é", "c": {}})"));
  EXPECT_EQ(read_text(target), "{\n  \"a\": \"é\",\n  \"b\": [\n    1,\n    {}\n  ],\n  \"c\": {}\n}");
  EXPECT_EQ(fs::directory_iterator(target.parent_path())->path().filename(), "doc.json");  // no temporary left

  // A failed replacement leaves the old document and no temporary.
  fs::create_directories(dir / "busy/doc.json/inner");
  EXPECT_EQ(error_of([&] { write_json_file_atomically(dir / "busy/doc.json", nlohmann::json::object()); })
                .rfind("failed to replace " + (dir / "busy/doc.json").string() + ": ", 0),
            0u);
  EXPECT_FALSE(fs::exists(dir / "busy/doc.json.tmp"));

  write_text(dir / "file", "x");
  EXPECT_EQ(error_of([&] { write_json_file_atomically(dir / "file/doc.json", nlohmann::json::object()); })
                .rfind("failed to create " + (dir / "file").string() + ": ", 0),
            0u);
}

TEST(ExtensionStorage, CopyRefusesLinksAndSpecialFiles) {
  test::ScratchDir dir;
  const fs::path src = dir / "src";
  write_text(src / "manifest.json", "{}");
  write_text(src / "bin/run", "#!/bin/sh\n");
  fs::permissions(src / "bin/run", fs::perms(0750));
  fs::create_directories(src / "empty");
  write_text(dir / "out/manifest.json", "old contents that are longer");

  copy_dir_refusing_links(src, dir / "out");
  EXPECT_EQ(read_text(dir / "out/manifest.json"), "{}");
  EXPECT_EQ(read_text(dir / "out/bin/run"), "#!/bin/sh\n");
  // The owner's bits are kept (the execute bit a command tool needs); group and others get nothing
  // inside the private data directory.
  EXPECT_EQ(fs::status(dir / "out/bin/run").permissions(), fs::perms(0700));
  EXPECT_TRUE(fs::is_directory(dir / "out/empty"));

  copy_dir_refusing_links(src / "empty", dir / "out2");
  EXPECT_TRUE(fs::is_empty(dir / "out2"));

  // A link, even one pointing inside the bundle, and a pipe are refused.
  fs::create_symlink("../manifest.json", src / "bin/link");
  EXPECT_EQ(error_of([&] { copy_dir_refusing_links(src, dir / "out3"); }),
            "bundle contains symbolic link or special file");
  fs::remove(src / "bin/link");
  ASSERT_EQ(::mkfifo((src / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(error_of([&] { copy_dir_refusing_links(src, dir / "out4"); }),
            "bundle contains symbolic link or special file");
  EXPECT_NE(error_of([&] { copy_dir_refusing_links(dir / "missing", dir / "out5"); }), "<no error>");
}

TEST(ExtensionStorage, RenameAndWriteBytes) {
  test::ScratchDir dir;
  write_file_owned_bytes(dir / "a", "bytes");
  write_file_owned_bytes(dir / "a", "b");
  EXPECT_EQ(read_text(dir / "a"), "b");
  rename_owned_paths(dir / "a", dir / "b");
  EXPECT_EQ(read_text(dir / "b"), "b");
  EXPECT_EQ(error_of([&] { rename_owned_paths(dir / "a", dir / "c"); }), "No such file or directory (os error 2)");
  EXPECT_NE(error_of([&] { write_file_owned_bytes(dir / "no/such", "x"); }), "<no error>");
}

}  // namespace
}  // namespace vq::extension
