#include "biz/chat/turn_runtime.hpp"

#include "infra/agent_store/agent_store.hpp"

#include <cstdlib>
#include <exception>
#include <fstream>
#include <system_error>
#include <utility>

#include "biz/chat/turn_input.hpp"
#include "biz/chat/turn_message.hpp"
#include "biz/chat/vision.hpp"
#include "biz/chat/turn_worker_start.hpp"
#include "common/util/decimal.hpp"
#include "common/error.hpp"
#include "common/fs/atomic_file.hpp"
#include "common/fs/reach.hpp"
#include "common/log/log.hpp"
#include "common/util/base64.hpp"
#include "common/util/ids.hpp"
#include "common/util/os_error.hpp"
#include "common/util/time.hpp"
#include "common/util/unicode.hpp"
#include "domain/event/daemon_event.hpp"
#include "domain/fs/layout.hpp"

namespace vq::chat {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "velquined::chat";

std::string new_turn_id() { return "turn-" + short_hex(16); }
std::string new_message_id() { return "msg-" + short_hex(16); }

bool is_agent_id(std::string_view id) {
  if (id.rfind("agt_", 0) != 0) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// True when `inner` equals `outer` or lies inside it, compared by path components.
bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

namespace {

bool is_image_mime(const std::string& mime) { return mime.rfind("image/", 0) == 0; }

// Small text files are shown to the model whole; anything else only by its description.
constexpr std::uint64_t kInlineTextBytes = 65536;
constexpr std::uint64_t kMaxAttachmentBytes = 50ull * 1024 * 1024;

bool inline_text(std::string_view bytes) {
  return bytes.size() <= kInlineTextBytes && bytes.find('\0') == std::string_view::npos && is_valid_utf8(bytes);
}

}  // namespace

void store_incoming_attachments(const std::vector<FileDescriptor>& files, const fs::path& root) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    if (f.bytes.size() > kMaxAttachmentBytes) throw Error("[INVALID_ARGUMENT] attachment exceeds 50MiB");
    const std::string name = incoming_attachment_name(i, f.name);
    const fs::path folder = (root / name).parent_path();
    std::error_code ec;
    fs::create_directories(folder, ec);
    // The system's message alone: "[IO_ERROR] Not a directory (os error 20)".
    if (ec) throw Error("[IO_ERROR] " + os_error_text(ec));
    // The workspace is the agent's to change: a link planted as the folder or the file must not
    // carry the write outside it (the file is replaced by a rename, never written through).
    if (fs::is_symlink(folder, ec)) throw Error("[IO_ERROR] " + folder.string() + " is a symbolic link");
    AtomicWriteOptions plain{TempNaming::hidden_txn, std::nullopt, std::nullopt, false};
    try {
      atomic_write_file(root / name, f.bytes, plain);
    } catch (const AtomicWriteError& e) {
      throw Error("[IO_ERROR] " + (e.os_error() ? os_error_text(e.os_error()) : std::string(e.what())));
    } catch (const std::exception& e) {
      throw Error(std::string("[IO_ERROR] ") + e.what());
    }
  }
}

ModelMessage attachment_model_message(const std::string& text, const std::vector<FileDescriptor>& files,
                                      bool in_workspace) {
  if (trim(text).empty() && files.empty()) throw Error("[INVALID_ARGUMENT] message or attachment is required");
  ModelMessage message = new_model_message_with_text(std::string(trim(text)));
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    if (f.bytes.size() > kMaxAttachmentBytes) throw Error("[INVALID_ARGUMENT] attachment exceeds 50MiB");
    const std::string name = incoming_attachment_name(i, f.name);
    if (auto image = prepare_image_for_model(f.bytes)) {
      if (image->transcode) {
        log::info(kTarget, "transcoded oversized image for model vision payload",
                  {{"event", "chat.image.vision_transcode"},
                   {"name", f.name},
                   {"original_bytes", static_cast<std::uint64_t>(f.bytes.size())},
                   {"transcoded_bytes", static_cast<std::uint64_t>(image->bytes.size())},
                   {"width", image->transcode->width},
                   {"height", image->transcode->height},
                   {"quality", image->transcode->quality}});
      }
      // Labelled by what the bytes are (or became), not by what the uploader claimed.
      message.images.push_back(ModelImage{std::move(image->media_type), base64_encode(image->bytes)});
      continue;
    }
    std::string described = "附件 " + f.name + "（" + f.mime_type + "，" + std::to_string(f.bytes.size()) + " 字节）";
    if (in_workspace) described += "已放入工具工作区 " + name + "。";
    if (inline_text(f.bytes)) described += "\n文件内容：\n" + f.bytes;
    if (!message.content.empty()) message.content += "\n\n";
    message.content += described;
  }
  return message;
}

