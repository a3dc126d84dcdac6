#include "open/http/rest/tasks_api.hpp"

#include "biz/tasks/task_view.hpp"
#include "common/util/decimal.hpp"
#include "common/error.hpp"
#include "common/fs/regular_file.hpp"
#include "common/runtime/channel.hpp"
#include "common/util/ascii.hpp"
#include "common/util/os_error.hpp"
#include "common/util/unicode.hpp"
#include "infra/task_records/task_files.hpp"
#include "infra/task_records/task_store.hpp"
#include "open/http/app_state.hpp"
#include "open/http/connect/connect_reply.hpp"
#include "open/http/server/auth.hpp"
#include "open/http/server/router_replies.hpp"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vq::http {

using nlohmann::json;

namespace {

constexpr std::uint64_t kDefaultLimit = 50;
constexpr std::uint64_t kMaxLimit = 200;
constexpr std::size_t kChunkBytes = 4096;
constexpr std::size_t kStreamQueue = 8;
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

std::optional<std::uint64_t> parse_unsigned(std::string_view text) { return parse_unsigned_decimal(text); }

std::uint64_t read_limit(const json& query) {
  const std::string message = "limit must be an integer from 1 to " + std::to_string(kMaxLimit);
  if (!query.is_object()) return kDefaultLimit;
  const auto it = query.find("limit");
  if (it == query.end() || it->is_null()) return kDefaultLimit;
  std::optional<std::uint64_t> v;
  if (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)) v = it->get<std::uint64_t>();
  else if (it->is_string()) v = parse_unsigned(trim(it->get<std::string>()));
  if (!v || *v < 1 || *v > kMaxLimit) fail("INVALID_ARGUMENT", message);
  return *v;
}

json query_object(const QueryMap& query) {
  json out = json::object();
  for (const auto& [k, v] : query) out[k] = v;
  return out;
}

tasks::TaskStore& require_store(const std::shared_ptr<AppState>& state) {
  if (!state || !state->tasks) fail("UNAVAILABLE", "task service is not running");
  return *state->tasks;
}

// The store's failures as the API shows them.
template <class Fn>
auto storage_call(Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    throw Error(storage_error_text(e.what()));
  }
}

tasks::TaskRecord load_task_for_http(const tasks::TaskStore& store, const std::string& id) {
  tasks::validate_task_id(id);
  auto record = storage_call([&] { return store.get(id); });
  if (!record) fail("NOT_FOUND", "task " + id + " does not exist");
  return std::move(*record);
}

std::string required_task_id(std::optional<std::string> id) {
  if (!id) fail("INVALID_ARGUMENT", "taskId is required");
  return std::move(*id);
}

// The REST routes accept four spellings of the id.
std::string read_task_id(const json& query) {
  return required_task_id(read_text_field(query, {"taskId", "task_id", "execId", "exec_id"}));
}

// Runs a JSON route's work on the blocking pool and answers 200 with it, or its failure.
rt::Task<Response> json_route(std::string label, std::function<json()> work) {
  std::optional<std::string> failure;
  try {
    auto pending = run_blocking_io(std::move(label), std::move(work));
    json value = co_await std::move(pending);
    co_return json_response_with_status(200, value);
  } catch (const Error& e) {
    failure = e.what();
  }
  co_return error_json_response(*failure);
}

rt::Task<void> pump_file(std::shared_ptr<tasks::TaskFile> file, std::uint64_t offset, std::uint64_t count,
                         rt::mpsc::Sender<SharedText> tx) {
  while (count > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count, kChunkBytes));
    auto job = [file, offset, want]() -> std::string {
      std::string buf(want, '\0');
      for (;;) {
        const ssize_t n = ::pread(file->fd(), buf.data(), want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        buf.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        return buf;
      }
    };
    std::string chunk = co_await rt::spawn_blocking(std::move(job));
    if (chunk.empty()) co_return;  // the file shrank: end the body early
    offset += chunk.size();
    count -= chunk.size();
    const bool sent = co_await tx.send(std::move(chunk));
    if (!sent) co_return;  // the client went away
  }
}

}  // namespace

