#include "biz/tool/tool_sandbox.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/scratch_dir.hpp"

namespace vq::tool {
namespace {

namespace fs = std::filesystem;

TEST(ToolSandbox, SharedAssetRootRules) {
  test::ScratchDir d;
  fs::create_directories(d / "data/assets");
  fs::create_directories(d / "sandbox");
  fs::create_directories(d / "shared");
  std::ofstream(d / "file") << "x";
  const auto sandbox = d / "sandbox";
  const struct {
    std::optional<fs::path> root;
    std::optional<fs::path> accepted;
    std::optional<std::string> error;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {d / "data/assets", std::nullopt, std::nullopt},  // inside the data directory: ignored
      {d.path(), std::nullopt, std::nullopt},           // holding the data directory: ignored
      {d / "data", std::nullopt, std::nullopt},         // the data directory itself: ignored
      {sandbox, std::nullopt, std::nullopt},            // the sandbox itself: ignored
      {d / "shared", fs::canonical(d / "shared"), std::nullopt},
      {d / "file", std::nullopt, "shared asset root must be an existing directory"},
  };
  for (const auto& c : cases) {
    const auto got = check_shared_asset_root(c.root, fs::canonical(sandbox), d / "data");
    EXPECT_EQ(got.accepted, c.accepted);
    EXPECT_EQ(got.error, c.error);
  }
  EXPECT_EQ(check_shared_asset_root(d / "gone", sandbox, d / "data").error->rfind("shared asset root is unavailable: ", 0),
            0u);
}

TEST(ToolSandbox, KeepsTheFirstFailureWithTheRegistry) {
  test::ScratchDir d;
  std::ofstream(d / "file") << "x";
  const ToolSandbox made =
      create_tool_sandbox(d / "new/root", d / "file", d / "data", nullptr, nullptr, SandboxRoot::create);
  EXPECT_TRUE(fs::is_directory(d / "new/root"));
  ASSERT_TRUE(made.registry);
  EXPECT_EQ(made.error, "shared asset root must be an existing directory");
  EXPECT_FALSE(made.registry->requires_trusted_session("anything"));
  const ToolSandbox blocked =
      create_tool_sandbox(d / "file/root", std::nullopt, d / "data", nullptr, nullptr, SandboxRoot::create);
  ASSERT_TRUE(blocked.error);
  EXPECT_EQ(blocked.error->rfind("failed to create tool sandbox root: ", 0), 0u);
}

TEST(ToolSandbox, AListingLeavesAMissingRootMissing) {
  test::ScratchDir d;
  const ToolSandbox listed =
      create_tool_sandbox(d / "gone/root", std::nullopt, d / "data", nullptr, nullptr, SandboxRoot::existing);
  ASSERT_TRUE(listed.registry);
  EXPECT_FALSE(listed.error);
  EXPECT_FALSE(fs::exists(d / "gone"));
}

}  // namespace
}  // namespace vq::tool
