#include "biz/tool/skills/skill_tools.hpp"

#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::tool::skills {
namespace {

using nlohmann::json;
using test::write_text;

SkillIndexEntry entry(std::string id, std::string name, std::string package_id = "@acme.pkg") {
  SkillIndexEntry e;
  e.id = std::move(id);
  e.slug = e.id.substr(e.id.rfind(':') + 1);
  e.name = std::move(name);
  e.packageId = std::move(package_id);
  e.rootPath = "/nowhere/" + e.slug;
  return e;
}

std::vector<std::string> ids_of(const ToolOutput& out) {
  std::vector<std::string> ids;
  for (const json& s : out.value["skills"]) ids.push_back(s["id"]);
  return ids;
}

class SkillReadTest : public ::testing::Test {
 protected:
  test::ScratchDir dir;

  // A local skill with the given SKILL.md body (and its root folder).
  SkillIndexEntry local(std::string name, std::string_view body) {
    SkillIndexEntry e = entry("@local.skills:" + name, name, "@local.skills");
    e.rootPath = dir / name;
    e.skillMdPath = dir / name / "SKILL.md";
    write_text(*e.skillMdPath, body);
    return e;
  }
};

TEST_F(SkillReadTest, SearchRanksAndLimits) {
  std::vector<SkillIndexEntry> index = {entry("@acme.pkg:pdf_tools", "PDF Tools"), entry("@acme.pkg:zeta", "Zeta"),
                                        entry("@acme.pkg:pdf", "Portable"), entry("@acme.pkg:other", "Other")};
  index[1].description = "handles pdf files";
  index[3].packageDescription = "nothing relevant here";
  const ToolOutput out = skill_search(index, json{{"query", " pdf "}});
  ASSERT_TRUE(out.ok);
  // rank 0 (slug equals), rank 1 (id contains), rank 2 (description contains)
  EXPECT_EQ(ids_of(out), (std::vector<std::string>{"@acme.pkg:pdf", "@acme.pkg:pdf_tools", "@acme.pkg:zeta"}));
  EXPECT_EQ(out.value["totalMatched"], 3);
  EXPECT_EQ(out.value["preview"],
            "技能检索（共 3 项；只预览前 5 项，按 ID 或关键词进一步读取）：\n"
            "@acme.pkg:pdf rootPath: /nowhere/pdf skillMdPath: \n"
            "@acme.pkg:pdf_tools rootPath: /nowhere/pdf_tools skillMdPath: \n"
            "@acme.pkg:zeta rootPath: /nowhere/zeta skillMdPath: ");
  // A word of two or more characters is enough; one-character words are ignored.
  EXPECT_EQ(ids_of(skill_search(index, json{{"query", "xyz relevant"}})), std::vector<std::string>{"@acme.pkg:other"});
  EXPECT_EQ(skill_search(index, json{{"query", "q"}}).value["totalMatched"], 0);
  // Compact form: case, spaces, hyphens and underscores ignored.
  EXPECT_EQ(ids_of(skill_search(index, json{{"query", "PDF-TOOLS"}})).front(), "@acme.pkg:pdf_tools");

  std::vector<SkillIndexEntry> many;
  for (int i = 20; i > 0; --i) many.push_back(entry("@acme.pkg:s" + std::to_string(100 + i), "n"));
  const ToolOutput all = skill_search(many, json::object());
  EXPECT_EQ(all.value["skills"].size(), 15u);
  EXPECT_EQ(all.value["totalMatched"], 20);
  EXPECT_EQ(all.value["skills"][0]["id"], "@acme.pkg:s101");
  EXPECT_EQ(skill_search(many, json{{"limit", 0}}).value["skills"].size(), 1u);
  EXPECT_EQ(skill_search(many, json{{"limit", 99}, {"package_id", "pkg"}}).value["skills"].size(), 20u);
  EXPECT_EQ(skill_search(many, json{{"packageId", "other"}}).value["totalMatched"], 0);
}

TEST_F(SkillReadTest, ArgumentErrorsNameTheOriginalTools) {
  const std::vector<SkillIndexEntry> index;
  const ToolOutput search = skill_search(index, json{{"limit", -1}});
  EXPECT_FALSE(search.ok);
  EXPECT_EQ(search.message->rfind("invalid arguments for @velquine.core:skill.search: ", 0), 0u) << *search.message;
  const ToolOutput dup = skill_read({}, json{{"id", "x"}, {"skill_id", "y"}});
  EXPECT_FALSE(dup.ok);
  EXPECT_EQ(dup.message->rfind("invalid arguments for @velquine.core:skill.load: ", 0), 0u) << *dup.message;
  EXPECT_NE(dup.message->find("duplicate field"), std::string::npos) << *dup.message;
  // A blank id is the one taken: the call searches.
  const ToolOutput blank = skill_read({}, json{{"id", " "}, {"skill", "x"}, {"includeReferences", true}});
  EXPECT_TRUE(blank.ok);
  EXPECT_EQ(blank.value["totalMatched"], 0);
}

TEST_F(SkillReadTest, Resolution) {
  std::vector<SkillIndexEntry> index = {entry("@velquine.core:writer", "Core Writer", "@velquine.core"),
                                        entry("@acme.pkg:writer", "Acme Writer"),
                                        entry("@velquine.core:deploy", "Deploy", "@velquine.core"),
                                        entry("@acme.pkg:data-tool", "Data"),
                                        entry("@b.pkg:twin", "T1"),
                                        entry("@c.pkg:twin", "T2"),
                                        entry("@velquine.core:deploy_x", "X", "@velquine.core")};
  index.push_back(local("deploy", "# Local deploy\n"));
  auto loaded = [&](std::string q) {
    const ToolOutput out = skill_load(index, json{{"skillId", q}});
    return out.ok ? out.value["id"].get<std::string>() : "fail: " + *out.message;
  };
  EXPECT_EQ(loaded("@ACME.PKG:Writer"), "@acme.pkg:writer");          // exact, case ignored
  EXPECT_EQ(loaded("writer"), "@acme.pkg:writer");                    // package beats core
  EXPECT_EQ(loaded("deploy"), "@local.skills:deploy");                // local beats core
  EXPECT_EQ(loaded("@acme/pkg/data-tool"), "@acme.pkg:data-tool");    // load key after the last "/"
  EXPECT_EQ(loaded("Data"), "@acme.pkg:data-tool");                   // fuzzy: name
  EXPECT_EQ(loaded("twin"), "fail: skill 'twin' not found; closest candidates: @b.pkg:twin, @c.pkg:twin");
  EXPECT_EQ(loaded("@local.skills:nope"),
            "fail: skill '@local.skills:nope' not found; closest candidates: @local.skills:deploy, "
            "@acme.pkg:data-tool, @acme.pkg:writer");
  const ToolOutput missing = skill_load(index, json{{"skillId", "zzz"}});
  EXPECT_EQ(missing.value["skillId"], "zzz");
  EXPECT_EQ(missing.value["candidates"].size(), 3u);
}

TEST_F(SkillReadTest, WindowLimitsAndCursors) {
  std::string body;
  for (int i = 1; i <= 30; ++i) body += "line " + std::to_string(i) + "\n";
  const std::vector<SkillIndexEntry> index = {local("long", body)};
  const ToolOutput first = skill_load(index, json{{"skillId", "long"}, {"maxLines", 5}, {"offset", 0}, {"column", 0}});
  ASSERT_TRUE(first.ok) << *first.message;
  EXPECT_EQ(first.value["startLine"], 1);
  EXPECT_EQ(first.value["endLine"], 20);
  EXPECT_EQ(first.value["truncated"], true);
  EXPECT_EQ(first.value["nextOffset"], 21);
  EXPECT_EQ(first.value["nextColumn"], 1);
  EXPECT_EQ(first.value["totalLines"], 30);

  const ToolOutput beyond = skill_load(index, json{{"skillId", "long"}, {"offset", 40}});
  EXPECT_EQ(beyond.value["content"], "");
  EXPECT_EQ(beyond.value["startLine"], nullptr);
  EXPECT_EQ(beyond.value["endLine"], nullptr);
  EXPECT_EQ(beyond.value["truncated"], false);
  EXPECT_EQ(beyond.value["nextOffset"], nullptr);
  EXPECT_NE(beyond.value["preview"].get<std::string>().find("正文行 0-30 / 30; nextOffset: 无; nextColumn: 无\n"),
            std::string::npos);

  // One long line of three-byte characters comes back in pieces, never splitting a character.
  std::string wide;
  for (int i = 0; i < 1000; ++i) wide += "文";
  const std::vector<SkillIndexEntry> wide_index = {local("wide", "head\n" + wide + "\ntail")};
  const ToolOutput a = skill_load(wide_index, json{{"skillId", "wide"}});
  EXPECT_EQ(a.value["content"].get<std::string>().size(), 2048u);
  EXPECT_EQ(a.value["nextOffset"], 2);
  EXPECT_EQ(a.value["endLine"], 2);
  const std::size_t col = a.value["nextColumn"];
  EXPECT_EQ(col, 2044u);
  const ToolOutput b = skill_load(wide_index, json{{"skillId", "wide"}, {"offset", 2}, {"column", col}});
  EXPECT_EQ(b.value["content"], wide.substr(2043) + "\ntail");
  EXPECT_EQ(b.value["truncated"], false);
  EXPECT_EQ(b.value["startLine"], 2);
  EXPECT_EQ(b.value["endLine"], 3);
  // A column inside a character moves on to the next boundary.
  const ToolOutput c = skill_load(wide_index, json{{"skillId", "wide"}, {"offset", 2}, {"column", 2997}});
  EXPECT_EQ(c.value["content"], "文\ntail");
}

TEST_F(SkillReadTest, Sections) {
  const std::string body =
      "# Guide\nintro\n## Set-Up Steps\nstep\n### Detail\nd\n## Usage\nu\n```\n# not a heading\n```\n";
  const std::vector<SkillIndexEntry> index = {local("guide", body)};
  const ToolOutput hit = skill_load(index, json{{"skillId", "guide"}, {"section", " setup "}});
  EXPECT_EQ(hit.value["content"], "## Set-Up Steps\nstep\n### Detail\nd\n");
  EXPECT_EQ(hit.value["sectionRequested"], "setup");
  EXPECT_EQ(hit.value["sectionMatched"], true);
  EXPECT_FALSE(hit.value.contains("availableSections"));

  const ToolOutput miss = skill_load(index, json{{"skillId", "guide"}, {"section", "nope"}, {"offset", 2}});
  EXPECT_EQ(miss.value["sectionMatched"], false);
  EXPECT_EQ(miss.value["content"], body.substr(body.find("intro")));
  EXPECT_EQ(miss.value["availableSections"], (json{"Guide", "Set-Up Steps", "Detail", "Usage"}));
  EXPECT_EQ(miss.value["preview"].get<std::string>().rfind(
                "[注意] 未找到小节 \"nope\"，已回退返回全文。可用小节：Guide | Set-Up Steps | Detail | Usage\n技能 "
                "@local.skills:guide\n",
                0),
            0u);

  const std::vector<SkillIndexEntry> flat = {local("flat", "no headings\n")};
  EXPECT_EQ(skill_load(flat, json{{"skillId", "flat"}, {"section", "x"}}).value["preview"].get<std::string>().rfind(
                "[注意] 未找到小节 \"x\"，已回退返回全文。可用小节：（无 Markdown 标题小节）\n", 0),
            0u);
}

TEST_F(SkillReadTest, BodyFallbackPlaceholdersAndAnswerShape) {
  SkillIndexEntry vu = local("vu-cli", "run __CLI_RUNNER__ with __CLI_BINS__ from __CLI_PACKAGE_SPEC__\n");
  SkillIndexEntry empty = local("empty", "");
  empty.promptTemplate = "template text";
  write_text(dir / "vu-cli/notes.md", "n");
  write_text(dir / "vu-cli/scripts/a/b.sh", "s");
  write_text(dir / "vu-cli/other/skip.txt", "x");
  write_text(dir / "outside.txt", "secret");
  std::filesystem::create_directories(dir / "vu-cli/references");
  std::filesystem::create_symlink(dir / "outside.txt", dir / "vu-cli/references/link.txt");
  const std::vector<SkillIndexEntry> index = {vu, empty};

  const ToolOutput out = skill_load(index, json{{"skillId", "vu-cli"}});
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.value["content"], "run vu with [\"vu\"] from @quorandelle/vu-cli\n");
  EXPECT_EQ(out.value["companionFiles"], (json{"notes.md", "scripts/a/b.sh"}));
  EXPECT_EQ(out.value["preview"],
            "技能 @local.skills:vu-cli\nrootPath: " + (dir / "vu-cli").string() +
                "\nskillMdPath: " + (dir / "vu-cli/SKILL.md").string() +
                "\n根目录配套文件: notes.md\n正文行 1-1 / 1; nextOffset: 无; nextColumn: 无\n"
                "技能内失效的绝对路径以 rootPath 为准；配套文件用 file.hash_read 读取。续读用 skill.read 传相同 "
                "id、section、maxLines、offset=nextOffset 和 column=nextColumn；行号和 UTF-8 字节列从 1 开始。");
  EXPECT_EQ(out.value["name"], "vu-cli");
  EXPECT_EQ(out.value["packageId"], "@local.skills");
  EXPECT_TRUE(out.value["readGuidance"].get<std::string>().rfind("正文原样返回；", 0) == 0);
  EXPECT_FALSE(out.value.contains("sectionRequested"));

  const ToolOutput fallback = skill_load(index, json{{"skillId", "empty"}});
  EXPECT_EQ(fallback.value["content"], "template text");
  EXPECT_EQ(fallback.value["totalLines"], 1);
}

// Companion files are listed by the path the walk reached them by: a linked file under its own
// name, a linked folder's files under the link's name, each beside its target's.
TEST_F(SkillReadTest, CompanionFilesKeepTheNamesTheirLinksGiveThem) {
  SkillIndexEntry linked = local("linked", "body\n");
  write_text(dir / "linked/real.md", "r");
  write_text(dir / "linked/references/ref.txt", "f");
  std::filesystem::create_symlink("real.md", dir / "linked/alias.md");
  std::filesystem::create_symlink("references", dir / "linked/scripts");
  const ToolOutput out = skill_load({linked}, json{{"skillId", "linked"}});
  ASSERT_TRUE(out.ok) << out.value.dump();
  EXPECT_EQ(out.value["companionFiles"], (json{"alias.md", "real.md", "references/ref.txt", "scripts/ref.txt"}));
}

}  // namespace
}  // namespace vq::tool::skills
