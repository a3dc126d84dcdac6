#include "biz/extension/skill_sources.hpp"

#include "biz/extension/extension_skill_service.hpp"
#include "domain/extension/manifest_validation.hpp"
#include "domain/extension/skill_cache.hpp"
#include "support/error_of.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdlib.h>
#include <string>

namespace vq::extension {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::write_text;

std::string skill_md(const std::string& name, const std::string& description) {
  return "---\nname: " + name + "\ndescription: " + description + "\n---\n# " + name + "\n";
}

class SkillSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    if (const char* dir = std::getenv("VELQUINE_DATA_DIR")) saved_data_dir_ = dir;
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("VELQUINE_DATA_DIR", data.c_str(), 1);
    fs::create_directories(home);
    invalidate_skill_caches();
  }
  void TearDown() override {
    if (saved_home_)
      ::setenv("HOME", saved_home_->c_str(), 1);
    else
      ::unsetenv("HOME");
    if (saved_data_dir_)
      ::setenv("VELQUINE_DATA_DIR", saved_data_dir_->c_str(), 1);
    else
      ::unsetenv("VELQUINE_DATA_DIR");
    invalidate_skill_caches();
  }

  void local_skill(const fs::path& root, const std::string& folder, const std::string& description = "local") {
    write_text(root / folder / "SKILL.md", skill_md(folder, description));
  }
  fs::path install(const json& manifest) {
    const std::string folder = "@" + manifest["id"].get<std::string>().substr(1);
    std::string canonical = folder;
    if (auto slash = canonical.find('/'); slash != std::string::npos) canonical[slash] = '.';
    const fs::path dir = data / "plugin" / "files" / canonical;
    write_text(dir / "manifest.json", manifest.dump(2));
    return dir;
  }
  static std::vector<std::string> ids(const json& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e["id"]);
    return out;
  }

  test::ScratchDir scratch;
  fs::path home = scratch / "home";
  fs::path data = scratch / "data";
  fs::path agents = home / ".agents" / "skills";
  fs::path omp = home / ".omp" / "agent" / "skills";
  fs::path codex = data / "skills";

 private:
  std::optional<std::string> saved_home_;
  std::optional<std::string> saved_data_dir_;
};

TEST_F(SkillSourcesTest, LocalSkillsFirstRootWinsAndOddFoldersAreSkipped) {
  local_skill(agents, "my-skill", "from agents");
  local_skill(codex, "My_Skill", "from codex");
  local_skill(omp, "omp-only");
  local_skill(codex, ".hidden");
  local_skill(codex, "my skill");
  write_text(codex / "plain-file", "x");
  fs::create_directories(codex / "no-doc");
  write_text(codex / "no-front" / "SKILL.md", "# no front matter\n");

  const json entries = list_local_skills(data);
  ASSERT_EQ(ids(entries), (std::vector<std::string>{"@velquine.core:my_skill", "@velquine.core:omp_only"}));
  EXPECT_EQ(entries[0], json({{"id", "@velquine.core:my_skill"},
                              {"extensionId", "@velquine.core"},
                              {"name", "my_skill"},
                              {"description", "from agents"},
                              {"targetRoot", "agents"},
                              {"rootPath", (agents / "my-skill").string()},
                              {"isSymlink", false},
                              {"isProtected", false}}));
  EXPECT_EQ(entries[1]["targetRoot"], "omp");
}

TEST_F(SkillSourcesTest, WithoutHomeOnlyTheDataDirectoryIsSearched) {
  local_skill(agents, "from-home");
  local_skill(codex, "from-data");
  ::unsetenv("HOME");
  invalidate_skill_caches();
  const json entries = list_local_skills(data);
  ASSERT_EQ(ids(entries), (std::vector<std::string>{"@velquine.core:from_data"}));
  EXPECT_EQ(entries[0]["targetRoot"], "codex");
}

