// The turn worker: the steps of one chat turn from its preparation to its end.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <limits>
#include <utility>
#include <variant>

#include "biz/chat/compaction_flow.hpp"
#include "biz/chat/system_prompt.hpp"
#include "biz/chat/team_orchestrator_hook.hpp"
#include "biz/compaction/compaction_service.hpp"
#include "biz/compaction/context_model.hpp"
#include "biz/compaction_idle/idle_compaction.hpp"
#include "biz/chat/tool_calls.hpp"
#include "biz/chat/tool_images.hpp"
#include "biz/chat/turn_context.hpp"
#include "biz/chat/turn_model_identity.hpp"
#include "biz/chat/vision.hpp"
#include "biz/model/driver_model.hpp"
#include "domain/session/context_strategy.hpp"
#include "biz/chat/turn_message.hpp"
#include "biz/tool/core_tool_set.hpp"
#include "biz/tool/recall_tool_provider.hpp"
#include "infra/agent_store/agent_store.hpp"
#include "biz/chat/turn_runtime.hpp"
#include "biz/chat/turn_tool_sets.hpp"
#include "biz/chat/turn_worker_start.hpp"
#include "common/log/log.hpp"
#include "common/util/growing_text.hpp"
#include "common/util/ids.hpp"
#include "common/util/time.hpp"
#include "common/util/unicode.hpp"
#include "common/util/memory_trim.hpp"
#include "domain/session/draft_message.hpp"

namespace vq::chat {

namespace {

using njson = nlohmann::json;

constexpr std::string_view kTarget = "velquined::chat";

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Races `task` against the stop signal; none when the stop came first.
template <class T>
rt::Task<std::optional<T>> until_stopped(rt::Task<T> task, rt::CancellationToken control) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (control.is_cancelled()) co_return std::nullopt;
  auto stopped = control.cancelled_quietly();
  auto either = std::move(task) || std::move(stopped);
  auto result = co_await std::move(either);
  if (result.index() != 0) {
    // The stop wait ends first without a stop only when this whole wait is being cancelled.
    if (!std::get<1>(result)) rt::throw_cancellation();
    co_return std::nullopt;
  }
  co_return std::optional<T>(std::move(std::get<0>(result)));
}

// The turn's model call: start and stream, wrapped so the race sees a default-constructible value.
struct Started {
  std::optional<ModelResult<ModelStream>> result;
};
rt::Task<Started> start_model(std::shared_ptr<ChatModel> model, ModelRequest request) {
  Started s;
  s.result.emplace(co_await model->start(std::move(request)));
  co_return s;
}

// unannounced: the turn's start failed after its worker was spawned; nothing of it is told.
enum class Outcome { completed, stopped, failed, paused, unannounced };

struct TurnState {
  std::uint64_t step_index = 0;
  std::uint64_t step_limit = 64;
  std::uint64_t transient_retries = 0;
  std::uint64_t total_retries = 0;
  std::vector<ModelMessage> history;
  std::size_t own_start = 0;
  std::string text;
  std::string thought;
  std::vector<njson> diagnostics;
  std::vector<njson> resources;
  std::uint64_t total_prompt = 0;
  std::uint64_t total_completion = 0;
  std::optional<std::uint64_t> last_prompt;
  std::size_t last_prompt_history = 0;  // the history length last_prompt covered
  std::uint64_t calls_with_cache = 0;
  std::uint64_t cache_eligible_prompt = 0;
  std::uint64_t cache_read = 0;
  std::optional<std::uint64_t> cache_creation = 0;
  std::uint64_t requests = 0;
  std::optional<std::string> finish_reason;
  std::optional<std::string> error;
  bool stopped = false;
  bool shaken_in_memory = false;  // by the check before a call; once per turn
  // The steering boundary's bookkeeping: what the last boundary stored already.
  std::size_t text_flush = 0;
  std::size_t thought_flush = 0;
  std::optional<std::int64_t> last_message_ms;
};

// One model call's result for the loop.
struct CallResult {
  // Where the call's text begins in the turn's text: the call's own is the rest of it, copied
  // out only when the call completes, so a long reply is not held twice while it streams.
  std::size_t text_start = 0;
  bool text_seen = false;
  std::vector<ModelToolCall> tool_calls;
  std::optional<ModelReplayState> replay_state;
  bool retry = false;
  bool retry_at_once = false;  // after a compaction of a failed start: no wait
  bool stop_seen = false;
  std::optional<std::string> error;
};

njson six_keys(const WorkerStart& s, std::uint64_t step) {
  return njson{{"sessionId", s.session_id}, {"turnId", s.turn_id},   {"threadId", s.session_id},
               {"runId", s.turn_id},        {"stepIndex", step},     {"agentId", s.agent_id ? njson(*s.agent_id) : njson(nullptr)}};
}

// The provider and model whose window a compaction of the turn measures: the ones the turn
// named, else the default model it runs on.
std::pair<std::optional<std::string>, std::string> compaction_model(const WorkerStart& s,
                                                                    const TurnModelIdentity& identity) {
  if (!trim(s.model_id).empty() || identity.model_id.empty()) return {s.provider_instance_id, s.model_id};
  std::optional<std::string> provider;
  if (!identity.provider_instance_id.empty()) provider = identity.provider_instance_id;
  return {provider, identity.model_id};
}

// Lets a turn text's memory go.
void release(std::string& s) { std::string().swap(s); }

// What the text holds past `flushed` (what a steering boundary stored already); the text itself
// is let go.
std::string take_unflushed(std::string& s, std::size_t flushed) {
  std::string out = flushed == 0 ? std::move(s) : s.substr(std::min(flushed, s.size()));
  release(s);
  return out;
}

// Whether the turn's own model messages carry what its stored text cannot: tool calls, tool
// results or a provider's replay state. Plain text answers are rebuilt from the text alone.
bool own_messages_replayable(const TurnState& st) {
  if (st.own_start >= st.history.size()) return false;
  return std::any_of(st.history.begin() + static_cast<std::ptrdiff_t>(st.own_start), st.history.end(),
                     [](const ModelMessage& m) { return !m.toolCalls.empty() || m.toolCallId || m.replayState; });
}

// The draft keeps the turn's own messages only as the stored answer will: a plain reply's copy
// would double every draft write of a long answer for nothing.
void save_new_replay_messages(session::DraftStore& drafts, const WorkerStart& s, const TurnState& st) {
  if (!own_messages_replayable(st)) return;
  std::vector<ModelMessage> own(st.history.begin() + static_cast<std::ptrdiff_t>(st.own_start), st.history.end());
  drafts.set_model_replay_messages(s.session_id, s.turn_id, std::move(own));
}

}  // namespace

