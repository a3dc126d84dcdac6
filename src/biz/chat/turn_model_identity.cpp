#include "biz/chat/turn_model_identity.hpp"

#include "biz/model/model_catalogue.hpp"
#include "common/util/unicode.hpp"

namespace vq::chat {

TurnModelIdentity resolve_turn_model_identity(const std::filesystem::path& data_dir,
                                              const std::optional<std::string>& provider_instance_id,
                                              const std::optional<std::string>& model_reference) {
  TurnModelIdentity identity;
  const std::string reference(model_reference ? trim(*model_reference) : std::string_view());
  std::optional<std::pair<std::string, std::string>> group_target;
  if (reference.starts_with("group:")) {
    const std::string group(trim(std::string_view(reference).substr(6)));
    if (!group.empty()) group_target = model::first_text_target(data_dir, group);
  }
  if (group_target) {
    identity.provider_instance_id = group_target->first;
    identity.model_id = group_target->second;
  } else {
    const auto fallback = model::first_text_target(data_dir, std::nullopt);
    const std::string given(provider_instance_id ? trim(*provider_instance_id) : std::string_view());
    identity.provider_instance_id = !given.empty() ? given : fallback ? std::string(trim(fallback->first)) : "";
    identity.model_id = !reference.empty() ? reference : fallback ? std::string(trim(fallback->second)) : "";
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
