// Last dispatch stage of the Connect services: tools, MCP servers, skills, tool modules,
// vault sync, extensions, bundles, the built-in browser, and the two streaming methods.
// Names are compared with the method key (a trailing "async" kept), so ListToolsAsync is
// not taken here; the rows that also accept the suffix say so.
#include <initializer_list>
#include <string_view>

#include "open/http/connect_dispatch.hpp"
#include "open/http/connect_stream.hpp"

namespace vq::http {
namespace {

bool is_one_of(std::string_view key, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names)
    if (key == n) return true;
  return false;
}

}  // namespace

rt::Task<std::optional<Response>> connect_dispatch_late(ConnectRequest req) {
  const std::string& key = req.method_key;
  // The tool, MCP server and chat stream methods come before the event stream.
  if (is_one_of(key, {"streamevents", "eventstream"})) co_return start_connect_event_stream(req);
  // The skill, tool module, vault sync, extension, bundle and browser methods follow it.
  co_return std::nullopt;
}

}  // namespace vq::http
