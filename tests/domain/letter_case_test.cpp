// Where the domain rules lower-case a text in full, one row per place: the tools the approval
// gate guards, the category a space memory is read as, and the protected-URL classification
// (a decoded path, a redirect_uri value), the knowledge status and load mode a refusal quotes,
// and the built-in browser's URL check. Each row's text holds a capital outside A to Z ("Ä", or a
// KELVIN SIGN, U+212A, where a "k" is needed), so it only reads as expected when lower-casing goes
// beyond A to Z.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "domain/browser/url_policy.hpp"
#include "domain/team/knowledge.hpp"
#include "domain/tool/approval_gate.hpp"

namespace vq {
namespace {

// What a call returns, or the text it fails with.
std::string outcome(const std::function<std::string()>& call) {
  try {
    return call();
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(LetterCase, EachDomainPlaceLowerCasesInFull) {
  struct Row {
    const char* place;
    std::function<std::string()> got;
    std::string expected;
  };
  const Row rows[] = {
      {"approval gate: a guarded tool",
       [] { return std::string(is_guarded_tool("@velquine.core:s\u212Aill.install") ? "guarded" : "free"); },
       "guarded"},
      {"space memory: the category word",
       [] {
         const auto kind = team::classify_memory_category("  WOR\u212AFLOW ");
         return std::string(kind == team::MemoryCategoryKind::procedural ? "procedural" : "other");
       },
       "procedural"},
      {"protected URL: the path",
       [] { return browser::classify_protected_url("http://localhost:8080/auth/callbac%E2%84%AA").value_or("none"); },
       "oauth-loopback-callback"},
      {"protected URL: a redirect_uri value",
       [] {
         return browser::classify_protected_url(
                    "https://example.com/x?redirect_uri=http%3A%2F%2Flocalhost%2Fcallbac%E2%84%AA")
             .value_or("none");
       },
       "oauth-callback-redirect"},
      {"knowledge status: the refused text",
       [] {
         return outcome([] { return std::string(team::to_string(team::parse_knowledge_status(" \u00c4rchived "))); });
       },
       "[INVALID_ARGUMENT] invalid knowledge status '\u00e4rchived', expected active|archived"},
      {"knowledge load mode: the refused text",
       [] {
         return outcome([] { return std::string(team::to_string(team::parse_knowledge_load_mode("\u00c4LWAYS"))); });
       },
       "[INVALID_ARGUMENT] invalid knowledge loadMode '\u00e4lways', expected always|on_demand"},
      {"built-in browser URL: about:blank",
       [] { return outcome([] { return browser::normalize_browser_url("  about:blan\u212A "); }); },
       "about:blan\u212A"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.got(), row.expected) << row.place;
}

}  // namespace
}  // namespace vq
