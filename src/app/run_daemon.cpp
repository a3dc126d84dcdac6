#include "app/run_daemon.hpp"

#include <mutex>

#include "app/channel_connectors.hpp"
#include "app/cli.hpp"
#include "app/daemon_main.hpp"
#include "app/recovery.hpp"
#include "app/serving.hpp"
#include "app/shutdown.hpp"
#include "app/stale_temporaries.hpp"
#include "app/task_callbacks.hpp"
#include "biz/browser/relay_runtime.hpp"
#include "biz/chat/space_tool_provider.hpp"
#include "biz/chat/turn_runtime.hpp"
#include "biz/chat/turn_tool_sets.hpp"
#include "biz/compaction/compaction_service.hpp"
#include "biz/compaction_idle/idle_compaction.hpp"
#include "biz/daily_reflection/daily_reflection.hpp"
#include "biz/team/chat_turn_port.hpp"
#include "biz/team/connector_inbound.hpp"
#include "biz/team/connector_stream.hpp"
#include "biz/team/orchestrator.hpp"
#include "biz/team/schedule_loop.hpp"
#include "biz/team/team_service.hpp"
#include "infra/file_team_store/file_team_store.hpp"
#include "infra/team_knowledge/team_knowledge_store.hpp"
#include "biz/model/model_catalogue.hpp"
#include "biz/daemon/periodic_system_cleanup.hpp"
#include "biz/extension/bundle_service.hpp"
#include "biz/extension/extension_host.hpp"
#include "biz/extension/extension_skill_service.hpp"
#include "biz/extension/skill_sources.hpp"
#include "biz/extension/space_tool_service.hpp"
#include "biz/tool/mcp/mcp_tools.hpp"
#include "biz/model/model_factory.hpp"
#include "biz/provider/provider_service.hpp"
#include "biz/services/space_capability_snapshot.hpp"
#include "biz/usage_analytics/compaction_stats.hpp"
#include "biz/usage_analytics/dashboard.hpp"
#include "biz/usage_analytics/feedback.hpp"
#include "biz/usage_analytics/task_tool_records.hpp"
#include "biz/usage_analytics/usage_recorder.hpp"
#include "infra/analytics_store/analytics_store.hpp"
#include "biz/tasks/media/media_task_executor.hpp"
#include "biz/tasks/task_runtime.hpp"
#include "biz/tasks/task_submitter.hpp"
#include "biz/tasks/task_tools.hpp"
#include "biz/tool/browser/browser_tools.hpp"
#include "biz/tool/media/media_tools.hpp"
#include "biz/tool/registry_tool_executor.hpp"
#include "biz/tool/shell/background_shells.hpp"
#include "biz/tool/shell/shell_task_executor.hpp"
#include "biz/tool/team/agent_self_tools.hpp"
#include "biz/tool/team/turn_tools.hpp"
#include "biz/tool/tool_set_stamp.hpp"
#include "biz/tool/tool_limits_loader.hpp"
#include "biz/tool/tool_sandbox.hpp"
#include "client/mcp/mcp_client.hpp"
#include "common/util/os_error.hpp"
#include "common/error.hpp"
#include "common/log/daily_log.hpp"
#include "common/log/log.hpp"
#include "common/process/group_leader.hpp"
#include "common/runtime/background_thread.hpp"
#include "common/runtime/keyed_mutex.hpp"
#include "common/runtime/sync.hpp"
#include "common/util/time.hpp"
#include "domain/browser/url_policy.hpp"
#include "domain/event/event_bus.hpp"
#include "domain/extension/extension_storage.hpp"
#include "domain/extension/extension_tool_id.hpp"
#include "domain/extension/package_id.hpp"
#include "domain/fs/layout.hpp"
#include "domain/tool/approval_gate.hpp"
#include "domain/tool/approval_registry.hpp"
#include "infra/agent_memory_store/memory_store.hpp"
#include "infra/agent_store/agent_store.hpp"
#include "infra/agent_store/services.hpp"
#include "infra/attachment_store/attachment_store.hpp"
#include "infra/browser_relay/relay_broker.hpp"
#include "infra/draft_store/draft_store.hpp"
#include "infra/channel/channel_supervisor.hpp"
#include "infra/event_ordinals/ordinal_event_publisher.hpp"
#include "infra/file_settings_repository/file_settings_repository.hpp"
#include "infra/mcp_server_registry/mcp_server_registry.hpp"
#include "infra/migration/prepare_data_dir.hpp"
#include "infra/plugin/plugin_component_invoker.hpp"
#include "infra/plugin/wasm_plugin_runtime.hpp"
#include "infra/session_queue/session_queue.hpp"
#include "infra/sqlite_session_repository/sqlite_session_repository.hpp"
#include "infra/task_records/task_store.hpp"
#include "open/http/app_state.hpp"
#include "biz/agent_workspace/store_resources.hpp"
#include "biz/services/file_vault_sync.hpp"
#include "biz/feedback/file_feedback_store.hpp"
#include "infra/space_memory_store/space_memory_store.hpp"
#include "open/http/rest/provider_wiring.hpp"
#include "open/http/server/auth.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>
#include <set>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

namespace vq::app {

namespace {

using namespace std::chrono_literals;
constexpr std::string_view kLogTarget = "velquined_app::run_daemon";
constexpr auto kServerGrace = 5s;
constexpr auto kBackgroundGrace = 3s;
// What the stop's other steps (drafts, relay, shells, MCP servers, the usage queue) may add before
// the process is ended whatever is still running.
constexpr auto kStopSlack = 2s;

// Debug-level time stamps of the start-up steps ("start-up step", `step`, `ms` since the process
// entered `daemon_main`), so a slow start can be taken apart without a profiler.
class StartupTrace {
 public:
  void mark(std::string_view step) const {
    if (!log::enabled(log::Level::debug, kLogTarget)) return;
    const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun_).count();
    log::debug(kLogTarget, "start-up step", {{"step", step}, {"ms", ms}});
  }

