#include "open/http/server/read_only_methods.hpp"

#include "open/http/server/router_replies.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace vq::http {
namespace {

// Read-only names that do not begin with "get" or "list".
constexpr std::array<std::string_view, 22> kReadOnlyConnect{
    "daemoninfo",         "previewcontextstats", "streamevents",      "eventstream",       "categorycatalog",
    "modelcapabilities",  "activemodelcapabilities", "spacecapabilities", "queuestate",   "sessionhistory",
    "assistanthistory",   "sessiontodos",        "teamactivity",      "teamtodosnapshot",  "usagebreakdown",
    "usageoverview",      "usagetimeseries",     "mobilepairingstatus", "recentprojectevents", "proposaldetail",
    "projectfiles",       "getmessages"};

}  // namespace

bool connect_method_is_read_only(std::string_view method) noexcept {
  if (method.starts_with("get") || method.starts_with("list")) return true;
  for (auto m : kReadOnlyConnect)
    if (m == method) return true;
  return false;
}

bool is_get_or_head(std::string_view http_method) noexcept { return http_method == "GET" || http_method == "HEAD"; }

Response post_required_response(std::string_view what) {
  Response res = json_response_with_status(
      405, {{"code", "invalid_argument"}, {"message", std::string(what) + " changes state: send it with POST"}});
  res.headers.set("allow", "POST");
  return res;
}

}  // namespace vq::http
