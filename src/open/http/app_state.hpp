#pragma once
// The state shared by every HTTP handler: handles to the daemon's long-lived services, built
// once by the start-up code and bound to the router. The router and its middleware never
// look inside; each handler takes what it needs. A handle left empty means the service is
// not running in this process (tests build only what they exercise).
#include <cstdint>
#include <filesystem>
#include <memory>

namespace vq {
class EventBus;
}
namespace vq::session {
class SessionRepository;
class DraftStore;
}  // namespace vq::session
namespace vq::chat {
class ChatRuntime;
}
namespace vq {
class ModelSettingsRepository;
}
namespace vq::mcp {
class McpServerRegistry;
}
namespace vq::provider {
class ProviderService;
}
namespace vq::services {
class SpaceCapabilityService;
class ExtensionService;
class VaultSyncService;
class ToolService;
}  // namespace vq::services
namespace vq::feedback {
class ToolFeedbackService;
}
namespace vq {
class ProviderSettingsRepository;
}
namespace vq::services {
class SkillService;
}
namespace vq::browser {
class BrowserRuntime;
}
namespace vq::chat {
class AttachmentStore;
}

namespace vq::http {

class ProviderCustomHandlers;

struct AppState {
  std::filesystem::path data_dir;
  std::int64_t started_at_unix_ms = 0;
  std::shared_ptr<EventBus> events;
  std::shared_ptr<session::SessionRepository> sessions;
  std::shared_ptr<session::DraftStore> drafts;
  std::shared_ptr<chat::ChatRuntime> chat;
  // The model settings document (space settings) and the user profile.
  std::shared_ptr<ModelSettingsRepository> settings;
  // The configured MCP servers (`mcp_servers.json`).
  std::shared_ptr<mcp::McpServerRegistry> mcp_servers;
  std::shared_ptr<provider::ProviderService> providers;
  std::shared_ptr<ProviderCustomHandlers> provider_custom;
  std::shared_ptr<services::SpaceCapabilityService> space_capabilities;
  std::shared_ptr<services::ExtensionService> extensions;
  std::shared_ptr<services::VaultSyncService> vault;
  std::shared_ptr<services::ToolService> tools;
  std::shared_ptr<feedback::ToolFeedbackService> feedback;
  // The configured provider instances (the same settings files as `settings`).
  std::shared_ptr<ProviderSettingsRepository> provider_settings;
  std::shared_ptr<services::SkillService> skills;
  std::shared_ptr<browser::BrowserRuntime> browser;
  // Uploaded attachments; without a store every attachment is missing.
  std::shared_ptr<chat::AttachmentStore> attachments;
};

}  // namespace vq::http