ModelMessage build_attachment_message(const std::string& text, const std::vector<FileDescriptor>& files,
                                      const std::optional<fs::path>& root) {
  // An empty root would resolve against the daemon's working folder.
  const bool in_workspace = root && !root->empty();
  if (in_workspace) store_incoming_attachments(files, *root);
  return attachment_model_message(text, files, in_workspace);
}

void append_workspace_attachment_note(ModelMessage& message, const std::vector<FileDescriptor>& files) {
  std::string list;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!sniff_image_format(files[i].bytes)) continue;
    const std::string name = incoming_attachment_name(i, files[i].name);
    if (message.content.find(name) != std::string::npos) continue;
    if (!list.empty()) list += ", ";
    list += name;
  }
  if (list.empty()) return;
  if (!message.content.empty()) message.content += "\n\n";
  message.content += "workspaceAttachments: [" + list + "]\n入站附件原图已自动无损保存至当前工作目录: " + list +
                     "，可直接读取或传给脚本，无需重复调用 resource.download";
}


std::optional<std::string> validate_directory_argument(const std::optional<std::string>& path, std::string_view label) {
  if (!path) return std::nullopt;
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(*path), ec);
  if (ec) throw Error("[INVALID_ARGUMENT] " + std::string(label) + " is unavailable: " + os_error_text(ec));
  if (!fs::is_directory(canonical, ec)) {
    throw Error("[INVALID_ARGUMENT] " + std::string(label) + " must be an existing directory");
  }
  return canonical.string();
}

void check_content_attachments(const std::vector<ChatContentPart>& parts, const std::vector<FileDescriptor>& files) {
  for (const auto& p : parts) {
    if (p.kind == ChatContentPart::Kind::text) continue;
    bool carried = false;
    for (const auto& f : files) carried = carried || f.attachment_id == p.attachment_id;
    if (!carried) throw Error("[NOT_FOUND] one or more content attachments could not be loaded");
  }
}

std::vector<ChatContentPart> input_content_parts(const std::string& text, const std::vector<FileDescriptor>& files) {
  std::vector<ChatContentPart> parts;
  if (!text.empty()) parts.push_back(ChatContentPart{ChatContentPart::Kind::text, text, {}, {}, {}});
  for (const auto& f : files) {
    if (f.attachment_id.empty()) continue;
    parts.push_back(ChatContentPart{is_image_mime(f.mime_type) ? ChatContentPart::Kind::image : ChatContentPart::Kind::file,
                                    {},
                                    f.attachment_id,
                                    f.name,
                                    f.mime_type});
  }
  return parts;
}

std::string join_text_parts(const std::vector<ChatContentPart>& parts) {
  std::string out;
  bool first = true;
  for (const auto& p : parts) {
    if (p.kind != ChatContentPart::Kind::text) continue;
    if (!first) out += "\n\n";
    out += p.text;
    first = false;
  }
  return out;
}


std::string incoming_attachment_name(std::size_t index, const std::string& file_name) {
  std::string number = std::to_string(index + 1);
  if (number.size() < 2) number.insert(0, "0");
  std::string base;
  if (is_valid_utf8(file_name)) {
    const fs::path p(file_name);
    base = p.has_filename() ? p.filename().string() : std::string();
  }
  // One "_" per character, not per byte: the name is valid UTF-8 here.
  std::string clean;
  for (std::size_t at = 0; at < base.size();) {
    const Utf8Step step = decode_utf8_at(base, at);
    const char32_t c = step.scalar;
    const bool ok = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'-' ||
                    c == U'.' || c == U'_';
    clean.push_back(ok ? static_cast<char>(c) : '_');
    at += step.length;
  }
  if (clean.size() > 80) clean.resize(80);
  if (clean.empty() || clean == "." || clean == "..") clean = "attachment";
  return "incoming/" + number + "-" + clean;
}