std::optional<std::string> read_text_field(const json& object, std::initializer_list<std::string_view> names) {
  if (!object.is_object()) return std::nullopt;
  for (auto name : names) {
    const auto it = object.find(std::string(name));
    if (it == object.end()) continue;
    if (it->is_null()) return std::nullopt;
    if (!it->is_string()) fail("INVALID_ARGUMENT", std::string(name) + " must be a string");
    std::string v(trim(it->get<std::string>()));
    if (v.empty()) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

std::string storage_error_text(std::string_view text) {
  if (text.find('[') != std::string_view::npos) return std::string(text);
  return "[STORAGE] " + std::string(text);
}

json list_tasks_value(const tasks::TaskStore& store, const json& query) {
  const auto space = read_text_field(query, {"spaceId", "space_id"});
  const auto status = read_text_field(query, {"status"});
  if (status) {
    bool known = false;
    for (const auto& [value, name] : vq::json::Enum<tasks::TaskStatus>::variants) known = known || name == *status;
    if (!known) fail("INVALID_ARGUMENT", "status " + *status + " is not a task status");
  }
  const std::uint64_t limit = read_limit(query);
  const auto records = storage_call([&] { return store.list(); });
  json items = json::array();
  for (const auto& r : records) {
    if (items.size() >= limit) break;
    if (space && r->space_id != *space) continue;
    if (status && tasks::task_status_name(r->status) != *status) continue;
    items.push_back(tasks::task_view_json(*r));
  }
  return {{"items", std::move(items)}};
}

json get_task_value(const tasks::TaskStore& store, const std::string& id) {
  const tasks::TaskRecord record = load_task_for_http(store, id);
  json value = tasks::task_view_json(record);
  if (record.result) value["result"] = tasks::task_result_view(record);
  if (record.progress) value["progress"] = *record.progress;
  return value;
}

ByteRange parse_byte_range(std::string_view value, std::uint64_t length) {
  if (length == 0) fail("INVALID_ARGUMENT", "artifact is empty");
  for (char c : value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) fail("INVALID_ARGUMENT", "Range header is not valid text");
  std::string_view text = trim(value);
  if (!text.starts_with("bytes=")) fail("INVALID_ARGUMENT", "Range must use bytes");
  text.remove_prefix(6);
  if (text.find(',') != std::string_view::npos) fail("INVALID_ARGUMENT", "multiple ranges are not supported");
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) fail("INVALID_ARGUMENT", "Range is malformed");
  const std::string_view start_text = text.substr(0, dash), end_text = text.substr(dash + 1);
  if (!start_text.empty()) {
    const auto start = parse_unsigned(start_text);
    if (!start) fail("INVALID_ARGUMENT", "Range start is not an integer");
    if (*start >= length) fail("INVALID_ARGUMENT", "Range starts past the artifact");
    std::uint64_t end = length - 1;
    if (!end_text.empty()) {
      const auto e = parse_unsigned(end_text);
      if (!e) fail("INVALID_ARGUMENT", "Range end is not an integer");
      end = std::min(*e, length - 1);
    }
    if (end < *start) fail("INVALID_ARGUMENT", "Range end is before its start");
    return {*start, end};
  }
  const auto suffix = parse_unsigned(end_text);
  if (!suffix) fail("INVALID_ARGUMENT", "Range suffix is not an integer");
  if (*suffix == 0) fail("INVALID_ARGUMENT", "Range suffix must be positive");
  return {*suffix > length ? 0 : length - *suffix, length - 1};
}

std::string_view mime_for_extension(std::string_view extension) {
  std::string_view t = trim(extension);
  while (t.starts_with('.')) t.remove_prefix(1);
  const std::string e = ascii_lower(t);
  static const std::pair<std::string_view, std::string_view> kTable[] = {
      {"md", "text/markdown; charset=utf-8"}, {"json", "application/json"}, {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},    {"svg", "image/svg+xml"},     {"png", "image/png"},
      {"jpg", "image/jpeg"},                  {"jpeg", "image/jpeg"},       {"webp", "image/webp"},
      {"gif", "image/gif"},                   {"pdf", "application/pdf"},   {"mp4", "video/mp4"},
      {"webm", "video/webm"},                 {"mov", "video/quicktime"},   {"txt", "text/plain; charset=utf-8"},
      {"mp3", "audio/mpeg"},                  {"wav", "audio/wav"},         {"m4a", "audio/mp4"},
      {"ogg", "audio/ogg"},                   {"oga", "audio/ogg"},         {"flac", "audio/flac"},
      {"aac", "audio/aac"},                   {"opus", "audio/opus"},
  };
  for (const auto& [ext, type] : kTable)
    if (ext == e) return type;
  return "application/octet-stream";
}

std::string file_extension(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);  // "photo.png/" names photo.png
  const auto slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const auto dot = name.find_last_of('.');
  if (name == ".." || dot == std::string_view::npos || dot == 0) return {};
  return std::string(name.substr(dot + 1));
}