 private:
  std::chrono::steady_clock::time_point begun_ = daemon_main_entered();
};

// What the main task keeps for its whole life.
struct DaemonContext {
  Args args;
  std::filesystem::path data_dir;
  bool server_mode = true;
  std::int64_t started_at_ms = 0;
  std::vector<rt::JoinHandle<void>> background_tasks;  // in spawn order
  // The tool limits the runtime open read, handed to the services wired here; the core tool
  // sets read the process-wide record, which is loaded on its own.
  std::shared_ptr<const ToolLimits> tool_limits;
  std::shared_ptr<analytics::UsageDashboard> usage_dashboard;
  std::shared_ptr<analytics::UsageRecorder> usage_recorder;
  std::shared_ptr<session::SqliteSessionRepository> sessions;
  std::shared_ptr<session::SqliteDraftStore> drafts;
  std::shared_ptr<EventBus> events;
  // Every service wired here publishes through it, so each session's events are numbered.
  std::shared_ptr<OrdinalEventPublisher> event_publisher;
  std::shared_ptr<FileSettingsRepository> settings;
  std::shared_ptr<extension::PluginRuntime> plugin_runtime;
  // The installed extensions, their tools and provider drivers.
  std::filesystem::path extensions_dir;
  std::shared_ptr<extension::DynamicLoader> extensions;
  std::vector<provider::InstalledDriver> installed_drivers;
  std::shared_ptr<ToolExecutor> tool_executor;
  std::shared_ptr<provider::ExtensionDriverExecutor> driver_executor;
  std::shared_ptr<model::ModelFactory> model_factory;
  std::shared_ptr<chat::TurnRuntime> chat;
  std::shared_ptr<compaction::CompactionService> compaction;
  std::shared_ptr<compaction::IdleTracker> idle_tracker;
  // Cancelled once the idle-compaction seed has run (a latch: nothing is stopped by it).
  rt::CancellationToken idle_seeded;
  std::shared_ptr<tasks::TaskStore> task_store;
  std::shared_ptr<tasks::TaskRuntime> task_runtime;
  std::shared_ptr<media::MediaTaskExecutor> media_executor;
  std::uint64_t media_poll_interval_ms = 5000;
  // The media tools submit through it once the task runtime exists.
  std::shared_ptr<media::MediaTaskSubmitSlot> media_submit = std::make_shared<media::MediaTaskSubmitSlot>();
  std::shared_ptr<reflection::DailyReflectionService> daily_reflection;
  std::shared_ptr<team::TeamChannelOrchestrator> orchestrator;
  std::shared_ptr<team::TeamCatalogService> team_service;
  // Shared by the chat runtime and the HTTP faces.
  std::shared_ptr<session::SqliteSessionQueue> queue;
  std::shared_ptr<attachments::FileAttachmentStore> attachments;
  std::shared_ptr<ApprovalRegistry> approvals;
  // The configured MCP servers, the one client of their processes and their tools.
  std::shared_ptr<mcp::McpServerRegistry> mcp_servers;
  std::shared_ptr<mcp::McpClient> mcp_client;
  std::shared_ptr<tool::McpToolSource> mcp_tools;
  // The core tools of a workspace, as every turn gets them; the first makes the workspace
  // folder when it is missing or only reads (as a listing does), the second always makes it.
  std::function<std::shared_ptr<tool::CoreToolRegistry>(
      const std::filesystem::path&, const std::optional<std::filesystem::path>&, const std::optional<std::string>&,
      const std::optional<std::string>&, tool::SandboxRoot)>
      tool_set_factory;
  decltype(chat::TurnRuntimeOptions::tool_provider_factory) tool_provider_factory;
  // The tool provider of a space outside a turn (direct tool calls, renderers, snapshots).
  std::shared_ptr<const chat::ToolProviderResolver> space_tools;
  // What the team, agent, session and event tools of every turn are built from.
  std::shared_ptr<tool::TurnToolServices> turn_tools;
  // The browser relay broker and the one browser driver of the browser tools.
  browser::BrowserWiring browser;
  std::shared_ptr<http::AppState> app_state;
  rt::CancellationToken shutdown_token;
  rt::JoinHandle<void> server_handle;
  StartupTrace trace;
};
using Ctx = std::shared_ptr<DaemonContext>;

using MigrationSummary = migration::DataRootMigrationSummary;

// Runs a blocking start-up job. A vq::Error is the job's own failure and passes unchanged;
// any other exception is an unexpected fault: "<name> panicked: <what>".
template <class Fn>
rt::Task<std::invoke_result_t<Fn&>> run_startup_job(std::string name, Fn job) {
  std::string fault;
  try {
    co_return co_await rt::spawn_blocking(std::move(job));
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    fault = e.what();
  }
  throw Error(name + " panicked: " + fault);
}

void print_line(const std::string& line) {
  log::flush();  // log lines queued before this one come out before it
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// ---- the steps, in order ----

// 1. Command line and pinning.
void step_command_line(const Ctx& ctx, const std::vector<std::string>& argv) {
  CliOutcome cli = parse_command_line(argv);
  if (!cli.args) throw Error(cli.output);  // the entry has already reported it and never gets here
  ctx->args = std::move(*cli.args);
  ctx->server_mode = !ctx->args.smoke;
  ctx->data_dir = check_pinned_data_dir(ctx->args);
}

// The one analytics store; an existing database gets its schema upgraded (a failure only warns).
void prepare_analytics_store(const std::filesystem::path& data_dir) {
  auto store = std::make_shared<analytics::AnalyticsStore>();
  analytics::install_analytics_store(store);
  std::error_code ec;
  if (!std::filesystem::exists(analytics::analytics_db_path(data_dir), ec)) return;
  try {
    store->upgrade_analytics_schema(data_dir);
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "analytics cache schema upgrade failed", {{"error", e.what()}});
  }
}

// The warm-up of the dashboard caches, once, on a thread of its own; its results are dropped
// and no dashboard answer is stored (a request computes its own).
void start_analytics_warmup(std::shared_ptr<analytics::UsageDashboard> dashboard) {
  if (!dashboard) return;
  auto warmup = [dashboard] {
    try {
      dashboard->ensure_analytics_bootstrap();
      (void)dashboard->catalog();
      (void)dashboard->observability();
      (void)analytics::compaction_records_cached();
      (void)analytics::load_feedback_entries(dashboard->data_dir());
      if (auto store = analytics::analytics_store_handle()) {
        (void)store->scan_cache_usage_counts(dashboard->data_dir());
        (void)store->cached_recent_activity(dashboard->data_dir(), {}, 2000, 2000);
      }
    } catch (const std::exception& e) {
      log::warn(kLogTarget, "analytics warm-up failed", {{"error", e.what()}});
    }
  };
  if (!rt::start_background_thread("velquine-analyt", std::move(warmup)))
    log::warn(kLogTarget, "analytics warm-up thread could not start");
}

// 2. Data-directory preparation, on the blocking pool; logging first.
rt::Task<MigrationSummary> step_prepare_data_dir(Ctx ctx) {
  auto job = [data_dir = ctx->data_dir, from = ctx->args.migrate_profile_from, to = ctx->args.migrate_profile_to] {
    MigrationSummary summary = migration::prepare_data_dir_job(data_dir, from, to);
    prepare_analytics_store(data_dir);
    // The analytics catalogue itself is built by the warm-up after readiness (or by its first
    // reader): its inputs are every agent, team and extension file.
    return summary;
  };
  co_return co_await run_startup_job("data dir preparation", std::move(job));
}

// 3. Migrate-only exit: one compact JSON line.
void print_migration_summary(const MigrationSummary& s) {
  nlohmann::ordered_json out;
  out["performed"] = s.performed;
  out["source_root"] = s.source_root ? nlohmann::ordered_json(s.source_root->string()) : nullptr;
  out["target_root"] = s.target_root.string();
  out["report_path"] = s.report_path ? nlohmann::ordered_json(s.report_path->string()) : nullptr;
  print_line(out.dump());
}

// 4. Announce the start.
void step_announce_start(const Ctx& ctx) {
  const std::string dir = ctx->data_dir.string();
  log::info(kLogTarget, "daemon starting", {{"data_dir", dir}, {"worker_threads", rt::Runtime::current().worker_count()}});
  print_line("velquine data dir: " + dir);
  ctx->started_at_ms = std::max<std::int64_t>(0, unix_ms());
}

// 5. Runtime open: stores, extensions, provider drivers, interrupted turns.
struct OpenedStores {
  std::shared_ptr<extension::PluginRuntime> plugin_runtime;
  std::shared_ptr<session::SqliteSessionRepository> sessions;
  std::shared_ptr<session::SqliteDraftStore> drafts;
  std::filesystem::path extensions_dir;
  std::shared_ptr<extension::DynamicLoader> extensions;
  std::vector<provider::InstalledDriver> drivers;
  std::shared_ptr<const ToolLimits> tool_limits;
};

// The WebAssembly plugin runtime of the extension tools and smoke mode. Its engine is built by
// the first plugin call, after readiness: a build failure fails that call, not the start.
std::shared_ptr<extension::PluginRuntime> open_plugin_runtime() { return plugin::wasm_plugin_runtime_on_first_use(); }

// The extension tools live in a registry of their own, which the daemon-wide tool executor
// runs.
void open_extensions(const std::filesystem::path& data_dir, OpenedStores& opened) {
  try {
    opened.extensions_dir = extension::prepare_extension_storage(data_dir).extensions_dir;
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "failed to prepare extension storage", {{"error", e.what()}});
    opened.extensions_dir = layout::plugin_files_dir(data_dir);
  }
  // The loader's registry runs its tools (a renderer's fallback, a driver's tools) under the
  // process-wide limits, whose first load is this one.
  auto registry = std::make_shared<tool::CoreToolRegistry>(std::vector<tool::SharedTool>{}, tool::global_tool_limits(),
                                                           tool::ProviderToolHandles{}, nullptr);
  opened.extensions = std::make_shared<extension::DynamicLoader>(
      std::move(registry), opened.plugin_runtime,
      std::make_shared<extension::EventPublisherSlot>());
  extension::seed_bundled_extensions(data_dir, opened.extensions_dir);
  extension::load_installed_extensions(*opened.extensions, opened.extensions_dir);
  opened.drivers = extension::active_installed_drivers(*opened.extensions);
}