std::uint64_t step_limit_from_env(const std::optional<std::string>& value) {
  constexpr std::uint64_t kDefault = 64;
  if (!value || !is_valid_utf8(*value)) return kDefault;
  // A value too large for 64 bits is not a number we take.
  const auto n = parse_unsigned_decimal(trim(*value));
  if (!n) return kDefault;
  if (*n == 0) return 1;
  return *n > 512 ? 512 : *n;
}

TurnRuntime::TurnRuntime(std::shared_ptr<session::SessionRepository> sessions,
                         std::shared_ptr<session::DraftStore> drafts, std::shared_ptr<model::ModelFactory> models,
                         std::shared_ptr<EventPublisher> events, TurnRuntimeOptions options)
    : sessions_(std::move(sessions)),
      drafts_(std::move(drafts)),
      models_(std::move(models)),
      events_(std::move(events)),
      options_(std::move(options)) {}

void TurnRuntime::publish(std::string_view name, const json& payload) const {
  if (events_) events_->publish(new_daemon_event(name, payload));
}

void TurnRuntime::publish_event(DaemonEvent event) const {
  if (events_) events_->publish(std::move(event));
}

rt::Task<std::string> TurnRuntime::start_chat_turn(ChatTurnStart start) {
  StartTurnRequest req;
  req.session_id = std::move(start.session_id);
  req.content = std::move(start.content);
  req.model_id = start.model.value_or(std::string());
  req.provider_instance_id = std::move(start.provider);
  req.space_id = std::move(start.space_id);
  co_return co_await start_turn(std::move(req));
}

rt::Task<std::string> TurnRuntime::chat_start(ChatStartRequest request) {
  StartTurnRequest req;
  req.session_id = std::move(request.session_id);
  req.content = std::move(request.prompt);
  req.parts = std::move(request.parts);
  req.files = std::move(request.files);
  req.queue_item_ids = std::move(request.queue_item_ids);
  req.model_id = std::move(request.model);
  req.provider_instance_id = std::move(request.provider_instance);
  req.wire_protocol = std::move(request.wire_protocol);
  req.space_id = std::move(request.space_id);
  co_return co_await start_turn(std::move(req));
}

rt::Task<std::string> TurnRuntime::start_turn(StartTurnRequest request) {
  // The start's span fields go on the line itself, so that it can be tied to its session.
  log::info(kTarget, "chat turn accepted",
            {{"session_id", request.session_id},
             {"model_id", request.model_id},
             {"space_id", request.space_id ? std::string_view(*request.space_id) : std::string_view()},
             {"bytes", static_cast<std::uint64_t>(request.content.size())}});
  request.tool_workspace = validate_directory_argument(request.tool_workspace, "tool workspace");
  try {
    request.shared_asset_dir = validate_directory_argument(request.shared_asset_dir, "shared asset directory");
  } catch (const Error&) {
    request.shared_asset_dir.reset();  // an unusable shared asset directory is left out, not refused
  }
  ExecutionContext context;
  context.session_id = request.session_id;
  context.model_target =
      context_model_selection(request.model_id, request.provider_instance_id, request.wire_protocol);
  context.space_id = request.space_id;
  context.team_id = request.team_id;
  context.workspace_root = request.tool_workspace;
  context.shared_asset_root = request.shared_asset_dir;
  context.extra_system_prompt = request.team_context;
  remember_execution_context(request.session_id, std::move(context));
  request.append_user_message = true;
  request.turn_row_exists = false;
  request.take_session_lock = true;
  co_return co_await prepare_turn(std::move(request));
}

