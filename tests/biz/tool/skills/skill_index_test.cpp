#include "biz/tool/skills/skill_index.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "biz/tool/skills/skill_tools.hpp"
#include "common/runtime/runtime.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::tool::skills {
namespace {

using nlohmann::json;
using test::write_text;

class SkillIndexTest : public ::testing::Test {
 protected:
  test::ScratchDir dir;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);

  test::ScopedEnv home{"HOME", (dir / "home").string()};
  test::ScopedEnv data_dir{"VELQUINE_DATA_DIR", (dir / "data").string()};

  void SetUp() override {
    set_skill_index_clock([this] { return now; });
  }
  void TearDown() override { set_skill_index_clock(nullptr); }

  SkillSearchRoots roots() const { return {{dir / "ext"}, {dir / "local"}}; }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& e : load_skill_index(roots())) out.push_back(e.id);
    return out;
  }
  const SkillIndexEntry* find(const std::vector<SkillIndexEntry>& index, std::string_view id) {
    for (const auto& e : index)
      if (e.id == id) return &e;
    return nullptr;
  }
};

TEST_F(SkillIndexTest, DiscoversPackageAndLocalSkillsInScanOrder) {
  write_text(dir / "ext/acme/manifest.json", R"({"id": " @Acme/Tools ", "name": " Acme ", "description": "pkg",
    "skills": ["skills/pdf-tools", {"id": "Report-Gen", "name": " Reports ", "description": "from manifest",
               "promptTemplate": "  do it  "}]})");
  write_text(dir / "ext/acme/skills/pdf-tools/SKILL.md", "---\nname: Other\ndescription: PDF work\n---\nbody\n");
  write_text(dir / "ext/acme/skills/report_gen/SKILL.md", "# Report title\nno front matter\n");
  write_text(dir / "ext/acme/skills/Extra-One/SKILL.md", "---\nname: extra\n---\n");
  write_text(dir / "ext/acme/skills/no-md/readme.txt", "x");
  write_text(dir / "local/My-Skill/SKILL.md", "intro line\n# Title\nfirst para\nstill para\n\nlater\n");
  write_text(dir / "local/.hidden/SKILL.md", "x");
  write_text(dir / "local/bad name/SKILL.md", "x");
  std::filesystem::create_directories(dir / "local/empty");

  const auto index = load_skill_index(roots());
  ASSERT_EQ(index.size(), 4u);
  EXPECT_EQ(index[0].id, "@acme.tools:pdf_tools");
  EXPECT_EQ(index[0].slug, "pdf_tools");
  EXPECT_EQ(index[0].name, "pdf-tools");  // the string element's stem wins over the front matter
  EXPECT_EQ(index[0].declaredName, "Other");
  EXPECT_EQ(index[0].description, "PDF work");
  EXPECT_EQ(index[0].packageId, "@acme.tools");
  EXPECT_EQ(index[0].packageName, "Acme");
  EXPECT_EQ(index[0].packageDescription, "pkg");
  EXPECT_EQ(index[0].rootPath, dir / "ext/acme/skills/pdf-tools");
  EXPECT_TRUE(index[0].hasSkillMd);

  EXPECT_EQ(index[1].id, "@acme.tools:report_gen");
  EXPECT_EQ(index[1].name, "Reports");
  EXPECT_EQ(index[1].description, "from manifest");
  EXPECT_EQ(index[1].promptTemplate, "do it");
  EXPECT_EQ(index[1].declaredName, "");

  EXPECT_EQ(index[2].id, "@acme.tools:extra_one");
  EXPECT_EQ(index[2].name, "extra");

  EXPECT_EQ(index[3].id, "@local.skills:my-skill");
  EXPECT_EQ(index[3].slug, "my-skill");
  EXPECT_EQ(index[3].name, "Title");
  EXPECT_EQ(index[3].description, "intro line first para still para");
  EXPECT_EQ(index[3].packageName, "本机技能目录");
  EXPECT_EQ(index[3].packageDescription, "");

  EXPECT_EQ(skill_summary_json(index[3]),
            (json{{"id", "@local.skills:my-skill"}, {"slug", "my-skill"}, {"name", "Title"},
                  {"packageId", "@local.skills"}, {"description", "intro line first para still para"},
                  {"hasSkillMd", true}, {"rootPath", (dir / "local/My-Skill").string()},
                  {"skillMdPath", (dir / "local/My-Skill/SKILL.md").string()}}));
}

