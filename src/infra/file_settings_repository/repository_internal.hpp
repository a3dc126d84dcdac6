#pragma once
// Internals of FileSettingsRepository shared by its source files.
#include <nlohmann/json.hpp>
#include <string>

#include "infra/file_settings_repository/file_settings_repository.hpp"

namespace vq {

// The provider and account fields holding URLs whose user information is a credential.
inline constexpr const char* kProviderUrlFields[] = {"baseUrl", "base_url", "proxy"};

// Outcome of a call of the core extension: a JSON answer, "unavailable" (the caller edits
// config.json itself), or a failure text.
struct FileSettingsRepository::CoreCall {
  enum class Kind { answer, unavailable, failure };
  Kind kind;
  nlohmann::json value;
  std::string failure;
};

}  // namespace vq
