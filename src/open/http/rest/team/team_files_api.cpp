// The team files routes: read the request, guard the token, log, and run the file work of
// team_files_ops as one blocking task.
#include "common/error.hpp"
#include "common/fs/spool_file.hpp"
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
#include "open/http/server/multipart.hpp"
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

// The upload form read part by part as the body arrives: the text fields kept (they are short),
// each file's content in an unnamed temporary file of the data directory, so no upload sits in
// memory whole. Blocking; used from one task at a time. Throws Error with the route's texts.
class UploadForm {
 public:
  static constexpr std::size_t kMaxTextField = 64 * 1024;

  UploadForm(fs::path spool_dir, std::string_view boundary)
      : spool_dir_(std::move(spool_dir)),
        reader_(boundary, MultipartReader::Dialect::form,
                {.begin = [this](const MultipartHead& head) { begin(head); },
                 .data = [this](std::string_view bytes) { data(bytes); },
                 .end = [this] { end(); }}) {}
  UploadForm(const UploadForm&) = delete;
  UploadForm& operator=(const UploadForm&) = delete;

  void feed(std::string_view chunk) { malformed_as_error([&] { reader_.feed(chunk); }); }
  void finish() { malformed_as_error([&] { reader_.finish(); }); }

  // The text of a body that could not be read, by where the form stood when it broke off.
  std::string read_failure(std::string_view message) const {
    if (reader_.in_content()) {
      if (field_ == Field::file) return "[INVALID_ARGUMENT] cannot read '" + file_name_ + "': " + std::string(message);
      if (field_ != Field::other) return "[INVALID_ARGUMENT] invalid " + field_label() + ": " + std::string(message);
    }
    return "[INVALID_ARGUMENT] malformed multipart body: " + std::string(message);
  }

  std::string team_id, dir_path;
  bool overwrite = false;
  std::vector<tf::UploadedFile> files;

 private:
  enum class Field : std::uint8_t { team_id, dir_path, overwrite, file, other };

  template <class F>
  static void malformed_as_error(F&& f) {
    try {
      f();
    } catch (const MultipartError& e) {
      throw Error(std::string("[INVALID_ARGUMENT] malformed multipart body: ") + e.what());
    }
  }

  std::string field_label() const {
    return field_ == Field::team_id ? "teamId" : field_ == Field::dir_path ? "dirPath" : "overwrite";
  }

  void begin(const MultipartHead& head) {
    text_.clear();
    head_ = head;
    if (head.name == "teamId") field_ = Field::team_id;
    else if (head.name == "dirPath") field_ = Field::dir_path;
    else if (head.name == "overwrite") field_ = Field::overwrite;
    else if (head.name == "file") field_ = Field::file;
    else field_ = Field::other;
    if (field_ != Field::file) return;
    const std::string sent = head.file_name.value_or("");
    const auto name = tf::upload_file_name(sent);
    if (!name) throw Error("[INVALID_ARGUMENT] invalid file name '" + sent + "'");
    file_name_ = *name;
    try {
      spool_ = std::make_shared<SpoolFile>(spool_dir_);
    } catch (const std::exception& e) {
      throw Error("[UNAVAILABLE] cannot store '" + file_name_ + "': " + e.what());
    }
  }

  void data(std::string_view bytes) {
    if (field_ == Field::other) return;
    if (field_ != Field::file) {
      // A form field this long is no id, path or flag: refused rather than held in memory.
      if (text_.size() + bytes.size() > kMaxTextField)
        throw Error("[INVALID_ARGUMENT] invalid " + field_label() + ": field is longer than " +
                    std::to_string(kMaxTextField) + " bytes");
      text_.append(bytes);
      return;
    }
    if (spool_->size() + bytes.size() > tf::kMaxUploadFileBytes)
      throw Error("[INVALID_ARGUMENT] file '" + file_name_ + "' exceeds 50 MiB");
    try {
      spool_->write(bytes);
    } catch (const std::exception& e) {
      throw Error("[UNAVAILABLE] cannot store '" + file_name_ + "': " + e.what());
    }
  }

  void end() {
    if (field_ == Field::file) {
      files.push_back({file_name_, std::move(spool_)});
      return;
    }
    if (field_ == Field::other) return;
    std::string text;
    try {
      text = decode_part_text(text_, head_);
    } catch (const MultipartError& e) {
      throw Error("[INVALID_ARGUMENT] invalid " + field_label() + ": " + e.what());
    }
    if (field_ == Field::team_id) team_id = std::string(trim(text));
    else if (field_ == Field::dir_path) dir_path = std::move(text);
    else overwrite = overwrite_flag(text);
  }

  fs::path spool_dir_;
  MultipartReader reader_;
  Field field_ = Field::other;
  std::string text_;
  MultipartHead head_;
  std::string file_name_;
  std::shared_ptr<SpoolFile> spool_;
};

// Where upload contents wait for their team folder: the data directory, on disk.
fs::path spool_dir_of(const std::shared_ptr<AppState>& state) {
  fs::path dir = data_dir_of(state);
  std::error_code ec;
  if (dir.empty() || !fs::is_directory(dir, ec)) dir = fs::temp_directory_path(ec);
  return dir;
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

  const std::shared_ptr<BodyReader> body = req.take_body_reader(tf::kUploadBodyLimit);
  const auto form = std::make_shared<UploadForm>(spool_dir_of(state), *boundary);
  std::optional<std::string> failure;
  try {
    std::function<void(std::string_view)> feed = [form](std::string_view bytes) { form->feed(bytes); };
    auto drain = drain_body_blocking(body, std::move(feed));
    co_await std::move(drain);
    auto finish = [form] { form->finish(); };
    co_await rt::spawn_blocking(std::move(finish));
  } catch (const BodyReadError& e) {
    failure = form->read_failure(e.what());
  } catch (const Error& e) {
    failure = e.what();
  }
  if (failure) co_return error_json_response(*failure);
  const std::string team_id = form->team_id;
  const std::string dir_path = form->dir_path;
  const bool overwrite = form->overwrite;
  std::vector<tf::UploadedFile> files = std::move(form->files);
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