TEST_F(SkillIndexTest, UnusableDeclarationsAndDuplicates) {
  // One malformed element drops every declared skill; the folders still count.
  write_text(dir / "ext/a/manifest.json", R"({"id": "@a/one", "skills": [{"id": "x", "name": "x"}, 1]})");
  write_text(dir / "ext/a/skills/folder/SKILL.md", "# F\n");
  // A reserved prefix outside the core package is left out; a later package's duplicate id loses.
  write_text(dir / "ext/b/manifest.json", R"({"id": "@a.one", "skills": [{"id": "http.get", "name": "h"},
    {"id": "folder", "name": "dup", "path": "skills/folder"}]})");
  write_text(dir / "ext/b/skills/folder/SKILL.md", "# dup\n");
  // Nested up to three levels below the root; manifests without id contribute nothing.
  write_text(dir / "ext/c/d/e/manifest.json", R"({"id": "@deep.pkg"})");
  write_text(dir / "ext/c/d/e/skills/s1/SKILL.md", "# s\n");
  write_text(dir / "ext/f/g/h/i/manifest.json", R"({"id": "@too.deep"})");
  write_text(dir / "ext/f/g/h/i/skills/s2/SKILL.md", "# s\n");
  write_text(dir / "ext/j/manifest.json", R"({"name": "no id"})");
  write_text(dir / "ext/j/skills/s3/SKILL.md", "# s\n");
  EXPECT_EQ(ids(), (std::vector<std::string>{"@a.one:folder", "@deep.pkg:s1"}));
  EXPECT_EQ(load_skill_index(roots())[0].name, "F");
}

TEST_F(SkillIndexTest, ManifestSkillFallsBackToNamedFolders) {
  write_text(dir / "ext/p/manifest.json", R"({"id": "@p.q", "skills": [{"id": "@p.q:Data-Tool", "name": "D"},
    {"id": "escape", "name": "E", "path": "../outside"}]})");
  write_text(dir / "home/.agents/skills/DATA_TOOL/SKILL.md", "# from home\n");
  write_text(dir / "ext/outside/SKILL.md", "# outside\n");
  const auto index = load_skill_index(roots());
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index[0].skillMdPath, dir / "home/.agents/skills/DATA_TOOL/SKILL.md");
  // A path leaving the package finds no SKILL.md; the package folder is the root.
  EXPECT_EQ(index[1].id, "@p.q:escape");
  EXPECT_FALSE(index[1].skillMdPath);
  EXPECT_FALSE(index[1].hasSkillMd);
  EXPECT_EQ(index[1].rootPath, dir / "ext/p");
  EXPECT_EQ(index[1].description, "");
}

TEST_F(SkillIndexTest, FrontMatter) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  const std::vector<Case> cases = {
      {"---\nname: a\ndescription: |\n  one\n  two\n---\n", std::pair{"a", "one\ntwo"}},
      {"---\nname: a\ndescription: >\n  one\n\n  two\nother: x\n---\n", std::pair{"a", "one  two"}},
      {"---\nname: \"q\\u00e9\"\ndescription: 'it''s' \n---\n", std::pair{"qé", "it's"}},
      {"---\nname: plain # comment\ndescription: [list]\n---\n", std::pair{"plain", ""}},
      {"---\nname: first\nname: second\n---\n", std::pair{"second", ""}},
      {"---\nname: a\n", std::nullopt},
      {"---\nname:\n---\n", std::nullopt},
      {"---\nname: \"broken\n---\n", std::nullopt},
      {"# no block\n---\nname: a\n---\n", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto fm = parse_skill_front_matter_text(c.text);
    ASSERT_EQ(fm.has_value(), c.expected.has_value()) << c.text;
    if (fm) {
      EXPECT_EQ(fm->name, c.expected->first) << c.text;
      EXPECT_EQ(fm->description, c.expected->second) << c.text;
    }
  }
}

TEST_F(SkillIndexTest, TitleScanStopsAtBlankLineBeforeHeading) {
  write_text(dir / "local/a/SKILL.md", "loose text\n\n# Heading\nmore\n");
  write_text(dir / "local/b/SKILL.md", "# One\n# Two\npara\n# Three\n");
  const auto index = load_skill_index(roots());
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index[0].name, "a");
  EXPECT_EQ(index[0].description, "loose text");
  EXPECT_EQ(index[1].name, "One");
  EXPECT_EQ(index[1].description, "para");
}