TEST_F(SkillSourcesTest, ListingsAreKeptForASecondUntilInvalidated) {
  local_skill(codex, "first");
  EXPECT_EQ(list_local_skills(data).size(), 1u);
  EXPECT_EQ(list_skill_extensions(data).size(), 1u);
  EXPECT_EQ(list_installed_skills(data).size(), 1u);
  local_skill(codex, "second");
  EXPECT_EQ(list_local_skills(data).size(), 1u);
  EXPECT_EQ(list_skill_extensions(data).size(), 1u);
  EXPECT_EQ(list_installed_skills(data).size(), 1u);
  invalidate_skill_caches();
  EXPECT_EQ(list_installed_skills(data).size(), 2u);
  EXPECT_EQ(list_local_skills(data).size(), 2u);
  EXPECT_EQ(list_skill_extensions(data).size(), 2u);
}

TEST_F(SkillSourcesTest, SourcesListPackagesThenLocalSkillsNoPackageProvides) {
  install({{"id", "@acme/pack"},
           {"name", "Pack"},
           {"version", "2.0.0"},
           {"skills",
            {{{"id", "writer"}, {"name", "Writer"}, {"prompt_template", "Write well."}},
             {{"id", "gone"}, {"name", "Gone"}, {"path", "skills/gone"}, {"prompt_template", "Unused."}},
             {{"id", "doc"}, {"name", "Doc"}, {"prompt_template", "Fallback."}}}},
           {"connectors",
            {{{"id", "chat"},
              {"name", "Chat"},
              {"provider", "acme"},
              {"agent", {{"skills", {{{"id", "reply"}, {"name", "Reply"}, {"prompt_template", "Be brief."}}}}}}}}}});
  write_text(data / "plugin" / "files" / "@acme.pack" / "skills" / "doc" / "SKILL.md", skill_md("doc", "documented"));
  local_skill(codex, "writer");  // the package provides it: no synthetic source
  local_skill(codex, "helper");

  EXPECT_EQ(test::error_of([&] {
              parse_manifest_text(test::read_text(data / "plugin" / "files" / "@acme.pack" / "manifest.json"));
            }),
            "<no error>");
  const auto sources = list_skill_extensions(data);
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].manifest.id, "@acme/pack");
  std::vector<std::string> kept;
  for (const auto& s : sources[0].manifest.skills) kept.push_back(s.id);
  EXPECT_EQ(kept, (std::vector<std::string>{"writer", "doc"}));  // "gone" has a path that leads nowhere
  ASSERT_EQ(sources[0].manifest.connectors.size(), 1u);
  EXPECT_EQ(sources[0].manifest.connectors[0].agent.skills.size(), 1u);

  const SkillSource& synthetic = sources[1];
  EXPECT_EQ(synthetic.folder, codex / "helper");
  EXPECT_EQ(synthetic.manifest.id, "@velquine.core");
  EXPECT_EQ(synthetic.manifest.name, "velquine Core");
  EXPECT_EQ(synthetic.manifest.version, "local");
  ASSERT_EQ(synthetic.manifest.skills.size(), 1u);
  EXPECT_EQ(synthetic.manifest.skills[0].id, "@velquine.core:helper");
  EXPECT_EQ(synthetic.manifest.skills[0].name, "helper");
  EXPECT_EQ(synthetic.manifest.skills[0].path, "SKILL.md");

  // With the core package installed, the synthetic sources carry its version.
  install({{"id", "@velquine.core"}, {"name", "Core"}, {"version", "1.4.0"}});
  invalidate_skill_caches();
  const auto again = list_skill_extensions(data);
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[2].manifest.version, "1.4.0");
}

