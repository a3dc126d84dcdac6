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
class ModelSettingsRepository;
class ProviderSettingsRepository;
class ApprovalRegistry;
}  // namespace vq
namespace vq::rt {
class KeyedMutexes;
}
namespace vq::session {
class SessionRepository;
class DraftStore;
class SessionQueueRepository;
}  // namespace vq::session
namespace vq::chat {
class ChatRuntime;
struct ToolProviderResolver;
}  // namespace vq::chat
namespace vq::compaction {
class CompactionService;
}  // namespace vq::compaction
namespace vq::team {
class TeamChannelOrchestrator;
class TeamCatalogService;
}  // namespace vq::team
namespace vq::team_db {
class TeamAutomationRepository;
}
namespace vq::attachments {
class AttachmentStore;
}  // namespace vq::attachments
namespace vq::agent_memory {
class AgentMemoryStore;
}
namespace vq::mcp {
class McpServerRegistry;
class McpClient;
}  // namespace vq::mcp
namespace vq::tool {
class McpToolSource;
}  // namespace vq::tool
namespace vq::provider {
class ProviderService;
class ProviderModelDiscovery;
class ModelCatalogService;
}  // namespace vq::provider
namespace vq::extension {
class BundleService;
}  // namespace vq::extension
namespace vq::services {
class SpaceCapabilityService;
class ExtensionService;
class VaultSyncService;
class ToolService;
class SkillService;
}  // namespace vq::services
namespace vq::feedback {
class ToolFeedbackService;
}
namespace vq::browser {
class BrowserRuntime;
class RelayBrowserRuntime;
}
namespace vq::tasks {
class TaskStore;
}
namespace vq::reflection {
class DailyReflectionService;
}
namespace vq::agent_workspace {
class ResourceAuthorizer;
}
namespace vq::space_memory {
class SpaceMemoryStore;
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
  // The one client of MCP server processes; without it every server reads as not running.
  std::shared_ptr<mcp::McpClient> mcp_client;
  // The servers' tools as the spaces use them, over `mcp_client`: the list shows its status
  // (with a server's last failure) and registry changes stop processes through it.
  std::shared_ptr<tool::McpToolSource> mcp_tools;
  std::shared_ptr<provider::ProviderService> providers;
  std::shared_ptr<ProviderCustomHandlers> provider_custom;
  std::shared_ptr<services::SpaceCapabilityService> space_capabilities;
  std::shared_ptr<services::ExtensionService> extensions;
  std::shared_ptr<extension::BundleService> bundles;
  std::shared_ptr<services::VaultSyncService> vault;
  std::shared_ptr<services::ToolService> tools;
  // The tool provider of a space (the renderer calls).
  std::shared_ptr<const chat::ToolProviderResolver> tool_scopes;
  std::shared_ptr<feedback::ToolFeedbackService> feedback;
  // The configured provider instances (the same settings files as `settings`).
  std::shared_ptr<ProviderSettingsRepository> provider_settings;
  std::shared_ptr<services::SkillService> skills;
  std::shared_ptr<browser::BrowserRuntime> browser;
  // The browser relay (its broker and the runtime over it); empty: the relay routes answer 503.
  std::shared_ptr<browser::RelayBrowserRuntime> relay_browser;
  // Uploaded attachments; without a store every attachment is missing.
  std::shared_ptr<::vq::attachments::AttachmentStore> attachments;
  // The process-wide default session queue store (the chat runtime may hold its own).
  std::shared_ptr<session::SessionQueueRepository> queue;
  std::shared_ptr<agent_memory::AgentMemoryStore> agent_memory;
  // Capabilities, context preview, usage dashboards and the category catalogue.
  std::shared_ptr<provider::ModelCatalogService> model_catalog;
  // One lock per provider key: model refreshes of one provider run one after the other.
  std::shared_ptr<rt::KeyedMutexes> provider_refresh_locks;
  // The tool calls waiting for the user's consent.
  std::shared_ptr<ApprovalRegistry> approvals;
  std::shared_ptr<provider::ProviderModelDiscovery> provider_models;
  // The background tasks' records (the tasks routes and the Connect task methods).
  std::shared_ptr<tasks::TaskStore> tasks;
  // Compaction on request; without it the compaction route answers 501.
  std::shared_ptr<compaction::CompactionService> compaction;
  // The daily reflection job's service, also run on request by the team API.
  std::shared_ptr<reflection::DailyReflectionService> daily_reflection;
  // Team orchestration: schedules, runs, connectors and team sessions of every team.db; the
  // orchestrator (manual schedule runs, team sessions); the team service (teams and their removal).
  std::shared_ptr<team_db::TeamAutomationRepository> team_automation;
  std::shared_ptr<team::TeamChannelOrchestrator> team_orchestrator;
  std::shared_ptr<team::TeamCatalogService> team_service;
  // Decides which files the project resource routes may serve.
  std::shared_ptr<agent_workspace::ResourceAuthorizer> resource_authorizer;
  // The spaces' memory items (in memory for the life of the process).
  std::shared_ptr<space_memory::SpaceMemoryStore> space_memory;
};

}  // namespace vq::http
