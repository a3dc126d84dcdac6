#include "domain/team/media_team_members.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vq::team {
namespace {

TEST(MediaTeamMembers, FirstMatchingRuleNamesTheMember) {
  struct Case {
    std::string tool, args, member;  // "" for none
  };
  for (const Case& c :
       std::vector<Case>{{"research_trends_v2", "{}", "mem-media-researcher"},
                         {"research_trends", R"({"script":"render_cards.py"})", "mem-media-researcher"},
                         {"@velquine/core/file.write", R"({"cmd":"render_cards.py"})", "mem-media-writer"},
                         {"@velquine.core:file.write", "{}", ""},
                         {"@velquine.core:shell.run", R"({"command":"python render_cards.py"})", "mem-media-designer"},
                         {"media.render_qdl_card_images", "{}", "mem-media-designer"},
                         {"stage_draft_and_funnel_review", "{}", "mem-media-qa"},
                         {"x", R"({"command":"python audit_compliance.py"})", "mem-media-qa"},
                         {"diagnose_72h", "{}", "mem-media-growth"},
                         {"@velquine/core/capability.propose", "{}", "mem-media-growth"},
                         {"Research_Trends", "{}", ""}}) {
    const auto member = media_team_member_for_tool(c.tool, c.args);
    EXPECT_EQ(member ? std::string(member->id) : "", c.member) << c.tool << " " << c.args;
  }
  EXPECT_EQ(media_team_member_for_tool("fetch_trends", "{}")->name, "选题调研员");
}

}  // namespace
}  // namespace vq::team