// Everything of one turn that the loop and its end share, with the runtime's services.
struct TurnWorker {
  std::shared_ptr<TurnRuntime> self;
  std::shared_ptr<session::SessionRepository> sessions;
  std::shared_ptr<session::DraftStore> drafts;
  WorkerStart start;
  TurnState st;
  // The turn's tool provider and what it offers the model, sorted by name.
  std::shared_ptr<const tool::CoreToolRegistry> tools;
  std::shared_ptr<const tool::RecallToolProvider> recall;
  // Shared with the tool set the turn was offered, which later turns may reuse.
  std::shared_ptr<const std::vector<ToolDefinition>> tool_definitions =
      std::make_shared<const std::vector<ToolDefinition>>();
  std::shared_ptr<const std::string> tools_text;  // tool_definitions as drivers receive them
  std::string system_prompt;
  std::uint64_t prompt_and_tools_tokens = 0;  // their part of the context estimate
  std::uint64_t tools_tokens = 0;             // the tools' part alone
  std::vector<AgentMemory> memories;
  std::optional<std::uint64_t> reported_prompt_tokens;
  // The definite model of the turn and its context window.
  TurnModelIdentity identity;
  // Read with the turn's offer for the check before its first call; later calls read their own.
  std::optional<std::pair<ContextStrategy, std::optional<std::uint32_t>>> first_call_settings;
  std::function<void(std::string_view, const njson&)> publish;
  std::shared_ptr<std::uint64_t> overflow_retries = std::make_shared<std::uint64_t>(0);
  // Until the turn is announced (its start stored, "turn_started" told): meanwhile the worker
  // may start its first call, but tells nothing.
  std::optional<rt::oneshot::Receiver<bool>> begun;
  bool unannounced = false;
  // The context size the history came to at the turn's end, which lets the history go; for the
  // idle tracker of a turn without a reported prompt size.
  std::uint64_t ended_context_tokens = 0;

  // Awaits the announcement; false when it never comes (the start failed).
  rt::Task<bool> announced() {
    if (begun) {
      auto receiving = begun->recv();
      const std::optional<bool> told = co_await std::move(receiving);
      begun.reset();
      unannounced = !told || !*told;
      if (!unannounced) {
        log::info(kTarget, "turn worker started", {{"session_id", start.session_id}, {"turn_id", start.turn_id}});
        if (self->options_.idle_tracker) self->options_.idle_tracker->turn_started(start.session_id, start.turn_id);
      }
    }
    co_return !unannounced;
  }

  // What a compaction of this turn's session works from; it rewrites the history in place.
  TurnCompactionInput compaction_input() {
    TurnCompactionInput in;
    in.session_id = start.session_id;
    in.turn_id = start.turn_id;
    in.agent_id = start.agent_id;
    // The model the turn runs on: one that names none runs on the default model, whose window
    // its budget is.
    const auto [provider, model] = compaction_model(start, identity);
    in.provider = provider;
    in.model_id = model;
    in.system_prompt = &system_prompt;
    in.tools = tool_definitions.get();
    in.prompt_and_tools_tokens = prompt_and_tools_tokens;
    in.reported_prompt_tokens = st.last_prompt ? st.last_prompt : reported_prompt_tokens;
    in.turn_prompt_tokens = st.last_prompt;
    in.turn_prompt_history = st.last_prompt_history;
    in.history = &st.history;
    in.own_start = &st.own_start;
    in.shaken_in_memory = st.shaken_in_memory;
    return in;
  }

  void accumulate_usage(const std::optional<ModelUsage>& usage) {
    if (!usage) return;
    st.last_prompt = usage->prompt_tokens;
    st.last_prompt_history = st.history.size();
    st.total_prompt = sat_add(st.total_prompt, usage->prompt_tokens);
    st.total_completion = sat_add(st.total_completion, usage->completion_tokens);
    if (usage->cache_read_tokens) {
      st.calls_with_cache = sat_add(st.calls_with_cache, 1);
      st.cache_eligible_prompt = sat_add(st.cache_eligible_prompt, usage->prompt_tokens);
      st.cache_read = sat_add(st.cache_read, *usage->cache_read_tokens);
      if (st.cache_creation && usage->cache_creation_tokens) {
        st.cache_creation = sat_add(*st.cache_creation, *usage->cache_creation_tokens);
      } else {
        st.cache_creation.reset();
      }
    }
  }

  // Applies one frame of the stream; the frame's effects come before its event.
  void apply(const ModelEvent& event, CallResult& call, std::optional<ModelUsage>& pending) {
    njson payload = six_keys(start, st.step_index);
    switch (event.kind()) {
      case ModelEvent::Kind::content: {
        const auto& t = std::get<ModelEvent::Content>(event.value).text;
        call.text_seen = call.text_seen || !t.empty();
        append_growing(st.text, t);
        if (drafts) drafts->append_text(start.session_id, start.turn_id, t);
        payload["delta"] = t;
        payload["textDelta"] = t;
        publish("text_delta", payload);
        break;
      }
      case ModelEvent::Kind::thought: {
        const auto& t = std::get<ModelEvent::Thought>(event.value).text;
        append_growing(st.thought, t);
        if (drafts) drafts->append_reasoning(start.session_id, start.turn_id, t);
        payload["delta"] = t;
        payload["thought"] = t;
        payload["thinkingDelta"] = t;
        publish("thought_delta", payload);
        break;
      }
      case ModelEvent::Kind::replay_state:
        call.replay_state = std::get<ModelReplayState>(event.value);
        break;
      case ModelEvent::Kind::tool_call: {
        ModelToolCall tc = std::get<ModelToolCall>(event.value);
        tc.name = std::string(trim(tc.name));
        call.tool_calls.push_back(std::move(tc));
        break;
      }
      case ModelEvent::Kind::usage: {
        const auto& u = std::get<ModelUsage>(event.value);
        pending = u;
        payload["promptTokens"] = u.prompt_tokens;
        payload["completionTokens"] = u.completion_tokens;
        payload["cacheReadTokens"] = u.cache_read_tokens ? njson(*u.cache_read_tokens) : njson(nullptr);
        payload["cacheCreationTokens"] = u.cache_creation_tokens ? njson(*u.cache_creation_tokens) : njson(nullptr);
        publish("usage", payload);
        break;
      }
      case ModelEvent::Kind::finish:
        st.finish_reason = std::get<ModelEvent::Finish>(event.value).reason;
        break;
    }
  }

  // One attempt of the step's model call.
  // The model started on the turn's history; nothing when the turn was stopped meanwhile.
  rt::Task<std::optional<Started>> start_call() {
    ModelRequest request;
    request.messages = st.history;
    request.tools = SharedToolDefinitions(tool_definitions);
    request.tools_text = tools_text;
    request.system_prompt = system_prompt;
    request.max_tokens = 8192;
    request.request_context = ModelRequestContext{start.session_id, start.agent_id, std::string("chat")};
    auto starting = start_model(start.model, std::move(request));
    co_return co_await until_stopped(std::move(starting), start.control);
  }

  rt::Task<CallResult> call_model() {
    const std::size_t thought_snapshot = st.thought.size();
    auto starting = start_call();
    std::optional<Started> started = co_await std::move(starting);
    auto streaming = stream_call(std::move(started), thought_snapshot);
    co_return co_await std::move(streaming);
  }

  // A context overflow compacts the session on the spot, within the turn's overflow budget;
  // true when it compacted and the call is to be made again.
  rt::Task<bool> compacted_on_overflow(const std::string& error, std::string_view log_message) {
    auto compacting = compact_turn_on_overflow(self->options_.compaction, compaction_input(), error,
                                               overflow_retries, std::string(log_message));
    co_return co_await std::move(compacting);
  }

