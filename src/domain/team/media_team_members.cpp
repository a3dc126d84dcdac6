#include "domain/team/media_team_members.hpp"

#include <initializer_list>

namespace vq::team {

namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles)
    if (text.find(n) != std::string_view::npos) return true;
  return false;
}

bool is_any(std::string_view text, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names)
    if (text == n) return true;
  return false;
}

}  // namespace

std::optional<MediaTeamMember> media_team_member_for_tool(std::string_view n, std::string_view a) {
  if (contains_any(n, {"fetch_trends", "research_trends"}))
    return MediaTeamMember{"mem-media-researcher", "选题调研员"};
  if (is_any(n, {"@velquine/core/file.write", "@velquine/core/file.batch_write"}))
    return MediaTeamMember{"mem-media-writer", "爆款内容主笔"};
  if (contains_any(n, {"card_renderer", "render_cards"}) || contains_any(a, {"render_cards.py", "card_renderer"}) ||
      n == "media.render_qdl_card_images")
    return MediaTeamMember{"mem-media-designer", "视觉排版师"};
  if (contains_any(n, {"audit_compliance", "stage_draft"}) || contains_any(a, {"audit_compliance.py"}))
    return MediaTeamMember{"mem-media-qa", "合规质检与投递员"};
  if (contains_any(n, {"funnel_review", "record_funnel", "diagnose_72h"}) || contains_any(a, {"funnel_review.py"}) ||
      n == "@velquine/core/capability.propose")
    return MediaTeamMember{"mem-media-growth", "私域增长与复盘官"};
  return std::nullopt;
}

}  // namespace vq::team
