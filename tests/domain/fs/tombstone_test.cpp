#include "domain/fs/tombstone.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/log/capture.hpp"
#include "support/scratch_dir.hpp"

namespace fs = std::filesystem;

namespace {

// Each test gets its own data directory, so the process-wide cache never mixes them.
class Tombstones : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = scratch_.path(); }

  fs::path file() const { return dir_ / "core" / "team_tombstones.json"; }
  void write(const std::string& text) const {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << text;
  }
  std::string read() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  vq::test::ScratchDir scratch_;
  fs::path dir_;
};

}  // namespace

TEST_F(Tombstones, NoFileMeansNothingDeletedAndNothingCreated) {
  EXPECT_FALSE(vq::is_team_deleted(dir_, "team_a"));
  EXPECT_TRUE(vq::load_team_tombstones(dir_).empty());
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(Tombstones, MarkedIdIsAnsweredFromTheCacheAndStoredOnceTrimmedAndSorted) {
  vq::mark_team_deleted(dir_, "team_b");
  vq::mark_team_deleted(dir_, " team_a\t");
  vq::mark_team_deleted(dir_, "team_a");
  EXPECT_EQ(read(), "{\n  \"deletedTeamIds\": [\n    \"team_a\",\n    \"team_b\"\n  ]\n}");
  EXPECT_FALSE(fs::exists(dir_ / "core" / "team_tombstones.json.tmp"));

  write("garbage");  // the cache answers; the file is not read again
  EXPECT_TRUE(vq::is_team_deleted(dir_, "team_a"));
  EXPECT_TRUE(vq::is_team_deleted(dir_, "  team_a "));
  EXPECT_TRUE(vq::is_team_deleted(dir_, "team_b"));
  EXPECT_FALSE(vq::is_team_deleted(dir_, "team_c"));
}

TEST_F(Tombstones, AcceptedFileForms) {
  struct Case {
    const char* text;
    std::set<std::string> ids;
  } cases[] = {
      {"", {}},
      {" \n\t ", {}},
      {R"({"other": 1})", {}},
      {R"({"deletedTeamIds": ["team_b", "team_a"], "x": {"y": 1, "y": 2}})", {"team_a", "team_b"}},
      {R"([["team_c"]])", {"team_c"}},
      {"[]", {}},
      // Refused forms load as empty.
      {R"({"deletedTeamIds": ["team_a"], "deletedTeamIds": ["team_b"]})", {}},
      {R"({"deletedTeamIds": [1]})", {}},
      {R"({"deletedTeamIds": ["team_a"]} x)", {}},
      {R"("team_a")", {}},
  };
  for (const auto& c : cases) {
    write(c.text);
    EXPECT_EQ(vq::load_team_tombstones(dir_), c.ids) << c.text;
  }
}

TEST_F(Tombstones, CorruptFileIsNeverOverwritten) {
  const std::string corrupt = R"({"deletedTeamIds": ["team_old", )";
  write(corrupt);
  {
    vq::log::ScopedCapture capture;
    EXPECT_FALSE(vq::is_team_deleted(dir_, "team_old"));
    EXPECT_FALSE(vq::is_team_deleted(dir_, "team_other"));
    const auto warnings = capture.find("failed to load team tombstones, degrading to empty set");
    ASSERT_EQ(warnings.size(), 1u) << "the failed load is cached";
    EXPECT_EQ(warnings[0].level, vq::log::Level::warn);
    EXPECT_EQ(warnings[0].field("path"), file().string());
    EXPECT_NE(warnings[0].field("error").find("failed to parse"), std::string::npos);
  }
  try {
    vq::mark_team_deleted(dir_, "team_new");
    FAIL() << "a corrupt file must not be replaced";
  } catch (const vq::Error& e) {
    EXPECT_EQ(e.code(), "INTERNAL");
    EXPECT_NE(std::string(e.what()).find(file().string()), std::string::npos) << e.what();
  }
  EXPECT_EQ(read(), corrupt);

  write(R"({"deletedTeamIds": ["team_old"]})");  // repaired by hand
  vq::mark_team_deleted(dir_, "team_new");
  EXPECT_TRUE(vq::is_team_deleted(dir_, "team_old"));
  EXPECT_TRUE(vq::is_team_deleted(dir_, "team_new"));
}

TEST_F(Tombstones, InvalidIdsAreRefusedAndNeverDeleted) {
  for (const char* id : {"", "   ", "agt_x", "team_../x", "team_a/b", "team_a\\b",
                         "team_9e81e7b963c71363e2fb3eefcfecfc0e"}) {
    try {
      vq::mark_team_deleted(dir_, id);
      ADD_FAILURE() << id;
    } catch (const vq::Error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("[INVALID_ARGUMENT] invalid team id '") + id + "'");
    }
    EXPECT_FALSE(vq::is_team_deleted(dir_, id)) << id;
  }
  EXPECT_FALSE(fs::exists(file()));
}
