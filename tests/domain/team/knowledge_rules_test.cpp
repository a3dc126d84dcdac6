#include "domain/team/knowledge_rules.hpp"

#include <gtest/gtest.h>

#include "support/error_of.hpp"

namespace vq::team {
namespace {

using test::error_of;

TEST(KnowledgeRules, DocIds) {
  for (const char* ok : {"know_0123456789abcdef", "a", "A-b_9"}) EXPECT_NO_THROW(validate_knowledge_doc_id(ok)) << ok;
  for (std::string bad : {std::string(), std::string("a b"), std::string("../etc"), std::string("a/b"),
                          std::string(65, 'x'), std::string("é")}) {
    EXPECT_EQ(error_of([&] { validate_knowledge_doc_id(bad); }),
              "[INVALID_ARGUMENT] invalid knowledge docId '" + bad + "': must be 1..=64 ASCII [a-zA-Z0-9_-] characters");
  }
  const auto id = new_knowledge_doc_id();
  EXPECT_EQ(id.size(), 21u);
  EXPECT_NO_THROW(validate_knowledge_doc_id(id));
}

TEST(KnowledgeRules, FieldErrors) {
  struct Case {
    KnowledgeKind kind;
    std::optional<KnowledgeLoadMode> mode;
    std::string title, trigger;
    std::optional<std::string> scope;
    std::vector<std::string> tags;
    std::string content;
    std::string error;
  };
  const std::vector<Case> cases = {
      {KnowledgeKind::Reference, {}, " ", "", {}, {}, "c", "[INVALID_ARGUMENT] title is required"},
      {KnowledgeKind::Reference, {}, std::string(121, 'x'), "", {}, {}, "c",
       "[INVALID_ARGUMENT] title exceeds maximum length of 120 characters"},
      {KnowledgeKind::Reference, {}, "t", std::string(301, 'x'), {}, {}, "c",
       "[INVALID_ARGUMENT] triggerSummary exceeds maximum length of 300 characters"},
      {KnowledgeKind::Sop, {}, "t", "", {}, {}, "c",
       "[INVALID_ARGUMENT] triggerSummary is required for on-demand SOP documents"},
      {KnowledgeKind::Reference, {}, "t", "", {}, {}, " \n", "[INVALID_ARGUMENT] contentMd is required"},
      {KnowledgeKind::Reference, {}, "t", "", {}, {}, "\xEF\xBB\xBFx",
       "[INVALID_ARGUMENT] contentMd must not contain UTF-8 BOM"},
      {KnowledgeKind::Reference, {}, "t", "", {}, {}, std::string(65537, 'x'),
       "[INVALID_ARGUMENT] contentMd size 65537 exceeds limit of 65536 bytes"},
      {KnowledgeKind::Reference, {}, "t", "", std::string(81, 'r'), {}, "c",
       "[INVALID_ARGUMENT] roleScope exceeds maximum length of 80 characters"},
      {KnowledgeKind::Reference, {}, "t", "", {}, {std::string(33, 'g')}, "c",
       "[INVALID_ARGUMENT] tag '" + std::string(33, 'g') + "' exceeds maximum length of 32 characters"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { normalize_knowledge_doc_fields(c.kind, c.mode, c.title, c.trigger, c.scope, c.tags, c.content); }),
              c.error);
  }
  std::vector<std::string> many;
  for (int i = 0; i < 17; ++i) many.push_back("t" + std::to_string(i));
  EXPECT_EQ(error_of([&] { normalize_knowledge_doc_fields(KnowledgeKind::Reference, {}, "t", "", {}, many, "c"); }),
            "[INVALID_ARGUMENT] tags count 17 exceeds limit of 16");
}

TEST(KnowledgeRules, NormalisesFields) {
  // 120 characters of a three-byte letter: characters are counted, not bytes.
  std::string title;
  for (int i = 0; i < 120; ++i) title += "知";
  const auto f = normalize_knowledge_doc_fields(KnowledgeKind::Charter, {}, title, " t ", std::string("  "),
                                                {" a ", "", "a", "b", "X", " ", "x", "Ärger", "ärger"}, "content");
  EXPECT_EQ(f.load_mode, KnowledgeLoadMode::Always);
  EXPECT_EQ(f.trigger_summary, "t");
  EXPECT_EQ(f.role_scope, std::nullopt);
  // Blanks dropped; duplicates compared by their lower-cased form, the first spelling kept.
  EXPECT_EQ(f.tags, (std::vector<std::string>{"a", "b", "X", "Ärger"}));
}

TEST(KnowledgeRules, Budget) {
  EXPECT_NO_THROW(check_always_load_budget(16000, KnowledgeLoadMode::OnDemand, KnowledgeStatus::Active, 9000));
  EXPECT_NO_THROW(check_always_load_budget(16000, KnowledgeLoadMode::Always, KnowledgeStatus::Archived, 9000));
  EXPECT_NO_THROW(check_always_load_budget(16000, KnowledgeLoadMode::Always, KnowledgeStatus::Active, 384));
  EXPECT_EQ(error_of([] { check_always_load_budget(UINT64_MAX, KnowledgeLoadMode::Always, KnowledgeStatus::Active, 5); }),
            "[OVERFLOW] active always-load knowledge size 18446744073709551615 exceeds limit of 16384 bytes");
}

}  // namespace
}  // namespace vq::team