namespace {
// The factory and the store are held by the tasks themselves: a task may outlive a refused start.
rt::Task<model::ChatModelResult> resolve_turn_model(std::shared_ptr<model::ModelFactory> models,
                                                    std::optional<std::string> provider, std::string model,
                                                    std::optional<std::string> wire_protocol) {
  auto resolving = models->resolve_text_model_with(std::move(provider), std::move(model), std::move(wire_protocol));
  co_return co_await std::move(resolving);
}


// The input's content parts, its text and the user's model message being made; or why the input
// cannot be taken, raised where the start checks its input.
struct InputDescription {
  std::vector<ChatContentPart> parts;
  std::string user_text;
  std::optional<ModelMessage> ready;  // text alone: made at once
  rt::JoinHandle<ModelMessage> message;
  std::exception_ptr failure;
};

InputDescription describe_input(const StartTurnRequest& request, const std::string& content) {
  InputDescription out;
  try {
    out.parts = request.parts;
    if (out.parts.empty()) out.parts = input_content_parts(content, request.files);
    check_content_attachments(out.parts, request.files);
    out.user_text = join_text_parts(out.parts);
    if (request.files.empty()) {
      // Nothing to decode: a blocking thread woken for it would cost more than the message.
      out.ready = attachment_model_message(out.user_text, {}, true);
      return out;
    }
    // Images are decoded and maybe transcoded here: off the runtime threads. Nothing is written
    // yet: a refused turn must not touch the files of the running one.
    auto describe = [user_text = out.user_text, files = request.files] {
      ModelMessage m = attachment_model_message(user_text, files, true);
      append_workspace_attachment_note(m, files);
      return m;
    };
    out.message = rt::spawn(rt::spawn_blocking(std::move(describe)));
  } catch (...) {
    out.failure = std::current_exception();
  }
  return out;
}
}  // namespace