TEST_F(SkillIndexTest, CacheIsReusedThenRevalidatedByModificationTimes) {
  const auto md = dir / "local/s/SKILL.md";
  write_text(md, "# Old\n");
  EXPECT_EQ(load_skill_index(roots())[0].name, "Old");
  const auto stamp = std::filesystem::last_write_time(md);

  // Fresh for 5 seconds: a changed file is not looked at.
  write_text(md, "# New\n");
  std::filesystem::last_write_time(md, stamp + std::chrono::seconds(10));
  now += std::chrono::seconds(4);
  EXPECT_EQ(load_skill_index(roots())[0].name, "Old");

  // Older than 5 seconds but with the same modification times: kept (and reconfirmed).
  std::filesystem::last_write_time(md, stamp);
  now += std::chrono::seconds(2);
  EXPECT_EQ(load_skill_index(roots())[0].name, "Old");

  // Reconfirmed just now, so even a real change waits for the next 5 seconds.
  std::filesystem::last_write_time(md, stamp + std::chrono::seconds(10));
  now += std::chrono::seconds(3);
  EXPECT_EQ(load_skill_index(roots())[0].name, "Old");
  now += std::chrono::seconds(2);
  EXPECT_EQ(load_skill_index(roots())[0].name, "New");

  // Reload makes a change visible at once.
  write_text(dir / "local/t/SKILL.md", "# T\n");
  EXPECT_EQ(load_skill_index(roots()).size(), 1u);
  const json reloaded = skill_reload(roots(), json{{"packageId", " skills "}});
  EXPECT_EQ(reloaded["total"], 2);
  EXPECT_EQ(reloaded["reloaded"], true);
  EXPECT_EQ(reloaded["preview"],
            "技能目录已重载（共 2 项；只预览前 5 项，按 ID 或关键词进一步读取）：\n@local.skills:s rootPath: " +
                (dir / "local/s").string() + " skillMdPath: " + md.string() + "\n@local.skills:t rootPath: " +
                (dir / "local/t").string() + " skillMdPath: " + (dir / "local/t/SKILL.md").string());
  EXPECT_EQ(skill_reload(roots(), json{{"packageId", "@other"}})["total"], 0);
}

TEST_F(SkillIndexTest, PackageFilter) {
  SkillIndexEntry e;
  e.packageId = "@acme.tools";
  for (const char* yes : {"", "  ", "tools", "acme.tools", "@acme/tools", "@@ACME.TOOLS"})
    EXPECT_TRUE(package_filter_matches(e, std::string(yes))) << yes;
  for (const char* no : {"acme", "ols", "@acme"}) EXPECT_FALSE(package_filter_matches(e, std::string(no))) << no;
  EXPECT_TRUE(package_filter_matches(e, std::nullopt));
}

TEST_F(SkillIndexTest, SearchRootsTakeExistingFoldersOnce) {
  std::filesystem::create_directories(dir / "data/plugin/files");
  std::filesystem::create_directories(dir / "home/.velquine/plugin/files");
  std::filesystem::create_directories(dir / "home/.agents/skills");
  // An "extensions" folder above the working directory is not one of them.
  std::filesystem::create_directories(dir / "extensions");
  std::filesystem::create_directories(dir / "a/b");
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir / "a/b");
  const SkillSearchRoots r = skill_search_roots();
  std::filesystem::current_path(before);
  const std::vector<std::filesystem::path> expected{dir / "data/plugin/files", dir / "home/.velquine/plugin/files"};
  EXPECT_EQ(r.extensionRoots, expected);
  EXPECT_EQ(r.skillRoots, std::vector<std::filesystem::path>{dir / "home/.agents/skills"});
}

// The reload tool scans the folders that exist when it runs: a plugin folder created after the
// tool set was built (the first extension installed under the home directory) is listed at once,
// as skill.read, which looks for its folders at every call, already sees it.
TEST_F(SkillIndexTest, ReloadScansFoldersCreatedAfterTheToolWasBuilt) {
  auto runtime = rt::Runtime::create({.worker_threads = 1});
  const SkillReloadTool tool;
  write_text(dir / "home/.velquine/plugin/files/late/manifest.json", R"({"id": "@acme/late"})");
  write_text(dir / "home/.velquine/plugin/files/late/skills/fresh/SKILL.md", "# Fresh\n");
  const ToolOutput out = runtime->block_on(tool.execute(json{{"packageId", "late"}}));
  ASSERT_TRUE(out.ok) << out.value.dump();
  ASSERT_EQ(out.value["total"], 1) << out.value.dump();
  EXPECT_EQ(out.value["skills"][0]["id"], "@acme.late:fresh");
  // skill.read agrees.
  const ToolOutput read = skill_read(skill_search_roots(), json{{"query", "fresh"}});
  EXPECT_EQ(read.value["totalMatched"], 1) << read.value.dump();
}

}  // namespace
}  // namespace vq::tool::skills