  // A started call read to its end. A failure is an overflow to compact first, else a transient
  // failure to retry, else the turn's error.
  rt::Task<CallResult> stream_call(std::optional<Started> started, std::size_t thought_snapshot) {
    CallResult call;
    call.text_start = st.text.size();
    if (!started) {
      call.stop_seen = true;
      co_return call;
    }
    st.requests = sat_add(st.requests, 1);
    if (!started->result->ok()) {
      const std::string e = model_error_text(started->result->error());
      auto compacting = compacted_on_overflow(e, "context overflow, emergency compacting");
      if (co_await std::move(compacting)) {
        call.retry = true;
        call.retry_at_once = true;
      } else if (st.transient_retries < 2 && st.total_retries < 8 && st.thought.size() == thought_snapshot &&
                 is_transient_model_error(e)) {
        ++st.transient_retries;
        ++st.total_retries;
        log::warn(kTarget, "generate_stream transient error, retrying", {{"retry", st.transient_retries}, {"error", e}});
        call.retry = true;
      } else {
        log::warn(kTarget, "generate_stream failed", {{"error", e}});
        call.error = e;
      }
      co_return call;
    }
    std::optional<ModelUsage> pending;
    std::optional<std::string> failure;
    {
      ModelStream stream = std::move(started->result->value());
      for (;;) {
        auto next = stream.next();
        auto item = co_await until_stopped(std::move(next), start.control);
        if (!item) {
          call.stop_seen = true;
          break;
        }
        if (!*item) break;  // the stream ended
        if (auto* event = std::get_if<ModelEvent>(&**item)) {
          apply(*event, call, pending);
          continue;
        }
        failure = model_error_text(std::get<ModelError>(**item));
        break;
      }
    }  // the failed stream is let go before a compaction runs
    if (failure) {
      const std::string& e = *failure;
      // Thought beyond the snapshot is output too: a compaction would drop it unseen.
      const bool produced = call.text_seen || !call.tool_calls.empty() || st.thought.size() > thought_snapshot;
      bool compacted = false;
      if (!produced) {
        auto compacting = compacted_on_overflow(e, "stream context overflow, emergency compacting");
        compacted = co_await std::move(compacting);
      }
      if (compacted) {
        call.retry = true;
      } else if (!call.text_seen && call.tool_calls.empty() && st.transient_retries <= 1 && st.total_retries <= 7 &&
                 is_transient_model_error(e)) {
        st.thought.resize(thought_snapshot);
        ++st.transient_retries;
        ++st.total_retries;
        log::warn(kTarget, "stream transient error, retrying", {{"retry", st.transient_retries}, {"error", e}});
        call.retry = true;
      } else {
        log::warn(kTarget, "stream event error", {{"error", e}});
        call.error = e;
      }
    }
    accumulate_usage(pending);
    co_return call;
  }

  // The first call, started before the turn is announced when nothing must be told before it
  // (a steer to take, a compaction): its request leaves while "turn_started" is published. The
  // call reads the history, which is handed over only once the turn's start is stored.
  rt::Task<std::optional<CallResult>> early_first_call() {
    if (!begun || st.step_index >= st.step_limit || self->has_pending_steers(start.session_id, start.turn_id))
      co_return std::nullopt;
    TurnCompactionInput check = compaction_input();
    check.settings = first_call_settings;
    bool due = true;
    try {
      auto checking = compaction_due_before_call(self->options_.compaction, check);
      due = co_await std::move(checking);
    } catch (const std::exception& e) {
      if (rt::is_cancellation(e)) throw;  // otherwise the check before the call tells of it
    }
    if (due) {
      first_call_settings = std::move(check.settings);  // the compaction before the call reuses them
      co_return std::nullopt;
    }
    // A stop already set, or set while the call started: the loop ends the turn as stopped
    // before any step is told.
    if (start.control.is_cancelled()) co_return std::nullopt;
    const std::size_t thought_snapshot = st.thought.size();
    auto starting = start_call();
    std::optional<Started> started = co_await std::move(starting);
    if (!started) co_return std::nullopt;
    auto announcing = announced();
    if (!co_await std::move(announcing)) co_return std::nullopt;  // dropping `started` ends the call
    first_call_settings.reset();
    publish("step_started", six_keys(start, st.step_index));
    auto streaming = stream_call(std::move(started), thought_snapshot);
    co_return co_await std::move(streaming);
  }