rt::Task<std::string> TurnRuntime::prepare_turn(StartTurnRequest request) {
  const std::string session_id = request.session_id;
  const std::string content(trim(request.content));
  // The input needs nothing of the session: it is described while the session is read. What
  // refuses it still comes after the session's and the workspace's refusals, as it is raised
  // where the input is taken below.
  InputDescription input = describe_input(request, content);
  // So is the model the request names: unless the session's agent has a profile, that is the
  // turn's model. The resolution reads and changes nothing, so a refused start loses only it.
  rt::JoinHandle<model::ChatModelResult> requested_model =
      rt::spawn(resolve_turn_model(models_, request.provider_instance_id, request.model_id, request.wire_protocol));
  auto session = co_await sessions_->get_session_row(session_id);
  if (!session) throw Error("[NOT_FOUND] session '" + session_id + "' not found");
  if (content.empty() && request.files.empty()) throw Error("user content cannot be empty");

  std::optional<fs::path> data_dir = options_.data_dir;
  if (!data_dir && drafts_ && drafts_->data_dir()) data_dir = fs::path(*drafts_->data_dir());

  // The agent whose session this is: its profile names the model the turn runs on.
  std::optional<std::string> agent_id;
  std::optional<AgentProfile> profile;
  if (session->project_id && session->project_id->rfind("agt_", 0) == 0) {
    agent_id = session->project_id;
    if (data_dir) {
      auto job = [agents_dir = agent_store::default_agents_dir(*data_dir), id = *session->project_id] {
        return agent_store::read_agent_profile(agents_dir, id, {}, std::nullopt);
      };
      std::optional<std::string> failure;
      try {
        auto reading = rt::spawn_blocking(std::move(job));
        profile = co_await std::move(reading);
      } catch (const std::exception& e) {
        if (rt::is_cancellation(e)) throw;
        failure = e.what();
      }
      if (failure) {
        log::warn(kTarget, "failed to load agent profile for session", {{"agent_id", *agent_id}, {"error", *failure}});
      }
      if (profile) agent_id = profile->id;
    }
  }
  // With a profile the agent's own model applies, on whatever provider serves it.
  const bool profile_model = profile && !trim(profile->model).empty();
  const std::string model_id = profile_model ? profile->model : request.model_id;
  const std::optional<std::string> provider_instance_id = profile ? std::nullopt : request.provider_instance_id;
  const std::optional<std::string> wire_protocol = profile ? std::nullopt : request.wire_protocol;
  // The model is resolved (its settings read) while the input is described and the session's
  // turn slot is taken; its refusal still comes after theirs. A profile names another query.
  rt::JoinHandle<model::ChatModelResult> resolving =
      profile ? rt::spawn(resolve_turn_model(models_, provider_instance_id, model_id, wire_protocol))
              : std::move(requested_model);

  // Tool workspace root.
  fs::path root;
  std::error_code ec;
  if (request.tool_workspace) {
    root = *request.tool_workspace;
  } else {
    if (session->project_id && data_dir) {
      root = is_agent_id(*session->project_id) ? layout::agent_workspace_dir(*data_dir, *session->project_id)
                                               : layout::named_workspace_dir(*data_dir, *session->project_id);
    } else if (data_dir) {
      // Never the daemon's working directory: whatever that is, the model would work in it.
      root = layout::named_workspace_dir(*data_dir, "");
    } else {
      root = fs::current_path(ec);
      if (ec) root = ".";
    }
    fs::create_directories(root, ec);
    if (ec) throw Error("[INVALID_WORKSPACE] cannot create tool workspace: " + os_error_text(ec));
  }
  root = fs::canonical(root, ec);
  if (ec) throw Error("[INVALID_WORKSPACE] cannot resolve tool workspace: " + os_error_text(ec));

  std::optional<fs::path> team_root;
  if (request.team_id && data_dir) {
    auto t = fs::canonical(layout::team_workspace_dir(*data_dir, *request.team_id), ec);
    if (!ec) team_root = t;
  }
  std::optional<fs::path> shared_root;
  if (request.shared_asset_dir) {
    auto s = fs::canonical(*request.shared_asset_dir, ec);
    // The folder is recorded for the resource API too: one that holds the data directory is none.
    const bool reachable = !data_dir || reachable_folder(s, *data_dir, InsideDataDir::allowed);
    if (!ec && reachable && fs::is_directory(s, ec) && !within(s, root) && !(team_root && within(*team_root, s)))
      shared_root = s;
  }

  // Content parts and the user's model message.
  if (input.failure) std::rethrow_exception(input.failure);
  const std::vector<ChatContentPart>& parts = input.parts;
  const std::string& user_text = input.user_text;
  std::optional<ModelMessage> described = std::move(input.ready);
  if (!described) {
    auto describing = input.message.join();
    described = co_await std::move(describing);
  }
  ModelMessage user_message = std::move(*described);

  const std::int64_t prepared_at = unix_ms();
  const std::string turn_id = request.turn_id ? *request.turn_id : new_turn_id();
  rt::CancellationToken control;

  // The turn is a team member's (a team's removal stops it) only for an agent with a profile
  // working in a space of that team.
  const std::optional<std::string> member_team_id =
      profile && request.space_id && request.team_id ? request.team_id : std::nullopt;

  rt::MutexGuard session_lock;
  if (request.take_session_lock) session_lock = co_await turn_locks_.lock(session_id);
  if (!register_active_turn(session_id, turn_id, control, member_team_id)) {
    throw Error("[CONFLICT] session already has an active turn");
  }
  if (!request.files.empty()) {
    std::optional<std::string> store_error;
    try {
      auto store = [files = request.files, root] { store_incoming_attachments(files, root); };
      auto storing = rt::spawn_blocking(std::move(store));
      co_await std::move(storing);
    } catch (const std::exception& e) {
      if (rt::is_cancellation(e)) throw;
      store_error = e.what();
    }
    if (store_error) {
      remove_active_turn(session_id, turn_id);
      throw Error(*store_error);
    }
  }

  auto resolved = co_await resolving.join();
  if (!resolved.ok()) {
    if (request.turn_row_exists) {
      try {
        co_await sessions_->update_turn_status(turn_id, "failed", prepared_at);
      } catch (const std::exception& e) {
        log::warn(kTarget, "failed to mark turn failed", {{"turn_id", turn_id}, {"error", e.what()}});
      }
    }
    remove_active_turn(session_id, turn_id);
    throw Error(model_error_text(resolved.error()));
  }
  // A draft left by a turn that no worker runs any more becomes its interrupted answer first; a
  // start refused before this point leaves it as it was.
  co_await finalize_interrupted_draft(session_id);

  // The turn is accepted. Its row and user message are stored first, as the caller waits for
  // that write; what the turn offers the model (tools, prompt) is made while they are stored and
  // its history is read.
  auto inputs_channel = rt::oneshot::channel<TurnInputs>();
  auto inputs = std::make_shared<TurnInputsJoin>(std::move(inputs_channel.first));
  std::optional<session::StoredSessionMessage> history_input;
  rt::oneshot::Receiver<std::exception_ptr> stored;
  try {
    // The turn's row and its user message are one write (one blocking job, one transaction).
    std::optional<session::TurnRecord> turn;
    std::optional<session::StoredSessionMessage> input_message;
    if (!request.turn_row_exists) {
      json meta = json::object();
      meta["resourceWorkspaceRoot"] = root.string();
      meta["resourceSpaceId"] = request.space_id ? json(*request.space_id) : json(nullptr);
      if (shared_root) meta["resourceSharedAssetRoot"] = shared_root->string();
      turn = session::TurnRecord{turn_id, session_id, "in_progress", prepared_at, std::nullopt, meta.dump()};
    }
    if (request.append_user_message) {
      json meta = request.metadata && request.metadata->is_object() ? *request.metadata : json::object();
      if (!parts.empty()) meta["contentParts"] = content_parts_to_json(parts);
      session::StoredSessionMessage message;
      message.id = new_message_id();
      message.session_id = session_id;
      message.turn_id = turn_id;
      message.role = "user";
      message.content = user_text;
      message.created_at_unix_ms = prepared_at;
      if (!meta.empty()) message.metadata_json = meta.dump();
      message.model_replay_messages.push_back(vq::json::to_value(user_message));
      history_input = message;
      input_message = std::move(message);
    }
    // The history is read and converted by the job that stores, once the write is committed
    // and told: the worker, already waiting for it, starts the model call while this task
    // announces the turn.
    auto stored_channel = rt::oneshot::channel<std::exception_ptr>();
    auto stored_sender = std::make_shared<rt::oneshot::Sender<std::exception_ptr>>(std::move(stored_channel.first));
    std::function<void(std::exception_ptr)> on_stored = [stored_sender](std::exception_ptr failure) {
      stored_sender->send(std::move(failure));
    };
    std::function<void(session::ActiveMessagesRead)> on_read = [inputs, input = std::move(history_input)](
                                                                   session::ActiveMessagesRead read) {
      auto rows = session::take_active_messages(read);
      inputs->put(history_before_turn(std::move(rows), read.error, input));
    };
    rt::spawn(sessions_->store_turn_start_and_read(session_id, std::move(turn), std::move(input_message),
                                                   std::move(on_stored), std::move(on_read)));
    stored = std::move(stored_channel.second);
  } catch (...) {
    remove_active_turn(session_id, turn_id);
    throw;
  }
  WorkerStart start;
  start.session_id = session_id;
  start.turn_id = turn_id;
  start.agent_id = agent_id;
  start.memory_agent_id = agent_id;
  if (agent_id && data_dir) start.agents_dir = agent_store::default_agents_dir(*data_dir);
  start.model = std::move(resolved.value());
  start.model_id = model_id;
  start.provider_instance_id = provider_instance_id;
  start.user_text = user_text;
  start.prepared_at_ms = prepared_at;
  start.control = control;
  start.workspace_root = root;
  start.shared_asset_root = shared_root;
  start.project_id = session->project_id;
  start.space_id = request.space_id;
  if (request.team_id && layout::is_team_scope_id(*request.team_id)) start.team_id = std::string(trim(*request.team_id));
  start.input_stored = request.append_user_message;
  start.team_context = request.team_context;
  {
    std::lock_guard lock(hook_mutex_);
    start.team_hook = team_hook_.lock();
  }
  start_turn_offer(shared_from_this(), start, std::move(inputs));
  // The worker waits for its inputs while the start is stored and may start its first call
  // before the turn is announced below, but tells nothing until then; if the start fails, this
  // sender is dropped and the worker ends unheard. Its history comes only once the start is
  // stored, so no request leaves for a turn whose start was not.
  auto begun = rt::oneshot::channel<bool>();
  {
    std::lock_guard lock(workers_mutex_);
    running_workers_.insert(turn_id);
  }
  rt::spawn(run_turn(shared_from_this(), std::move(start), std::move(inputs_channel.second), std::move(begun.second)));

  if (request.append_user_message) {
    // Later turns without a caller run where this one runs, on the model this one asked for
    // (a queued or steered turn's own choice included, not the agent profile's model).
    ExecutionContext context;
    context.project_id = session->project_id.value_or(std::string());
    context.session_id = session_id;
    context.model_target =
        context_model_selection(request.model_id, request.provider_instance_id, request.wire_protocol);
    context.space_id = request.space_id;
    context.team_id = request.team_id;
    context.workspace_root = root.string();
    context.shared_asset_root = shared_root ? std::optional<std::string>(shared_root->string()) : std::nullopt;
    context.extra_system_prompt = request.team_context;
    remember_execution_context(session_id, std::move(context));
  }
  try {
    auto receiving = stored.recv();
    std::optional<std::exception_ptr> outcome = co_await std::move(receiving);
    if (!outcome) throw Error("[INTERNAL] the turn's start was not stored");
    if (*outcome) std::rethrow_exception(*outcome);
  } catch (...) {
    remove_active_turn(session_id, turn_id);
    throw;
  }
  log::info(kTarget, "chat turn prepared", {{"session_id", session_id}, {"turn_id", turn_id}, {"model", model_id}});

  if (!request.queue_item_ids.empty()) {
    std::lock_guard lock(queue_ids_mutex_);
    queue_item_ids_[turn_id] = request.queue_item_ids;
  }
  if (drafts_) drafts_->begin_turn(session_id, turn_id, agent_id);
  json base = {{"sessionId", session_id}, {"turnId", turn_id},   {"threadId", session_id},
               {"runId", turn_id},        {"stepIndex", 0},      {"agentId", agent_id ? json(*agent_id) : json(nullptr)}};
  json started = base;
  started["memberId"] = nullptr;
  publish("turn_started", started);
  json stream_start = base;
  stream_start["messageId"] = "msg-" + turn_id;
  stream_start["role"] = "assistant";
  publish("chat_stream_start", stream_start);
  session_lock.unlock();
  begun.first.send(true);
  co_return turn_id;
}