rt::Task<void> step_open_runtime(Ctx ctx) {
  auto job = [data_dir = ctx->data_dir] {
    OpenedStores opened;
    remove_stale_temporaries(data_dir);
    // Tool process groups a killed daemon left behind, then record the new ones.
    const auto groups = data_dir / "run" / "process-groups";
    if (const auto killed = process::sweep_recorded_process_groups(groups))
      log::warn(kLogTarget, "killed tool process groups left by the previous run", {{"count", killed}});
    process::set_process_group_record_dir(groups);
    opened.plugin_runtime = open_plugin_runtime();
    opened.sessions =
        std::make_shared<session::SqliteSessionRepository>(session::SessionDbLocation{data_dir.string(), std::nullopt});
    open_extensions(data_dir, opened);
    opened.drafts = open_session_drafts(data_dir.string(), opened.sessions->store());
    // Read again for the services wired from here: each load reports its own lines.
    opened.tool_limits = std::make_shared<const ToolLimits>(tool::load_tool_limits());
    return opened;
  };
  OpenedStores opened = co_await run_startup_job("runtime open", std::move(job));
  ctx->plugin_runtime = std::move(opened.plugin_runtime);
  ctx->sessions = std::move(opened.sessions);
  // The dashboard's compaction statistics read the session store's compaction audit.
  analytics::install_compaction_record_source([sessions = ctx->sessions](std::size_t limit) {
    return sessions->store().list_recent_compactions(limit);
  });
  ctx->drafts = std::move(opened.drafts);
  ctx->extensions_dir = std::move(opened.extensions_dir);
  ctx->extensions = std::move(opened.extensions);
  ctx->installed_drivers = std::move(opened.drivers);
  ctx->tool_limits = std::move(opened.tool_limits);
}

// 6. The tool executor over the loaded extensions.
void step_tool_executor(const Ctx& ctx) {
  ctx->tool_executor = std::make_shared<tool::RegistryToolExecutor>(ctx->extensions->registry());
  if (ctx->installed_drivers.empty()) log::warn(kLogTarget, "installed extensions declare no provider drivers");
}

// 7. The provider-driver executor over the tool executor and the installed drivers.
void step_driver_executor(const Ctx& ctx) {
  ctx->extensions->set_event_publisher(ctx->event_publisher);
  ctx->driver_executor =
      std::make_shared<provider::ExtensionDriverExecutor>(ctx->tool_executor, std::move(ctx->installed_drivers));
}

// The capability snapshot over the running services. No stateful-service registry runs in this
// daemon: that part of the snapshot stays empty.
std::shared_ptr<services::SpaceCapabilityService> space_capability_service(const Ctx& ctx, const http::AppState& state) {
  services::SpaceCapabilitySources sources;
  sources.extensions = ctx->extensions;
  sources.extensions_dir = ctx->extensions_dir;
  sources.provider_drivers = [drivers = ctx->driver_executor] {
    std::vector<extension::ProviderDriverSpec> specs;
    if (drivers)
      for (auto& installed : drivers->installed_drivers()) specs.push_back(std::move(installed.spec));
    return specs;
  };
  sources.provider_summaries = [providers = state.providers] {
    return providers ? providers->list_provider_summaries() : nlohmann::json::array();
  };
  sources.mcp_servers = state.mcp_servers;
  sources.space_memories = [memory = state.space_memory](const std::string& space_id) {
    std::vector<services::SpaceMemoryEntry> entries;
    if (!memory) return entries;
    for (const auto& item : memory->list_space_memories(space_id, std::nullopt))
      entries.push_back({std::string(space_memory::category_text(item.category)), item.created_at_ms});
    return entries;
  };
  sources.tool_definitions = [spaces = ctx->space_tools](const std::string& space_id) {
    const auto provider = chat::resolve_tool_provider(*spaces, space_id, chat::ToolScopeUse::list);
    return provider ? provider->definitions() : std::vector<ToolDefinition>{};
  };
  return std::make_shared<services::SnapshotSpaceCapabilityService>(std::move(sources));
}

// The in-memory space memory store; a second failure to open it stops start-up.
std::shared_ptr<space_memory::SpaceMemoryStore> open_space_memory() {
  try {
    return space_memory::open_space_memory_store();
  } catch (const Error&) {
  }
  try {
    return space_memory::open_space_memory_store();
  } catch (const Error&) {
    throw Error("valid in-memory sqlite");
  }
}