// What agents bind: every source's skills, the connectors' included, each with the folder of its
// document; a skill that is only a prompt has none (its package folder is not handed out).
TEST_F(SkillSourcesTest, InstalledSkillsCarryTheFoldersOfTheirDocuments) {
  const fs::path pkg = install(
      {{"id", "@acme/pack"},
       {"name", "Pack"},
       {"version", "2.0.0"},
       {"skills",
        {{{"id", "writer"}, {"name", "Writer"}, {"prompt_template", "Write well."}},
         {{"id", "doc"}, {"name", "Doc"}, {"description", "documented"}, {"path", "skills/doc"}}}},
       {"connectors",
        {{{"id", "chat"},
          {"name", "Chat"},
          {"provider", "acme"},
          {"agent", {{"skills", {{{"id", "reply"}, {"name", "Reply"}, {"prompt_template", "Be brief."}}}}}}}}}});
  write_text(pkg / "skills" / "doc" / "SKILL.md", skill_md("doc", "documented"));
  local_skill(codex, "helper", "helps");

  const auto packages = list_installed_skills(data);
  ASSERT_EQ(packages.size(), 2u);
  EXPECT_EQ(packages[0].extension_id, "@acme/pack");
  struct Expected {
    std::string id, name;
    std::optional<std::string> description;
    std::optional<fs::path> root;
  };
  const std::vector<Expected> pack = {{"writer", "Writer", std::nullopt, std::nullopt},
                                      {"doc", "Doc", "documented", pkg / "skills" / "doc"},
                                      {"reply", "Reply", std::nullopt, std::nullopt}};
  ASSERT_EQ(packages[0].skills.size(), pack.size());
  for (std::size_t i = 0; i < pack.size(); ++i) {
    SCOPED_TRACE(pack[i].id);
    EXPECT_EQ(packages[0].skills[i].id, pack[i].id);
    EXPECT_EQ(packages[0].skills[i].name, pack[i].name);
    EXPECT_EQ(packages[0].skills[i].description, pack[i].description);
    EXPECT_EQ(packages[0].skills[i].root_path, pack[i].root);
  }
  EXPECT_EQ(packages[1].extension_id, "@velquine.core");
  ASSERT_EQ(packages[1].skills.size(), 1u);
  EXPECT_EQ(packages[1].skills[0].id, "@velquine.core:helper");
  EXPECT_EQ(packages[1].skills[0].description, "helps");
  EXPECT_EQ(packages[1].skills[0].root_path, codex / "helper");
  EXPECT_EQ(installed_skill_roots(data), (std::vector<fs::path>{pkg / "skills" / "doc", codex / "helper"}));
}

TEST_F(SkillSourcesTest, SkillAvailability) {
  const fs::path pkg = scratch / "pkg";
  write_text(pkg / "skills" / "doc" / "SKILL.md", skill_md("doc", "d"));
  write_text(pkg / "skills" / "broken" / "SKILL.md", "no front matter");
  struct Case {
    const char* what;
    SkillSpec skill;
    bool available;
  };
  auto spec = [](std::string id, std::string name, std::optional<std::string> path, std::string prompt) {
    SkillSpec s;
    s.id = std::move(id);
    s.name = std::move(name);
    s.path = std::move(path);
    s.prompt_template = std::move(prompt);
    return s;
  };
  const Case cases[] = {
      {"document found", spec("doc", "Doc", std::nullopt, ""), true},
      {"refused id", spec("bad id", "Bad", std::nullopt, "text"), false},
      {"blank name", spec("doc", "  ", std::nullopt, ""), false},
      {"no document, template", spec("missing", "M", std::nullopt, "Do it."), true},
      {"no document, blank template", spec("missing", "M", std::nullopt, "  "), false},
      {"path leads nowhere", spec("missing", "M", std::string("skills/missing"), "Do it."), false},
      {"document without front matter", spec("broken", "B", std::nullopt, ""), false},
  };
  for (const Case& c : cases) EXPECT_EQ(skill_is_available("@acme/pack", pkg, c.skill), c.available) << c.what;
}

