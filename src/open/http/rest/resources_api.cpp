#include "open/http/rest/resources_api.hpp"

#include <sys/stat.h>

#include "biz/agent_workspace/resource_roots.hpp"
#include "common/fs/read_file.hpp"
#include "common/json/strict.hpp"
#include "common/log/log.hpp"
#include "common/util/ascii.hpp"
#include "common/util/os_error.hpp"
#include "common/util/unicode.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/rest/tasks_api.hpp"
#include "open/http/server/auth.hpp"
#include "open/http/server/router_replies.hpp"

#include <algorithm>
#include <cstdio>

namespace vq::http {
namespace {

struct ReadResourceRequest {
  std::optional<std::string> projectId;
  std::optional<std::string> path;
  std::optional<std::string> sessionId;
  std::optional<std::string> turnId;
  std::optional<std::string> spaceId;
};

}  // namespace
}  // namespace vq::http

namespace vq::json {
template <>
struct Record<http::ReadResourceRequest> {
  using T = http::ReadResourceRequest;
  static constexpr std::string_view name = "ReadResourceRequest";
  // Given as an array, the request names all five fields.
  static constexpr bool array_needs_all_fields = true;
  static constexpr auto fields =
      std::tuple{opt("projectId", &T::projectId).alias("project_id"), opt("path", &T::path),
                 opt("sessionId", &T::sessionId), opt("turnId", &T::turnId), opt("spaceId", &T::spaceId)};
};
}  // namespace vq::json

namespace vq::http {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "velquined_open::http::resources";
constexpr std::string_view kImageExtensions[] = {"png", "jpg", "jpeg", "webp", "gif", "svg", "bmp", "avif"};

// A refusal in this module's own error form.
struct ResourceFailure {
  unsigned status;
  std::string code;
  std::string message;
};

Response failure_response(const ResourceFailure& f) {
  return json_response_with_status(f.status, json{{"errorCode", f.code}, {"message", f.message}});
}

ResourceFailure unauthenticated() { return {401, "UNAUTHORIZED", "Resource access requires authentication"}; }
ResourceFailure io_error(std::string message) { return {500, "IO_ERROR", std::move(message)}; }
ResourceFailure not_found(std::string_view request_path) {
  return {404, "NOT_FOUND", "Resource '" + std::string(request_path) + "' not found"};
}

struct Resolved {
  ReadResourceRequest request;
  agent_workspace::AuthorizedResource resource;
};

const std::string& or_dash(const std::optional<std::string>& v) {
  static const std::string dash = "-";
  return v ? *v : dash;
}

// How a refusal of the resolver is answered: a context that does not authorise the resource
// ("[FORBIDDEN] ..." about sessions, turns and roots) or a path that is not allowed at all
// (outside every workspace, refused by the sandbox rules); a store failure is an I/O error.
ResourceFailure classify_refusal(const std::string& text) {
  const bool outside = text.find("outside") != std::string::npos;
  if (text.starts_with("[FORBIDDEN]") && !outside) return {403, "FORBIDDEN_RESOURCE", text};
  if (text.starts_with("[") && !text.starts_with("[FORBIDDEN]") && !text.starts_with("[PERMISSION_DENIED]"))
    return io_error(text);
  return {403, "FORBIDDEN_PATH", text};
}

// Algorithm of both routes up to the resolved resource: token, body, required fields, resolver.
Task<std::variant<Resolved, ResourceFailure>> resolve_request(std::shared_ptr<AppState> state, Request req,
                                                             std::string label) {
  if (!check_request_token(req.headers, {})) co_return unauthenticated();
  ReadResourceRequest request;
  try {
    request = vq::json::from_text<ReadResourceRequest>(req.body);
  } catch (const std::exception&) {
    co_return ResourceFailure{400, "INVALID_JSON", "Malformed JSON payload"};
  }
  const std::string project = request.projectId.value_or("");
  const std::string path = request.path.value_or("");
  if (trim(project).empty()) co_return ResourceFailure{400, "MISSING_PROJECT_ID", "projectId is required"};
  if (trim(path).empty()) co_return ResourceFailure{400, "MISSING_PATH", "path is required"};

  auto authorizer = state->resource_authorizer;
  if (!authorizer) co_return io_error("[UNAVAILABLE] resource resolver is not running");
  agent_workspace::ResourceRequest ask{project, path, request.sessionId, request.turnId, request.spaceId};
  std::string refusal;
  bool refused = false;
  Resolved resolved{request, {}};
  try {
    std::function<json()> work = [authorizer, ask] {
      const auto r = authorizer->authorize_agent_resource(ask);
      return json{{"path", r.path.string()}, {"skill", r.skill_resource}};
    };
    auto task = run_blocking_io("http.resources.resolve", std::move(work));
    const json r = co_await std::move(task);
    resolved.resource = {fs::path(r["path"].get<std::string>()), r["skill"].get<bool>()};
  } catch (const std::exception& e) {
    refused = true;
    refusal = e.what();
  }
  if (refused) {
    if (refusal.starts_with("[INTERNAL] blocking io task '")) co_return io_error(refusal);
    ResourceFailure f = classify_refusal(refusal);
    if (f.code == "FORBIDDEN_RESOURCE")
      log::warn(kLogTarget, "resource rejected",
                {{"event", label}, {"agent_id", project}, {"session_id", or_dash(request.sessionId)},
                 {"turn_id", or_dash(request.turnId)}, {"space_id", or_dash(request.spaceId)},
                 {"request_path", path}, {"reason", refusal}});
    co_return f;
  }
  const std::string shown = resolved.resource.path.string();
  if (resolved.resource.skill_resource) {
    log::info(kLogTarget, "skill resource whitelist matched",
              {{"event", label}, {"request_path", path}, {"resolved", shown}});
  } else if (request.sessionId) {
    log::info(kLogTarget, "resource resolved",
              {{"event", label}, {"agent_id", project}, {"session_id", or_dash(request.sessionId)},
               {"turn_id", or_dash(request.turnId)}, {"space_id", or_dash(request.spaceId)},
               {"request_path", path}, {"resolved", shown}});
  }
  co_return resolved;
}

std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string entity_tag(const struct stat& st) {
  std::uint64_t ns = 0;
  if (st.st_mtim.tv_sec >= 0)
    ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  return "\"" + hex(static_cast<std::uint64_t>(st.st_size)) + "-" + hex(ns) + "\"";
}

// The read of a resolved file: 200 with its bytes, 304, or the failure.
Response read_resource(const fs::path& file, const std::string& request_path, const std::optional<std::string>& inm) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return failure_response(not_found(request_path));
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return failure_response(io_error(os_error_text({errno, std::generic_category()})));
  if (static_cast<std::uint64_t>(st.st_size) > kResourceReadLimit)
    return failure_response({413, "RESOURCE_TOO_LARGE", "Resource exceeds 50 MiB"});
  const std::string tag = entity_tag(st);
  if (inm && if_none_match_hits(*inm, tag)) {
    Response res = empty_response(304);
    res.headers.set("etag", tag);
    return res;
  }
  // Whatever the file holds now is served, up to the limit: it may have grown (or shrunk) since
  // its size was read. Swapped for a FIFO or device meanwhile, it is refused, not waited on.
  std::optional<std::string> read = read_file(file, ec, kResourceReadLimit, Links::follow);
  if (!read && ec == std::errc::file_too_large)
    return failure_response({413, "RESOURCE_TOO_LARGE", "Resource exceeds 50 MiB"});
  if (!read) return failure_response(io_error(os_error_text(ec)));
  std::string bytes = std::move(*read);
  Response res;
  res.status = 200;
  res.headers.set("content-type", std::string(mime_for_extension(file_extension(file.filename().string()))));
  res.headers.set("etag", tag);
  res.headers.set("content-length", std::to_string(bytes.size()));
  res.body = std::move(bytes);
  return res;
}

