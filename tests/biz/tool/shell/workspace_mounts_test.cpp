#include "biz/tool/shell/workspace_mounts.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/scratch_dir.hpp"

namespace vq::tool::shell {
namespace {

namespace fs = std::filesystem;

WorkspaceMounts mounts_of(const fs::path& w, const std::optional<fs::path>& shared, const fs::path& pinned) {
  auto m = build_workspace_mounts(w, shared, pinned);
  if (auto* e = std::get_if<std::string>(&m)) ADD_FAILURE() << *e;
  return std::get_if<WorkspaceMounts>(&m) ? std::get<WorkspaceMounts>(m) : WorkspaceMounts{};
}

TEST(WorkspaceMounts, DataDirectoryFromTheWorkspaceShape) {
  test::ScratchDir dir;
  const fs::path data = fs::canonical(dir.path()) / "data";
  fs::create_directories(data / "workspaces" / "w");
  fs::create_directories(data / "teams" / "t1" / "workspace");
  fs::create_directories(data / "shared");
  fs::create_directories(dir / "outside");
  const fs::path elsewhere = dir / "pinned-elsewhere";

  const auto plain = mounts_of(data / "workspaces" / "w", std::nullopt, elsewhere);
  EXPECT_EQ(plain.data_dir, data.string());
  EXPECT_EQ(plain.primary_rw, (data / "workspaces" / "w").string());
  EXPECT_TRUE(plain.extra_ro.empty());
  // A runtime folder that does not exist yet is still hidden.
  EXPECT_EQ(plain.deny_read, (std::vector<std::string>{(data / "core").string(), (data / "plugin" / "datas").string(),
                                                       (data / "runtime").string()}));

  const auto team = mounts_of(data / "teams" / "t1" / "workspace", std::nullopt, elsewhere);
  EXPECT_EQ(team.extra_ro, std::vector<std::string>{(data / "teams" / "t1" / "workspace").string()});

  const auto inside = mounts_of(data / "workspaces" / "w", data / "shared", elsewhere);
  EXPECT_EQ(inside.extra_ro, std::vector<std::string>{(data / "shared").string()});
  const auto outside = mounts_of(data / "workspaces" / "w", dir / "outside", elsewhere);
  EXPECT_EQ(outside.extra_rw, std::vector<std::string>{fs::canonical(dir / "outside").string()});
}

TEST(WorkspaceMounts, Refusals) {
  test::ScratchDir dir;
  const fs::path data = fs::canonical(dir.path()) / "data";
  fs::create_directories(data);
  auto overlap = build_workspace_mounts(data, std::nullopt, data);
  ASSERT_TRUE(std::holds_alternative<std::string>(overlap));
  EXPECT_EQ(std::get<std::string>(overlap), "Sandbox workspace mount overlaps daemon storage");
  auto missing = build_workspace_mounts(dir / "nope", std::nullopt, data);
  ASSERT_TRUE(std::holds_alternative<std::string>(missing));
  EXPECT_EQ(std::get<std::string>(missing), "Sandbox mount is not a directory: " + (dir / "nope").string());
  // A path that leads through a file cannot be resolved: the system's message with its number.
  std::ofstream(dir / "plain") << "x";
  auto through_file = canonicalize_sandbox_path(dir / "plain" / "sub");
  ASSERT_TRUE(std::holds_alternative<std::string>(through_file));
  EXPECT_EQ(std::get<std::string>(through_file),
            "Cannot resolve sandbox path " + (dir / "plain" / "sub").string() + ": Not a directory (os error 20)");
}

TEST(WorkspaceMounts, JsonFormsReadTheSame) {
  const process::WorkspaceMounts m{"/w", {"/rw"}, {"/ro"}, {"/deny"}, "/data"};
  EXPECT_EQ(process::parse_workspace_mounts(process::encode_workspace_mounts(m)), m);
  EXPECT_EQ(process::parse_workspace_mounts(R"(["/w",["/rw"],["/ro"],["/deny"],"/data"])"), m);
  EXPECT_THROW(process::parse_workspace_mounts(R"({"primary_rw":"/w"})"), std::runtime_error);
}

}  // namespace
}  // namespace vq::tool::shell
