#pragma once
// The Connect services velquine.v1.HostService and velquine.v1.ChatService. One handler
// serves both: every method is accepted on either service path, under any spelling that
// normalises to the same key (GetSessions, get_sessions, get-sessions).
#include "common/runtime/runtime.hpp"
#include "open/http/server/router_message.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace vq::http {

struct AppState;

// The background tasks as the Connect methods listtasks and gettask see them. Both are
// blocking and answer a JSON value or throw an Error whose text carries its bracketed code.
class ConnectTaskService {
 public:
  virtual ~ConnectTaskService() = default;
  // Reads `spaceId`|`space_id`, `status` and `limit` from the request and lists the tasks.
  virtual nlohmann::json list_tasks(const nlohmann::json& request) const = 0;
  // Reads `taskId`|`task_id` and answers the task's view with its progress.
  virtual nlohmann::json get_task(const nlohmann::json& request) const = 0;
};

// The blocking bodies of the two task methods. Without a task service both fail with
// "[UNAVAILABLE] task service is not running".
nlohmann::json connect_list_tasks(const nlohmann::json& request, const ConnectTaskService* tasks);
nlohmann::json connect_get_task(const nlohmann::json& request, const ConnectTaskService* tasks);

struct ConnectMethodName {
  std::string key;     // Unicode alphanumerics only, fully lower-cased
  std::string method;  // the key without one trailing "async"
};
ConnectMethodName normalize_connect_method(std::string_view segment);

// The request as one JSON value: the body (one JSON document, or the first envelope frame of
// a framed body), else the query's `message` parameter as JSON, else the query parameters as
// an object of strings. What does not parse is null; decoding never fails.
nlohmann::json decode_connect_request(const QueryMap& query, std::string_view body);

// The answer of a method that nobody knows, chosen by the raw path segment.
Response connect_default_reply(std::string_view method_segment);

// The whole call: token check, decoding, the stage chain, the task methods, the defaults.
// `method` is the percent-decoded {method} path segment.
rt::Task<Response> connect_service_handler(std::shared_ptr<AppState> state, std::string method, QueryMap query,
                                           Headers headers, std::string body,
                                           std::shared_ptr<const ConnectTaskService> tasks);

// The route handler of the four Connect service paths.
rt::Task<Response> connect_service(std::shared_ptr<AppState> state, Request req);

}  // namespace vq::http
