#include "infra/file_settings_repository/settings_log.hpp"

#include <spdlog/spdlog.h>

namespace vq::settings_log {
namespace {
constexpr std::string_view kTarget = "velquined_infra::file_settings_repository";
}

void warn(std::string_view message) { spdlog::warn("{}: {}", kTarget, message); }
void error(std::string_view message) { spdlog::error("{}: {}", kTarget, message); }
void warn_with(std::string_view message, std::string_view field, std::string_view value) {
  spdlog::warn("{}: {} {}={}", kTarget, message, field, value);
}

}  // namespace vq::settings_log