void TurnRuntime::set_team_orchestrator_hook(std::weak_ptr<TeamOrchestratorHook> hook) {
  std::lock_guard lock(hook_mutex_);
  team_hook_ = std::move(hook);
}

bool TurnRuntime::register_active_turn(const std::string& session_id, const std::string& turn_id,
                                       const rt::CancellationToken& control,
                                       const std::optional<std::string>& team_id, bool event_turn) {
  std::lock_guard lock(registry_mutex_);
  auto it = registry_.find(session_id);
  if (it != registry_.end()) {
    if (!it->second.control.is_cancelled() && (event_turn || it->second.turn_id != turn_id)) return false;
    // The stopped turn's steers wait for its end, which recycles them into the queue.
    if (!event_turn && it->second.turn_id == turn_id) {
      it->second = ActiveTurnEntry{turn_id, control, team_id, std::move(it->second.pending_steers)};
      return true;
    }
    if (!it->second.pending_steers.empty()) {
      auto& orphaned = orphaned_steers_[{session_id, it->second.turn_id}];
      for (auto& steer : it->second.pending_steers) orphaned.push_back(std::move(steer));
    }
  }
  registry_.insert_or_assign(session_id, ActiveTurnEntry{turn_id, control, team_id, {}});
  return true;
}

void TurnRuntime::remove_active_turn(const std::string& session_id, const std::string& turn_id) {
  {
    std::lock_guard lock(registry_mutex_);
    auto it = registry_.find(session_id);
    if (it != registry_.end() && it->second.turn_id == turn_id) {
      // A steer that slipped in after the turn's recycling waits for the turn's last recycling.
      if (!it->second.pending_steers.empty()) {
        auto& orphaned = orphaned_steers_[{session_id, turn_id}];
        for (auto& steer : it->second.pending_steers) orphaned.push_back(std::move(steer));
      }
      registry_.erase(it);
    }
  }
  // Called once the turn's status is stored, whether or not an earlier step dropped the entry.
  notify_turn_end(session_id);
}

