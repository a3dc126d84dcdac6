#include <gtest/gtest.h>

#include "common/version.hpp"

TEST(Version, IsDevBuild) { EXPECT_STREQ(vq::kVersion, "0.0.1-dev"); }
