#pragma once
// Log events of the settings repository (target velquined_infra::file_settings_repository).
#include <string_view>

namespace vq::settings_log {

void warn(std::string_view message);
void error(std::string_view message);
// A warning with one named field, written as `message field=value`.
void warn_with(std::string_view message, std::string_view field, std::string_view value);

}  // namespace vq::settings_log
