// The kind of memory a category text names, by the first keyword group it contains.
#include <gtest/gtest.h>

#include "domain/team/knowledge.hpp"

namespace vq::team {
namespace {

TEST(MemoryCategory, FirstKeywordGroupDecides) {
  using K = MemoryCategoryKind;
  const std::pair<const char*, std::optional<K>> cases[] = {
      {"Team Glossary", K::semantic},
      {"Architecture Decision Records", K::episodic},
      {"Coding Rules", K::procedural},
      {"determinism", K::semantic},  // contains "term"
      {"quadrant", K::episodic},     // contains "adr"
      {"decision rule", K::episodic},
      {" 标准SOP ", K::procedural},
      {"踩坑记录", K::episodic},
      {"misc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(classify_memory_category(text), kind) << text;
}

}  // namespace
}  // namespace vq::team