  // The loop of steps; the session lock is taken here when the turn completes.
  rt::Task<Outcome> run_steps(rt::MutexGuard& lock) {
    for (;;) {
      std::optional<CallResult> early;
      if (st.step_index == 0 && begun) {
        auto calling = early_first_call();
        early = co_await std::move(calling);
        auto announcing = announced();
        if (!co_await std::move(announcing)) co_return Outcome::unannounced;
      }
      if (start.control.is_cancelled()) co_return Outcome::stopped;
      if (st.step_index >= st.step_limit) {
        log::warn(kTarget, "turn exceeded maximum step limit; terminating",
                  {{"session_id", start.session_id}, {"turn_id", start.turn_id}, {"step_index", st.step_index},
                   {"max_steps_per_turn", st.step_limit}});
        st.error = "[MAX_STEPS_EXCEEDED] turn exceeded maximum step limit (" + std::to_string(st.step_limit) +
                   " steps)";
        co_return Outcome::failed;
      }
      CallResult call;
      if (early) {
        call = std::move(*early);
      } else {
        publish("step_started", six_keys(start, st.step_index));
        auto boundary = run_steer_boundary();
        co_await std::move(boundary);
        TurnCompactionInput check = compaction_input();
        check.settings = std::exchange(first_call_settings, std::nullopt);
        auto compacting = compact_turn_before_call(self->options_.compaction, std::move(check));
        const PreCallCompaction compacted = co_await std::move(compacting);
        if (compacted.shaken) st.shaken_in_memory = true;
        if (compacted.compacted || compacted.shaken) {
          // The reported size is of the history before: a retry of this step must not compact again.
          st.last_prompt.reset();
          reported_prompt_tokens.reset();
        }
        call = co_await call_model();
      }
      if (call.retry) {
        if (!call.retry_at_once)
          co_await rt::sleep(self->options_.retry_delay_unit * static_cast<std::int64_t>(st.transient_retries));
        continue;
      }
      if (call.error) {
        st.error = call.error;
        co_return Outcome::failed;
      }
      if (call.stop_seen || start.control.is_cancelled()) co_return Outcome::stopped;
      ModelMessage assistant;
      assistant.role = "assistant";
      assistant.content = st.text.substr(std::min(call.text_start, st.text.size()));
      assistant.replayState = std::move(call.replay_state);
      if (call.tool_calls.empty()) {
        st.history.push_back(std::move(assistant));
        if (drafts) save_new_replay_messages(*drafts, start, st);
        publish("step_finished", six_keys(start, st.step_index));
        auto locking = self->turn_locks_.lock(start.session_id);
        lock = co_await std::move(locking);
        // A steer that arrived during the last call makes one more step instead of the end.
        if (!self->complete_unless_steered(start.session_id, start.turn_id)) {
          lock.unlock();
          st.step_index = sat_add(st.step_index, 1);
          st.transient_retries = 0;
          continue;
        }
        co_return Outcome::completed;
      }
      StepToolHandles handles;
      handles.provider = tools;
      handles.recall = recall;
      handles.definitions = tool_definitions;
      handles.drafts = drafts;
      handles.publish = publish;
      handles.session_id = start.session_id;
      handles.turn_id = start.turn_id;
      handles.agent_id = start.agent_id;
      handles.project_id = start.project_id;
      handles.team_id = start.team_id;
      handles.space_id = start.space_id;
      // The model the turn asked for, as it asked: work that continues the turn later resolves it
      // the same way (none: the default text model again).
      if (!start.model_id.empty()) {
        handles.text_provider = start.provider_instance_id;
        handles.text_model = start.model_id;
      }
      handles.step_index = st.step_index;
      handles.workspace_root = start.workspace_root;
      handles.shared_asset_root = start.shared_asset_root;
      handles.task_store = self->options_.task_store;
      const auto codec = model::build_tool_name_codec(*tool_definitions);
      const auto prepared = prepare_tool_calls(call.tool_calls, codec);
      assistant.toolCalls = call.tool_calls;
      st.history.push_back(std::move(assistant));
      // No approval step here: tools that need the user's consent ask for it while they run.
      announce_tool_calls(handles, prepared);
      auto running = start_tool_calls(handles, prepared);
      auto joining = join_tool_calls(running);
      auto records = co_await until_stopped(std::move(joining), start.control);
      if (!records) {
        // A stop abandons the whole round: no call of it completes.
        for (const auto& r : running) r.abort();
        co_return Outcome::stopped;
      }
      // Pictures an MCP tool handed over travel to the model as images, not as encoded text.
      std::vector<InlineToolImage> inline_images;
      for (std::size_t i = 0; i < prepared.size() && i < records->size(); ++i) {
        auto taken = take_mcp_tool_images(prepared[i].tool_id, (*records)[i].output);
        for (auto& image : taken) inline_images.push_back(std::move(image));
      }
      auto recording = record_tool_tasks(handles, prepared, std::move(*records));
      auto recorded = co_await std::move(recording);
      auto done = complete_tool_calls(handles, prepared, recorded, st.resources);
      for (auto& m : done.tool_messages) st.history.push_back(std::move(m));
      std::vector<ToolImageSource> images;
      for (std::size_t i = 0; i < prepared.size() && i < recorded.size(); ++i)
        if (auto image = tool_result_image(prepared[i].tool_id, recorded[i].output)) images.push_back(std::move(*image));
      if (!images.empty()) {
        // Read and transcoded off the runtime threads.
        std::optional<TurnImageRoots> roots;
        if (start.workspace_root) roots = TurnImageRoots{*start.workspace_root, start.shared_asset_root};
        auto reading = [images, roots] { return tool_image_message(images, roots); };
        auto shown = co_await rt::spawn_blocking(std::move(reading));
        if (shown) st.history.push_back(std::move(*shown));
      }
      if (!inline_images.empty()) {
        auto preparing = [inline_images = std::move(inline_images)] { return inline_tool_image_message(inline_images); };
        auto shown = co_await rt::spawn_blocking(std::move(preparing));
        if (shown) st.history.push_back(std::move(*shown));
      }
      for (auto& d : done.diagnostics) st.diagnostics.push_back(std::move(d));
      if (drafts) save_new_replay_messages(*drafts, start, st);
      publish("step_finished", six_keys(start, st.step_index));
      // The user was asked a question: the turn waits for the answer as a new input.
      if (done.ask_requested) co_return Outcome::paused;
      st.step_index = sat_add(st.step_index, 1);
      st.transient_retries = 0;
    }
  }

  // The step boundary: steers that arrived since the last one are stored after the answer so
  // far, announced, and given to the next model call.
  rt::Task<void> run_steer_boundary() {
    std::vector<PendingSteer> steers = self->take_pending_steers(start.session_id, start.turn_id);
    if (steers.empty()) co_return;
    if (drafts) drafts->take_steers(start.session_id, start.turn_id);
    const std::int64_t at = std::max(unix_ms(), st.last_message_ms.value_or(0));

    std::optional<SessionDraft> draft = drafts ? drafts->get(start.session_id) : std::nullopt;
    if (draft && draft->turnId != start.turn_id) draft.reset();
    std::string text = st.text.substr(std::min(st.text_flush, st.text.size()));
    std::string thought = st.thought.substr(std::min(st.thought_flush, st.thought.size()));
    if (draft && !draft_text(*draft).empty()) {
      text = draft_text(*draft);
      thought = draft_thought(*draft);
    }
    std::vector<ModelMessage> replay(st.history.begin() + static_cast<std::ptrdiff_t>(st.own_start), st.history.end());
    if (replay.empty() && draft && draft->modelReplayMessages) replay = *draft->modelReplayMessages;
    const auto parts = build_ordered_parts(draft, st.diagnostics, std::nullopt, std::nullopt, thought, text);
    if (!text.empty() || !thought.empty() || !st.diagnostics.empty() || !parts.empty() || !st.resources.empty() ||
        !replay.empty()) {
      session::StoredSessionMessage partial;
      partial.id = "msg-" + short_hex(16);
      partial.session_id = start.session_id;
      partial.turn_id = start.turn_id;
      partial.role = "assistant";
      partial.content = text;
      partial.created_at_unix_ms = at;
      for (const auto& m : replay) partial.model_replay_messages.push_back(vq::json::to_value(m));
      njson meta = {{"thought", thought}, {"toolDiagnostics", st.diagnostics}, {"orderedParts", parts}};
      if (!st.resources.empty()) meta["referencedResources"] = st.resources;
      partial.metadata_json = meta.dump();
      const std::string id = partial.id;
      try {
        co_await sessions->append_message(std::move(partial));
        log::info(kTarget, "steer|boundary|PersistAssistantSuccess",
                  {{"session_id", start.session_id}, {"turn_id", start.turn_id}, {"message_id", id},
                   {"created_at_unix_ms", at}});
        st.last_message_ms = at;
      } catch (const std::exception& e) {
        if (rt::is_cancellation(e)) throw;
        log::warn(kTarget, "steer|boundary|PersistAssistantFail",
                  {{"session_id", start.session_id}, {"turn_id", start.turn_id}, {"message_id", id}, {"error", e.what()}});
      }
    }

    std::vector<std::pair<const PendingSteer*, std::string>> stored;
    for (const auto& steer : steers) {
      session::StoredSessionMessage m;
      m.id = "msg-" + short_hex(16);
      m.session_id = start.session_id;
      m.turn_id = start.turn_id;
      m.role = "user";
      m.content = steer.text;
      m.created_at_unix_ms = at;
      if (!steer.message.images.empty() || steer.message.content != steer.text) {
        m.model_replay_messages.push_back(vq::json::to_value(steer.message));
      }
      njson meta = {{"steer", true}, {"inputMode", "steer"}, {"steerId", steer.steer_id}};
      if (steer.source && !trim(*steer.source).empty()) meta["source"] = std::string(trim(*steer.source));
      if (!steer.parts.empty()) meta["contentParts"] = content_parts_to_json(steer.parts);
      m.metadata_json = meta.dump();
      const std::string id = m.id;
      try {
        co_await sessions->append_message(std::move(m));
        stored.emplace_back(&steer, id);
      } catch (const std::exception& e) {
        if (rt::is_cancellation(e)) throw;
        log::warn(kTarget, "steer|boundary|PersistUserFail",
                  {{"session_id", start.session_id}, {"turn_id", start.turn_id}, {"steer_id", steer.steer_id},
                   {"error", e.what()}});
        continue;
      }
      auto mirroring = mirror_steer(steer, id, at);
      co_await std::move(mirroring);
    }
    std::vector<session::StoredSessionMessage> listed;
    if (!stored.empty()) {
      try {
        listed = co_await sessions->list_session_messages(start.session_id);
      } catch (const std::exception& e) {
        if (rt::is_cancellation(e)) throw;
      }
    }
    for (const auto& [steer, id] : stored) {
      njson payload = {{"sessionId", start.session_id},
                       {"threadId", start.session_id},
                       {"turnId", start.turn_id},
                       {"runId", start.turn_id},
                       {"steerId", steer->steer_id},
                       {"messageId", id},
                       {"content", steer->text},
                       {"steerContent", steer->text},
                       {"source", steer->source && !trim(*steer->source).empty()
                                      ? njson(std::string(trim(*steer->source)))
                                      : njson(nullptr)},
                       {"attachmentIds", steer->attachment_ids},
                       {"createdAtUnixMs", steer->created_at_ms},
                       {"inputMode", "steer"}};
      for (const auto& m : listed) {
        if (m.id == id && m.seq) payload["seq"] = *m.seq;
      }
      publish("turn_steered", payload);
    }
    for (auto& steer : steers) st.history.push_back(std::move(steer.message));
    st.own_start = st.history.size();
    if (drafts) drafts->mark_segment_flushed(start.session_id, start.turn_id);
    st.diagnostics.clear();
    st.resources.clear();
    st.text_flush = st.text.size();
    st.thought_flush = st.thought.size();
    st.last_message_ms = at;
  }

