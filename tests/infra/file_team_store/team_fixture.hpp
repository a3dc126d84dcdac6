#pragma once
// A throw-away data directory with helpers to seed agents and read team files.
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "support/scratch_dir.hpp"

namespace vq::testing {

class TeamDataDir : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = scratch_.path(); }

  static void write_file(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  static std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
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

// The text of the vq::Error thrown by fn, or "<no error>".
inline std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const vq::Error& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace vq::testing
