// Second dispatch stage of the Connect services: model capabilities, usage, catalogue,
// queue, project files, attachments, pairing and memories. Each method is one row, tested in
// order against the method key; a call whose method has no row is left to the next stage.
#include <array>
#include <functional>
#include <string_view>

#include "common/error.hpp"
#include "domain/pairing/mobile_pairing.hpp"
#include "open/http/connect/connect_dispatch.hpp"
#include "open/http/connect/connect_dispatch_middle_internal.hpp"
#include "open/http/connect/connect_reply.hpp"

namespace vq::http {
namespace {

using nlohmann::json;

enum class Row {
  active_capabilities,
  model_capabilities,
  preview_context,
  usage_overview,
  usage_time_series,
  usage_breakdown,
  category_catalog,
  migrate_settings,
  recent_project_events,
  team_activity,
  queue_state,
  enqueue,
  cancel,
  edit,
  reorder,
  set_mode,
  reserve,
  release,
  resume,
  project_files,
  delete_attachment,
  pairing_status,
  pairing_code,
  save_memory,
};

struct RowNames {
  std::array<std::string_view, 3> names;
  Row row;
};

constexpr RowNames kRows[] = {
    {{"getactivemodelcapabilities", "activemodelcapabilities"}, Row::active_capabilities},
    {{"getmodelcapabilities", "modelcapabilities"}, Row::model_capabilities},
    {{"previewcontextstats"}, Row::preview_context},
    {{"getusageoverview", "usageoverview"}, Row::usage_overview},
    {{"getusagetimeseries", "usagetimeseries"}, Row::usage_time_series},
    {{"getusagebreakdown", "usagebreakdown"}, Row::usage_breakdown},
    {{"getcategorymodelcatalog", "categorycatalog", "getcategorycatalog"}, Row::category_catalog},
    {{"migratelegacysettings"}, Row::migrate_settings},
    {{"getglobalworkspaceevents", "getrecentprojectevents", "recentprojectevents"}, Row::recent_project_events},
    {{"getteamactivity", "teamactivity"}, Row::team_activity},
    {{"getqueuestate", "queuestate"}, Row::queue_state},
    {{"enqueuequeueitem"}, Row::enqueue},
    {{"cancelqueueitem"}, Row::cancel},
    {{"editqueueitem"}, Row::edit},
    {{"reorderqueueitems"}, Row::reorder},
    {{"setqueueconsumptionmode"}, Row::set_mode},
    {{"reservenextqueueitem"}, Row::reserve},
    {{"releasequeueitems"}, Row::release},
    {{"resumequeue"}, Row::resume},
    {{"listprojectfiles", "projectfiles"}, Row::project_files},
    {{"deleteattachment"}, Row::delete_attachment},
    {{"getmobilepairingstatus", "mobilepairingstatus"}, Row::pairing_status},
    {{"generatemobilepairingcode", "generatepairingcode"}, Row::pairing_code},
    {{"saveagentmemory"}, Row::save_memory},
};

std::optional<Row> find_row(std::string_view method) {
  for (const auto& r : kRows)
    for (auto name : r.names)
      if (!name.empty() && name == method) return r.row;
  return std::nullopt;
}

bool reads_model_target(Row row) {
  return row == Row::active_capabilities || row == Row::model_capabilities || row == Row::preview_context;
}

middle::ModelRow model_row_of(Row row) {
  switch (row) {
    case Row::active_capabilities: return middle::ModelRow::active_capabilities;
    case Row::model_capabilities: return middle::ModelRow::model_capabilities;
    case Row::preview_context: return middle::ModelRow::preview_context;
    case Row::usage_overview: return middle::ModelRow::usage_overview;
    case Row::usage_time_series: return middle::ModelRow::usage_time_series;
    case Row::usage_breakdown: return middle::ModelRow::usage_breakdown;
    default: return middle::ModelRow::category_catalog;
  }
}

middle::QueueRow queue_row_of(Row row) {
  switch (row) {
    case Row::enqueue: return middle::QueueRow::enqueue;
    case Row::cancel: return middle::QueueRow::cancel;
    case Row::edit: return middle::QueueRow::edit;
    case Row::reorder: return middle::QueueRow::reorder;
    case Row::set_mode: return middle::QueueRow::set_mode;
    case Row::reserve: return middle::QueueRow::reserve;
    case Row::release: return middle::QueueRow::release;
    default: return middle::QueueRow::state;
  }
}

// The answers that need no service.
json fixed_answer(Row row, const json& request) {
  switch (row) {
    case Row::migrate_settings:  // nothing is left to migrate
      return json{{"success", true}};
    case Row::recent_project_events: {
      auto project = middle::project_id_of(request);
      return json{{"projectId", project ? json(*project) : json(nullptr)},
                  {"bufferCapacity", 5},
                  {"events", json::array()}};
    }
    case Row::team_activity:
      return json{{"sessionId", middle::session_id_of(request)},
                  {"projectId", middle::project_id_of(request).value_or("")},
                  {"requestId", ""},
                  {"members", json::array()}};
    case Row::pairing_status:
      return pairing::pairing_status();
    default:
      return pairing::new_pairing_code();
  }
}

}  // namespace

rt::Task<std::optional<Response>> connect_dispatch_middle(ConnectRequest req) {
  const std::optional<Row> row = find_row(req.method);
  if (!row) co_return std::nullopt;
  json request = std::move(req.request);
  std::shared_ptr<AppState> state = std::move(req.state);
  if (!state) state = std::make_shared<AppState>();

  std::optional<ModelSelection> target;
  if (reads_model_target(*row)) {
    std::string failure;
    try {
      target = middle::read_model_target(request);
    } catch (const Error& e) {
      failure = e.what();
    }
    if (!failure.empty()) co_return connect_error_from_message(failure);
    co_await middle::refresh_provider_model_catalog(state, middle::project_id_of(request), target);
  }

  switch (*row) {
    case Row::active_capabilities:
    case Row::model_capabilities:
    case Row::preview_context:
    case Row::usage_overview:
    case Row::usage_time_series:
    case Row::usage_breakdown:
    case Row::category_catalog:
      co_return co_await middle::model_row(model_row_of(*row), std::move(request), std::move(state), std::move(target));
    case Row::migrate_settings:
    case Row::recent_project_events:
    case Row::team_activity:
    case Row::pairing_status:
    case Row::pairing_code:
      co_return connect_unary_json_response(fixed_answer(*row, request));
    case Row::queue_state:
    case Row::enqueue:
    case Row::cancel:
    case Row::edit:
    case Row::reorder:
    case Row::set_mode:
    case Row::reserve:
    case Row::release:
      co_return co_await middle::queue_row(queue_row_of(*row), std::move(request), std::move(state));
    case Row::resume:
      co_return co_await middle::resume_session_queue(std::move(request), std::move(state));
    case Row::project_files: {
      std::function<Response()> body = [request = std::move(request), state] {
        return middle::list_project_files_body(request, *state);
      };
      co_return co_await run_blocking_dispatch(std::move(body));
    }
    case Row::delete_attachment: {
      std::function<Response()> body = [request = std::move(request), state] {
        return middle::delete_attachment_body(request, *state);
      };
      co_return co_await run_blocking_dispatch(std::move(body));
    }
    case Row::save_memory: {
      std::function<Response()> body = [request = std::move(request), state] {
        return middle::save_agent_memory_body(request, *state);
      };
      co_return co_await run_blocking_dispatch(std::move(body));
    }
  }
  co_return std::nullopt;
}

}  // namespace vq::http
