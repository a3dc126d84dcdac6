#include "biz/chat/turn_model_identity.hpp"

#include "biz/model/model_catalogue.hpp"
#include "biz/usage_analytics/catalog.hpp"
#include "common/util/unicode.hpp"

namespace vq::chat {

TurnModelIdentity resolve_turn_model_identity(const std::filesystem::path& data_dir,
                                              const std::optional<std::string>& provider_instance_id,
                                              const std::optional<std::string>& model_reference) {
  TurnModelIdentity identity;
  const auto targets = analytics::text_model_targets(data_dir);
  const std::string reference(model_reference ? trim(*model_reference) : std::string_view());
  const analytics::CatalogTarget* group_target = nullptr;
  if (reference.starts_with("group:")) {
    const std::string group(trim(std::string_view(reference).substr(6)));
    if (auto it = targets->group_targets.find(group); it != targets->group_targets.end()) group_target = &it->second;
  }
  if (group_target) {
    identity.provider_instance_id = group_target->provider;
    identity.model_id = group_target->model;
  } else {
    const std::string given(provider_instance_id ? trim(*provider_instance_id) : std::string_view());
    identity.provider_instance_id = !given.empty() ? given : std::string(trim(targets->default_text.provider));
    identity.model_id = !reference.empty() ? reference : std::string(trim(targets->default_text.model));
  }
  const std::string& lookup = !identity.model_id.empty() ? identity.model_id : reference;
  const std::optional<std::string> provider =
      identity.provider_instance_id.empty() ? std::nullopt : std::optional<std::string>(identity.provider_instance_id);
  const auto [window, reserve] = model::resolve_context_window(data_dir, provider, lookup);
  if (window > 0) {
    identity.context_window = static_cast<std::uint64_t>(window);
    if (reserve > 0) identity.reserved_output = static_cast<std::uint64_t>(reserve);
  }
  return identity;
}

}  // namespace vq::chat
