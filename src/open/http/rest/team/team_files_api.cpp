// The team files routes: read the request, guard the token, log, and run the file work of
// team_files_ops as one blocking task.
#include "common/error.hpp"
#include "common/log/log.hpp"
#include "common/util/ascii.hpp"
#include "common/util/unicode.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/rest/team/team_api.hpp"
#include "open/http/rest/team/team_files_ops.hpp"
#include "open/http/rest/team/team_request.hpp"
#include "open/http/rest/team/team_route.hpp"
#include "open/http/server/auth.hpp"
#include "open/http/server/multipart_form.hpp"
#include "open/http/server/router_replies.hpp"

namespace vq::http::team_handlers {

using nlohmann::json;
namespace fs = std::filesystem;
namespace tf = team_files;

namespace {

constexpr std::string_view kLogTarget = "velquined_open::http::team::files";

fs::path data_dir_of(const std::shared_ptr<AppState>& state) { return state ? state->data_dir : fs::path(); }

// Runs the operation; a task that ends without a result is "[UNAVAILABLE] <what> task failed: ...".
Task<Response> run_files_task(std::string op, std::string task_failed_prefix, std::function<json()> work,
                              bool log_failure) {
  std::optional<std::string> failure;
  json out;
  try {
    out = co_await rt::spawn_blocking(std::move(work));
  } catch (const Error& e) {
    failure = e.what();
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    failure = "[UNAVAILABLE] " + task_failed_prefix + " task failed: " + e.what();
  }
  if (failure) {
    if (log_failure) log::warn(kLogTarget, "team|files|Fail", {{"event", "team.files"}, {"op", op}, {"error", *failure}});
    co_return error_json_response(*failure);
  }
  co_return json_response_with_status(200, out);
}

bool overwrite_flag(std::string_view text) {
  const std::string v = ascii_lower(trim(text));
  return v != "false" && v != "0" && v != "no";
}

}  // namespace

Task<Response> list_files(std::shared_ptr<AppState> state, Request req) {
  const auto query = req.query();
  if (auto refused = require_auth_token(req.headers, query)) co_return std::move(*refused);
  const auto read = [&](const char* key) {
    const auto it = query.find(key);
    return it == query.end() ? std::string() : std::string(trim(it->second));
  };
  const std::string team_id = read("teamId");
  if (team_id.empty()) co_return error_json_response("[INVALID_ARGUMENT] teamId is required");
  std::function<json()> work = [dir = data_dir_of(state), team_id, subpath = read("subpath")] {
    return tf::list_files(dir, team_id, subpath);
  };
  co_return co_await run_files_task("list", "files listing", std::move(work), false);
}

Task<Response> make_folder(std::shared_ptr<AppState> state, Request req) {
  json body;
  if (auto refused = read_team_post(req, body)) co_return std::move(*refused);
  const std::string team_id = trimmed_string_field(body, "teamId");
  const std::string path = trimmed_string_field(body, "path");
  log::info(kLogTarget, "team|files|Start", {{"event", "team.files"}, {"op", "mkdir"}, {"team_id", team_id}, {"path", path}});
  std::function<json()> work = [dir = data_dir_of(state), team_id, path] {
    return json{{"entry", tf::make_folder(dir, team_id, path)}, {"ok", true}};
  };
  co_return co_await run_files_task("mkdir", "mkdir", std::move(work), true);
}

Task<Response> rename_entry(std::shared_ptr<AppState> state, Request req) {
  json body;
  if (auto refused = read_team_post(req, body)) co_return std::move(*refused);
  const std::string team_id = trimmed_string_field(body, "teamId");
  const std::string from = trimmed_string_field(body, "fromPath");
  const std::string new_name = trimmed_string_field(body, "newName");
  const std::string to = trimmed_string_field(body, "toPath");
  log::info(kLogTarget, "team|files|Start",
            {{"event", "team.files"}, {"op", "rename"}, {"team_id", team_id}, {"from", from}, {"to", to}, {"new_name", new_name}});
  std::function<json()> work = [dir = data_dir_of(state), team_id, from, new_name, to] {
    return json{{"entry", tf::rename_entry(dir, team_id, from, new_name, to)}, {"ok", true}};
  };
  co_return co_await run_files_task("rename", "rename", std::move(work), true);
}

Task<Response> delete_entry(std::shared_ptr<AppState> state, Request req) {
  json body;
  if (auto refused = read_team_post(req, body)) co_return std::move(*refused);
  const std::string team_id = trimmed_string_field(body, "teamId");
  const std::string path = trimmed_string_field(body, "path");
  log::info(kLogTarget, "team|files|Start", {{"event", "team.files"}, {"op", "delete"}, {"team_id", team_id}, {"path", path}});
  std::function<json()> work = [dir = data_dir_of(state), team_id, path] {
    return json{{"deletedPath", tf::delete_entry(dir, team_id, path)}, {"ok", true}};
  };
  co_return co_await run_files_task("delete", "delete", std::move(work), false);
}

Task<Response> upload_files(std::shared_ptr<AppState> state, Request req) {
  const auto boundary = form_data_boundary(req.header("content-type").value_or(""));
  if (!boundary) co_return text_response(400, std::string(kInvalidBoundaryMessage), "text/plain; charset=utf-8");
  if (auto refused = require_auth_token(req.headers, QueryMap{})) co_return std::move(*refused);

  std::string team_id, dir_path;
  bool overwrite = false;
  std::vector<tf::UploadedFile> files;
  std::vector<MultipartPart> parts;
  try {
    parts = parse_multipart(req.body, *boundary);
  } catch (const MultipartError& e) {
    co_return error_json_response(std::string("[INVALID_ARGUMENT] malformed multipart body: ") + e.what());
  }
  for (const auto& part : parts) {
    const bool text_part = part.name == "teamId" || part.name == "dirPath" || part.name == "overwrite";
    if (text_part && !is_valid_utf8(part.data))
      co_return error_json_response("[INVALID_ARGUMENT] invalid " + part.name + ": stream did not contain valid UTF-8");
    if (part.name == "teamId") team_id = std::string(trim(part.data));
    else if (part.name == "dirPath") dir_path = std::string(part.data);
    else if (part.name == "overwrite") overwrite = overwrite_flag(part.data);
    else if (part.name == "file") {
      const std::string sent = part.file_name.value_or("");
      const auto name = tf::upload_file_name(sent);
      if (!name) co_return error_json_response("[INVALID_ARGUMENT] invalid file name '" + sent + "'");
      if (part.data.size() > tf::kMaxUploadFileBytes)
        co_return error_json_response("[INVALID_ARGUMENT] file '" + *name + "' exceeds 50 MiB");
      files.push_back({*name, std::string(part.data)});
    }
  }
  if (team_id.empty()) co_return error_json_response("[INVALID_ARGUMENT] teamId is required");
  if (files.empty()) co_return error_json_response("[INVALID_ARGUMENT] at least one file is required");
  log::info(kLogTarget, "team|files|Start",
            {{"event", "team.files"}, {"op", "upload"}, {"team_id", team_id},
             {"files", std::to_string(files.size())}, {"dir_path", dir_path}});
  std::function<json()> work = [dir = data_dir_of(state), team_id, dir_path, overwrite, files = std::move(files)] {
    return json{{"entries", tf::upload_files(dir, team_id, dir_path, overwrite, files)}, {"ok", true}};
  };
  co_return co_await run_files_task("upload", "upload", std::move(work), false);
}

}  // namespace vq::http::team_handlers