// The tool groups every turn's tool set shares (see the tool provider factory).
struct FixedTurnTools {
  std::once_flag made;
  std::vector<tool::SharedTool> media;
  std::vector<tool::SharedTool> task;
  std::vector<tool::SharedTool> browser;
};

// The tools of a space outside a turn: the turn's tool set over the space's workspace (an
// agent's own, else the named one under the data directory), with the user's disabled tools.
std::shared_ptr<const chat::ToolProviderResolver> space_tool_resolver(const Ctx& ctx) {
  auto policy = std::make_shared<tool::ToolCallPolicy>();
  policy->settings = [settings = ctx->settings] { return settings->shared_model_settings(); };
  auto resolver = std::make_shared<chat::ToolProviderResolver>();
  resolver->workspace_path = ctx->data_dir.string();
  resolver->factory = [factory = ctx->tool_set_factory, policy](const std::string& data_dir,
                                                                 const std::optional<std::string>& space_id,
                                                                 chat::ToolScopeUse use) -> chat::SpaceToolProvider {
    if (!factory) return nullptr;
    const std::string space = space_id.value_or("");
    const auto root = space.starts_with("agt_") && layout::is_plain_segment(space)
                          ? layout::agent_workspace_dir(data_dir, space)
                          : layout::named_workspace_dir(data_dir, space);
    if (use == chat::ToolScopeUse::run) {
      std::error_code ec;
      std::filesystem::create_directories(root, ec);
      if (ec) throw Error("[INVALID_WORKSPACE] cannot create tool workspace: " + os_error_text(ec));
    }
    auto registry = factory(root, std::nullopt, std::nullopt, std::nullopt,
                            use == chat::ToolScopeUse::run ? tool::SandboxRoot::create : tool::SandboxRoot::existing);
    if (!registry) return nullptr;
    registry->attach_call_policy(policy);
    tool::ToolCallContext context;
    context.workspace_root = root;
    context.space_id = space_id;
    return registry->bind(std::move(context));
  };
  return resolver;
}

// The manifests of the loaded extensions, as the connector side reads them.
team::ManifestLister loaded_manifests(const Ctx& ctx) {
  return [extensions = ctx->extensions] {
    std::vector<extension::ExtensionManifest> manifests;
    if (extensions)
      for (auto& loaded : extensions->list_loaded_extensions()) manifests.push_back(std::move(loaded.manifest));
    return manifests;
  };
}

// 15. The team orchestrator over the chat runtime, its three slots, the team service, and the
// settling of what a previous daemon left running (in the background; nothing waits for it).
void step_team_orchestrator(const Ctx& ctx) {
  ctx->orchestrator = team::new_daemon_orchestrator(ctx->data_dir, ctx->sessions, ctx->chat, ctx->event_publisher,
                                                    loaded_manifests(ctx));
  team::install_orchestrator_slots(ctx->orchestrator);
  // Turns tell the orchestrator of the steers they take and of their ends.
  if (ctx->chat) ctx->chat->set_team_orchestrator_hook(ctx->orchestrator);
  // The connector side: reply frames, final replies and stream attaches.
  auto streams = std::make_shared<team::ConnectorStreams>(ctx->orchestrator->store(), ctx->events,
                                                          ctx->event_publisher, loaded_manifests(ctx), ctx->orchestrator);
  ctx->orchestrator->set_reply_relay(streams);
  // What team deletion needs, bound once for the process; the team service owns it from here.
  auto deletion = std::make_shared<const team::TeamDeletionRuntime>(
      team::TeamDeletionRuntime{ctx->data_dir, ctx->orchestrator->turns(), ctx->orchestrator});
  try {
    team::team_deletion_slot().bind(deletion);
  } catch (const std::exception& e) {
    throw Error(std::string("failed to bind team deletion runtime: ") + e.what());
  }
  ctx->team_service =
      team::new_team_service({team::file_team_catalog(std::make_shared<FileTeamStore>(ctx->data_dir)), deletion});
  if (ctx->turn_tools) {
    ctx->turn_tools->teams = ctx->team_service;
    ctx->turn_tools->automation = ctx->orchestrator->store();
  }
}

// The state every HTTP handler shares; services not built yet stay empty.
std::shared_ptr<http::AppState> build_app_state(const Ctx& ctx) {
  auto state = std::make_shared<http::AppState>();
  state->data_dir = ctx->data_dir;
  state->started_at_unix_ms = ctx->started_at_ms;
  state->events = ctx->events;
  state->sessions = ctx->sessions;
  state->drafts = ctx->drafts;
  state->settings = ctx->settings;
  state->provider_settings = ctx->settings;
  state->mcp_servers = ctx->mcp_servers;
  state->mcp_client = ctx->mcp_client;
  state->mcp_tools = ctx->mcp_tools;
  state->queue = ctx->queue;
  state->agent_memory = std::make_shared<agent_memory::SqliteAgentMemoryStore>(ctx->data_dir);
  state->attachments = ctx->attachments;
  state->provider_refresh_locks = std::make_shared<rt::KeyedMutexes>();
  state->approvals = ctx->approvals;
  auto extensions =
      std::make_shared<extension::LoaderExtensionService>(ctx->extensions, ctx->extensions_dir, ctx->driver_executor);
  state->extensions = extensions;
  state->bundles = std::make_shared<extension::BundleService>(
      ctx->extensions, extensions, extension::ExtensionDirs{layout::cache_dir(ctx->data_dir), ctx->extensions_dir});
  state->chat = ctx->chat;
  state->tasks = ctx->task_store;
  state->browser = ctx->browser.runtime;
  state->relay_browser = ctx->browser.runtime;
  state->compaction = ctx->compaction;
  state->daily_reflection = ctx->daily_reflection;
  if (ctx->orchestrator) {
    state->team_orchestrator = ctx->orchestrator;
    state->team_automation = ctx->orchestrator->store();
  }
  state->team_service = ctx->team_service;
  wire_provider_services(*state, ctx->settings, ctx->driver_executor, ctx->event_publisher);
  state->space_memory = open_space_memory();
  state->space_capabilities = space_capability_service(ctx, *state);
  state->vault = std::make_shared<services::FileVaultSyncService>(ctx->data_dir);
  state->feedback = std::make_shared<feedback::FileFeedbackService>(
      ctx->data_dir, [dir = ctx->data_dir] { return analytics::collect_feedback_snapshot(dir); },
      analytics::clear_feedback_caches);
  state->resource_authorizer = std::make_shared<agent_workspace::ResourceAuthorizer>(
      std::make_shared<agent_workspace::AgentStoreResources>(ctx->data_dir), [data_dir = ctx->data_dir] {
        const char* home = std::getenv("HOME");
        return agent_workspace::SkillRootSources{data_dir, home ? std::optional<std::string>(home) : std::nullopt};
      });
  state->skills = std::make_shared<extension::ExtensionSkillService>(ctx->data_dir);
  // Tools kept for a session's turn (media generation, task reads, ...) are refused here by
  // the space's provider itself.
  state->tools = std::make_shared<extension::SpaceToolService>(ctx->extensions, ctx->space_tools);
  state->tool_scopes = ctx->space_tools;
  return state;
}

