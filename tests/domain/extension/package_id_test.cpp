#include "domain/extension/package_id.hpp"

#include <gtest/gtest.h>

#include "support/error_of.hpp"

namespace vq::extension {
namespace {

TEST(PackageId, PackageNames) {
  const std::string long_name = "@org/" + std::string(124, 'n');  // 129 bytes
  for (std::string_view good : {"@velquine.core", "@org/name", "@a.", "@o-1/n_2.x"}) EXPECT_TRUE(is_valid_package_name(good)) << good;
  for (std::string_view bad : {"@org", "org/name", "@/name", "@org/", "@org/a/b", "@org/-x", "@a..b", "@.a", "@", "",
                               "@org/na me", "@org\\name"})
    EXPECT_FALSE(is_valid_package_name(bad)) << bad;
  EXPECT_FALSE(is_valid_package_name(long_name));
  EXPECT_TRUE(is_valid_package_name("@org/" + std::string(123, 'n')));  // exactly 128 bytes
}

TEST(PackageId, ResourceNamesAndVersions) {
  for (std::string_view good : {"shell.run", "a", "x-1_y", "9"}) EXPECT_TRUE(is_valid_resource_name(good)) << good;
  for (std::string_view bad : {"", ".a", "a..b", "a/b", "a b", "a\\b", "-a"}) EXPECT_FALSE(is_valid_resource_name(bad)) << bad;
  EXPECT_TRUE(is_valid_resource_name(std::string(128, 'r')));
  EXPECT_FALSE(is_valid_resource_name(std::string(129, 'r')));

  for (std::string_view good : {"1.2.3", "01.002.3", "1.2.3-rc.1", "1.2.3-rc-1+build.7", "1.0.0+b-5"})
    EXPECT_TRUE(is_valid_version(good)) << good;
  for (std::string_view bad : {"1.2", "1.2.3.4", "1.2.3-", "1.2.3+", "1.2.3-a..b", "v1.2.3", "1.2.x", "", "1..2.3",
                               "1.2.3+a+b", "1.2.3-a_b", " 1.2.3"})
    EXPECT_FALSE(is_valid_version(bad)) << bad;
  EXPECT_TRUE(is_valid_version("1.2.3-" + std::string(58, 'a')));   // 64 bytes
  EXPECT_FALSE(is_valid_version("1.2.3-" + std::string(59, 'a')));  // 65 bytes
}

TEST(PackageId, ScopedResourceIds) {
  using P = std::pair<std::string_view, std::string_view>;
  EXPECT_EQ(parse_scoped_resource_id("@velquine.core:shell.run"), (P{"@velquine.core", "shell.run"}));
  EXPECT_EQ(parse_scoped_resource_id("  @org/name/res.x \t"), (P{"@org/name", "res.x"}));
  EXPECT_EQ(parse_scoped_resource_id("@org/name:tool"), (P{"@org/name", "tool"}));
  const struct {
    std::string_view text;
  } refused[] = {{"@org/name"}, {"@org/name/a/b"}, {"org.name:tool"}, {"@org/name/res:x"}, {" @bad "}};
  for (const auto& c : refused)
    EXPECT_EQ(test::error_of([&] { parse_scoped_resource_id(c.text); }),
              "resource id '" + std::string(c.text) + "' must match @org/name/resource.name or @package:resource.name");
}

TEST(PackageId, Coordinates) {
  using P = std::pair<std::string_view, std::string_view>;
  EXPECT_EQ(parse_package_coordinate(" @org/name@1.2.3 "), (P{"@org/name", "1.2.3"}));
  const struct {
    std::string_view text, message;
  } refused[] = {
      {"@org/name", "coordinate '@org/name' must match @org/name@version"},
      {" org ", "coordinate ' org ' must match @org/name@version"},
      {"@org@name@1.0.0", "plugin id '@org@name' must match @org/name or @org.name"},
      {" @org/name@1.2", "invalid version segment in coordinate ' @org/name@1.2'"},
  };
  for (const auto& c : refused) EXPECT_EQ(test::error_of([&] { parse_package_coordinate(c.text); }), c.message);
}

TEST(PackageId, CanonicalIdsAndFolders) {
  EXPECT_EQ(canonical_package_id("@org/name"), "@org.name");
  EXPECT_EQ(canonical_package_id("@org.name"), "@org.name");
  EXPECT_EQ(canonical_package_id("org/name"), "org/name");
  EXPECT_EQ(canonical_package_id("@a/b/c"), "@a.b/c");
  EXPECT_EQ(canonical_package_id(" @a/b"), " @a/b");  // no trimming

  const std::filesystem::path base = "/data/plugin/files";
  EXPECT_EQ(get_package_dir(base, " @org/name "), base / "@org.name");
  EXPECT_EQ(get_package_dir(base, "@org.name"), base / "@org.name");
  // Whatever the text, the folder stays directly below the base.
  EXPECT_EQ(get_package_dir(base, "@x/a/../../../etc"), base / "@x.a_.._.._.._etc");
  EXPECT_EQ(get_package_dir(base, "/etc"), base / "_etc");
  EXPECT_EQ(get_package_dir(base, ".."), base / "_");
  EXPECT_EQ(get_package_dir(base, "  "), base / "_");
}

}  // namespace
}  // namespace vq::extension
