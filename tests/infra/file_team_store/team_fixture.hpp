#pragma once
// A throw-away data directory with helpers to seed agents and read team files.
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "support/error_of.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::testing {

class TeamDataDir : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = scratch_.path(); }

  static void write_file(const std::filesystem::path& p, const std::string& text) { test::write_text(p, text); }
  static std::string read_file(const std::filesystem::path& p) { return test::read_text(p); }
  void add_agent(const std::string& id, const nlohmann::json& profile) const {
    write_file(dir_ / "agents" / id / "agent.json", profile.dump());
  }
  void add_agent(const std::string& id) const { add_agent(id, {{"id", id}, {"name", "Agent " + id}}); }
  std::filesystem::path team_dir(const std::string& id) const { return dir_ / "teams" / id; }
  nlohmann::json team_file(const std::string& id) const {
    return nlohmann::json::parse(read_file(team_dir(id) / "team.json"));
  }
  void put_team(const nlohmann::json& team) const {
    write_file(team_dir(team["id"].get<std::string>()) / "team.json", team.dump());
  }

  vq::test::ScratchDir scratch_;
  std::filesystem::path dir_;
};

using vq::test::error_of;

}  // namespace vq::testing