rt::Task<void> flush_session_drafts(Ctx ctx) {
  if (!ctx->drafts) co_return;
  auto job = [drafts = ctx->drafts] { drafts->flush(); };
  co_await rt::spawn_blocking(std::move(job));
}

// 8. The periodic system clean-up, at most once per process, in both modes.
void step_spawn_periodic_cleanup() { daemon::spawn_periodic_system_cleanup(); }

// The settings document (model settings with the root members) for the approval gate's yolo switch.
class ModelSettingsSource final : public SettingsSource {
 public:
  explicit ModelSettingsSource(std::shared_ptr<FileSettingsRepository> settings) : settings_(std::move(settings)) {}
  std::optional<nlohmann::json> current_settings() override { return settings_->get_model_settings(); }

 private:
  std::shared_ptr<FileSettingsRepository> settings_;
};

// 9. The model factory over the settings files and the provider-driver executor.
void step_model_factory(const Ctx& ctx) {
  ctx->settings = open_settings_repository(ctx->data_dir, core_plugin_runtime(plugin::build_core_component_invoker));
  ctx->model_factory =
      std::make_shared<model::SettingsModelFactory>(ctx->settings, ctx->settings, ctx->driver_executor, ctx->tool_limits);
  ctx->queue = std::make_shared<session::SqliteSessionQueue>(session::SessionDbLocation{ctx->data_dir.string(), std::nullopt});
  ctx->attachments = std::make_shared<attachments::FileAttachmentStore>(ctx->data_dir);
  ctx->approvals = with_event_publisher(std::make_shared<ApprovalRegistry>(), ctx->event_publisher);
  ctx->approvals->set_settings_source(std::make_shared<ModelSettingsSource>(ctx->settings));
  // The relay broker (watching its settings in server mode) and the browser driver over it.
  ctx->browser = browser::make_relay_browser_driver(ctx->data_dir, ctx->event_publisher, ctx->server_mode);
  auto policy = std::make_shared<tool::ToolCallPolicy>();
  policy->settings = [settings = ctx->settings] { return settings->shared_model_settings(); };
  policy->approvals = std::make_shared<ToolApprovalGate>(ctx->approvals);
  chat::TurnRuntimeOptions chat_options;
  chat_options.data_dir = ctx->data_dir;
  // Every turn gets the core tools over its sandbox root and the task tools.
  ctx->task_store = std::make_shared<tasks::TaskStore>(ctx->data_dir);
  auto task_tools = std::make_shared<tasks::TaskToolProvider>(ctx->task_store);
  tool::browser_tools::BrowserToolServices browser_services{ctx->browser.runtime, ctx->event_publisher,
                                                             policy->approvals};
  auto media_tools = std::make_shared<media::MediaToolProvider>(media::MediaToolServices{
      media::MediaTaskSubmitSlot::submit_through(ctx->media_submit), ctx->settings, ctx->settings});
  ctx->turn_tools = std::make_shared<tool::TurnToolServices>();
  ctx->turn_tools->agents = tool::agent_store_directory(ctx->data_dir);
  ctx->turn_tools->events = ctx->event_publisher;
  // The team service and the orchestrator's store take these places once step 15 made them.
  ctx->turn_tools->teams = team::file_team_catalog(std::make_shared<FileTeamStore>(ctx->data_dir));
  ctx->turn_tools->automation = std::make_shared<team_db::TeamAutomationStore>(ctx->data_dir);
  ctx->turn_tools->knowledge = std::make_shared<team_knowledge::TeamKnowledgeStore>(ctx->data_dir);
  ctx->turn_tools->members = tool::file_team_member_service(ctx->data_dir);
  ctx->turn_tools->approvals = policy->approvals;
  ctx->turn_tools->is_connector_agent_tool = [loader = ctx->extensions](std::string_view name) {
    return loader && loader->is_connector_agent_tool(name);
  };
  // What the installed extension of a connector's plugin declares for agents, by capability id.
  ctx->turn_tools->connector_capabilities = [loader = ctx->extensions](const std::string& plugin_id) {
    std::set<std::string> tools;
    std::set<std::string> skills;
    const std::string package = extension::canonical_package_id(plugin_id);
    for (const auto& ext : loader ? loader->list_loaded_extensions() : std::vector<extension::LoadedExtension>{}) {
      if (extension::canonical_package_id(ext.extension_id) != package) continue;
      for (const auto& c : ext.manifest.connectors) {
        for (const auto& t : c.agent.tools) {
          try {
            tools.insert(extension::qualify_tool_id(ext.extension_id, t.id));
          } catch (const std::exception&) {
            // an id that cannot be qualified is not offered
          }
        }
        for (const auto& k : c.agent.skills) {
          try {
            skills.insert(extension::qualify_tool_id(ext.extension_id, k.id));
          } catch (const std::exception&) {
          }
        }
      }
    }
    return std::pair{std::vector<std::string>(tools.begin(), tools.end()),
                     std::vector<std::string>(skills.begin(), skills.end())};
  };
  // A registered MCP server starts when a tool set first needs its tools.
  ctx->mcp_servers = mcp::McpServerRegistry::in_data_dir(ctx->data_dir);
  ctx->mcp_client = std::make_shared<mcp::McpClient>();
  ctx->mcp_tools = std::make_shared<tool::McpToolSource>(ctx->mcp_servers, ctx->mcp_client);
  // The media, task and browser tools are fixed definitions over services that live as long as
  // the daemon, and the tools are immutable: every tool set shares one set of them, made when
  // the first tool set needs them instead of rebuilding their definitions for every turn.
  auto fixed_tools = std::make_shared<FixedTurnTools>();
  ctx->tool_set_factory = [data_dir = ctx->data_dir, settings = ctx->settings, task_tools, media_tools,
                           task_store = ctx->task_store, driver_executor = ctx->driver_executor,
                           extensions = ctx->extensions, browser_services, turn_tools = ctx->turn_tools,
                           mcp_tools = ctx->mcp_tools, fixed_tools](
                              const std::filesystem::path& root, const std::optional<std::filesystem::path>& shared,
                              const std::optional<std::string>& project_id, const std::optional<std::string>& agent_id,
                              tool::SandboxRoot make) {
    tool::ToolSandbox sandbox = tool::create_tool_sandbox(root, shared, data_dir, settings, settings, make);
    if (sandbox.error) log::warn(kLogTarget, "tool sandbox root is degraded", {{"error", *sandbox.error}});
    sandbox.registry->attach_driver_executor(driver_executor);
    sandbox.registry->attach_task_store(task_store);
    std::call_once(fixed_tools->made, [&] {
      fixed_tools->media = media_tools->registry_tools();
      fixed_tools->task = task_tools->registry_tools();
      fixed_tools->browser = tool::browser_tools::browser_tools(browser_services);
    });
    tool::TurnToolGroups groups{extension::turn_extension_tools(*extensions), fixed_tools->media, fixed_tools->task,
                                fixed_tools->browser, mcp_tools->tools_blocking()};
    tool::assemble_turn_tools(*sandbox.registry, *turn_tools, project_id, std::move(groups));
    tool::add_agent_self_tools(*sandbox.registry, agent_id, agent_store::default_agents_dir(data_dir));
    return sandbox.registry;
  };
  ctx->tool_provider_factory = [make = ctx->tool_set_factory](const std::filesystem::path& root,
                                                             const std::optional<std::filesystem::path>& shared,
                                                             const std::optional<std::string>& project_id,
                                                             const std::optional<std::string>& agent_id) {
    return make(root, shared, project_id, agent_id, tool::SandboxRoot::create);
  };
  chat_options.tool_provider_factory = ctx->tool_provider_factory;
  // An agent's tools are listed and checked (agent routes, profile update) against the tool set
  // a turn in its workspace gets, the registered MCP servers' tools included.
  // The skills an agent may be bound to are the installed extensions' and the local skill
  // folders' (a skills root given lists that data directory instead).
  agent_store::configure_agent_store_services(
      {[data_dir = ctx->data_dir](const agent_store::SkillsRoot& root) {
         return extension::list_installed_skills(root.value_or(data_dir));
       },
       [factory = ctx->tool_provider_factory](const std::filesystem::path& workspace) {
         const auto tools = factory(workspace, std::nullopt, std::nullopt, std::nullopt);
         return tool::agent_store_tool_listing(tools->definitions());
       }});
  ctx->space_tools = space_tool_resolver(ctx);
  chat_options.queue = ctx->queue;
  chat_options.task_store = ctx->task_store;
  auto sources = std::make_shared<tool::ToolPolicySources>();
  sources->settings_document = [settings = ctx->settings] { return settings->shared_model_settings(); };
  sources->provider_instances = [settings = ctx->settings] { return settings->shared_providers(); };
  chat_options.policy_sources = std::move(sources);
  chat_options.attachments = ctx->attachments;
  chat_options.tool_policy = std::move(policy);
  // A turn reuses its space's tool set while what the set is made of is unchanged.
  chat_options.tool_sets = std::make_shared<chat::TurnToolSets>(
      [data_dir = ctx->data_dir, extensions = ctx->extensions, mcp_tools = ctx->mcp_tools,
       turn_tools = ctx->turn_tools](const chat::ToolSetKey& key) {
        tool::ToolSetParts parts;
        parts.data_dir = data_dir;
        parts.extension = extension::turn_extension_tools(*extensions);
        parts.mcp = mcp_tools->tools_blocking();
        parts.is_connector_agent_tool = turn_tools->is_connector_agent_tool;
        return tool::tool_set_stamp(key.workspace_root, key.shared_asset_root, parts);
      },
      chat_options.tool_policy, chat_options.policy_sources);
  chat_options.memory_store = std::make_shared<agent_memory::SqliteAgentMemoryStore>(ctx->data_dir);
  ctx->usage_dashboard = std::make_shared<analytics::UsageDashboard>(ctx->data_dir);
  analytics::install_usage_dashboard(ctx->usage_dashboard);
  ctx->usage_recorder = std::make_shared<analytics::UsageRecorder>(ctx->usage_dashboard);
  chat_options.usage_sink = ctx->usage_recorder;
  // Compaction refuses a session whose turn runs; the runtime is made after it, so it is looked
  // up through a slot filled below.
  auto chat_slot = std::make_shared<std::weak_ptr<chat::TurnRuntime>>();
  compaction::CompactionDeps deps;
  deps.sessions = ctx->sessions;
  deps.load_strategy = [settings = ctx->settings] { return load_context_strategy(*settings); };
  deps.model_window = [data_dir = ctx->data_dir](const std::optional<std::string>& provider,
                                                 const std::string& model) {
    return model::read_model_context_window(data_dir, provider, model);
  };
  deps.list_tasks = [store = ctx->task_store] { return store->list_records(); };
  deps.models = ctx->model_factory;
  deps.events = ctx->event_publisher;
  deps.turn_running = [chat_slot](const std::string& session_id) {
    auto chat = chat_slot->lock();
    return chat && chat->session_has_active_turn(session_id);
  };
  ctx->compaction = std::make_shared<compaction::CompactionService>(std::move(deps));
  ctx->idle_tracker = std::make_shared<compaction::IdleTracker>();
  chat_options.compaction = ctx->compaction;
  chat_options.idle_tracker = ctx->idle_tracker;
  ctx->chat = std::make_shared<chat::TurnRuntime>(ctx->sessions, ctx->drafts, ctx->model_factory, ctx->event_publisher,
                                                  std::move(chat_options));
  *chat_slot = ctx->chat;
}