  // Hands one stored steer to the team orchestrator; its failure never reaches the turn.
  rt::Task<void> mirror_steer(const PendingSteer& steer, std::string message_id, std::int64_t at) {
    if (!start.team_hook) co_return;
    MirroredSteer m;
    m.session_id = start.session_id;
    m.turn_id = start.turn_id;
    m.steer_id = steer.steer_id;
    m.message_id = std::move(message_id);
    m.content = steer.text;
    if (steer.source && !trim(*steer.source).empty()) m.source = std::string(trim(*steer.source));
    m.attachment_ids = steer.attachment_ids;
    m.created_at_ms = at;
    m.agent_id = start.agent_id;
    m.team_id = start.team_id;
    try {
      auto mirroring = start.team_hook->mirror_steer(std::move(m));
      co_await std::move(mirroring);
    } catch (const std::exception& e) {
      if (rt::is_cancellation(e)) throw;
      log::warn(kTarget, "failed to mirror steer to team orchestrator",
                {{"session_id", start.session_id}, {"turn_id", start.turn_id}, {"steer_id", steer.steer_id},
                 {"error", e.what()}});
    }
  }

  // The report of a completed, paused or stopped turn whose last prompt size is known; none
  // without an orchestrator to take it.
  std::optional<TeamTurnReport> team_report(Outcome outcome) const {
    if (!start.team_hook || outcome == Outcome::failed) return std::nullopt;
    const std::optional<std::uint64_t> last = st.last_prompt ? st.last_prompt : reported_prompt_tokens;
    if (!last) return std::nullopt;
    TeamTurnReport r;
    r.session_id = start.session_id;
    r.agent_id = start.agent_id;
    r.turn_id = start.turn_id;
    r.status = outcome == Outcome::stopped ? "stopped" : outcome == Outcome::paused ? "paused_for_user_ask" : "completed";
    r.last_prompt_tokens = *last;
    r.tool_definitions = tool_definitions;
    r.team_id = start.team_id;
    r.project_id = start.project_id;
    r.model_id = identity.model_id.empty() ? start.model_id : identity.model_id;
    r.provider_instance_id = start.provider_instance_id;
    if (!identity.provider_instance_id.empty()) r.provider_instance_id = identity.provider_instance_id;
    r.context_window = identity.context_window;
    r.step_index = st.step_index;
    return r;
  }

  rt::Task<void> hand_team_report(TeamTurnReport report) {
    try {
      auto handing = start.team_hook->take_team_report(std::move(report));
      co_await std::move(handing);
    } catch (const std::exception& e) {
      if (rt::is_cancellation(e)) throw;
      log::warn(kTarget, "team orchestrator did not take the turn report",
                {{"session_id", start.session_id}, {"turn_id", start.turn_id}, {"error", e.what()}});
    }
  }

