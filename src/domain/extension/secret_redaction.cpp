#include "domain/extension/secret_redaction.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "common/util/ascii.hpp"

namespace vq::extension {

bool is_secret_member_name(std::string_view name) noexcept {
  std::string lowered;
  for (char c : name) {
    if (c != '_' && c != '-') lowered.push_back(ascii_lower(c));
  }
  static constexpr std::array<std::string_view, 10> kExact = {
      "apikey", "key", "secret", "password", "token", "accesstoken", "refreshtoken", "privatekey", "passphrase",
      "credentials"};
  for (std::string_view exact : kExact) {
    if (lowered == exact) return true;
  }
  for (std::string_view suffix : {std::string_view("secret"), std::string_view("password"), std::string_view("apikey"),
                                  std::string_view("token")}) {
    if (lowered.size() > suffix.size() && lowered.ends_with(suffix)) return true;
  }
  return false;
}

void redact_secrets(nlohmann::json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (is_secret_member_name(it.key()) && it.value().is_string() && !it.value().get_ref<const std::string&>().empty()) {
        it.value() = std::string(kRedacted);
      } else {
        redact_secrets(it.value());
      }
    }
  } else if (value.is_array()) {
    for (auto& item : value) redact_secrets(item);
  }
}

}  // namespace vq::extension