void TurnRuntime::notify_turn_end(const std::string& session_id) {
  std::lock_guard lock(end_notifiers_mutex_);
  auto it = end_notifiers_.find(session_id);
  if (it == end_notifiers_.end()) return;
  it->second->notify_waiters();
  // Nobody holds it to wait for a later end: a later waiter gets a new one.
  if (it->second.use_count() == 1) end_notifiers_.erase(it);
}

std::shared_ptr<rt::Notify> TurnRuntime::turn_end_notifier(const std::string& session_id) {
  std::lock_guard lock(end_notifiers_mutex_);
  auto& slot = end_notifiers_[session_id];
  if (!slot) slot = std::make_shared<rt::Notify>();
  return slot;
}

bool TurnRuntime::stop_active_turn(const std::string& session_id) {
  std::lock_guard lock(registry_mutex_);
  auto it = registry_.find(session_id);
  if (it == registry_.end()) return false;
  it->second.control.cancel();
  // Its steers wait for the turn's end, which recycles them into the queue.
  if (!it->second.pending_steers.empty()) {
    auto& orphaned = orphaned_steers_[{session_id, it->second.turn_id}];
    for (auto& steer : it->second.pending_steers) orphaned.push_back(std::move(steer));
  }
  registry_.erase(it);
  return true;
}