  // The end of a turn whose loop ran: status, assistant message, end events, draft, registry.
  rt::Task<void> end_turn(Outcome outcome, rt::MutexGuard lock) {
    if (!lock.owns_lock()) {
      auto locking = self->turn_locks_.lock(start.session_id);
      lock = co_await std::move(locking);
    }
    st.stopped = outcome == Outcome::stopped;
    co_await self->recycle_unconsumed_steers(start.session_id, start.turn_id);
    // The answer is stored below with all the draft holds: its last throttled changes need no
    // write of their own, which for a long reply would run beside the answer's.
    if (drafts) drafts->settle(start.session_id, start.turn_id);

    // A long reply lives in the turn's texts, its history, its draft, the stored message and the
    // end events: each copy is let go or moved on as soon as what needs it has it, so that few
    // of them are alive at once.
    const std::size_t answered = st.text.size() + st.thought.size();
    if (self->options_.idle_tracker && !st.last_prompt)
      ended_context_tokens = compaction::estimate_flat_context_tokens(st.history, prompt_and_tools_tokens);
    UsageRecord usage;
    for (const auto& m : st.history) usage.prompt_chars += char_count(m.content);
    for (std::size_t i = 0; i < st.own_start && i < st.history.size(); ++i) {
      const bool current_user = i + 1 == st.own_start && st.history[i].role == "user";
      auto& slot = current_user ? usage.current_user_tokens : usage.history_tokens;
      slot = sat_add(slot, estimate_text_tokens(st.history[i].content));
    }
    // Nothing below reads the history but this turn's own replayable messages.
    const auto own_begin = st.history.begin() + static_cast<std::ptrdiff_t>(std::min(st.own_start, st.history.size()));
    std::vector<ModelMessage> generated;
    if (own_messages_replayable(st))
      generated.assign(std::make_move_iterator(own_begin), std::make_move_iterator(st.history.end()));
    std::vector<ModelMessage>().swap(st.history);
    const std::int64_t completed_at = std::max(unix_ms(), st.last_message_ms.value_or(0));

    // Only this turn's draft counts: a new turn may already have begun its own.
    std::optional<SessionDraft> draft = drafts ? drafts->get_output(start.session_id) : std::nullopt;
    if (draft && draft->turnId != start.turn_id) draft.reset();
    std::string text;
    std::string thought;
    if (draft && draft->flushedSegments != 0) {
      text = draft_text(*draft);
      thought = draft_thought(*draft);
      release(st.text);
      release(st.thought);
    } else {
      text = take_unflushed(st.text, st.text_flush);
      thought = take_unflushed(st.thought, st.thought_flush);
    }
    if (outcome == Outcome::failed && trim(text).empty()) {
      text = "⚠️ 模型服务连接异常中断（" + humanize_model_error(st.error.value_or(std::string())) +
             "）。上方已完成的工具调用记录已保留，请查看任务评论了解进展，稍后重试。";
    }

    usage.start_ms = start.prepared_at_ms;
    usage.end_ms = completed_at;
    usage.reported_prompt_tokens = st.total_prompt;
    usage.reported_completion_tokens = st.total_completion;
    usage.completion_chars = char_count(text);
    usage.thinking_chars = char_count(thought);
    usage.provider_name = start.provider_instance_id;
    if (!identity.provider_instance_id.empty()) usage.provider_name = identity.provider_instance_id;
    if (!trim(start.model_id).empty()) usage.model_id = start.model_id;
    if (!identity.model_id.empty()) usage.model_id = identity.model_id;
    usage.agent_id = start.agent_id;
    usage.reported_request_count = st.calls_with_cache;
    usage.cache_creation_tokens = st.cache_creation;
    usage.request_count = st.requests;
    usage.input_tokens = st.cache_eligible_prompt;
    usage.cache_read_tokens = st.cache_read;
    usage.last_prompt_tokens = st.last_prompt;
    // What the prompt and the tool definitions cost. The request's prompt is the sections text
    // alone, so it carries no memories or references: nothing counts as referenced.
    usage.system_tokens = estimate_text_tokens(system_prompt);
    usage.tool_tokens = tools_tokens;
    // The model's own window when its settings know it, else the strategy's default window.
    const ContextStrategy strategy = default_context_strategy();
    usage.capacity_tokens = identity.context_window ? static_cast<std::int64_t>(*identity.context_window)
                                                    : static_cast<std::int64_t>(strategy.default_context_window_tokens);
    usage.reserved_output_tokens = identity.reserved_output ? static_cast<std::int64_t>(*identity.reserved_output)
                                                            : static_cast<std::int64_t>(strategy.reserve_output_tokens);

    std::optional<std::string> stop_status;
    std::optional<std::string> error_text;
    if (outcome == Outcome::stopped) stop_status = "canceled";
    if (outcome == Outcome::failed) {
      stop_status = "error";
      error_text = st.error;
    }
    njson parts = build_ordered_parts(draft, st.diagnostics, stop_status, error_text, thought, text);
    const bool draft_parts = draft && !draft->parts.empty();
    draft.reset();

    const std::string message_id = "msg-" + short_hex(16);
    const bool finished = outcome == Outcome::completed || outcome == Outcome::paused;
    const bool build_message =
        finished || !text.empty() || !generated.empty() || !st.diagnostics.empty() || draft_parts;
    usage.tool_diagnostics = std::move(st.diagnostics);  // nothing else reads them now
    std::optional<session::StoredSessionMessage> message;
    if (build_message) {
      njson meta = njson::object();
      meta["thought"] = std::move(thought);
      meta["orderedParts"] = std::move(parts);
      if (finished) {
        meta["finishReason"] = st.finish_reason ? njson(*st.finish_reason) : njson(nullptr);
        meta["referencedResources"] = st.resources;
      } else if (outcome == Outcome::stopped) {
        meta["stopped"] = true;
      } else {
        meta["error"] = st.error.value_or(std::string());
      }
      session::StoredSessionMessage m;
      m.id = message_id;
      m.session_id = start.session_id;
      m.turn_id = start.turn_id;
      m.role = "assistant";
      m.created_at_unix_ms = completed_at;
      m.metadata_json = build_usage_metadata(meta, std::move(usage));
      parts = std::move(meta["orderedParts"]);  // the end event shows them again
      meta = njson();
      for (const auto& g : generated) m.model_replay_messages.push_back(vq::json::to_value(g));
      generated.clear();
      // The message holds the reply until it is stored; the end events take it back after.
      m.content = std::move(text);
      message = std::move(m);
    }
    const char* status = finished ? "completed" : outcome == Outcome::stopped ? "stopped" : "failed";
    bool persisted = false;
    try {
      // One write: a reader never sees the turn ended without its answer.
      auto storing = sessions->store_turn_end(start.turn_id, status, completed_at, message);
      co_await std::move(storing);
      persisted = message.has_value();
    } catch (const std::exception& e) {
      log::warn(kTarget, "failed to store turn end", {{"session_id", start.session_id},
                                                      {"turn_id", start.turn_id},
                                                      {"error", e.what()}});
    }
    // Before the end is announced: a reader told the answer is stored finds it alone, not beside
    // the draft it was streamed into.
    if (drafts) {
      if (persisted) {
        drafts->discard(start.session_id, start.turn_id);
      } else {
        drafts->discard_if_empty(start.session_id, start.turn_id);
      }
    }
    // The end events are written before the analytics take the stored message, and told after:
    // the reply goes through each event's payload and back into the message, never copied.
    njson six = six_keys(start, st.step_index);
    std::optional<DaemonEvent> turn_completed;
    std::optional<DaemonEvent> stream_done;
    if (finished) {
      if (message) text = std::move(message->content);
      njson completed = six;
      completed["memberId"] = nullptr;
      njson generated_message = njson::object();
      generated_message["id"] = message_id;
      generated_message["role"] = "assistant";
      generated_message["content"] = std::move(text);
      generated_message["orderedParts"] = std::move(parts);
      generated_message["createdAt"] = format_rfc3339_utc(unix_ms());
      njson generated_messages = njson::array();
      generated_messages.push_back(std::move(generated_message));
      njson ended = njson::object();
      ended["turnId"] = start.turn_id;
      ended["runId"] = start.turn_id;
      ended["generatedMessages"] = std::move(generated_messages);
      completed["completed"] = std::move(ended);
      // Each payload is let go once written, before readers copy the event.
      turn_completed = new_daemon_event("turn_completed", completed);
      text = std::move(completed["completed"]["generatedMessages"][0]["content"].get_ref<std::string&>());
      completed = njson();
      njson done = std::move(six);
      done["content"] = std::move(text);
      stream_done = new_daemon_event("chat_stream_done", done);
      text = std::move(done["content"].get_ref<std::string&>());
      done = njson();
      if (message) message->content = std::move(text);
      release(text);
    }
    if (message) {
      if (self->options_.usage_sink) {
        self->options_.usage_sink->model_request_finished(
            {status, start.prepared_at_ms, completed_at, std::move(*message)});
      }
      message.reset();
    }
    std::optional<TeamTurnReport> report = team_report(outcome);

    if (finished) {
      self->publish_event(std::move(*turn_completed));
      turn_completed.reset();
      self->publish_event(std::move(*stream_done));
      stream_done.reset();
    } else if (outcome == Outcome::stopped) {
      njson completed = six;
      completed["memberId"] = nullptr;
      publish("turn_completed", completed);
      publish("chat_stream_stopped", six);
    } else {
      njson failed = six;
      const std::string e = st.error.value_or(std::string());
      failed["message"] = e;
      failed["error"] = e;
      failed["toolResult"] = e;
      publish("turn_failed", failed);
    }

    log::info(kTarget, "turn worker finished", {{"session_id", start.session_id},
                                                {"turn_id", start.turn_id},
                                                {"cancelled", st.stopped},
                                                {"persisted", persisted}});
    self->remove_active_turn(start.session_id, start.turn_id);
    // A long answer was copied into events, drafts and the stored message; what those copies
    // freed stays in the allocator's arenas unless it is handed back. Shorter ones add up: a
    // burst of them is handed back once turns pause.
    if (answered >= kTrimAfterBytes) {
      auto trim = [] { release_freed_memory(); };
      rt::spawn(rt::spawn_blocking(std::move(trim)));
    } else {
      release_freed_memory_after(answered);
    }
    // Steers pushed without the session lock after the first recycling are not lost either.
    co_await self->recycle_unconsumed_steers(start.session_id, start.turn_id);
    const char* final_status = outcome == Outcome::failed    ? "failed"
                               : outcome == Outcome::stopped ? "stopped"
                               : outcome == Outcome::paused  ? "paused_for_user_ask"
                                                             : "completed";
    auto continuing = self->launch_next_queued_turn(start.session_id, final_status,
                                                    self->take_turn_queue_item_ids(start.turn_id), start.turn_id,
                                                    outcome == Outcome::failed ? st.error : std::nullopt);
    co_await std::move(continuing);
    lock.unlock();
    if (report) {
      auto handing = hand_team_report(std::move(*report));
      co_await std::move(handing);
    }
  }

