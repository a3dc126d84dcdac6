#include "open/http/rest/resources_api.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace vq::http {
namespace {

TEST(ResourceSiblings, NaturalOrder) {
  const std::vector<std::string> ordered = {"img1.png", "img01.png", "Img2.png", "img10.png", "img10a.png", "img10b"};
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    EXPECT_TRUE(natural_less(ordered[i], ordered[i + 1])) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_FALSE(natural_less(ordered[i + 1], ordered[i])) << ordered[i + 1] << " !< " << ordered[i];
  }
  EXPECT_FALSE(natural_less("a.png", "A.PNG"));
  EXPECT_FALSE(natural_less("A.PNG", "a.png"));
  EXPECT_TRUE(natural_less("p2.JPG", "p3.jpg"));
  EXPECT_TRUE(natural_less("p3.jpg", "p10.jpg"));
  EXPECT_TRUE(natural_less("ab", "abc"));
}

TEST(ResourceSiblings, PathInTheRequestsForm) {
  struct Case {
    const char* request;
    const char* expected;
  };
  const Case cases[] = {{"./images/cat.png", "images/dog.png"}, {"cat.png", "dog.png"},
                        {"/srv/pics/cat.png", "/srv/pics/dog.png"}, {"  ././a/b/cat.png ", "a/b/dog.png"},
                        {"./", "dog.png"}, {"/cat.png", "/dog.png"}};
  for (const auto& c : cases) EXPECT_EQ(sibling_request_path(c.request, "dog.png"), c.expected) << c.request;
}

TEST(ResourceEntityTag, IfNoneMatchForms) {
  const std::string tag = "\"1000-3b9aca00\"";
  for (const char* hit : {"\"1000-3b9aca00\"", "*", "W/\"1000-3b9aca00\"", "\"x\", \"1000-3b9aca00\"", " 1000-3b9aca00 "})
    EXPECT_TRUE(if_none_match_hits(hit, tag)) << hit;
  for (const char* miss : {"\"1000-3b9aca01\"", "", "\"x\"", "W/\"1000\""})
    EXPECT_FALSE(if_none_match_hits(miss, tag)) << miss;
}

}  // namespace
}  // namespace vq::http
