#pragma once
// Pieces shared by the files of the middle Connect stage.
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/runtime/runtime.hpp"
#include "domain/session/model_selection.hpp"
#include "open/http/app_state.hpp"
#include "open/http/server/router_message.hpp"

namespace vq::http::middle {

// The model target of a request; none when it names nothing. Throws vq::Error for a malformed
// target.
std::optional<ModelSelection> read_model_target(const nlohmann::json& request);
std::optional<std::string> project_id_of(const nlohmann::json& request);
std::string session_id_of(const nlohmann::json& request);

// Refreshes the discovered model list of the provider the target resolves to, at most every
// 15 seconds per provider and never for longer than 5 seconds. Never fails.
rt::Task<void> refresh_provider_model_catalog(std::shared_ptr<AppState> state, std::optional<std::string> project_id,
                                              std::optional<ModelSelection> target);

// Rows answered by the model providers: capabilities, context preview, usage, catalogue.
enum class ModelRow { active_capabilities, model_capabilities, preview_context, usage_overview, usage_time_series,
                      usage_breakdown, category_catalog };
rt::Task<Response> model_row(ModelRow row, nlohmann::json request, std::shared_ptr<AppState> state,
                             std::optional<ModelSelection> target);

// The queue rows.
enum class QueueRow { state, enqueue, cancel, edit, reorder, set_mode, reserve, release };
rt::Task<Response> queue_row(QueueRow row, nlohmann::json request, std::shared_ptr<AppState> state);
// Unfreezes the session's queue and launches its next pending input when nothing else does.
rt::Task<Response> resume_session_queue(nlohmann::json request, std::shared_ptr<AppState> state);

// Project files, attachments and memories (blocking bodies).
Response list_project_files_body(const nlohmann::json& request, const AppState& state);
Response delete_attachment_body(const nlohmann::json& request, const AppState& state);
Response save_agent_memory_body(const nlohmann::json& request, const AppState& state);

}  // namespace vq::http::middle