  // The end of a turn whose history could not be prepared.
  rt::Task<void> fail_prepared_turn(std::string error) {
    auto locking = self->turn_locks_.lock(start.session_id);
    rt::MutexGuard lock = co_await std::move(locking);
    co_await self->recycle_unconsumed_steers(start.session_id, start.turn_id);
    try {
      co_await sessions->update_turn_status(start.turn_id, "failed", unix_ms());
    } catch (const std::exception& e) {
      log::warn(kTarget, "failed to mark turn failed", {{"turn_id", start.turn_id}, {"error", e.what()}});
    }
    njson payload = six_keys(start, 0);
    payload["message"] = error;
    payload["error"] = error;
    publish("chat_stream_error", payload);
    publish("turn_failed", payload);
    if (drafts) drafts->discard(start.session_id, start.turn_id);
    self->remove_active_turn(start.session_id, start.turn_id);
    co_await self->recycle_unconsumed_steers(start.session_id, start.turn_id);
    auto continuing = self->launch_next_queued_turn(start.session_id, "failed",
                                                    self->take_turn_queue_item_ids(start.turn_id), start.turn_id, error);
    co_await std::move(continuing);
    lock.unlock();
  }
};

// Marks the turn's worker as ended however it leaves.
struct WorkerEnd {
  std::shared_ptr<TurnRuntime> self;
  std::string turn_id;
  ~WorkerEnd();
};

WorkerEnd::~WorkerEnd() {
  std::lock_guard lock(self->workers_mutex_);
  self->running_workers_.erase(turn_id);
}

// The worker's history from the one read and converted when the turn's start was stored. The
// error that ends the turn before its first step, or none.
namespace {
std::optional<std::string> take_turn_history(TurnWorker& worker, std::optional<TurnHistoryRead> read) {
  const WorkerStart& s = worker.start;
  if (!read) return std::string("[INTERNAL] the history before the turn was not read");
  if (read->error) return std::move(read->error);
  worker.st.history = std::move(read->converted.messages);
  worker.reported_prompt_tokens = read->converted.reported_prompt_tokens;

  worker.st.own_start = worker.st.history.size();
  if (!s.input_stored) {
    // Input of the system, not of the user: marked once so the model can tell.
    constexpr std::string_view kSystemInput = "[系统任务事件，不是用户发言]\n";
    std::string text = s.user_text;
    if (!text.starts_with(kSystemInput)) text.insert(0, kSystemInput);
    worker.st.history.push_back(new_model_message_with_text(std::move(text)));
  }
  return std::nullopt;
}
}  // namespace

// The tool provider (the policy reads settings files), the agent profile and the system prompt
// (prompt files and memories), on a blocking thread (see start_turn_offer).
TurnOffer TurnRuntime::prepare_turn_offer(TurnRuntime& self, const WorkerStart& s) {
  TurnOffer offer;
  offer.agent_profile = s.agent_profile;
  std::uint64_t definitions_tokens = 0;
  std::string definitions_fingerprint;
  try {
    if (s.workspace_root) {
      // A tool provider that cannot be made leaves the turn without tools.
      auto make = [&](const ToolSetKey& key) -> std::shared_ptr<tool::CoreToolRegistry> {
        try {
          auto& factory = self.options_.tool_provider_factory;
          return factory ? factory(key.workspace_root, key.shared_asset_root, key.project_id, key.agent_id)
                         : tool::build_core_tools(key.workspace_root, key.shared_asset_root, nullptr, nullptr);
        } catch (const std::exception& e) {
          log::warn(kTarget, "turn tool provider unavailable", {{"turn_id", s.turn_id}, {"error", e.what()}});
          return nullptr;
        }
      };
      const ToolSetKey key{*s.workspace_root, s.shared_asset_root, s.project_id, s.agent_id};
      OfferedTools offered = self.options_.tool_sets
                                 ? self.options_.tool_sets->offer(key, make)
                                 : offer_tool_set(make(key), self.options_.tool_policy, self.options_.policy_sources);
      offer.tools = std::move(offered.tools);
      offer.recall = std::move(offered.recall);
      if (offered.definitions) offer.tool_definitions = std::move(offered.definitions);
      definitions_tokens = offered.definitions_tokens;
      definitions_fingerprint = std::move(offered.definitions_fingerprint);
      offer.tools_text = std::move(offered.tools_text);
    }
    if (!offer.agent_profile && s.agent_id && s.agents_dir) {
      try {
        offer.agent_profile =
            definitions_fingerprint.empty()
                ? agent_store::read_agent_profile(*s.agents_dir, *s.agent_id, *offer.tool_definitions, std::nullopt)
                : agent_store::read_agent_profile(*s.agents_dir, *s.agent_id, *offer.tool_definitions, std::nullopt,
                                                  definitions_fingerprint);
      } catch (const std::exception& e) {
        // Without a readable profile the prompt simply has no agent sections.
        log::debug(kTarget, "agent profile unavailable for prompt", {{"agent_id", *s.agent_id}, {"error", e.what()}});
      }
    }
    SystemPromptInput prompt_input;
    prompt_input.tools = offer.tool_definitions.get();
    prompt_input.agent_profile = offer.agent_profile ? &*offer.agent_profile : nullptr;
    prompt_input.tool_workspace = s.workspace_root.value_or(std::filesystem::path());
    if (s.shared_asset_root) prompt_input.shared_asset_root = s.shared_asset_root->string();
    prompt_input.team_context = s.team_context;
    prompt_input.memory_agent_id = s.memory_agent_id;
    prompt_input.memory_store = self.options_.memory_store.get();
    prompt_input.session_id = s.session_id;
    auto built = build_system_prompt(prompt_input);
    offer.system_prompt = std::move(built.sections_text);
    offer.memories = std::move(built.memories);
    // The tools' part was counted with the definitions (a kept tool set counts it once).
    offer.tools_tokens = definitions_tokens;
    offer.prompt_and_tools_tokens =
        compaction::saturating_add(compaction::estimate_text_tokens(offer.system_prompt), definitions_tokens);
  } catch (const std::exception& e) {
    // A tool listing or prompt that cannot be made ends the turn before any model call.
    offer.error = std::string(e.what());
  }
  return offer;
}