TEST_F(SkillSourcesTest, MatchKeysAndSkillFolders) {
  EXPECT_EQ(skill_match_key("@velquine.core:My-Skill_Two"), "myskilltwo");
  EXPECT_EQ(skill_match_key("Ärger-X"), "ärgerx");
  write_text(scratch / "r1" / "a" / "SKILL.md", "x");
  fs::create_directories(scratch / "r1" / "b");
  write_text(scratch / "r2" / "c" / "SKILL.md", "x");
  std::vector<fs::path> out{fs::canonical(scratch / "r1" / "a")};
  collect_skill_md_dirs({scratch / "r1", scratch / "missing", scratch / "r2"}, out);
  EXPECT_EQ(out, (std::vector<fs::path>{fs::canonical(scratch / "r1" / "a"), fs::canonical(scratch / "r2" / "c")}));
}

TEST_F(SkillSourcesTest, ExtensionSkillEntries) {
  const fs::path pkg = install({{"id", "@acme/pack"}, {"name", "Pack"}, {"version", "1.0.0"}});
  write_text(pkg / "skills" / "doc" / "SKILL.md", skill_md("doc", "documented"));
  SkillSpec doc;
  doc.id = "doc";
  doc.name = "Doc";
  doc.description = "Declared";
  SkillSpec templated;
  templated.id = "tpl";
  templated.name = "Tpl";
  templated.prompt_template = "Use the template.";

  // Another skill, or a different id, is no match; letter case does not matter.
  EXPECT_FALSE(extension_skill_entry(data, pkg, "@acme/pack", doc, "@acme.pack:other", std::nullopt));
  const auto found = extension_skill_entry(data, pkg, "@acme/pack", doc, "@ACME.pack:DOC", std::nullopt);
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)["content"], skill_md("doc", "documented"));
  EXPECT_EQ((*found)["summary"], json({{"id", "@ACME.pack:DOC"},
                                       {"name", "Doc"},
                                       {"description", "Declared"},
                                       {"targetRoot", "extension"},
                                       {"extensionId", "@acme/pack"},
                                       {"rootPath", (pkg / "skills" / "doc").string()},
                                       {"isSymlink", false},
                                       {"isProtected", true}}));

  // A template serves when no document is found; a path that leads nowhere does not.
  const auto from_template =
      extension_skill_entry(data, pkg, "@acme/pack", templated, "@acme.pack:tpl", std::string("chat"));
  ASSERT_TRUE(from_template);
  EXPECT_EQ((*from_template)["content"], "Use the template.");
  EXPECT_EQ((*from_template)["summary"]["rootPath"], pkg.string());
  EXPECT_EQ((*from_template)["summary"]["connectorId"], "chat");
  EXPECT_EQ((*from_template)["summary"]["audience"], "agent");
  templated.path = "skills/nowhere";
  EXPECT_EQ(test::error_of(
                [&] { extension_skill_entry(data, pkg, "@acme/pack", templated, "@acme.pack:tpl", std::nullopt); }),
            "[NOT_FOUND] skill '@acme.pack:tpl' has no readable content");
}

TEST_F(SkillSourcesTest, LocalSkillDetailIsItsLocalEntry) {
  local_skill(codex, "helper", "helps");
  ExtensionSkillService service(data);
  const auto keys = service.skill_lookup_keys("@velquine.core:Helper");
  EXPECT_EQ(keys, (std::vector<std::string>{"@velquine.core:Helper", "@velquine.core:helper"}));
  EXPECT_TRUE(service.skill_lookup_keys("helper").empty());
  std::optional<json> detail;
  for (const auto& ext : service.load_space_extension_manifests(std::nullopt))
    for (const auto& skill : ext.skills)
      if (!detail) detail = service.skill_detail_if_match(keys, ext.entry, skill);
  ASSERT_TRUE(detail);
  EXPECT_EQ((*detail)["summary"], list_local_skills(data)[0]);
  EXPECT_EQ((*detail)["content"], skill_md("helper", "helps"));
}

}  // namespace
}  // namespace vq::extension