bool is_image_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = ascii_lower(name.substr(dot + 1));
  return std::find(std::begin(kImageExtensions), std::end(kImageExtensions), ext) != std::end(kImageExtensions);
}

struct Sibling {
  std::string name;
  std::string path;
  std::uint64_t size;
};

std::string sibling_json(const Sibling& s) {
  // The record keeps its own field order (not sorted keys).
  return "{\"name\":" + json(s.name).dump() + ",\"path\":" + json(s.path).dump() +
         ",\"sizeBytes\":" + std::to_string(s.size) + "}";
}

Response inspect_resource(const agent_workspace::AuthorizedResource& resource, const std::string& request_path) {
  const fs::path& file = resource.path;
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return failure_response(not_found(request_path));
  const auto size = fs::file_size(file, ec);
  if (ec) return failure_response(io_error(os_error_text(ec)));
  fs::path canonical = fs::canonical(file, ec);
  if (ec) canonical = file;
  const std::string current = utf8_lossy(canonical.filename().string());

  std::vector<Sibling> siblings;
  if (resource.skill_resource) {
    siblings.push_back({current, sibling_request_path(request_path, current), size});
  } else if (canonical.has_parent_path()) {
    const fs::path parent = fs::canonical(canonical.parent_path(), ec);
    if (ec) return failure_response(io_error(os_error_text(ec)));
    fs::directory_iterator it(parent, ec);
    if (ec) return failure_response(io_error(os_error_text(ec)));
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = utf8_lossy(it->path().filename().string());
      if (name.starts_with(".") || !is_image_name(name)) continue;
      std::error_code e;
      const fs::path item = fs::canonical(it->path(), e);
      // Links are followed, but what they reach must stay in the folder.
      if (e || item.parent_path() != parent || !fs::is_regular_file(item, e)) continue;
      const auto item_size = fs::file_size(item, e);
      if (e) continue;
      siblings.push_back({name, sibling_request_path(request_path, name), item_size});
    }
  }
  std::stable_sort(siblings.begin(), siblings.end(),
                   [](const Sibling& a, const Sibling& b) { return natural_less(a.name, b.name); });
  std::size_t from = 0;
  std::size_t count = siblings.size();
  if (siblings.size() > kResourceSiblingLimit) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < siblings.size(); ++i)
      if (siblings[i].name == current) {
        at = i;
        break;
      }
    from = at > kResourceSiblingLimit / 2 ? at - kResourceSiblingLimit / 2 : 0;
    from = std::min(from, siblings.size() - kResourceSiblingLimit);
    count = kResourceSiblingLimit;
  }
  std::string body = "{\"resolvedPath\":" + json(utf8_lossy(canonical.string())).dump() +
                     ",\"sizeBytes\":" + std::to_string(size) + ",\"siblings\":[";
  for (std::size_t i = 0; i < count; ++i) body += (i ? "," : "") + sibling_json(siblings[from + i]);
  body += "]}";
  return json_text_response(200, std::move(body));
}

