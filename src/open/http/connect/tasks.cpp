// The background task methods: the list and one task, read through the task service on the
// blocking pool.
#include "common/error.hpp"
#include "open/http/connect/connect.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/connect/handlers.hpp"

#include <functional>
#include <optional>
#include <string>

namespace vq::http {
namespace {

const ConnectTaskService& require_tasks(const ConnectTaskService* tasks) {
  if (!tasks) throw Error(error_text("UNAVAILABLE", "task service is not running"));
  return *tasks;
}

rt::Task<Response> task_call(ConnectRequest req, bool list) {
  std::function<nlohmann::json()> work = [request = std::move(req.request), tasks = std::move(req.tasks), list] {
    return list ? connect_list_tasks(request, tasks.get()) : connect_get_task(request, tasks.get());
  };
  std::optional<std::string> failure;
  try {
    auto pending = run_blocking_io(list ? "connect.list_tasks" : "connect.get_task", std::move(work));
    nlohmann::json value = co_await std::move(pending);
    co_return connect_unary_json_response(value);
  } catch (const Error& e) {
    failure = e.what();
  }
  co_return connect_error_from_message(*failure);
}

}  // namespace

nlohmann::json connect_list_tasks(const nlohmann::json& request, const ConnectTaskService* tasks) {
  return require_tasks(tasks).list_tasks(request);
}

nlohmann::json connect_get_task(const nlohmann::json& request, const ConnectTaskService* tasks) {
  return require_tasks(tasks).get_task(request);
}

namespace connect_methods {

rt::Task<Response> list_tasks(ConnectRequest req) { return task_call(std::move(req), true); }
rt::Task<Response> get_task(ConnectRequest req) { return task_call(std::move(req), false); }

}  // namespace connect_methods
}  // namespace vq::http
