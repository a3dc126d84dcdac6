#pragma once
// The rows of the first Connect dispatch stage, one operation each, split over the
// connect_dispatch_early_*.cpp files; and the settings snapshot cache they share.
#include "open/http/connect/connect_dispatch.hpp"

namespace vq::http {

// Empties the process-wide snapshot that serves repeated space settings reads for 500 ms.
void clear_settings_snapshot_cache();

namespace early {

using Row = rt::Task<Response> (*)(ConnectRequest);

// Capabilities, daemon, settings and providers.
rt::Task<Response> space_capabilities(ConnectRequest req);
rt::Task<Response> daemon_info(ConnectRequest req);
rt::Task<Response> get_space_settings(ConnectRequest req);
rt::Task<Response> get_category_settings(ConnectRequest req);
rt::Task<Response> save_category_settings(ConnectRequest req);
rt::Task<Response> update_space_settings(ConnectRequest req);
rt::Task<Response> save_space_settings(ConnectRequest req);
rt::Task<Response> upsert_provider(ConnectRequest req);
rt::Task<Response> test_provider(ConnectRequest req);
rt::Task<Response> delete_provider(ConnectRequest req);
rt::Task<Response> toggle_provider(ConnectRequest req);
rt::Task<Response> set_provider_proxy(ConnectRequest req);
rt::Task<Response> list_providers(ConnectRequest req);

// Sessions, history, stop and steering.
rt::Task<Response> list_sessions(ConnectRequest req);
rt::Task<Response> create_session(ConnectRequest req);
rt::Task<Response> session_history(ConnectRequest req);
rt::Task<Response> delete_session(ConnectRequest req);
rt::Task<Response> stop_chat(ConnectRequest req);
rt::Task<Response> steer_chat(ConnectRequest req);

// Tool approvals.
rt::Task<Response> get_pending_approvals(ConnectRequest req);
rt::Task<Response> list_pending_approvals(ConnectRequest req);
rt::Task<Response> resolve_approval(ConnectRequest req);

}  // namespace early
}  // namespace vq::http
