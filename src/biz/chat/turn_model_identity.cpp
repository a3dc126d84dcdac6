#include "biz/chat/turn_model_identity.hpp"

#include "biz/model/model_catalogue.hpp"
#include "biz/usage_analytics/catalog.hpp"
#include "biz/usage_analytics/dashboard.hpp"
#include "common/util/unicode.hpp"

namespace vq::chat {

namespace {

// The analytics name catalogue of the data directory: the dashboard's (rebuilt whenever its input
// files change) when it serves this directory, else one built for this turn alone.
std::shared_ptr<const analytics::UsageAnalyticsCatalog> catalog_for(const std::filesystem::path& data_dir) {
  if (auto dashboard = analytics::usage_dashboard_handle(); dashboard && dashboard->data_dir() == data_dir)
    if (auto shared = dashboard->catalog()) return shared;
  return std::make_shared<const analytics::UsageAnalyticsCatalog>(analytics::load_usage_analytics_catalog(data_dir));
}

}  // namespace

TurnModelIdentity resolve_turn_model_identity(const std::filesystem::path& data_dir,
                                              const std::optional<std::string>& provider_instance_id,
                                              const std::optional<std::string>& model_reference) {
  TurnModelIdentity identity;
  const auto catalog = catalog_for(data_dir);
  const std::string reference(model_reference ? trim(*model_reference) : std::string_view());
  const analytics::CatalogTarget* group_target = nullptr;
  if (reference.starts_with("group:")) {
    const std::string group(trim(std::string_view(reference).substr(6)));
    if (auto it = catalog->group_targets.find(group); it != catalog->group_targets.end()) group_target = &it->second;
  }
  if (group_target) {
    identity.provider_instance_id = group_target->provider;
    identity.model_id = group_target->model;
  } else {
    const std::string given(provider_instance_id ? trim(*provider_instance_id) : std::string_view());
    identity.provider_instance_id = !given.empty() ? given : std::string(trim(catalog->default_text.provider));
    identity.model_id = !reference.empty() ? reference : std::string(trim(catalog->default_text.model));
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
