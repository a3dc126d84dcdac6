#include "support/fake_openai_server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace vq::test {
namespace {

using nlohmann::json;

std::string event(const json& data) { return "data: " + data.dump() + "\n\n"; }

json chunk(std::string_view model, json choices) {
  return json{{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"}, {"model", model}, {"choices", std::move(choices)}};
}

json delta_choice(json delta) { return json::array({json{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", nullptr}}}); }

}  // namespace

FakeChatAnswer FakeChatAnswer::streamed_text(std::vector<std::string> pieces) {
  FakeChatAnswer a;
  a.text = std::move(pieces);
  return a;
}

FakeChatAnswer FakeChatAnswer::calling(std::vector<FakeToolCall> calls) {
  FakeChatAnswer a;
  a.tool_calls = std::move(calls);
  a.finish_reason = "tool_calls";
  return a;
}

FakeChatAnswer FakeChatAnswer::http_error(int status, std::string body) {
  FakeChatAnswer a;
  a.status = status;
  a.error_body = std::move(body);
  return a;
}

std::vector<std::string> sse_chunks(const FakeChatAnswer& answer, std::string_view model) {
  std::vector<std::string> out;
  out.push_back(event(chunk(model, delta_choice(json{{"role", "assistant"}, {"content", ""}}))));
  for (const auto& piece : answer.text) out.push_back(event(chunk(model, delta_choice(json{{"content", piece}}))));
  for (std::size_t i = 0; i < answer.tool_calls.size(); ++i) {
    const auto& call = answer.tool_calls[i];
    const json head{{"index", i}, {"id", call.id}, {"type", "function"}, {"function", {{"name", call.name}, {"arguments", ""}}}};
    out.push_back(event(chunk(model, delta_choice(json{{"tool_calls", json::array({head})}}))));
    for (const auto& piece : call.argument_pieces) {
      const json part{{"index", i}, {"function", {{"arguments", piece}}}};
      out.push_back(event(chunk(model, delta_choice(json{{"tool_calls", json::array({part})}}))));
    }
  }
  if (answer.cut) return out;
  out.push_back(event(chunk(model, json::array({json{{"index", 0}, {"delta", json::object()}, {"finish_reason", answer.finish_reason}}}))));
  if (answer.usage) {
    json usage{{"prompt_tokens", answer.usage->prompt_tokens},
               {"completion_tokens", answer.usage->completion_tokens},
               {"total_tokens", answer.usage->prompt_tokens + answer.usage->completion_tokens}};
    if (answer.usage->cached_tokens) usage["prompt_tokens_details"] = {{"cached_tokens", *answer.usage->cached_tokens}};
    json last = chunk(model, json::array());
    last["usage"] = usage;
    out.push_back(event(last));
  }
  out.push_back("data: [DONE]\n\n");
  return out;
}

namespace {

struct Script {
  mutable std::mutex mutex;
  std::deque<FakeChatAnswer> answers;
  std::vector<std::string> models{"fake-model"};
  int models_status = 200;

  ScriptedResponse chat(const RecordedRequest& request) {
    FakeChatAnswer answer = FakeChatAnswer::streamed_text({"ok"});
    {
      std::lock_guard lock(mutex);
      if (!answers.empty()) {
        answer = std::move(answers.front());
        answers.pop_front();
      }
    }
    ScriptedResponse r;
    if (answer.status != 200) {
      r.status = answer.status;
      r.headers = {{"Content-Type", "application/json"}};
      r.body = answer.error_body;
      return r;
    }
    const json body = json::parse(request.body, nullptr, false);
    const std::string model = body.is_object() && body.value("model", json()).is_string() ? body["model"].get<std::string>() : "";
    r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
    r.chunks = sse_chunks(answer, model);
    r.chunk_delay = answer.chunk_delay;
    r.cut_mid_body = answer.cut;
    return r;
  }

  ScriptedResponse list_models() const {
    std::lock_guard lock(mutex);
    ScriptedResponse r;
    r.status = models_status;
    r.headers = {{"Content-Type", "application/json"}};
    if (models_status != 200) {
      r.body = json{{"error", {{"message", "models are not available"}, {"type", "fake_error"}}}}.dump();
      return r;
    }
    json data = json::array();
    for (const auto& id : models) data.push_back({{"id", id}, {"object", "model"}, {"owned_by", "fake"}});
    r.body = json{{"object", "list"}, {"data", data}}.dump();
    return r;
  }
};

}  // namespace

struct FakeOpenAiServer::Impl {
  // Declared first so that it outlives the server threads, which are joined when `http` goes.
  std::shared_ptr<Script> script = std::make_shared<Script>();
  LoopbackHttpServer http;
};

FakeOpenAiServer::FakeOpenAiServer() : impl_(std::make_unique<Impl>()) {
  auto script = impl_->script;
  impl_->http.on("/v1/chat/completions", [script](const RecordedRequest& request) { return script->chat(request); });
  impl_->http.on("/v1/models", [script](const RecordedRequest&) { return script->list_models(); });
}

FakeOpenAiServer::~FakeOpenAiServer() = default;

std::uint16_t FakeOpenAiServer::port() const { return impl_->http.port(); }

std::string FakeOpenAiServer::base_url() const { return impl_->http.url("/v1"); }

void FakeOpenAiServer::push_answer(FakeChatAnswer answer) {
  std::lock_guard lock(impl_->script->mutex);
  impl_->script->answers.push_back(std::move(answer));
}

void FakeOpenAiServer::set_models(std::vector<std::string> ids, int status) {
  std::lock_guard lock(impl_->script->mutex);
  impl_->script->models = std::move(ids);
  impl_->script->models_status = status;
}

std::vector<RecordedRequest> FakeOpenAiServer::requests() const { return impl_->http.requests(); }

std::vector<std::string> FakeOpenAiServer::chat_bodies() const {
  std::vector<std::string> out;
  for (const auto& r : impl_->http.requests()) {
    if (r.path == "/v1/chat/completions") out.push_back(r.body);
  }
  return out;
}

std::string FakeOpenAiServer::refusing_base_url() {
  // Bind an ephemeral port and close it again without listening: connecting is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1";
}

}  // namespace vq::test
