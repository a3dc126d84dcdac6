#pragma once
// Short fixed lists of names and tiny JSON values that several tools and handlers write the
// same way.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace vq {

nlohmann::json write_text_value(std::string_view text);
// ["sync", "async", "interactive"]
nlohmann::json write_execution_modes();
// ["text", "image", "video", "audio", "music", "search", "decision"]
nlohmann::json write_model_categories();
// The 13 attribute names a page query may extract, in order.
nlohmann::json write_browser_attributes();
// "resumed" or "not_resumed"
nlohmann::json write_approval_execution_status(bool resumed);
// {"code", "message"}, or null when absent.
struct ErrorObject {
  std::string code;
  std::string message;
};
nlohmann::json write_error_object(const std::optional<ErrorObject>& error);
// "[INVALID_ARGUMENT] invalid mode '<mode>'; allowed: sync|async|interactive"
std::string invalid_mode_message(std::string_view mode);

}  // namespace vq