// 10. Idle-compaction seed: the sessions whose last prompt size is known. It reads every session,
// so it runs after readiness (spawned by `spawn_idle_compaction_seed`); the loop of step 11 waits
// for it, and turns that end meanwhile record themselves, which the seed does not overwrite.
rt::Task<void> seed_idle_compaction_job(std::shared_ptr<compaction::IdleTracker> tracker,
                                        std::shared_ptr<session::SqliteSessionRepository> sessions,
                                        rt::CancellationToken seeded) {
  std::string fault;
  try {
    const std::size_t taken = co_await compaction::seed_idle_compaction(std::move(tracker), std::move(sessions));
    log::debug(kLogTarget, "idle compaction seeded", {{"sessions", taken}});
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    fault = e.what();
  }
  // Past readiness a fault can no longer stop the start; the loop goes on with what was taken.
  if (!fault.empty()) log::error(kLogTarget, "idle compaction seed panicked", {{"error", fault}});
  seeded.cancel();
}

// The attachment store's stale temporaries, after readiness: the folder can hold many thousands
// of files. What this process writes there is newer than `before` and stays.
rt::Task<void> sweep_attachment_temporaries(std::filesystem::path data_dir,
                                            std::chrono::system_clock::time_point before) {
  try {
    auto job = [data_dir, before] { (void)remove_stale_attachment_temporaries(data_dir, before); };
    co_await rt::spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    log::warn(kLogTarget, "stale attachment temporaries were not swept", {{"error", e.what()}});
  }
}

void spawn_attachment_sweep(const Ctx& ctx, std::chrono::system_clock::time_point ready_at) {
  ctx->background_tasks.push_back(rt::spawn(sweep_attachment_temporaries(ctx->data_dir, ready_at)));
}

void spawn_idle_compaction_seed(const Ctx& ctx) {
  ctx->background_tasks.push_back(
      rt::spawn(seed_idle_compaction_job(ctx->idle_tracker, ctx->sessions, ctx->idle_seeded)));
}