std::vector<std::string> TurnRuntime::active_turn_sessions_of_team(const std::string& team_id) {
  std::lock_guard lock(registry_mutex_);
  std::vector<std::string> out;
  for (const auto& [session_id, entry] : registry_)
    if (entry.team_id == team_id) out.push_back(session_id);
  return out;
}

bool TurnRuntime::complete_unless_steered(const std::string& session_id, const std::string& turn_id) {
  std::lock_guard lock(registry_mutex_);
  auto it = registry_.find(session_id);
  if (it == registry_.end() || it->second.turn_id != turn_id) return true;
  if (!it->second.control.is_cancelled() && !it->second.pending_steers.empty()) return false;
  if (!it->second.pending_steers.empty()) {
    auto& orphaned = orphaned_steers_[{session_id, turn_id}];
    for (auto& steer : it->second.pending_steers) orphaned.push_back(std::move(steer));
  }
  registry_.erase(it);
  return true;
}

bool TurnRuntime::request_chat_stop(const std::string& session_id) {
  // The entry stays until the turn's end: a stopped entry no longer blocks a new turn and
  // takes no steers, but its steers are still recycled by the turn's end.
  std::lock_guard lock(registry_mutex_);
  auto it = registry_.find(session_id);
  if (it == registry_.end() || it->second.control.is_cancelled()) return false;
  it->second.control.cancel();
  return true;
}

bool TurnRuntime::session_has_active_turn(const std::string& session_id) {
  std::lock_guard lock(registry_mutex_);
  auto it = registry_.find(session_id);
  return it != registry_.end() && !it->second.control.is_cancelled();
}

bool TurnRuntime::has_pending_steer(const std::string& session_id, const std::string& steer_id) {
  std::lock_guard lock(registry_mutex_);
  const auto it = registry_.find(session_id);
  if (it == registry_.end() || it->second.control.is_cancelled()) return false;
  for (const auto& steer : it->second.pending_steers)
    if (steer.steer_id == steer_id) return true;
  return false;
}

bool TurnRuntime::worker_running(const std::string& turn_id) {
  std::lock_guard lock(workers_mutex_);
  return running_workers_.contains(turn_id);
}

void TurnRuntime::remember_execution_context(const std::string& session_id, ExecutionContext context) {
  std::lock_guard lock(context_mutex_);
  contexts_.insert_or_assign(session_id, std::move(context));
}

rt::Task<std::optional<ExecutionContext>> TurnRuntime::lookup_execution_context(std::string /*project_id*/,
                                                                                 std::string session_id) {
  {
    std::lock_guard lock(context_mutex_);
    if (auto it = contexts_.find(session_id); it != contexts_.end()) co_return it->second;
  }
  // Without a remembered turn, an agent's session runs on the agent's own model.
  std::optional<session::SessionRecord> row;
  try {
    row = co_await sessions_->get_session_row(session_id);
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    co_return std::nullopt;
  }
  if (!row || !row->project_id || !row->project_id->starts_with("agt_")) co_return std::nullopt;
  std::optional<fs::path> data_dir = options_.data_dir;
  if (!data_dir && drafts_ && drafts_->data_dir()) data_dir = fs::path(*drafts_->data_dir());
  if (!data_dir) co_return std::nullopt;
  auto job = [agents_dir = agent_store::default_agents_dir(*data_dir), agent_id = *row->project_id] {
    std::optional<std::string> model;
    try {
      model = agent_store::read_agent_profile(agents_dir, agent_id, {}, std::nullopt).model;
    } catch (const std::exception&) {
    }
    return model;
  };
  std::optional<std::string> model;
  try {
    model = co_await rt::spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
  }
  if (!model || trim(*model).empty()) co_return std::nullopt;
  ExecutionContext context;
  context.session_id = session_id;
  context.project_id = *row->project_id;
  context.space_id = *row->project_id;
  ModelSelection target;
  target.modelId = *model;
  context.model_target = std::move(target);
  co_return context;
}

std::vector<std::string> TurnRuntime::take_turn_queue_item_ids(const std::string& turn_id) {
  std::lock_guard lock(queue_ids_mutex_);
  auto node = queue_item_ids_.extract(turn_id);
  return node.empty() ? std::vector<std::string>() : std::move(node.mapped());
}

}  // namespace vq::chat
