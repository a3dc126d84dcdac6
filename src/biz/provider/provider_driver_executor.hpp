#pragma once
// The one way into provider drivers: finds the installed driver of a provider instance and runs
// that driver's tools (once, or as a stream of frames) through the extension tool executor,
// copying the call's credential, base URL and proxy into the reserved argument keys the driver
// tools read. Credentials pass through here and are never logged.
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/runtime/runtime.hpp"
#include "domain/extension/manifest.hpp"
#include "domain/extension/provider_driver_spec.hpp"
#include "domain/tool/tool_executor.hpp"

namespace vq::provider {

// The kinds of driver tool, numbered as callers pass them.
enum class DriverToolKind : std::uint8_t {
  discover = 0,      // "discoverTool"
  media_submit = 1,  // "mediaSubmitTool"
  media_poll = 2,    // "mediaPollTool"
  quota = 3,         // "quotaTool"
  infer = 4,         // "inferTool", streamed
  search = 5,        // "searchTool"
  decide = 6,        // "decideTool"
};

// The reserved argument keys written before a driver tool runs.
inline constexpr std::string_view kCredentialKey = "_velquineCredential";
inline constexpr std::string_view kAllowedBaseUrlKey = "_velquineAllowedBaseUrl";
inline constexpr std::string_view kProxyKey = "_velquineProxy";

// "provider driver declares no matching execution tool"
inline constexpr std::string_view kNoMatchingToolText = "provider driver declares no matching execution tool";

// A provider driver with the extension that declared it.
struct InstalledDriver {
  std::string extension_id;
  extension::ProviderDriverSpec spec;
  friend bool operator==(const InstalledDriver&, const InstalledDriver&) = default;
};

// The drivers that loaded extensions declare, in manifest order.
std::vector<InstalledDriver> installed_drivers_of(const std::vector<extension::ExtensionManifest>& manifests);

// The driver for a provider instance (a JSON object) among `drivers`: narrowed by the wire
// protocol when one is given (a blank one matches nothing), then chosen by the instance's driver
// key ("driverKey", "driver_key", "officialProvider", "official_provider", else a "type",
// "providerType", "provider_type" other than official/custom) against each driver's "id", then
// "driverKey"; without a key by the instance's "name", else the only candidate.
std::optional<extension::ProviderDriverSpec> select_driver(const std::vector<InstalledDriver>& drivers,
                                                           const nlohmann::json& provider,
                                                           const std::optional<std::string>& wire_protocol);

// Copies "apiKey" | "key" | "accessToken" (unless it is a masked placeholder), "baseUrl" | "base_url" and "proxy"
// into the reserved keys, never replacing a reserved key already present. Arguments that are no
// object are left alone.
void inject_driver_credentials(nlohmann::json& arguments);

// The tool the driver declares for the kind, or none when it declares none (or an empty name).
std::optional<std::string> driver_tool_name(const extension::ProviderDriverSpec& spec, DriverToolKind kind);

// The result document of a one-shot run: the output object's members (or the value under
// "output"), on failure the members of a JSON object printed on "stdout", then "success", "ok",
// "errorMessage" and "errorCode" ("DRIVER_TOOL_FAILED"); no member the document has is replaced.
nlohmann::json driver_result_document(const ToolOutput& output);

// Every failure is thrown as vq::Error with its text.
class ProviderDriverExecutor {
 public:
  virtual ~ProviderDriverExecutor() = default;
  virtual std::optional<extension::ProviderDriverSpec> find_driver(const nlohmann::json& provider,
                                                                   const std::optional<std::string>& wire_protocol) = 0;
  // No credential injection.
  virtual rt::Task<nlohmann::json> run_tool_once(std::string tool_name, nlohmann::json arguments) = 0;
  virtual rt::Task<nlohmann::json> run_driver_tool_once(extension::ProviderDriverSpec spec, DriverToolKind kind,
                                                        nlohmann::json arguments) = 0;
  // Injects credentials; the stream ends when the tool ends, dropping it stops the tool.
  virtual rt::Task<ToolStream> run_tool_streaming(std::string tool_name, nlohmann::json arguments) = 0;
  virtual rt::Task<ToolStream> run_driver_tool_streaming(extension::ProviderDriverSpec spec, DriverToolKind kind,
                                                         nlohmann::json arguments) = 0;
};

// The executor over the extension tool executor and the installed-driver list, which the
// extension loader replaces whenever extensions are loaded or removed. Until then (or with
// `UnavailableToolExecutor`) it finds no driver and runs no tool.
class ExtensionDriverExecutor final : public ProviderDriverExecutor {
 public:
  ExtensionDriverExecutor(std::shared_ptr<ToolExecutor> tools, std::vector<InstalledDriver> drivers);

  void replace_installed_drivers(std::vector<InstalledDriver> drivers);
  std::vector<InstalledDriver> installed_drivers() const;

  std::optional<extension::ProviderDriverSpec> find_driver(const nlohmann::json& provider,
                                                           const std::optional<std::string>& wire_protocol) override;
  rt::Task<nlohmann::json> run_tool_once(std::string tool_name, nlohmann::json arguments) override;
  rt::Task<nlohmann::json> run_driver_tool_once(extension::ProviderDriverSpec spec, DriverToolKind kind,
                                                nlohmann::json arguments) override;
  rt::Task<ToolStream> run_tool_streaming(std::string tool_name, nlohmann::json arguments) override;
  rt::Task<ToolStream> run_driver_tool_streaming(extension::ProviderDriverSpec spec, DriverToolKind kind,
                                                 nlohmann::json arguments) override;

 private:
  // The driver's tool for the kind; a bare name qualified with the id of the extension that
  // installed this driver.
  std::optional<std::string> driver_tool(const extension::ProviderDriverSpec& spec, DriverToolKind kind) const;

  std::shared_ptr<ToolExecutor> tools_;
  mutable std::shared_mutex mutex_;
  std::vector<InstalledDriver> drivers_;
};

}  // namespace vq::provider