// 11. The idle-compaction loop, until shutdown; its first pass waits for the seed.
rt::Task<void> idle_compaction_after_seed(std::shared_ptr<compaction::IdleCompactionJob> job,
                                          rt::CancellationToken seeded, rt::CancellationToken shutdown) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto seeding = seeded.cancelled();
  auto stopping = shutdown.cancelled();
  auto either = std::move(seeding) || std::move(stopping);
  co_await std::move(either);
  if (shutdown.is_cancelled()) co_return;
  co_await compaction::IdleCompactionJob::run_loop(std::move(job), std::move(shutdown));
}

void step_idle_compaction_loop(const Ctx& ctx) {
  auto job = std::make_shared<compaction::IdleCompactionJob>(ctx->compaction, ctx->idle_tracker);
  ctx->background_tasks.push_back(
      rt::spawn(idle_compaction_after_seed(std::move(job), ctx->idle_seeded, ctx->shutdown_token.child_token())));
}

// 12. The media task executor, with its poll interval from the root settings. A settings file
// that cannot be read (broken JSON, a commit journal that cannot roll back) does not stop the
// daemon: the desktop application repairs it through the API, which needs the daemon up.
void step_media_task_executor(const Ctx& ctx) {
  try {
    ctx->media_poll_interval_ms = media_poll_interval_ms(*ctx->settings);
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "media poll interval unavailable; using 5000ms", {{"error", e.what()}});
    ctx->media_poll_interval_ms = 5000;
  }
  try {
    ctx->media_executor = std::make_shared<media::MediaTaskExecutor>(
        media::MediaTaskServices{ctx->settings, ctx->settings, ctx->driver_executor, media::MediaHttpSettings{}});
  } catch (const std::exception& e) {
    throw Error(std::string("failed to initialize media task executor: ") + e.what());
  }
}

// 13. The task runtime; its recovery and scheduler run in server mode only. Tasks of a kind
// without an executor stay as they are until one is registered.
void step_task_runtime(const Ctx& ctx) {
  tasks::TaskRuntimeOptions options;
  // Background shell commands, run under the process supervisor (this executable).
  options.executors.push_back(std::make_shared<tool::shell::ShellTaskExecutor>(
      std::make_shared<process::SupervisedProcessHost>(), ctx->data_dir, ctx->tool_limits));
  options.executors.push_back(ctx->media_executor);
  options.poll_interval_ms = ctx->media_poll_interval_ms;
  // An ended task reaches usage analytics at once, not at the next dashboard read.
  options.record_finished = [data_dir = ctx->data_dir](const tasks::TaskRecord& record) {
    analytics::record_terminal_task_tool(data_dir, record);
  };
  options.events = ctx->event_publisher;
  options.sessions = ctx->sessions;
  auto turns = chat_task_turn_runtime(ctx->chat, ctx->sessions);
  options.active_turn_check = [chat = ctx->chat](const std::string& session_id) {
    return chat->session_has_active_turn(session_id);
  };
  options.turn_starter = make_task_turn_starter(turns, ctx->data_dir);
  ctx->task_runtime = tasks::TaskRuntime::create(ctx->task_store, std::move(options));
  ctx->media_submit->set(ctx->task_runtime, ctx->tool_limits);
  if (ctx->server_mode)
    ctx->background_tasks.push_back(
        rt::spawn(tasks::start_task_runtime(ctx->task_runtime, ctx->shutdown_token.child_token())));
}

// 16. Interrupted-session sweep, on the blocking pool.
// Settles the schedule runs and team sessions a previous daemon left running; awaited, so no
// automation starts on top of them.
rt::Task<void> step_interrupted_session_sweep(Ctx ctx) {
  if (!ctx->orchestrator) co_return;
  std::size_t stopped = 0;
  try {
    auto sweep = ctx->orchestrator->reconcile_at_start();
    stopped = co_await std::move(sweep);
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    throw Error(std::string("interrupted-session sweep panicked: ") + e.what());
  }
  if (stopped > 0)
    log::info(kLogTarget, "stopped team sessions whose latest turn is interrupted", {{"stopped", stopped}});
}

// 19. The HTTP listener; on failure the background tasks get their grace first.
rt::Task<http::HttpListener> step_bind_listener(Ctx ctx) {
  std::optional<http::HttpListener> listener;
  std::string failure;
  try {
    listener.emplace(co_await bind_http_listener(ctx->args.host, ctx->args.port));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Anyone on the network could drive a daemon listening beyond loopback without a token
  // (an inherited HOST=0.0.0.0 is enough): refuse to start that way.
  if (listener && !listener->is_loopback() && !http::expected_auth_token()) {
    failure = "refusing to listen on " + listener->bound_addr() +
              ", which is not a loopback address, without an API token: set VELQUINE_AUTH_TOKEN, or listen on "
              "127.0.0.1 (--host, HOST)";
    listener.reset();
  }
  if (!listener) {
    co_await shutdown_background_tasks(std::move(ctx->background_tasks), kBackgroundGrace);
    throw Error("failed to bind HTTP listener: " + failure);
  }
  co_return std::move(*listener);
}

// Waits (at most the grace) for the server to drain, then aborts it.
rt::Task<void> stop_server(Ctx ctx) {
  std::optional<std::exception_ptr> ended = co_await rt::timeout(kServerGrace, wait_server_end(ctx->server_handle));
  if (!ended) {
    log::warn(kLogTarget, "http server graceful shutdown timed out after 5s; aborting");
    ctx->server_handle.abort();
    ended = co_await wait_server_end(ctx->server_handle);
  }
  report_server_join(*ended);
}

// Background shells and terminal sessions are the daemon's children: none outlives it.
// (Supervised task commands are not tracked here and keep running.)
rt::Task<void> kill_tracked_shell_children() {
  co_await rt::spawn_blocking([] { return tool::shell::kill_tracked_children(); });
}

// The MCP servers the daemon started stop with it: input closed, then a grace period before a
// kill. (Their process groups die with the daemon when it is killed instead.)
rt::Task<void> stop_mcp_servers(Ctx ctx) {
  if (!ctx->mcp_tools) co_return;
  auto stopping = ctx->mcp_tools->stop_all();
  co_await std::move(stopping);
}

// Writes the usage still queued, off the runtime threads.
rt::Task<void> stop_usage_recorder(Ctx ctx) {
  std::shared_ptr<analytics::UsageRecorder> recorder = ctx->usage_recorder;
  if (!recorder) co_return;
  auto stop = [recorder] { recorder->stop(); };
  co_await rt::spawn_blocking(std::move(stop));
}

// 20. The relay listener, in server mode only; a failure leaves the daemon running with the relay in
// error state.
rt::Task<void> start_browser_relay(Ctx ctx) {
  if (!ctx->browser.broker) co_return;
  auto& broker = *ctx->browser.broker;
  if (auto failure = co_await broker.start()) {
    log::warn(kLogTarget, "browser relay websocket broker failed to bind; daemon continues in error state",
              {{"port", broker.port()}, {"error", *failure}});
  } else {
    log::info(kLogTarget, "browser relay websocket broker listening",
              {{"port", broker.port()}, {"config", broker.config_path().string()}});
  }
}

// Pending relay calls fail with "relay broker stopped"; every browser connection ends.
rt::Task<void> stop_browser_relay(Ctx ctx) {
  if (ctx->browser.broker) co_await ctx->browser.broker->stop();
}

// 23. Server mode: serve until a signal (or the end of the server), then stop in order.
rt::Task<void> serve_until_shutdown(Ctx ctx, std::shared_ptr<ShutdownSignals> signals) {
  using namespace boost::asio::experimental::awaitable_operators;
  start_analytics_warmup(ctx->usage_dashboard);
  print_line("Running in server mode. Press Ctrl+C to terminate.");

  auto signal = wait_for_shutdown_signal(signals);
  auto server_end = wait_server_end(ctx->server_handle);
  auto first = co_await (std::move(signal) || std::move(server_end));
  const bool server_ended = first.index() == 1;
  if (server_ended) report_server_join(std::get<1>(first));

  print_line("Shutting down velquine daemon services...");
  log::info(kLogTarget, "shutting down", {{"server_ended", server_ended}});
  // A job stuck in a system call cannot be aborted; it does not keep the process either.
  arm_shutdown_watchdog(kServerGrace + kBackgroundGrace + kStopSlack);
  ctx->shutdown_token.cancel();
  if (!server_ended) co_await stop_server(ctx);
  co_await flush_session_drafts(ctx);
  co_await stop_browser_relay(ctx);
  co_await shutdown_background_tasks(std::move(ctx->background_tasks), kBackgroundGrace);
  co_await kill_tracked_shell_children();
  co_await stop_mcp_servers(ctx);
  co_await stop_usage_recorder(ctx);
}

// 24. Smoke mode: the check, then the short form of the stop.
rt::Task<void> run_smoke(Ctx ctx, std::string address, std::uint16_t port) {
  print_line("Running in smoke mode...");
  std::exception_ptr result;
  try {
    co_await run_smoke_check(address, port, ctx->args, ctx->plugin_runtime);
  } catch (const std::exception&) {
    result = std::current_exception();
  }
  ctx->shutdown_token.cancel();
  co_await stop_server(ctx);
  co_await shutdown_background_tasks(std::move(ctx->background_tasks), kBackgroundGrace);
  co_await kill_tracked_shell_children();
  co_await stop_mcp_servers(ctx);
  co_await stop_usage_recorder(ctx);
  if (result) std::rethrow_exception(result);
}

}  // namespace

