#pragma once
// Model targets: one provider instance, one model and the wire protocol to speak to it.
// A `ModelTarget` is what a settings document or a request names; a `ResolvedTarget` is
// what resolution hands to a caller to try, in order.
#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vq::provider {

// The model categories, in their fixed order; no other name is accepted.
inline constexpr std::array<std::string_view, 7> kModelCategories = {"text",   "image",  "video",   "audio",
                                                                      "music", "search", "decision"};
bool is_model_category(std::string_view name);

struct ModelTarget {
  std::string provider_instance_id;  // providerInstanceId | provider
  std::string model_id;              // modelId | model | id
  std::string wire_protocol;         // wireProtocol | protocol; "" when absent
  std::optional<std::string> reasoning_effort;  // reasoningEffort | reasoning_effort
  std::optional<std::string> service_tier;      // serviceTier | service_tier

  friend bool operator==(const ModelTarget&, const ModelTarget&) = default;
};

struct ResolvedTarget {
  std::string provider_instance_id;
  std::string model_id;
  std::string wire_protocol;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> service_tier;

  friend bool operator==(const ResolvedTarget&, const ResolvedTarget&) = default;
};

// A target object read by the alias-list rule (texts trimmed, blank counts as absent);
// nothing when the value is not an object or lacks a provider instance id or a model id.
std::optional<ModelTarget> read_model_target(const nlohmann::json& value);

}  // namespace vq::provider