rt::Task<Response> file_range_response(std::shared_ptr<tasks::TaskFile> file, std::string content_type,
                                       std::optional<std::string> range) {
  auto stat_job = [file]() -> std::uint64_t {
    struct stat st {};
    if (::fstat(file->fd(), &st) != 0)
      fail("NOT_FOUND", "task file is unavailable: " + os_error_text(std::error_code(errno, std::generic_category())));
    return static_cast<std::uint64_t>(st.st_size);
  };
  std::optional<std::string> failure;
  std::uint64_t length = 0;
  try {
    length = co_await rt::spawn_blocking(std::move(stat_job));
  } catch (const Error& e) {
    failure = e.what();
  }
  if (failure) co_return error_json_response(*failure);
  ByteRange span{0, length == 0 ? 0 : length - 1};
  if (range) {
    try {
      span = parse_byte_range(*range, length);
    } catch (const Error& e) {
      failure = e.what();
    }
    if (failure) co_return error_json_response(*failure);
  }
  // A stored media type comes from tool and driver answers: one that is no header value cannot
  // be served (it would split the head).
  if (auto fault = header_field_fault("Content-Type", content_type))
    co_return error_json_response("[STORAGE] artifact response failed: " + *fault);
  const std::uint64_t count = length == 0 ? 0 : span.end - span.start + 1;
  Response res;
  res.status = range ? 206 : 200;
  res.headers.add("Content-Type", content_type);
  res.headers.add("Accept-Ranges", "bytes");
  if (range)
    res.headers.add("Content-Range", "bytes " + std::to_string(span.start) + "-" + std::to_string(span.end) + "/" +
                                         std::to_string(length));
  if (count == 0) co_return res;
  auto [tx, rx] = rt::mpsc::channel<SharedText>(kStreamQueue);
  rt::spawn(pump_file(file, span.start, count, std::move(tx)));
  res.stream.emplace(std::move(rx));
  res.stream_length = count;
  co_return res;
}

rt::Task<Response> list_tasks(std::shared_ptr<AppState> state, Request req) {
  const QueryMap query = req.query();
  if (auto denied = require_auth_token(req.headers, query)) co_return std::move(*denied);
  std::function<json()> work = [state, q = query_object(query)] { return list_tasks_value(require_store(state), q); };
  co_return co_await json_route("http.tasks.list", std::move(work));
}

rt::Task<Response> get_task(std::shared_ptr<AppState> state, Request req) {
  const QueryMap query = req.query();
  if (auto denied = require_auth_token(req.headers, query)) co_return std::move(*denied);
  std::function<json()> work = [state, q = query_object(query)] {
    return get_task_value(require_store(state), read_task_id(q));
  };
  co_return co_await json_route("http.tasks.get", std::move(work));
}

