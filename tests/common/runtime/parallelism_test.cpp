#include "common/runtime/parallelism.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/scratch_dir.hpp"

namespace vq::rt {
namespace {

TEST(CgroupCpuMax, WholeCpusOfTheQuota) {
  struct Case {
    const char* text;
    std::optional<unsigned> cpus;
  };
  for (const Case c : {Case{"max 100000\n", std::nullopt}, Case{"200000 100000\n", 2u}, Case{"150000 100000", 1u},
                       Case{"50000 100000\n", 1u}, Case{"800000 100000\n", 8u}, Case{"", std::nullopt},
                       Case{"100000", std::nullopt}, Case{"abc 100000", std::nullopt}, Case{"100000 0", std::nullopt},
                       Case{"-1 100000", std::nullopt}}) {
    EXPECT_EQ(parse_cgroup_cpu_max(c.text), c.cpus) << c.text;
  }
}

TEST(CgroupCpuMax, ProcessPathIsTheUnifiedHierarchyLine) {
  EXPECT_EQ(cgroup_v2_path("0::/user.slice/app.scope\n"), "/user.slice/app.scope");
  EXPECT_EQ(cgroup_v2_path("4:memory:/x\n1:cpu:/\n0::/\n"), "/");
  EXPECT_EQ(cgroup_v2_path("1:cpu:/only-v1\n"), std::nullopt);
}

// A limit anywhere between the process's cgroup and the root binds; the tightest wins.
TEST(CgroupCpuMax, TightestQuotaOnTheWayToTheRoot) {
  test::ScratchDir mount;
  auto put = [&](const std::filesystem::path& rel, const char* text) {
    std::filesystem::create_directories(mount / rel);
    std::ofstream(mount / rel / "cpu.max") << text;
  };
  put("", "max 100000\n");
  put("a", "300000 100000\n");
  put("a/b", "max 100000\n");
  put("a/b/c", "500000 100000\n");
  put("z", "max 100000\n");
  EXPECT_EQ(cgroup_cpu_quota(mount.path(), "/a/b/c"), 3u);
  EXPECT_EQ(cgroup_cpu_quota(mount.path(), "/a/b"), 3u);
  EXPECT_EQ(cgroup_cpu_quota(mount.path(), "/z"), std::nullopt);
  EXPECT_EQ(cgroup_cpu_quota(mount.path(), "/"), std::nullopt);
  EXPECT_EQ(cgroup_cpu_quota(mount.path(), "/missing/deeper"), std::nullopt);
  EXPECT_EQ(cgroup_cpu_quota(mount.path(), "/../a"), std::nullopt);
}

}  // namespace
}  // namespace vq::rt
