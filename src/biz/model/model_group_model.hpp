#pragma once
// The chat model of a model group: its members (the group's primary, then its fallbacks) are
// tried in order and the call commits to the first member that produces an event. A member
// is passed over only when nothing reached the service through it (nothing submitted, no
// account, no driver); any other failure ends the call.
#include <memory>
#include <string_view>
#include <vector>

#include "domain/model/chat_model.hpp"

namespace vq::model {

// The codes that let a group move on to its next member.
bool is_group_fallback_code(std::string_view code) noexcept;

class ModelGroupModel final : public ChatModel {
 public:
  explicit ModelGroupModel(std::vector<std::shared_ptr<ChatModel>> members);

  // When every member fails with a fallback code: DEFINITELY_NOT_SUBMITTED, "模型组全部成员调用失败："
  // followed by the members' messages joined by "；".
  rt::Task<ModelResult<ModelStream>> start(ModelRequest request) override;

  const std::vector<std::shared_ptr<ChatModel>>& members() const noexcept { return *members_; }

 private:
  std::shared_ptr<const std::vector<std::shared_ptr<ChatModel>>> members_;
};

}  // namespace vq::model
