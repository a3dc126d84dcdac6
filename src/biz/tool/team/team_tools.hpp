#pragma once
// The team families of a turn. The Assistant manages every team ("@velquine.core:team.*", the
// member tools with an explicit teamId; deletion only after the user's approval); every other
// agent sees the roster of its own team and, as its lead, adds or removes members. Changes made
// by the Assistant are announced with publish_team_event.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "biz/tool/team/tool_family.hpp"

namespace vq {
class EventPublisher;
class ToolApprovalGate;
}  // namespace vq
namespace vq::team {
class TeamCatalogService;
}

namespace vq::tool {

struct TeamManagementServices {
  std::shared_ptr<team::TeamCatalogService> teams;  // the team service
  std::shared_ptr<EventPublisher> events;
  std::shared_ptr<const ToolApprovalGate> approvals;  // none: deletion is refused
};

class TeamManagementFamily final : public ToolFamily {
 public:
  explicit TeamManagementFamily(TeamManagementServices services, std::optional<ToolCallContext> context = {})
      : services_(std::move(services)), context_(std::move(context)) {}
  std::vector<ToolDefinition> definitions() const override;
  rt::Task<ToolOutput> execute(std::string name, nlohmann::json arguments) const override;
  std::shared_ptr<const ToolFamily> bind(const ToolCallContext& context) const override {
    return std::make_shared<TeamManagementFamily>(services_, context);
  }
  bool requires_trusted_session(std::string_view name) const override;

 private:
  TeamManagementServices services_;
  std::optional<ToolCallContext> context_;
};

// The member store as the member tools reach it; lead-only rules are the store's. Calls block.
class TeamMemberService {
 public:
  virtual ~TeamMemberService() = default;
  virtual nlohmann::json roster(const std::string& team_id, const std::string& agent_id) = 0;
  virtual nlohmann::json add_member(const std::string& team_id, const std::optional<std::string>& requester,
                                    const std::string& agent_id, const std::optional<std::string>& title,
                                    const std::optional<std::string>& description) = 0;
  virtual nlohmann::json remove_member(const std::string& team_id, const std::optional<std::string>& requester,
                                       const std::optional<std::string>& member_id,
                                       const std::optional<std::string>& agent_id) = 0;
};

std::shared_ptr<TeamMemberService> file_team_member_service(std::filesystem::path data_dir);

class TeamMemberFamily final : public ToolFamily {
 public:
  explicit TeamMemberFamily(std::shared_ptr<TeamMemberService> members, std::optional<ToolCallContext> context = {})
      : members_(std::move(members)), context_(std::move(context)) {}
  std::vector<ToolDefinition> definitions() const override;
  rt::Task<ToolOutput> execute(std::string name, nlohmann::json arguments) const override;
  std::shared_ptr<const ToolFamily> bind(const ToolCallContext& context) const override {
    return std::make_shared<TeamMemberFamily>(members_, context);
  }
  bool requires_trusted_session(std::string_view name) const override;

 private:
  std::shared_ptr<TeamMemberService> members_;
  std::optional<ToolCallContext> context_;
};

inline constexpr std::string_view kAssistantProjectId = "__assistant__";

}  // namespace vq::tool
