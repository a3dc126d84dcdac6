#include "biz/model/model_group_model.hpp"

#include <utility>

namespace vq::model {

namespace code = model_error_code;

namespace {

using Members = std::shared_ptr<const std::vector<std::shared_ptr<ChatModel>>>;

rt::Task<ModelResult<ModelStream>> start_group(Members members, ModelRequest request) {
  std::string failures;
  // Joined by count, not by what was written so far: an empty message keeps its separator.
  bool first_failure = true;
  auto add_failure = [&failures, &first_failure](const std::string& message) {
    if (!first_failure) failures += "；";
    first_failure = false;
    failures += message;
  };
  for (const auto& member : *members) {
    ModelResult<ModelStream> started = co_await member->start(request);
    if (!started.ok()) {
      if (!is_group_fallback_code(started.error().code)) co_return std::move(started);
      add_failure(started.error().message);
      continue;
    }
    ModelStream stream = std::move(started.value());
    std::optional<ModelStreamItem> first = co_await stream.next();
    if (!first) co_return std::move(stream);
    if (auto* error = std::get_if<ModelError>(&*first)) {
      stream = ModelStream();  // stops the member's driver before anything else is tried
      if (!is_group_fallback_code(error->code)) co_return std::move(*error);
      add_failure(error->message);
      continue;
    }
    co_return ModelStream::prepend(std::move(*first), std::move(stream));
  }
  co_return ModelError{"模型组全部成员调用失败：" + failures, std::string(code::kDefinitelyNotSubmitted)};
}

}  // namespace

bool is_group_fallback_code(std::string_view error_code) noexcept {
  return error_code == code::kDefinitelyNotSubmitted || error_code == code::kModelTargetUnavailable ||
         error_code == code::kDriverNotIntegrated;
}

ModelGroupModel::ModelGroupModel(std::vector<std::shared_ptr<ChatModel>> members)
    : members_(std::make_shared<const std::vector<std::shared_ptr<ChatModel>>>(std::move(members))) {}

rt::Task<ModelResult<ModelStream>> ModelGroupModel::start(ModelRequest request) {
  return start_group(members_, std::move(request));
}

}  // namespace vq::model