namespace {
// The model identity and the context settings of the first call: settings files only, read in
// the offer's job once its tools and prompt are made (the history's job is the longer one).
struct TurnSettings {
  TurnModelIdentity identity;
  std::optional<std::pair<ContextStrategy, std::optional<std::uint32_t>>> first_call_settings;
};

TurnSettings read_turn_settings(const std::shared_ptr<compaction::CompactionService>& compaction,
                                const WorkerStart& s, const std::optional<std::filesystem::path>& data_dir) {
  TurnSettings out;
  if (data_dir) {
    try {
      out.identity = resolve_turn_model_identity(*data_dir, s.provider_instance_id, s.model_id);
    } catch (const std::exception& e) {
      log::warn(kTarget, "turn model identity unavailable", {{"turn_id", s.turn_id}, {"error", e.what()}});
    }
  }
  if (compaction) {
    try {
      const auto [provider, model] = compaction_model(s, out.identity);
      out.first_call_settings = compaction->read_strategy_and_window(provider, model);
    } catch (const std::exception&) {
      // The check before the call reads them again and reports what fails there.
    }
  }
  return out;
}
}  // namespace

TurnInputsJoin::~TurnInputsJoin() {
  if (!handed_) sender_.send(std::move(inputs_));
}

void TurnInputsJoin::put(TurnHistoryRead history) {
  std::unique_lock lock(mutex_);
  inputs_.history = std::move(history);
  hand_over_when_whole(std::move(lock));
}

void TurnInputsJoin::put(TurnOffer offer) {
  std::unique_lock lock(mutex_);
  inputs_.offer = std::move(offer);
  hand_over_when_whole(std::move(lock));
}

void TurnInputsJoin::hand_over_when_whole(std::unique_lock<std::mutex> lock) {
  if (!inputs_.history || !inputs_.offer) return;
  handed_ = true;
  TurnInputs whole = std::move(inputs_);
  lock.unlock();
  sender_.send(std::move(whole));
}

void TurnRuntime::start_turn_offer(std::shared_ptr<TurnRuntime> self, WorkerStart start,
                                   std::shared_ptr<TurnInputsJoin> inputs) {
  std::optional<std::filesystem::path> data_dir = self->options_.data_dir;
  if (!data_dir && self->drafts_ && self->drafts_->data_dir())
    data_dir = std::filesystem::path(*self->drafts_->data_dir());
  auto offer_job = [self = std::move(self), start = std::move(start), data_dir, inputs = std::move(inputs)] {
    TurnOffer offer = prepare_turn_offer(*self, start);
    TurnSettings settings = read_turn_settings(self->options_.compaction, start, data_dir);
    offer.identity = std::move(settings.identity);
    offer.first_call_settings = std::move(settings.first_call_settings);
    inputs->put(std::move(offer));
  };
  rt::spawn(rt::spawn_blocking(std::move(offer_job)));
}

rt::Task<void> TurnRuntime::run_turn(std::shared_ptr<TurnRuntime> self, WorkerStart start,
                                     rt::oneshot::Receiver<TurnInputs> inputs, rt::oneshot::Receiver<bool> begun) {
  WorkerEnd ended{self, start.turn_id};
  auto worker = std::make_shared<TurnWorker>();
  worker->self = self;
  worker->sessions = self->sessions_;
  worker->drafts = self->drafts_;
  worker->start = std::move(start);
  worker->publish = [self](std::string_view name, const njson& payload) { self->publish(name, payload); };
  worker->begun = std::move(begun);
  const WorkerStart& s = worker->start;

  std::optional<std::string> prepare_error;
  {
    auto receiving = inputs.recv();
    std::optional<TurnInputs> received = co_await std::move(receiving);
    if (!received) received.emplace();
    prepare_error = take_turn_history(*worker, std::move(received->history));
    TurnOffer offer;
    if (received->offer) {
      offer = std::move(*received->offer);
    } else {
      offer.error = "[INTERNAL] the turn's offer was not made";
    }
    worker->tools = std::move(offer.tools);
    worker->recall = std::move(offer.recall);
    worker->tool_definitions = std::move(offer.tool_definitions);
    worker->tools_text = std::move(offer.tools_text);
    worker->start.agent_profile = std::move(offer.agent_profile);
    worker->system_prompt = std::move(offer.system_prompt);
    worker->prompt_and_tools_tokens = offer.prompt_and_tools_tokens;
    worker->tools_tokens = offer.tools_tokens;
    worker->memories = std::move(offer.memories);
    worker->identity = std::move(offer.identity);
    worker->first_call_settings = std::move(offer.first_call_settings);
    if (!prepare_error) prepare_error = std::move(offer.error);
  }
  if (prepare_error) {
    auto announcing = worker->announced();
    if (!co_await std::move(announcing)) co_return;
    auto failing = worker->fail_prepared_turn(*prepare_error);
    co_await std::move(failing);
    co_return;
  }
  if (self->options_.max_steps_per_turn) {
    worker->st.step_limit = *self->options_.max_steps_per_turn;
  } else {
    const char* env = std::getenv("VELQUINE_MAX_STEPS_PER_TURN");
    worker->st.step_limit = step_limit_from_env(env ? std::optional<std::string>(env) : std::nullopt);
  }

  rt::MutexGuard lock;
  Outcome outcome = Outcome::failed;
  try {
    auto stepping = worker->run_steps(lock);
    outcome = co_await std::move(stepping);
  } catch (const std::exception& e) {
    // An unexpected failure inside the loop still ends the turn, as failed.
    if (rt::is_cancellation(e)) throw;
    worker->st.error = std::string("[INTERNAL] ") + e.what();
    outcome = Outcome::failed;
  }
  // Nothing of a turn whose start failed is told or stored: its caller was refused.
  auto announcing = worker->announced();
  if (!co_await std::move(announcing)) co_return;
  auto ending = worker->end_turn(outcome, std::move(lock));
  co_await std::move(ending);
  if (auto& tracker = self->options_.idle_tracker) {
    const auto& st = worker->st;
    const std::uint64_t size = st.last_prompt ? *st.last_prompt : worker->ended_context_tokens;
    tracker->record(s.session_id, s.turn_id, size, s.agent_id, s.provider_instance_id, s.model_id, unix_ms());
  }
}

}  // namespace vq::chat
