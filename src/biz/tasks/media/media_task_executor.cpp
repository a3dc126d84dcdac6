#include "biz/tasks/media/media_task_executor.hpp"

#include "biz/provider/account_routing.hpp"
#include "biz/provider/provider_driver_executor.hpp"
#include "biz/tasks/media/media_inputs.hpp"
#include "biz/tasks/media/media_targets.hpp"
#include "biz/tool/files/sandbox_paths.hpp"
#include "biz/tool/media/media_routing.hpp"
#include "common/fs/read_file.hpp"
#include "common/util/ascii.hpp"
#include "common/util/os_error.hpp"
#include "common/util/unicode.hpp"
#include "domain/net/loopback.hpp"
#include "domain/provider/provider_instance.hpp"
#include "domain/settings/settings_repository.hpp"
#include "infra/task_records/task_files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vq::media {

namespace {

using nlohmann::json;
using tasks::TaskStep;
namespace fs = std::filesystem;

constexpr std::size_t kMaxAccountsPerTarget = 8;

TaskStep failed(std::string code, std::string message, std::optional<tasks::TaskResult> partial = std::nullopt) {
  return tasks::TaskFailed{tasks::TaskError{std::move(code), std::move(message)}, std::move(partial)};
}
TaskStep unknown(std::string code, std::string message, std::optional<json> checkpoint) {
  return tasks::TaskUnknown{tasks::TaskError{std::move(code), std::move(message)}, std::move(checkpoint)};
}
TaskStep running(const MediaCheckpoint& c, json progress) {
  return tasks::TaskProgress{write_media_checkpoint(c), std::move(progress)};
}
TaskStep deferred(const MediaCheckpoint& c, std::string_view phase, std::string error) {
  return running(c, json{{"phase", phase}, {"error", std::move(error)}});
}

const json* find(const json& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

std::optional<std::string> nonempty_string(const json& o, std::string_view key) {
  const json* v = find(o, key);
  if (!v || !v->is_string() || trim(v->get_ref<const std::string&>()).empty()) return std::nullopt;
  return std::string(trim(v->get_ref<const std::string&>()));
}

std::string cut_1024(std::string text) {
  if (text.size() <= 1024) return text;
  return std::string(truncate_bytes(text, 1024)) + "…";
}

// Redacted before the cut (a key straddling it would leave its first bytes) and after.
std::string redacted_cut(const std::string& text, const std::optional<std::string>& key) {
  return redact_key(cut_1024(redact_key(text, key)), key);
}

// The code inside a leading "[CODE]" made of A-Z, digits and '_', else the fallback.
std::string bracketed_code(std::string_view text, std::string_view fallback) {
  if (!text.starts_with('[')) return std::string(fallback);
  const auto close = text.find(']');
  if (close == std::string_view::npos) return std::string(fallback);
  const std::string_view code = trim(text.substr(1, close - 1));
  if (code.empty()) return std::string(fallback);
  for (char c : code)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return std::string(fallback);
  return std::string(code);
}

// The settings documents, read off the runtime threads.
struct Settings {
  json root;
  json providers;
};
rt::Task<Settings> read_settings(MediaTaskServices services) {
  auto model_settings = services.settings;
  auto provider_settings = services.providers;
  auto job = [model_settings, provider_settings] {
    Settings s;
    s.root = model_settings ? model_settings->get_model_settings() : json(nullptr);
    s.providers = provider_settings ? provider_settings->list_providers() : json::array();
    return s;
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

const json* instance_named(const json& providers, std::string_view name) {
  if (!providers.is_array()) return nullptr;
  for (const json& p : providers)
    if (const json* n = find(p, "name"); n && n->is_string() && trim(n->get_ref<const std::string&>()) == trim(name))
      return &p;
  return nullptr;
}

// The provider of a checkpoint: the instance, or its provider-account object; the failure text.
std::variant<json, std::string> resolve_checkpoint_provider(const MediaCheckpoint& c, const json& providers) {
  const std::string id(trim(c.provider_instance_id.value_or("")));
  if (id.empty()) return std::string("[INVALID_CHECKPOINT] media task has no provider instance");
  if (c.credential_ref && !c.credential_ref->empty() && !c.credential_ref->starts_with(id + "#"))
    return "[INVALID_CHECKPOINT] credential reference '" + *c.credential_ref + "' does not belong to provider '" + id +
           "'";
  const json* instance = instance_named(providers, id);
  if (!instance) return "[MODEL_TARGET_UNAVAILABLE] provider '" + id + "' is not configured";
  if (!c.account_id) return *instance;
  for (auto account : provider::provider_accounts(*instance))
    if (account.id == *c.account_id) {
      if (c.base_url) account.base_url = c.base_url;
      return provider_account_object(*instance, account);
    }
  return "[ACCOUNT_UNAVAILABLE] account '" + *c.account_id + "' of provider '" + id + "' is not configured";
}

// A provider is local when it is marked so or its base URL is a loopback URL: only then may
// its artifacts live on this machine or the local network.
bool is_local_provider(const json& context) {
  if (const json* local = find(context, "isLocal"); local && local->is_boolean() && local->get<bool>()) return true;
  if (auto base = nonempty_string(context, "baseUrl"); base && net::is_loopback_url(*base)) return true;
  if (const json* accounts = find(context, "accounts"); accounts && accounts->is_array())
    for (const json& a : *accounts)
      if (auto base = nonempty_string(a, "baseUrl"); base && net::is_loopback_url(*base)) return true;
  return false;
}

std::string extension_for(std::string_view mime) {
  static const std::vector<std::pair<std::string_view, std::string_view>> kExt = {
      {"image/png", "png"}, {"image/jpeg", "jpg"},  {"image/webp", "webp"}, {"image/gif", "gif"},
      {"video/mp4", "mp4"}, {"video/webm", "webm"}, {"audio/wav", "wav"},   {"audio/mpeg", "mp3"},
      {"audio/ogg", "ogg"}, {"audio/flac", "flac"}};
  for (const auto& [type, ext] : kExt)
    if (type == mime) return std::string(ext);
  return "bin";
}

std::string target_path(const MediaCheckpoint& c, const std::string& task_id, std::size_t i, std::string_view ext) {
  if (c.output_path) return i == 0 ? *c.output_path : *c.output_path + "." + std::to_string(i);
  std::string index = std::to_string(i);
  if (index.size() < 2) index = "0" + index;
  return "media/" + task_id + "/" + index + "." + std::string(ext);
}

// Writes the bytes beside the target ("<target>.partial"), flushes them and renames onto the
// target, so a reader never sees half an artifact. The failure text, or none.
std::optional<std::string> publish_file(const fs::path& target, std::string_view bytes) {
  const fs::path partial = target.string() + ".partial";
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return "cannot write artifact: " + os_error_text(errno);
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string error = os_error_text(errno);
      ::close(fd);
      fs::remove(partial);
      return "cannot write artifact: " + error;
    }
    written += static_cast<std::size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced) {
    fs::remove(partial);
    return "cannot write artifact: " + os_error_text(errno);
  }
  std::error_code ec;
  fs::rename(partial, target, ec);
  if (ec) {
    fs::remove(partial);
    return "cannot publish artifact: " + os_error_text(ec);
  }
  return std::nullopt;
}

// The reference of a stored file, relative to the root (workspace, else shared) it lies in.
// Throws "[INVALID_ARTIFACT] ..." when the file is not a regular file inside that root.
tasks::TaskArtifactRef artifact_ref(const AuthorizedRoots& roots, const std::string& task_id, std::size_t position,
                                    const fs::path& canonical, const std::string& relative, const std::string& mime) {
  const bool in_workspace = tool::files::relative_to_root(canonical, roots.workspace).has_value();
  const fs::path& root = in_workspace || !roots.shared ? roots.workspace : *roots.shared;
  const auto rel = tool::files::relative_to_root(canonical, root);
  return tasks::build_task_artifact_ref(task_id, position, root, rel ? rel->generic_string() : relative, mime);
}

struct Stored {
  tasks::TaskArtifactRef ref;
  std::string mime_type;
};

// Resolves the relative path in the roots and creates its folders; the failure text otherwise.
std::variant<fs::path, std::string> artifact_path(const AuthorizedRoots& roots, const std::string& relative) {
  auto resolved = tool::files::resolve_write_path(roots.workspace, roots.shared, relative);
  if (!resolved) return resolved.message;
  std::error_code ec;
  fs::create_directories(resolved.path->parent_path(), ec);
  if (ec) return "cannot create artifact directory: " + os_error_text(ec);
  // The folders exist now: resolve again so a link planted meanwhile cannot lead outside.
  auto again = tool::files::resolve_write_path(roots.workspace, roots.shared, relative);
  if (!again || *again.path != *resolved.path)
    return again ? std::string("artifact path changed while storing") : again.message;
  return *again.path;
}

// Publishes the bytes at the relative path in the roots.
std::variant<Stored, std::string> store_artifact(const AuthorizedRoots& roots, const std::string& task_id,
                                                 std::size_t position, const std::string& relative,
                                                 const std::string& bytes, const std::string& mime) {
  auto path = artifact_path(roots, relative);
  if (auto* failure = std::get_if<std::string>(&path)) return std::move(*failure);
  const fs::path& target = std::get<fs::path>(path);
  if (auto failure = publish_file(target, bytes)) return *failure;
  std::error_code ec;
  const fs::path canon = fs::canonical(target, ec);
  if (ec) return "cannot resolve artifact: " + os_error_text(ec);
  try {
    return Stored{artifact_ref(roots, task_id, position, canon, relative, mime), mime};
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

// A download's temporary file, beside where the artifact will lie ("<target>.partial"), open for
// writing: the download goes there as it arrives and is renamed into place once its bytes are
// judged, so an artifact up to the download cap is never held in memory.
struct DownloadFile {
  fs::path path;
  int fd = -1;
};

// Resolves the artifact's folder in the roots, creates it and opens the temporary there; the
// failure text otherwise.
std::variant<DownloadFile, std::string> open_download_file(const AuthorizedRoots& roots, const std::string& relative) {
  auto path = artifact_path(roots, relative);
  if (auto* failure = std::get_if<std::string>(&path)) return std::move(*failure);
  DownloadFile file{std::get<fs::path>(path).string() + ".partial", -1};
  file.fd = ::open(file.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (file.fd < 0) return "cannot write artifact: " + os_error_text(errno);
  return file;
}

// Closes the download's descriptor when the step is given up while it downloads (the daemon
// stopping): the jobs that discard or publish the file close it themselves.
struct DownloadFdGuard {
  int fd = -1;
  bool handed_on = false;
  explicit DownloadFdGuard(int descriptor) : fd(descriptor) {}
  DownloadFdGuard(const DownloadFdGuard&) = delete;
  DownloadFdGuard& operator=(const DownloadFdGuard&) = delete;
  ~DownloadFdGuard() {
    if (!handed_on) ::close(fd);
  }
};

void discard_download(const DownloadFile& file) {
  ::close(file.fd);
  std::error_code ec;
  fs::remove(file.path, ec);
}

// What judging a stored artifact needs of it, from one open: whether it is a regular file, its
// size and its first KiB (every type sniffed is told by its first bytes). An artifact may be up
// to the download cap, so it is never read whole again only to be judged.
struct ArtifactHead {
  bool regular = false;
  std::uint64_t size = 0;
  std::string head;
};

ArtifactHead artifact_head(const fs::path& path) {
  constexpr std::size_t kHeadBytes = 1024;
  ArtifactHead out;
  std::error_code ec;
  const int fd = open_regular_file(path, O_RDONLY, ec, Links::follow);
  if (fd < 0) return out;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    out.regular = true;
    out.size = static_cast<std::uint64_t>(st.st_size);
    (void)read_fd_blocks(fd, ec, kHeadBytes, [&](std::string_view piece) {
      out.head.append(piece.substr(0, kHeadBytes - out.head.size()));
      return out.head.size() < kHeadBytes;
    });
  }
  ::close(fd);
  return out;
}

// Judges the downloaded file by its first KiB and renames it onto its target (named by the
// type found), in the folder it was written in; the temporary is removed on any failure.
std::variant<Stored, std::string> publish_download(const AuthorizedRoots& roots, const std::string& task_id,
                                                   std::size_t position, const DownloadFile& file,
                                                   const MediaCheckpoint& c) {
  const auto fail = [&](std::string text) {
    std::error_code ec;
    fs::remove(file.path, ec);
    return std::variant<Stored, std::string>(std::move(text));
  };
  const bool synced = ::fsync(file.fd) == 0;
  const int sync_error = errno;
  ::close(file.fd);
  if (!synced) return fail("cannot write artifact: " + os_error_text(sync_error));
  const auto sniffed = media_type_from_bytes(artifact_head(file.path).head);
  if (!sniffed) return fail("downloaded bytes are not a recognized image, video, or audio format");
  const std::string relative = target_path(c, task_id, position, sniffed->extension);
  auto target = tool::files::resolve_write_path(roots.workspace, roots.shared, relative);
  if (!target) return fail(target.message);
  if (target.path->parent_path() != file.path.parent_path()) return fail("artifact path changed while storing");
  std::error_code ec;
  fs::rename(file.path, *target.path, ec);
  if (ec) return fail("cannot publish artifact: " + os_error_text(ec));
  const fs::path canon = fs::canonical(*target.path, ec);
  if (ec) return "cannot resolve artifact: " + os_error_text(ec);
  try {
    return Stored{artifact_ref(roots, task_id, position, canon, relative, sniffed->mime_type), sniffed->mime_type};
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

json validation_of(const std::vector<tasks::TaskArtifactRef>& refs, bool stored_now) {
  json checks = json::array({json{{"name", "artifacts_present"}, {"passed", stored_now}}});
  bool all = stored_now;
  for (std::size_t k = 0; k < refs.size(); ++k) {
    const ArtifactHead file = artifact_head(refs[k].absolute_path);
    const bool exists = file.regular;
    const std::uint64_t size = file.size;
    const bool recognised = exists && media_type_from_bytes(file.head).has_value();
    checks.push_back(json{{"name", "artifact_exists"}, {"passed", exists}, {"index", k}});
    checks.push_back(json{{"name", "artifact_bytes"}, {"passed", size > 0}, {"index", k}, {"bytes", size}});
    checks.push_back(
        json{{"name", "artifact_mime"}, {"passed", recognised}, {"index", k}, {"mimeType", refs[k].mime_type}});
    all = all && exists && size > 0 && recognised;
  }
  return json{{"checks", checks}, {"passed", all}};
}

json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// The driver that polls a checkpoint: the pinned one, else the one the instance selects.
std::variant<extension::ProviderDriverSpec, std::string> poll_driver(const MediaTaskServices& services,
                                                                     const MediaCheckpoint& c, json context,
                                                                     const std::string& protocol,
                                                                     const std::string& kind) {
  if (c.driver_key) {
    const std::string& key = *c.driver_key;
    if (!services.drivers)
      return "[DRIVER_UNAVAILABLE] pinned driver '" + key + "' is unavailable (no driver executor configured)";
    for (const char* k :
         {"driverKey", "driver_key", "officialProvider", "official_provider", "providerType", "provider_type"})
      context[k] = key;
    auto driver = services.drivers->find_driver(context, protocol);
    if (!driver)
      return "[DRIVER_UNAVAILABLE] pinned driver '" + key + "' is not loaded for protocol '" + protocol + "'";
    if (!driver_supports_media_tasks(*driver))
      return "[DRIVER_NOT_INTEGRATED] pinned driver '" + key +
             "' declares no mediaSubmitTool/mediaPollTool for protocol '" + protocol + "'";
    return *driver;
  }
  auto resolved = resolve_media_driver(services.drivers.get(), context, kind, protocol);
  if (auto* e = std::get_if<std::string>(&resolved)) return *e;
  auto& driver = std::get<0>(resolved);
  if (!driver) return "[DRIVER_NOT_INTEGRATED] protocol '" + protocol + "' has no provider driver";
  return *driver;
}

std::string output_error_text(const json& output, std::string_view fallback) {
  for (const char* k : {"errorMessage", "message", "error"})
    if (auto t = nonempty_string(output, k)) return *t;
  return std::string(fallback);
}

bool output_ok(const json& output) {
  const json* flag = find(output, "success");
  if (!flag) flag = find(output, "ok");
  return !(flag && flag->is_boolean() && !flag->get<bool>());
}

// The output's "status" text (empty when absent): a submission's lower-cased in full, a poll's
// with its ASCII letters lower-cased.
std::string submission_status(const json& output) {
  const json* s = find(output, "status");
  return s && s->is_string() ? to_lower(s->get_ref<const std::string&>()) : std::string();
}

std::string poll_status(const json& output) {
  const json* s = find(output, "status");
  return s && s->is_string() ? ascii_lower(s->get_ref<const std::string&>()) : std::string();
}

bool is_one_of(const std::string& s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

}  // namespace

std::optional<std::string> media_task_kind(std::string_view tool_id) {
  if (tool_id == kVideoModelListTool) return std::nullopt;
  return media_tool_category(tool_id);
}

std::vector<std::string> MediaTaskExecutor::tool_ids() const {
  return {std::string(kImageGenerateTool), std::string(kVideoGenerateTool), std::string(kAudioGenerateTool),
          std::string(kMusicGenerateTool)};
}

rt::Task<TaskStep> MediaTaskExecutor::start(tasks::TaskRecord record) {
  const auto kind = media_task_kind(record.tool_id);
  if (!kind) co_return failed("NOT_FOUND", "media executor does not own " + record.tool_id);
  auto checkpoint = read_media_checkpoint(record.checkpoint);
  if (checkpoint && checkpoint->proves_submission())
    co_return co_await media_poll_step(services_, std::move(record), *kind, std::move(*checkpoint));
  if (checkpoint && checkpoint->provider_instance_id)
    co_return unknown("SUBMISSION_UNKNOWN", "selected media provider has no upstream id and must not be resubmitted",
                      write_media_checkpoint(*checkpoint));
  auto args = read_generate_args(record.input);
  if (auto* e = std::get_if<tasks::TaskError>(&args)) co_return tasks::TaskFailed{*e, std::nullopt};
  auto roots = trusted_origin(record);
  if (auto* e = std::get_if<tasks::TaskError>(&roots)) co_return tasks::TaskFailed{*e, std::nullopt};
  MediaCheckpoint fresh;
  fresh.workspace_root = std::get<AuthorizedRoots>(roots).workspace.string();
  if (const auto& shared = std::get<AuthorizedRoots>(roots).shared) fresh.shared_root = shared->string();
  if (const auto& out = std::get<GenerateArgs>(args).output_path; out && !trim(*out).empty())
    fresh.output_path = std::string(trim(*out));
  co_return co_await submit_media_generation(services_, std::move(record), *kind, std::move(fresh));
}

rt::Task<TaskStep> MediaTaskExecutor::poll(tasks::TaskRecord record) {
  const auto kind = media_task_kind(record.tool_id);
  if (!kind) co_return failed("NOT_FOUND", "media executor does not own " + record.tool_id);
  auto checkpoint = read_media_checkpoint(record.checkpoint);
  if (!checkpoint) co_return failed("INVALID_CHECKPOINT", "media poll requires a typed checkpoint");
  // Started but never proven: polled until the deadline ends it, never submitted again.
  if (!checkpoint->proves_submission()) co_return running(*checkpoint, json{{"phase", "submission-unproven"}});
  co_return co_await media_poll_step(services_, std::move(record), *kind, std::move(*checkpoint));
}

rt::Task<TaskStep> MediaTaskExecutor::on_deadline(tasks::TaskRecord record) {
  co_return unknown("DEADLINE_EXCEEDED", "media task deadline reached; outcome remains unresolved", record.checkpoint);
}

rt::Task<TaskStep> MediaTaskExecutor::resume(tasks::TaskRecord record) {
  auto checkpoint = read_media_checkpoint(record.checkpoint);
  if (!checkpoint)
    co_return unknown("SUBMISSION_UNKNOWN", "media task has no checkpoint after restart and must not be resubmitted",
                      std::nullopt);
  if (!checkpoint->proves_submission())
    co_return unknown("SUBMISSION_UNKNOWN", "media submission outcome is unknown after restart; not resubmitted",
                      write_media_checkpoint(*checkpoint));
  const auto kind = media_task_kind(record.tool_id);
  if (!kind) co_return failed("NOT_FOUND", "media executor does not own " + record.tool_id);
  co_return co_await media_poll_step(services_, std::move(record), *kind, std::move(*checkpoint));
}

// ---- submission ----

namespace {

struct AttemptOutcome {
  std::optional<MediaAcceptance> accepted;
  std::optional<MediaError> failure;
};

rt::Task<AttemptOutcome> driver_attempt(MediaTaskServices services, extension::ProviderDriverSpec driver, json context,
                                        std::string kind, std::string model_id, json input,
                                        std::optional<json> model_config) {
  if (!services.drivers)
    co_return AttemptOutcome{std::nullopt,
                             media_error("DRIVER_UNAVAILABLE", "provider driver executor is not configured", true)};
  if (!driver_supports_media_tasks(driver))
    co_return AttemptOutcome{std::nullopt,
                             media_error("DRIVER_INCOMPLETE", "provider driver declares no media runtime", true)};
  const std::string protocol = nonempty_string(context, "selectedWireProtocol").value_or("");
  const std::string driver_key = !trim(driver.driver_key).empty() ? std::string(trim(driver.driver_key)) : driver.id;
  json request = driver_request_context(context, driver_key, protocol, kind, model_id);
  request["input"] = std::move(input);
  if (model_config) request["modelConfig"] = *model_config;
  std::optional<json> output;
  std::string run_error;
  try {
    output = co_await services.drivers->run_driver_tool_once(driver, provider::DriverToolKind::media_submit,
                                                             std::move(request));
  } catch (const std::exception& e) {
    run_error = e.what();
  }
  if (!output)
    co_return AttemptOutcome{
        std::nullopt, media_error("DRIVER_UNAVAILABLE", redact_key(run_error, nonempty_string(context, "key")), false)};
  const std::optional<std::string> key = nonempty_string(context, "key");
  // The executor's own failure code: the tool failed (timed out, crashed) without reporting a
  // rejection, so the job may already be with the provider. Like a failed run, it is never
  // taken as proof that nothing was sent.
  if (!output_ok(*output) && nonempty_string(*output, "errorCode") == "DRIVER_TOOL_FAILED")
    co_return AttemptOutcome{
        std::nullopt,
        media_error("DRIVER_UNAVAILABLE",
                    redact_key(output_error_text(*output, "provider driver media submission failed"), key), false)};
  const std::string status = submission_status(*output);
  const json cut{{"phase", "submit"}, {"status", status}, {"output", redacted_cut(output->dump(), key)}};
  if (!output_ok(*output) || is_one_of(status, {"failed", "error", "cancelled", "canceled"})) {
    std::string code =
        nonempty_string(*output, "errorCode").value_or(nonempty_string(*output, "code").value_or("UPSTREAM_REJECTED"));
    co_return AttemptOutcome{
        std::nullopt,
        media_error(std::move(code),
                    redact_key(output_error_text(*output, "provider driver rejected the media task"), key), true, cut)};
  }
  MediaAcceptance acceptance;
  acceptance.artifacts = artifact_descriptors(output->value("artifacts", json(nullptr)), kind);
  for (const char* k : {"execId", "exec_id", "jobId", "job_id", "taskId", "task_id", "taskRef", "externalTaskId"})
    if ((acceptance.upstream_id = nonempty_string(*output, k))) break;
  for (const char* k : {"taskId", "task_id"})
    if ((acceptance.upstream_task_id = nonempty_string(*output, k))) break;
  const bool known = status.empty() || is_one_of(status, {"pending", "queued", "running", "submitted", "processing",
                                                          "completed", "succeeded", "success", "done"});
  if (!known && !acceptance.upstream_id && acceptance.artifacts.empty())
    co_return AttemptOutcome{std::nullopt,
                             media_error("DRIVER_OUTPUT_INVALID",
                                         "provider driver returned unknown submission state: " + status, false, cut)};
  if (const json* meta = find(*output, "pollMeta"))
    acceptance.poll_context = *meta;
  else if (const json* ctx = find(*output, "pollContext"))
    acceptance.poll_context = *ctx;
  else
    acceptance.poll_context = nullptr;
  co_return AttemptOutcome{std::move(acceptance), std::nullopt};
}

std::string poll_context_text(const json& context) { return std::string(truncate_chars(context.dump(), 240)); }

}  // namespace

rt::Task<TaskStep> submit_media_generation(MediaTaskServices services, tasks::TaskRecord record, std::string kind,
                                           MediaCheckpoint checkpoint) {
  auto roots_or = trusted_origin(record);
  if (auto* e = std::get_if<tasks::TaskError>(&roots_or)) co_return tasks::TaskFailed{*e, std::nullopt};
  const AuthorizedRoots roots = std::get<AuthorizedRoots>(roots_or);
  auto args_or = read_generate_args(record.input);
  if (auto* e = std::get_if<tasks::TaskError>(&args_or)) co_return tasks::TaskFailed{*e, std::nullopt};
  const GenerateArgs args = std::get<GenerateArgs>(args_or);
  if (!args.input.is_object()) co_return failed("INVALID_ARGUMENT", "input must be an object of model parameters");
  Settings settings;
  try {
    settings = co_await read_settings(services);
  } catch (const std::exception& e) {
    co_return failed("INVALID_CONFIG", e.what());
  }
  auto targets_or = resolve_media_targets(kind, args.model, settings.root, settings.providers, services.drivers.get());
  if (auto* e = std::get_if<std::string>(&targets_or)) co_return failed("INVALID_CONFIG", *e);
  const auto& targets = std::get<std::vector<MediaTarget>>(targets_or);
  if (checkpoint.candidate_index >= targets.size())
    co_return failed("INVALID_CONFIG", "no configured media model target is available for this task");

  std::optional<std::string> last_failure;
  for (std::size_t index = checkpoint.candidate_index; index < targets.size(); ++index) {
    const MediaTarget& target = targets[index];
    checkpoint.candidate_index = index;
    const std::string instance_name = nonempty_string(target.instance, "name").value_or("");
    checkpoint.provider_instance_id = instance_name;
    checkpoint.model_id = target.model_id;
    checkpoint.wire_protocol = target.protocol;
    checkpoint.driver_key.reset();
    checkpoint.driver_submit_tool.reset();
    checkpoint.account_id.reset();
    checkpoint.base_url.reset();
    checkpoint.credential_ref.reset();
    checkpoint.upstream_id.reset();
    checkpoint.upstream_task_id.reset();
    checkpoint.poll_context = nullptr;

    auto driver_or = resolve_media_driver(services.drivers.get(), target.instance, kind, target.protocol);
    if (auto* e = std::get_if<std::string>(&driver_or)) co_return failed("DRIVER_NOT_INTEGRATED", *e);
    const auto driver = std::get<0>(driver_or);
    if (driver) {
      checkpoint.driver_key =
          !trim(driver->id).empty() ? std::string(trim(driver->id)) : std::string(trim(driver->driver_key));
      if (driver->media_submit_tool && !trim(*driver->media_submit_tool).empty())
        checkpoint.driver_submit_tool = std::string(trim(*driver->media_submit_tool));
    }

    json input = args.input;
    if (kind == "audio" && !nonempty_string(input, "voice") && !nonempty_string(input, "voiceId") &&
        !nonempty_string(input, "voice_id")) {
      json root = settings.root;
      std::optional<std::string> voice;
      const json::json_pointer primary_voice("/categories/audio/defaultPrimary/voice");
      if (root.is_object() && root.contains(primary_voice) && root.at(primary_voice).is_string())
        voice = root.at(primary_voice).get<std::string>();
      const json::json_pointer primaries("/categories/audio/primaries");
      if ((!voice || trim(*voice).empty()) && root.is_object() && root.contains(primaries) &&
          root.at(primaries).is_array())
        for (const json& p : root.at(primaries))
          if (const json* m = find(p, "modelId"); m && m->is_string() && m->get<std::string>() == target.model_id) {
            if (auto v = nonempty_string(p, "voice")) voice = v;
            break;
          }
      if (voice && !trim(*voice).empty()) input["voice"] = std::string(trim(*voice));
    }
    std::optional<json> model_config = model_configuration(target.instance, target.model_id, kind);
    if (!driver && model_config) input["__modelConfig"] = *model_config;
    if (auto failure = prepare_media_input(input, kind, roots)) co_return failed("INVALID_ARGUMENT", *failure);

    std::vector<std::string> tried;
    for (;;) {
      auto account = provider::select_round_robin_account(target.instance, target.protocol, tried);
      if (!account) {
        last_failure = "provider '" + instance_name + "' has no enabled account for protocol '" + target.protocol + "'";
        break;
      }
      if (std::find(tried.begin(), tried.end(), account->id) != tried.end()) break;
      checkpoint.account_id = account->id;
      std::optional<std::string> base = account->base_url;
      if (!base) base = nonempty_string(target.instance, "baseUrl");
      checkpoint.base_url = base;
      checkpoint.credential_ref = instance_name + "#" + account->id;
      const json context = provider_context(provider_account_object(target.instance, *account), target.protocol);
      AttemptOutcome outcome;
      if (driver) {
        extension::ProviderDriverSpec spec = *driver;
        json attempt_context = context;
        std::string attempt_kind = kind;
        std::string model_id = target.model_id;
        json attempt_input = input;
        std::optional<json> config = model_config;
        outcome =
            co_await driver_attempt(services, std::move(spec), std::move(attempt_context), std::move(attempt_kind),
                                    std::move(model_id), std::move(attempt_input), std::move(config));
      } else {
        MediaAttempt attempt{kind, target.model_id, input, context};
        MediaHttpSettings http = services.http;
        auto r = co_await request_media_generation(std::move(attempt), std::move(http));
        if (auto* e = std::get_if<MediaError>(&r))
          outcome.failure = std::move(*e);
        else
          outcome.accepted = std::get<MediaAcceptance>(std::move(r));
      }
      if (outcome.accepted) {
        MediaAcceptance& a = *outcome.accepted;
        checkpoint.upstream_id = a.upstream_id;
        checkpoint.upstream_task_id = a.upstream_task_id;
        checkpoint.poll_context = a.poll_context;
        if (a.upstream_id) co_return running(checkpoint, json{{"phase", "submitted"}});
        if (!a.artifacts.empty())
          co_return co_await complete_media_task(services, std::move(record), kind, checkpoint, std::move(a.artifacts));
        co_return failed("UPSTREAM_INCOMPLETE",
                         "upstream returned neither a usable upstream id nor artifacts; provider=" +
                             (instance_name.empty() ? std::string("-") : instance_name) + " model=" + target.model_id +
                             " wireProtocol=" + target.protocol + " pollContext=" + poll_context_text(a.poll_context));
      }
      const MediaError& f = *outcome.failure;
      if (!f.pre_request)
        co_return unknown(f.code, f.message + "; phase=submit; details=" + f.details.dump(),
                          write_media_checkpoint(checkpoint));
      last_failure = f.message;
      if (!f.details.is_null()) *last_failure += "; details=" + cut_1024(f.details.dump());
      tried.push_back(account->id);
      if (tried.size() >= kMaxAccountsPerTarget) break;
    }
  }
  co_return failed("UPSTREAM_REJECTED", last_failure.value_or("no media provider accepted the task"));
}

// ---- polling ----

rt::Task<TaskStep> media_poll_step(MediaTaskServices services, tasks::TaskRecord record, std::string kind,
                                   MediaCheckpoint c) {
  if (!c.pending_artifacts.empty()) {
    std::vector<MediaArtifact> none;
    co_return co_await complete_media_task(services, std::move(record), kind, c, std::move(none));
  }
  if (!c.upstream_id) co_return failed("UPSTREAM_INCOMPLETE", "media task has no usable upstream id or artifacts");
  if (!c.provider_instance_id) co_return failed("INVALID_CHECKPOINT", "media task has no provider to poll");
  Settings settings;
  try {
    settings = co_await read_settings(services);
  } catch (const std::exception& e) {
    co_return deferred(c, "poll-deferred", e.what());
  }
  auto provider_or = resolve_checkpoint_provider(c, settings.providers);
  if (auto* e = std::get_if<std::string>(&provider_or)) co_return deferred(c, "poll-deferred", *e);
  const std::string protocol(trim(c.wire_protocol.value_or("")));
  if (protocol.empty()) co_return failed("INVALID_CONFIG", "[INVALID_CONFIG] media target is missing wireProtocol");
  const json context = provider_context(std::get<json>(provider_or), protocol);

  if (is_builtin_media_protocol(kind, protocol)) {
    const bool video_job = protocol == "xai-videos" || (protocol == "openai-compatible" && kind == "video");
    if (trim(*c.upstream_id).empty()) co_return deferred(c, "poll-deferred", "异步提交没有可轮询的上游 id");
    auto endpoint = resolve_builtin_endpoint(context, kind, c.model_id.value_or(""));
    if (auto* e = std::get_if<MediaError>(&endpoint)) co_return deferred(c, "poll-deferred", e->message);
    if (!video_job) co_return deferred(c, "poll-deferred", "同步协议没有可返回的产物");
    const MediaEndpoint& ep = std::get<MediaEndpoint>(endpoint);
    const std::string url =
        join_endpoint_url(ep.base_url, "videos/" + percent_encode(std::string(trim(*c.upstream_id))));
    MediaEndpoint poll_endpoint = ep;
    std::string poll_url = url;
    MediaHttpSettings http = services.http;
    auto state = co_await poll_video_job_status(std::move(poll_endpoint), std::move(poll_url), std::move(http));
    if (auto* e = std::get_if<MediaError>(&state)) co_return deferred(c, "poll-deferred", e->message);
    const VideoJobState& job = std::get<VideoJobState>(state);
    if (job.kind == VideoJobState::Kind::running) co_return running(c, json{{"phase", "pending"}});
    if (job.kind == VideoJobState::Kind::failed) co_return failed("UPSTREAM_FAILED", job.message);
    std::vector<MediaArtifact> video{MediaArtifact{job.mime_type, job.url, std::nullopt}};
    co_return co_await complete_media_task(services, std::move(record), kind, c, std::move(video));
  }

  auto driver_or = poll_driver(services, c, context, protocol, kind);
  if (auto* e = std::get_if<std::string>(&driver_or)) {
    if (e->starts_with("[DRIVER_UNAVAILABLE]")) co_return deferred(c, "poll-deferred", *e);
    co_return failed(bracketed_code(*e, "DRIVER_NOT_INTEGRATED"), *e);
  }
  const auto& driver = std::get<extension::ProviderDriverSpec>(driver_or);
  const std::string driver_key =
      !trim(driver.driver_key).empty() ? std::string(trim(driver.driver_key)) : c.driver_key.value_or("");
  json request = driver_request_context(context, driver_key, protocol, kind, c.model_id.value_or(""));
  request["externalTaskId"] = *c.upstream_id;
  request["upstreamTaskId"] = opt(c.upstream_task_id);
  request["pollMeta"] = c.poll_context;
  if (const json* instance = instance_named(settings.providers, *c.provider_instance_id))
    if (auto config = model_configuration(*instance, c.model_id.value_or(""), kind)) request["modelConfig"] = *config;
  std::optional<json> output;
  std::string run_error;
  try {
    output = co_await services.drivers->run_driver_tool_once(driver, provider::DriverToolKind::media_poll,
                                                             std::move(request));
  } catch (const std::exception& e) {
    run_error = redact_key(e.what(), nonempty_string(context, "key"));
  }
  if (!output) co_return deferred(c, "poll-deferred", run_error);
  const std::optional<std::string> key = nonempty_string(context, "key");
  if (!output_ok(*output))
    co_return deferred(c, "poll-deferred", redact_key(output_error_text(*output, "provider driver poll failed"), key));
  auto artifacts = artifact_descriptors(output->value("artifacts", json(nullptr)), kind);
  const std::string status = poll_status(*output);
  bool completed = false;
  if (is_one_of(status, {"completed", "succeeded", "success", "done"}))
    completed = true;
  else if (is_one_of(status, {"failed", "error", "cancelled", "canceled"}))
    co_return failed("UPSTREAM_FAILED", redact_key(output_error_text(*output, "upstream media task failed"), key));
  else if (status.empty() || is_one_of(status, {"pending", "queued", "running", "submitted", "processing"})) {
    if (artifacts.empty()) co_return running(c, json{{"phase", "pending"}});
    completed = true;
  } else {
    if (artifacts.empty())
      co_return deferred(c, "poll-deferred", "provider driver returned unknown poll state: " + status);
    completed = true;
  }
  if (completed && artifacts.empty())
    co_return failed("ARTIFACT_MISSING", "upstream reported completion without artifacts");
  co_return co_await complete_media_task(services, std::move(record), kind, c, std::move(artifacts));
}

// ---- completion ----

rt::Task<TaskStep> complete_media_task(MediaTaskServices services, tasks::TaskRecord record, std::string kind,
                                       MediaCheckpoint c, std::vector<MediaArtifact> reported) {
  if (reported.empty() && c.pending_artifacts.empty())
    co_return failed("ARTIFACT_MISSING", "media completion carries no artifacts");
  AuthorizedRoots roots{c.workspace_root, c.shared_root ? std::optional<fs::path>(*c.shared_root) : std::nullopt};
  // The download context: the provider's proxy and whether it is local.
  std::optional<std::string> provider_error;
  json context;
  try {
    Settings settings = co_await read_settings(services);
    auto provider_or = resolve_checkpoint_provider(c, settings.providers);
    if (auto* e = std::get_if<std::string>(&provider_or))
      provider_error = *e;
    else
      context = provider_context(std::get<json>(provider_or), c.wire_protocol.value_or(""));
  } catch (const std::exception& e) {
    provider_error = e.what();
  }
  const std::optional<std::string> key = provider_error ? std::nullopt : nonempty_string(context, "key");

  std::vector<tasks::TaskArtifactRef> refs;
  const std::size_t start = c.download ? static_cast<std::size_t>(c.download->index) : 0;
  // Artifacts stored by an earlier step stay part of the result; each must still be there.
  for (std::size_t i = 0; i < start && i < c.pending_artifacts.size(); ++i) {
    const PendingArtifact& p = c.pending_artifacts[i];
    if (p.url) continue;
    const std::string relative = target_path(c, record.task_id, i, extension_for(p.mime_type));
    auto resolved = tool::files::resolve_write_path(roots.workspace, roots.shared, relative);
    std::error_code ec;
    if (!resolved || !fs::is_regular_file(*resolved.path, ec))
      co_return failed("INVALID_ARTIFACT", "stored artifact " + relative + " is missing");
    try {
      refs.push_back(artifact_ref(roots, record.task_id, i, fs::canonical(*resolved.path), relative, p.mime_type));
    } catch (const std::exception& e) {
      co_return failed("INVALID_ARTIFACT", e.what());
    }
  }
  bool stored_now = false;
  const std::size_t end = std::max(reported.size(), c.pending_artifacts.size());
  for (std::size_t i = start; i < end; ++i) {
    const auto defer = [&](std::string error) {
      // The reported artifacts become the pending list, so the next step resumes here without
      // asking the upstream again; the ones stored already keep their stored form.
      if (reported.size() > c.pending_artifacts.size()) {
        std::vector<PendingArtifact> pending;
        for (std::size_t k = 0; k < reported.size(); ++k)
          pending.push_back(k < i && k < c.pending_artifacts.size()
                                ? c.pending_artifacts[k]
                                : PendingArtifact{reported[k].url, reported[k].mime_type});
        c.pending_artifacts = std::move(pending);
      }
      c.download = DownloadCheckpoint{i, std::nullopt, false};
      return running(c, json{{"phase", "download-deferred"}, {"index", i}, {"error", std::move(error)}});
    };
    std::optional<std::string> bytes;
    if (i < reported.size() && reported[i].bytes) bytes = reported[i].bytes;
    if (!bytes) {
      std::optional<std::string> url;
      if (i < c.pending_artifacts.size()) url = c.pending_artifacts[i].url;
      if (!url && i < reported.size()) url = reported[i].url;
      if (provider_error) {
        c.download = DownloadCheckpoint{i, std::nullopt, false};
        co_return running(c, json{{"phase", "download-deferred"}, {"index", i}, {"error", *provider_error}});
      }
      if (!url) co_return defer("产物既没有地址也没有字节");
      auto proxy = proxy_choice(nonempty_string(context, "baseUrl").value_or(""), nonempty_string(context, "proxy"));
      if (auto* e = std::get_if<MediaError>(&proxy)) co_return defer(e->message);
      auto open_job = [roots, relative = target_path(c, record.task_id, i, "download")] {
        return open_download_file(roots, relative);
      };
      auto opened = co_await rt::spawn_blocking(std::move(open_job));
      if (auto* e = std::get_if<std::string>(&opened)) co_return failed("INVALID_ARTIFACT", *e);
      const DownloadFile file = std::get<DownloadFile>(opened);
      DownloadFdGuard guard{file.fd};
      DownloadRequest download{*url, std::get<ProxyChoice>(proxy), is_local_provider(context), key};
      MediaHttpSettings http = services.http;
      auto downloaded = co_await download_artifact_into(std::move(download), std::move(http), file.fd);
      if (auto* e = std::get_if<MediaError>(&downloaded)) {
        auto discard_job = [file] { discard_download(file); };
        guard.handed_on = true;
        co_await rt::spawn_blocking(std::move(discard_job));
        co_return defer(e->message);
      }
      auto publish_job = [roots, task_id = record.task_id, i, file, c] {
        return publish_download(roots, task_id, i, file, c);
      };
      guard.handed_on = true;
      auto published = co_await rt::spawn_blocking(std::move(publish_job));
      if (auto* e = std::get_if<std::string>(&published)) co_return failed("INVALID_ARTIFACT", *e);
      const Stored& kept = std::get<Stored>(published);
      refs.push_back(kept.ref);
      stored_now = true;
      while (c.pending_artifacts.size() <= i) c.pending_artifacts.push_back({std::nullopt, kept.mime_type});
      c.pending_artifacts[i] = PendingArtifact{std::nullopt, kept.mime_type};
      c.download = DownloadCheckpoint{i + 1, std::nullopt, true};
      continue;
    }
    const auto sniffed = media_type_from_bytes(*bytes);
    if (!sniffed)
      co_return failed("INVALID_ARTIFACT", "downloaded bytes are not a recognized image, video, or audio format");
    const std::string relative = target_path(c, record.task_id, i, sniffed->extension);
    auto job = [roots, task_id = record.task_id, i, relative, data = std::move(*bytes), mime = sniffed->mime_type] {
      return store_artifact(roots, task_id, i, relative, data, mime);
    };
    auto stored = co_await rt::spawn_blocking(std::move(job));
    if (auto* e = std::get_if<std::string>(&stored)) co_return failed("INVALID_ARTIFACT", *e);
    refs.push_back(std::get<Stored>(stored).ref);
    stored_now = true;
    while (c.pending_artifacts.size() <= i) c.pending_artifacts.push_back({std::nullopt, sniffed->mime_type});
    c.pending_artifacts[i] = PendingArtifact{std::nullopt, sniffed->mime_type};
    c.download = DownloadCheckpoint{i + 1, std::nullopt, true};
  }
  auto check = [refs, stored_now] { return validation_of(refs, stored_now); };
  json validation = co_await rt::spawn_blocking(std::move(check));
  const bool passed = validation["passed"].get<bool>();
  tasks::TaskResult result{json{{"category", kind},
                                {"providerInstanceId", opt(c.provider_instance_id)},
                                {"modelId", opt(c.model_id)},
                                {"wireProtocol", opt(c.wire_protocol)},
                                {"validation", std::move(validation)}},
                           std::move(refs)};
  if (passed) co_return tasks::TaskCompleted{std::move(result)};
  co_return failed("INVALID_ARTIFACT", "media artifact validation failed", std::move(result));
}

}  // namespace vq::media