std::uint64_t media_poll_interval_ms(FileSettingsRepository& settings) {
  // Read from the stored file: the model settings document keeps only the keys it serves.
  const nlohmann::json value = settings.stored_model_setting("mediaPollIntervalMs");
  return tasks::task_poll_interval_ms(nlohmann::json{{"mediaPollIntervalMs", value}});
}

rt::Task<void> run_daemon(std::vector<std::string> argv) {
  auto ctx = std::make_shared<DaemonContext>();
  const StartupTrace& trace = ctx->trace;

  step_command_line(ctx, argv);                                          // 1
  const MigrationSummary summary = co_await step_prepare_data_dir(ctx);  // 2
  if (ctx->args.migrate_data_only) {                                     // 3
    print_migration_summary(summary);
    co_return;
  }
  trace.mark("prepare data dir");
  step_announce_start(ctx);                       // 4
  co_await step_open_runtime(ctx);                // 5
  trace.mark("open runtime");
  ctx->events = new_daemon_event_bus();           // 6
  ctx->event_publisher = std::make_shared<OrdinalEventPublisher>(ctx->events);
  step_tool_executor(ctx);
  step_driver_executor(ctx);                      // 7
  step_spawn_periodic_cleanup();                  // 8
  step_model_factory(ctx);                        // 9
  trace.mark("wiring");
  // 10: the seed follows readiness (spawn_idle_compaction_seed below).
  if (ctx->server_mode) step_idle_compaction_loop(ctx);  // 11
  step_media_task_executor(ctx);                  // 12
  step_task_runtime(ctx);                         // 13 (its start-up: server mode only)
  trace.mark("task runtime");
  start_channel_connectors(ctx->data_dir, ctx->server_mode, ctx->events,  // 14
                           ctx->shutdown_token, ctx->background_tasks);
  trace.mark("channel connectors");
  step_team_orchestrator(ctx);                    // 15
  trace.mark("team orchestrator");
  ctx->daily_reflection =
      reflection::daemon_reflection_service(ctx->data_dir, ctx->sessions, ctx->model_factory, ctx->event_publisher);
  co_await step_interrupted_session_sweep(ctx);   // 16
  trace.mark("interrupted-session sweep");
  if (ctx->server_mode) {  // 17
    ctx->background_tasks.push_back(rt::spawn(team::external_inbound_loop(
        ctx->orchestrator, ctx->events, loaded_manifests(ctx), ctx->shutdown_token.child_token())));
    ctx->background_tasks.push_back(
        rt::spawn(team::run_schedule_loop(ctx->orchestrator, ctx->shutdown_token.child_token())));
  }
  if (ctx->server_mode)  // sleeps a day before its first cycle; stops with the shutdown token
    ctx->background_tasks.push_back(rt::spawn(
        reflection::run_daily_reflection_loop(ctx->daily_reflection, ctx->shutdown_token.child_token())));
  ctx->app_state = build_app_state(ctx);          // 18
  trace.mark("application state");

  http::HttpListener listener = co_await step_bind_listener(ctx);  // 19
  if (ctx->server_mode) co_await start_browser_relay(ctx);           // 20
  trace.mark("listeners");

  // The signal listeners go in before the readiness lines, so a parent that signals as soon
  // as it reads them still gets the orderly shutdown.
  std::shared_ptr<ShutdownSignals> signals;
  if (ctx->server_mode) signals = std::make_shared<ShutdownSignals>();

  const std::string bound_addr = listener.bound_addr();  // 21
  const std::string address = listener.address();
  const std::uint16_t port = listener.port();
  log::info(kLogTarget, "http listener bound", {{"addr", bound_addr}});
  // The browser tools never drive a browser to the daemon's own API.
  browser::set_daemon_api_port(port);
  const auto ready_at = std::chrono::system_clock::now();
  print_readiness(bound_addr);
  trace.mark("ready");
  spawn_idle_compaction_seed(ctx);  // 10, after readiness
  spawn_attachment_sweep(ctx, ready_at);

  http::HttpServer router = build_router(ctx->app_state, listener.is_loopback(), port);  // 22
  ctx->server_handle = rt::spawn(router.serve(std::move(listener), ctx->shutdown_token.child_token()));

  if (ctx->server_mode) {
    co_await serve_until_shutdown(ctx, signals);  // 23
  } else {
    co_await run_smoke(ctx, address, port);  // 24
  }
}

}  // namespace vq::app
