// The rules of team knowledge documents: ids, lengths, sizes, tags and the always-load budget.
#include "domain/team/knowledge_rules.hpp"

#include <gtest/gtest.h>

#include "support/error_of.hpp"

namespace vq::team {
namespace {

using test::error_of;

std::string chars(std::size_t n, std::string_view unit = "字") {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

std::string validate(KnowledgeKind kind, std::optional<KnowledgeLoadMode> mode, std::string title, std::string trigger,
                     std::optional<std::string> role, std::vector<std::string> tags, std::string content) {
  return error_of([&] { validate_knowledge_content(kind, mode, title, trigger, role, tags, content); });
}

TEST(KnowledgeRules, DocIds) {
  EXPECT_EQ(validate_knowledge_doc_id("know_a-B_9"), "know_a-B_9");
  EXPECT_EQ(validate_knowledge_doc_id(std::string(64, 'a')), std::string(64, 'a'));
  for (const std::string bad : {std::string(65, 'a'), std::string("a.b"), std::string("知识"), std::string()})
    EXPECT_EQ(error_of([&] { validate_knowledge_doc_id(bad); }),
              "[INVALID_ARGUMENT] invalid knowledge docId '" + bad + "': must be 1..=64 ASCII [a-zA-Z0-9_-] characters");
}

TEST(KnowledgeRules, Content) {
  using K = KnowledgeKind;
  using M = KnowledgeLoadMode;
  const std::string ok = "<no error>";
  struct Case {
    K kind;
    std::optional<M> mode;
    std::string title, trigger;
    std::optional<std::string> role;
    std::vector<std::string> tags;
    std::string content, error;
  } cases[] = {
      {K::Sop, M::Always, chars(120), "", {}, {}, "x", ok},
      {K::Sop, M::Always, " " + chars(121) + " ", "", {}, {}, "x", "[INVALID_ARGUMENT] title exceeds maximum length of 120 characters"},
      {K::Sop, M::Always, "  ", "", {}, {}, "x", "[INVALID_ARGUMENT] title is required"},
      {K::Sop, std::nullopt, "t", "", {}, {}, "x", "[INVALID_ARGUMENT] triggerSummary is required for on-demand SOP documents"},
      {K::Charter, std::nullopt, "t", "", {}, {}, "x", ok},
      {K::Reference, std::nullopt, "t", chars(301), {}, {}, "x", "[INVALID_ARGUMENT] triggerSummary exceeds maximum length of 300 characters"},
      {K::Charter, std::nullopt, "t", "", {}, {}, " " + std::string(65536, 'a') + "\n", ok},
      {K::Charter, std::nullopt, "t", "", {}, {}, std::string(65537, 'a'), "[INVALID_ARGUMENT] contentMd size 65537 exceeds limit of 65536 bytes"},
      {K::Charter, std::nullopt, "t", "", {}, {}, "a\xEF\xBB\xBF", "[INVALID_ARGUMENT] contentMd must not contain UTF-8 BOM"},
      {K::Charter, std::nullopt, "t", "", {}, {}, "  ", "[INVALID_ARGUMENT] contentMd is required"},
      {K::Charter, std::nullopt, "t", "", chars(81), {}, "x", "[INVALID_ARGUMENT] roleScope exceeds maximum length of 80 characters"},
      {K::Charter, std::nullopt, "t", "", {}, {chars(33, "a")}, "x", "[INVALID_ARGUMENT] tag '" + chars(33, "a") + "' exceeds maximum length of 32 characters"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(validate(c.kind, c.mode, c.title, c.trigger, c.role, c.tags, c.content), c.error) << c.title.size();

  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back("t" + std::to_string(i % 10));
  twenty.push_back("   ");
  const auto v = validate_knowledge_content(K::Charter, std::nullopt, " T ", "", std::string(" "), twenty, " body ");
  EXPECT_EQ(v.tags.size(), 10u);
  EXPECT_EQ(v.load_mode, M::Always);
  EXPECT_EQ(v.title, "T");
  EXPECT_EQ(v.content_md, "body");
  EXPECT_EQ(v.role_scope, std::nullopt);
  std::vector<std::string> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back("t" + std::to_string(i));
  EXPECT_EQ(validate(K::Charter, std::nullopt, "t", "", {}, seventeen, "x"),
            "[INVALID_ARGUMENT] tags count 17 exceeds limit of 16");
}

TEST(KnowledgeRules, AlwaysLoadBudget) {
  using M = KnowledgeLoadMode;
  using S = KnowledgeStatus;
  EXPECT_EQ(error_of([] { check_always_load_budget(16000, M::Always, S::Active, 384); }), "<no error>");
  EXPECT_EQ(error_of([] { check_always_load_budget(16000, M::Always, S::Active, 385); }),
            "[OVERFLOW] active always-load knowledge size 16385 exceeds limit of 16384 bytes");
  EXPECT_EQ(error_of([] { check_always_load_budget(16000, M::OnDemand, S::Active, 9999); }), "<no error>");
  EXPECT_EQ(error_of([] { check_always_load_budget(16000, M::Always, S::Archived, 9999); }), "<no error>");
  EXPECT_NE(error_of([] { check_always_load_budget(UINT64_MAX, M::Always, S::Active, 5); }), "<no error>");
}

}  // namespace
}  // namespace vq::team