rt::Task<Response> open_task_output(std::shared_ptr<AppState> state, Request req) {
  const QueryMap query = req.query();
  if (auto denied = require_auth_token(req.headers, query)) co_return std::move(*denied);
  std::optional<std::string> failure;
  std::string id;
  try {
    id = read_task_id(query_object(query));
  } catch (const Error& e) {
    failure = e.what();
  }
  if (failure) co_return error_json_response(*failure);
  const auto it = query.find("stream");
  const std::string stream = it == query.end() ? "output" : it->second;
  auto job = [state, id, stream]() -> std::shared_ptr<tasks::TaskFile> {
    const auto& store = require_store(state);
    load_task_for_http(store, id);
    auto opened = storage_call([&] { return tasks::open_task_stream(store.data_root(), id, stream); });
    if (!opened) fail("NOT_FOUND", "task " + id + " has no " + stream + " stream");
    return std::make_shared<tasks::TaskFile>(std::move(*opened));
  };
  std::shared_ptr<tasks::TaskFile> file;
  try {
    file = co_await rt::spawn_blocking(std::move(job));
  } catch (const Error& e) {
    failure = e.what();
  } catch (const std::exception& e) {
    failure = "[INTERNAL] blocking io task 'http.tasks.open_output' panicked: " + std::string(e.what());
  }
  if (failure) co_return error_json_response(*failure);
  std::optional<std::string> range;
  if (auto r = req.header("range")) range = std::string(*r);
  co_return co_await file_range_response(std::move(file), std::string(kTextPlain), std::move(range));
}

rt::Task<Response> get_task_artifact(std::shared_ptr<AppState> state, Request req) {
  const QueryMap query = req.query();
  if (auto denied = require_auth_token(req.headers, query)) co_return std::move(*denied);
  std::optional<std::string> failure;
  std::string id;
  std::size_t index = 0;
  try {
    id = read_task_id(query_object(query));
    const auto it = query.find("index");
    const std::string_view text = it == query.end() ? std::string_view() : trim(it->second);
    if (text.empty()) fail("INVALID_ARGUMENT", "index is required");
    const auto v = parse_unsigned(text);
    if (!v) fail("INVALID_ARGUMENT", "index must be a non-negative integer");
    index = static_cast<std::size_t>(*v);
  } catch (const Error& e) {
    failure = e.what();
  }
  if (failure) co_return error_json_response(*failure);

  struct Resolved {
    std::shared_ptr<tasks::TaskFile> file;
    std::string path;
    std::string mime;
  };
  auto job = [state, id, index]() -> Resolved {
    const auto& store = require_store(state);
    const tasks::TaskRecord record = load_task_for_http(store, id);
    if (!record.result || index >= record.result->artifacts.size())
      fail("INVALID_ARGUMENT", "artifact index is not registered");
    const auto artifact = storage_call([&] { return tasks::resolve_task_artifact(record, index); });
    // The resolved path is canonical; refusing a link at the end closes the gap to the open.
    std::error_code ec;
    const int fd = open_regular_file(artifact.absolute_path, O_RDONLY, ec, Links::refuse_last);
    if (fd < 0) fail("NOT_FOUND", "artifact file is unavailable: " + os_error_text(ec));
    return {std::make_shared<tasks::TaskFile>(fd), artifact.absolute_path, artifact.mime_type};
  };
  Resolved resolved;
  try {
    resolved = co_await rt::spawn_blocking(std::move(job));
  } catch (const Error& e) {
    failure = e.what();
  } catch (const std::exception& e) {
    failure = "[INTERNAL] blocking io task 'http.tasks.resolve_artifact' panicked: " + std::string(e.what());
  }
  if (failure) co_return error_json_response(*failure);
  std::string type(trim(resolved.mime));
  if (type.empty() || resolved.mime == "application/octet-stream")
    type = mime_for_extension(file_extension(resolved.path));
  else type = resolved.mime;
  std::optional<std::string> range;
  if (auto r = req.header("range")) range = std::string(*r);
  co_return co_await file_range_response(std::move(resolved.file), std::move(type), std::move(range));
}

json StoreConnectTaskService::list_tasks(const json& request) const { return list_tasks_value(*store_, request); }

json StoreConnectTaskService::get_task(const json& request) const {
  return get_task_value(*store_, required_task_id(read_text_field(request, {"taskId", "task_id"})));
}

}  // namespace vq::http