Task<Response> run_stage(std::function<Response()> body) {
  std::string failure;
  try {
    auto job = rt::spawn_blocking(std::move(body));
    co_return co_await std::move(job);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return failure_response(io_error(failure));
}

Task<Response> read_route(std::shared_ptr<AppState> state, Request req) {
  std::optional<std::string> inm;
  if (const auto h = req.header("if-none-match"); h && is_visible_text(*h)) inm = std::string(*h);
  auto task = resolve_request(state, std::move(req), "resource.read");
  auto outcome = co_await std::move(task);
  if (auto* f = std::get_if<ResourceFailure>(&outcome)) co_return failure_response(*f);
  auto resolved = std::get<Resolved>(std::move(outcome));
  std::function<Response()> body = [file = resolved.resource.path, path = resolved.request.path.value_or(""), inm] {
    return read_resource(file, path, inm);
  };
  auto stage = run_stage(std::move(body));
  co_return co_await std::move(stage);
}

Task<Response> inspect_route(std::shared_ptr<AppState> state, Request req) {
  auto task = resolve_request(state, std::move(req), "resource.inspect");
  auto outcome = co_await std::move(task);
  if (auto* f = std::get_if<ResourceFailure>(&outcome)) co_return failure_response(*f);
  auto resolved = std::get<Resolved>(std::move(outcome));
  std::function<Response()> body = [resource = resolved.resource, path = resolved.request.path.value_or("")] {
    return inspect_resource(resource, path);
  };
  auto stage = run_stage(std::move(body));
  co_return co_await std::move(stage);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool natural_less(std::string_view a, std::string_view b) noexcept {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (is_digit(a[i]) && is_digit(b[j])) {
      std::size_t ie = i;
      while (ie < a.size() && is_digit(a[ie])) ++ie;
      std::size_t je = j;
      while (je < b.size() && is_digit(b[je])) ++je;
      std::string_view ra = a.substr(i, ie - i);
      std::string_view rb = b.substr(j, je - j);
      std::string_view ta = ra.substr(std::min(ra.find_first_not_of('0'), ra.size()));
      std::string_view tb = rb.substr(std::min(rb.find_first_not_of('0'), rb.size()));
      if (ta.size() != tb.size()) return ta.size() < tb.size();
      if (ta != tb) return ta < tb;
      if (ra.size() != rb.size()) return ra.size() < rb.size();
      i = ie;
      j = je;
      continue;
    }
    const char ca = ascii_lower(a[i]);
    const char cb = ascii_lower(b[j]);
    if (ca != cb) return static_cast<unsigned char>(ca) < static_cast<unsigned char>(cb);
    ++i;
    ++j;
  }
  return (a.size() - i) < (b.size() - j);
}

std::string sibling_request_path(std::string_view request_path, std::string_view name) {
  std::string_view p = trim(request_path);
  while (p.starts_with("./")) p.remove_prefix(2);
  if (p.empty()) return std::string(name);
  const fs::path parent = fs::path(std::string(p)).parent_path();
  if (p.front() == '/') {
    if (parent.empty()) return std::string(name);
    return (parent / std::string(name)).string();
  }
  const std::string parent_text = utf8_lossy(parent.string());
  if (parent_text.empty() || parent_text == ".") return std::string(name);
  return parent_text + "/" + std::string(name);
}

bool if_none_match_hits(std::string_view header, std::string_view etag) {
  std::string_view bare = etag;
  if (bare.size() >= 2 && bare.front() == '"' && bare.back() == '"') bare = bare.substr(1, bare.size() - 2);
  while (true) {
    const auto comma = header.find(',');
    std::string_view item = trim(header.substr(0, comma));
    if (item == "*") return true;
    while (item.starts_with("W/")) item.remove_prefix(2);
    item = trim(item);
    if (item.size() >= 2 && item.front() == '"' && item.back() == '"') item = item.substr(1, item.size() - 2);
    if (item == bare) return true;
    if (comma == std::string_view::npos) return false;
    header.remove_prefix(comma + 1);
  }
}

RouteSet resources_api_routes() {
  RouteSet s;
  s.post("/api/v1/projects/resources/read", read_route)
      .post("/api/v1/projects/resources/inspect", inspect_route)
      .refuse_with([](const Request&) { return failure_response(unauthenticated()); });
  return s;
}

}  // namespace vq::http
