#include "domain/tool/vocabulary.hpp"

#include "domain/browser/url_policy.hpp"

namespace vq {

namespace {
nlohmann::json text_list(std::initializer_list<std::string_view> items) {
  nlohmann::json out = nlohmann::json::array();
  for (std::string_view item : items) out.push_back(write_text_value(item));
  return out;
}
}  // namespace

nlohmann::json write_text_value(std::string_view text) { return nlohmann::json(std::string(text)); }

nlohmann::json write_execution_modes() { return text_list({"sync", "async", "interactive"}); }

nlohmann::json write_model_categories() {
  return text_list({"text", "image", "video", "audio", "music", "search", "decision"});
}

nlohmann::json write_browser_attributes() {
  nlohmann::json out = nlohmann::json::array();
  for (const std::string& name : browser::query_attribute_whitelist()) out.push_back(write_text_value(name));
  return out;
}

nlohmann::json write_approval_execution_status(bool resumed) { return resumed ? "resumed" : "not_resumed"; }

nlohmann::json write_error_object(const std::optional<ErrorObject>& error) {
  if (!error) return nullptr;
  return nlohmann::json{{"code", error->code}, {"message", error->message}};
}

std::string invalid_mode_message(std::string_view mode) {
  return "[INVALID_ARGUMENT] invalid mode '" + std::string(mode) + "'; allowed: sync|async|interactive";
}

}  // namespace vq
