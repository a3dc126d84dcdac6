#include "biz/model/driver_model.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <utility>

#include "biz/provider/account_routing.hpp"
#include "domain/provider/provider_instance.hpp"
#include "common/json/strict.hpp"
#include "common/json/writer.hpp"
#include "common/util/unicode.hpp"

namespace vq::model {

using nlohmann::json;
namespace code = model_error_code;

namespace {

json text_or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// Throws what writing `value` would throw for text that is not UTF-8, without writing it: the
// request is written once, later, by the plugin call.
void check_writable(const json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (!is_valid_utf8(text)) (void)value.dump();
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (!is_valid_utf8(key)) (void)json(key).dump();
      check_writable(member);
    }
  } else if (value.is_array()) {
    for (const auto& element : value) check_writable(element);
  }
}

// The request's own value, else the target's when it is not blank.
std::optional<std::string> request_or_target(const std::optional<std::string>& requested,
                                             const std::optional<std::string>& of_target) {
  if (requested) return requested;
  if (of_target) {
    const std::string_view t = trim(*of_target);
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

json tools_document(std::vector<ToolDefinition> tools) {
  json documents = json::array();
  for (auto& tool : tools) {
    json entry = json::object();
    entry["name"] = std::move(tool.name);
    entry["description"] = std::move(tool.description);
    entry["parametersSchema"] = std::move(tool.parametersSchema);
    documents.push_back(std::move(entry));
  }
  return documents;
}

// The options document; the request's tools go in as written already when it carries that
// text, else written here from their (shared) definitions.
json options_document(const ModelRequest& request, const provider::ResolvedTarget& target) {
  const std::vector<ToolDefinition>& tools = request.tools.list();
  json options = json::object();
  options["temperature"] = request.temperature && std::isfinite(*request.temperature)
                               ? json(static_cast<double>(*request.temperature))
                               : json(nullptr);
  options["maxTokens"] = request.max_tokens ? json(*request.max_tokens) : json(nullptr);
  options["systemPrompt"] = text_or_null(request.system_prompt);
  if (!tools.empty()) {
    options["tools"] = request.tools_text ? vq::json::prewritten(*request.tools_text) : tools_document(tools);
  }
  if (const auto& context = request.request_context) {
    options["requestContext"] = {{"agentId", text_or_null(context->agent_id)},
                                 {"purpose", text_or_null(context->purpose)},
                                 {"sessionId", text_or_null(context->session_id)}};
  }
  if (auto effort = request_or_target(request.reasoning_effort, target.reasoning_effort))
    options["reasoningEffort"] = std::move(*effort);
  if (auto tier = request_or_target(request.service_tier, target.service_tier)) options["serviceTier"] = std::move(*tier);
  return options;
}

using Clock = std::chrono::steady_clock;

std::string duration_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

std::string size_text(std::size_t bytes) {
  if (bytes % (std::size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

ModelError answer_too_slow(const ModelAnswerLimits& limits) {
  return ModelError{"[MODEL_ANSWER_TOO_SLOW] the model's answer did not end within " + duration_text(limits.time_limit) +
                        " of its request",
                    "MODEL_ANSWER_TOO_SLOW"};
}

ModelError answer_too_large(const ModelAnswerLimits& limits) {
  return ModelError{"[MODEL_ANSWER_TOO_LARGE] the model's answer passed " + size_text(limits.max_bytes) +
                        " (text, reasoning and tool calls together)",
                    "MODEL_ANSWER_TOO_LARGE"};
}

// What an event adds to the answer: usage, finish and replay state replace what came before.
std::size_t answer_bytes(const ModelEvent& event) {
  switch (event.kind()) {
    case ModelEvent::Kind::content:
      return std::get<ModelEvent::Content>(event.value).text.size();
    case ModelEvent::Kind::thought:
      return std::get<ModelEvent::Thought>(event.value).text.size();
    case ModelEvent::Kind::tool_call: {
      const auto& call = std::get<ModelToolCall>(event.value);
      return call.id.size() + call.name.size() + call.arguments.size();
    }
    default:
      return 0;
  }
}

// The time left until `deadline`, never below zero.
Clock::duration left_until(Clock::time_point deadline) { return std::max(deadline - Clock::now(), Clock::duration::zero()); }

// The driver's frames as model stream items, committed to one account. A finish read from the
// driver ends the stream; a finish that was the first event does not, so what follows it
// still reaches the caller. The answer's size and deadline hold here, for every caller.
class DriverStreamSource final : public ModelStreamSource {
 public:
  DriverStreamSource(ModelEvent first, ToolStream driver, ModelAnswerLimits limits, Clock::time_point deadline)
      : first_(std::move(first)), driver_(std::move(driver)), limits_(limits), deadline_(deadline) {}

  rt::Task<std::optional<ModelStreamItem>> next() override {
    if (done_) co_return std::nullopt;
    if (first_) {
      ModelEvent event = std::move(*first_);
      first_.reset();
      finished_ = finished_ || event.is_finish();
      co_return counted(std::move(event));
    }
    auto receiving = driver_.recv();
    std::optional<std::optional<ToolStreamItem>> received = co_await rt::timeout(left_until(deadline_), std::move(receiving));
    if (!received) {
      end();
      co_return ModelStreamItem(answer_too_slow(limits_));
    }
    std::optional<ToolStreamItem>& item = *received;
    if (!item) {
      end();
      if (finished_) co_return std::nullopt;
      co_return ModelStreamItem(ModelError{"驱动流在 finish 帧前结束", std::string(code::kDriverStreamInterrupted)});
    }
    if (item->error) {
      end();
      co_return ModelStreamItem(ModelError{std::move(item->text), std::string(code::kDriverStreamInterrupted)});
    }
    DecodedFrame frame = decode_driver_frame(item->text);
    if (auto* event = std::get_if<ModelEvent>(&frame)) {
      if (event->is_finish()) end();
      co_return counted(std::move(*event));
    }
    end();
    if (auto* rejection = std::get_if<DriverRejection>(&frame))
      co_return ModelStreamItem(ModelError{std::move(rejection->message), std::move(rejection->code)});
    co_return ModelStreamItem(std::move(std::get<ModelError>(frame)));
  }

 private:
  // The event, or the size error in its place once the answer passes its bound.
  ModelStreamItem counted(ModelEvent event) {
    const std::size_t bytes = answer_bytes(event);
    if (bytes > limits_.max_bytes - std::min(used_, limits_.max_bytes)) {
      end();
      return ModelStreamItem(answer_too_large(limits_));
    }
    used_ += bytes;
    return ModelStreamItem(std::move(event));
  }

  // Releasing the driver stream stops the tool.
  void end() {
    done_ = true;
    driver_ = ToolStream();
  }

  std::optional<ModelEvent> first_;
  ToolStream driver_;
  ModelAnswerLimits limits_;
  Clock::time_point deadline_;
  std::size_t used_ = 0;
  bool finished_ = false;
  bool done_ = false;
};

rt::Task<void> record_account_use(std::shared_ptr<ProviderSettingsRepository> settings, std::string provider,
                                  std::string account_id) {
  if (!settings) co_return;
  auto job = [settings, provider = std::move(provider), account_id = std::move(account_id)] {
    try {
      settings->record_account_usage(provider, account_id);
    } catch (const std::exception&) {
      // A lost use count only shifts "least_used" routing a little; the call goes on.
    }
  };
  co_await rt::spawn_blocking(std::move(job));
}

// The instance with its accounts' use counts as they are now (the model was resolved without
// them), or the instance as resolved when they cannot be read.
rt::Task<json> with_current_use_counts(std::shared_ptr<const DriverModelSetup> m) {
  auto read = [m]() -> json {
    json counted = m->instance;
    try {
      const json providers = m->provider_settings->list_providers();
      const json* fresh = nullptr;
      for (const json& p : providers) {
        const auto name = p.is_object() ? p.find("name") : p.end();
        if (name != p.end() && name->is_string() && name->get_ref<const std::string&>() == m->provider_name) fresh = &p;
      }
      const auto fresh_accounts = fresh ? fresh->find("accounts") : providers.end();
      auto accounts = counted.find("accounts");
      if (!fresh || fresh_accounts == fresh->end() || !fresh_accounts->is_array() || accounts == counted.end() ||
          !accounts->is_array())
        return counted;
      for (std::size_t i = 0; i < accounts->size(); ++i) {
        json& account = (*accounts)[i];
        if (!account.is_object()) continue;
        const std::string id = provider::derived_account_id(account, i);
        for (std::size_t j = 0; j < fresh_accounts->size(); ++j) {
          const json& current = (*fresh_accounts)[j];
          if (!current.is_object() || provider::derived_account_id(current, j) != id) continue;
          if (auto count = current.find("useCount"); count != current.end()) account["useCount"] = *count;
          break;
        }
      }
    } catch (const std::exception&) {
      // Routing by the counts the instance was resolved with only shifts the choice a little.
    }
    return counted;
  };
  co_return co_await rt::spawn_blocking(std::move(read));
}

ModelError model_error(std::string message, std::string_view error_code) {
  return ModelError{std::move(message), std::string(error_code)};
}

// One attempt through one account: the outcome the attempt loop acts on.
struct Attempt {
  std::optional<ModelResult<ModelStream>> result;  // final: a stream or an error
  std::optional<std::string> not_submitted;        // the failure line of an unsubmitted rejection
};

rt::Task<Attempt> attempt(std::shared_ptr<const DriverModelSetup> m, json arguments, std::string account_id,
                          Clock::time_point deadline) {
  ToolStream driver;
  std::optional<std::string> start_failure;
  try {
    driver = co_await m->executor->run_driver_tool_streaming(m->spec, provider::DriverToolKind::infer,
                                                             std::move(arguments));
  } catch (const std::exception& e) {
    if (rt::is_cancellation(e)) throw;
    start_failure = e.what();
  }
  if (start_failure) co_return Attempt{model_error(std::move(*start_failure), code::kDriverStreamInterrupted), {}};

  // The count only steers the routing of later calls: the first frame does not wait for its
  // file to be written and flushed to disk.
  rt::spawn(record_account_use(m->provider_settings, m->provider_name, std::move(account_id)));

  std::optional<ToolStreamItem> first = co_await driver.recv();
  if (!first) co_return Attempt{model_error("驱动流在产出任何帧前结束", code::kDriverProtocolError), {}};
  if (first->error) co_return Attempt{model_error(std::move(first->text), code::kDriverStreamInterrupted), {}};

  DecodedFrame frame = decode_driver_frame(first->text);
  if (auto* event = std::get_if<ModelEvent>(&frame)) {
    auto source = std::make_shared<DriverStreamSource>(std::move(*event), std::move(driver), m->limits, deadline);
    co_return Attempt{ModelStream(std::move(source)), {}};
  }
  if (auto* rejection = std::get_if<DriverRejection>(&frame)) {
    if (rejection->definitely_not_submitted) co_return Attempt{{}, rejection->code + ": " + rejection->message};
    co_return Attempt{ModelError{std::move(rejection->message), std::move(rejection->code)}, {}};
  }
  co_return Attempt{std::move(std::get<ModelError>(frame)), {}};
}

rt::Task<ModelResult<ModelStream>> start_driver_model(std::shared_ptr<const DriverModelSetup> m,
                                                      ModelRequest request) {
  const Clock::time_point deadline = Clock::now() + m->limits.time_limit;
  json messages;
  json options;
  std::optional<std::string> unwritable;
  try {
    messages = driver_messages(request.messages);
    options = options_document(request, m->target);
    // Text that cannot be written (invalid UTF-8) is refused here, before any account is used.
    check_writable(messages);
    check_writable(options);
  } catch (const std::exception& e) {
    unwritable = e.what();
  }
  if (unwritable) co_return model_error(std::move(*unwritable), code::kInvalidArgument);

  const json* instance = &m->instance;
  json counted;
  if (m->provider_settings && provider::routes_by_use_count(m->instance)) {
    auto counting = with_current_use_counts(m);
    counted = co_await std::move(counting);
    instance = &counted;
  }
  // With at most one usable account there is no second attempt: the request moves into the
  // arguments of the first instead of being copied.
  const auto accounts = provider::provider_accounts(*instance);
  const bool one_attempt =
      std::count_if(accounts.begin(), accounts.end(), [](const provider::ProviderAccount& a) { return a.enabled; }) <= 1;
  std::vector<std::string> tried;
  std::string failures;  // the unsubmitted rejections, joined by "；"
  for (;;) {
    std::optional<provider::ProviderAccount> account =
        provider::select_round_robin_account(*instance, m->target.wire_protocol, tried);
    if (!account || std::find(tried.begin(), tried.end(), account->id) != tried.end()) {
      if (failures.empty()) co_return model_error("供应商没有可用账号", code::kModelTargetUnavailable);
      co_return model_error("确认未提交后已尝试全部账号：" + failures, code::kDefinitelyNotSubmitted);
    }
    json arguments = one_attempt ? driver_arguments(m->target, m->spec, std::move(messages), std::move(options), *account)
                                 : driver_arguments(m->target, m->spec, messages, options, *account);
    auto attempting = attempt(m, std::move(arguments), account->id, deadline);
    std::optional<Attempt> attempted = co_await rt::timeout(left_until(deadline), std::move(attempting));
    if (!attempted) co_return answer_too_slow(m->limits);  // dropping the attempt stops its tool
    Attempt& outcome = *attempted;
    if (outcome.result) co_return std::move(*outcome.result);
    if (!failures.empty()) failures += "；";
    failures += *outcome.not_submitted;
    tried.push_back(std::move(account->id));
  }
}

}  // namespace

json driver_messages(const std::vector<ModelMessage>& messages) {
  json out = json::array();
  for (const auto& message : messages) out.push_back(vq::json::to_value(message));
  return out;
}

// Written straight from the definitions, as tools_document's value would be written (members
// in key order): a turn's offer makes it, and copying the schemas into a tree first cost more
// than writing them.
std::string driver_tools_text(const std::vector<ToolDefinition>& tools) {
  std::string out = "[";
  for (const ToolDefinition& tool : tools) {
    if (out.size() > 1) out += ',';
    out += R"({"description":)";
    vq::json::append_compact_string(out, tool.description);
    out += R"(,"name":)";
    vq::json::append_compact_string(out, tool.name);
    out += R"(,"parametersSchema":)";
    vq::json::append_compact(out, tool.parametersSchema);
    out += '}';
  }
  out += ']';
  return out;
}

json driver_options(const ModelRequest& request, const provider::ResolvedTarget& target) {
  return options_document(request, target);
}

json driver_arguments(const provider::ResolvedTarget& target, const extension::ProviderDriverSpec& spec,
                      json messages, json options, const provider::ProviderAccount& account) {
  json arguments = {{"modelId", target.model_id},
                    {"providerInstanceId", target.provider_instance_id},
                    {"wireProtocol", target.wire_protocol},
                    {"driverKey", spec.driver_key}};
  arguments["messages"] = std::move(messages);
  arguments["options"] = std::move(options);
  arguments["baseUrl"] = text_or_null(account.base_url);
  arguments["apiKey"] = text_or_null(account.key);
  arguments["proxy"] = text_or_null(account.proxy);
  return arguments;
}

DriverModel::DriverModel(DriverModelSetup setup)
    : setup_(std::make_shared<const DriverModelSetup>(std::move(setup))) {}

rt::Task<ModelResult<ModelStream>> DriverModel::start(ModelRequest request) {
  return start_driver_model(setup_, std::move(request));
}

}  // namespace vq::model
