#pragma once
// A scripted OpenAI-compatible service for tests, on the loopback HTTP server: POST
// /v1/chat/completions answers with the next scripted answer as server-sent events
// (text deltas, tool calls in pieces, finish reason, usage, "data: [DONE]"), or with an
// HTTP error before any byte, or with a stream cut before its end; GET /v1/models lists
// the scripted models. Every request is recorded.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_http_server.hpp"

namespace vq::test {

struct FakeToolCall {
  std::string id;
  std::string name;
  // The arguments text as the service streams it, piece by piece (joined: a JSON object).
  std::vector<std::string> argument_pieces;
};

struct FakeUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::optional<std::uint32_t> cached_tokens;
};

struct FakeChatAnswer {
  std::vector<std::string> text;  // one content delta per element, in order
  std::vector<FakeToolCall> tool_calls;
  std::string finish_reason = "stop";
  std::optional<FakeUsage> usage;  // sent after the finish chunk, as the OpenAI API does
  // Other than 200: this status and `error_body` are the whole answer (nothing streamed).
  int status = 200;
  std::string error_body;
  // Close the connection after the deltas: no finish reason, no usage, no "[DONE]".
  bool cut = false;
  std::chrono::milliseconds chunk_delay{0};

  // A plain text answer streamed in `pieces`.
  static FakeChatAnswer streamed_text(std::vector<std::string> pieces);
  // An answer that only calls tools.
  static FakeChatAnswer calling(std::vector<FakeToolCall> calls);
  // An HTTP error answer before any byte of a stream.
  static FakeChatAnswer http_error(int status, std::string body);
};

// The server-sent events of an answer, one element per write.
std::vector<std::string> sse_chunks(const FakeChatAnswer& answer, std::string_view model);

class FakeOpenAiServer {
 public:
  FakeOpenAiServer();
  ~FakeOpenAiServer();
  FakeOpenAiServer(const FakeOpenAiServer&) = delete;
  FakeOpenAiServer& operator=(const FakeOpenAiServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>/v1", the base URL a provider is configured with.
  std::string base_url() const;

  // Chat requests take the scripted answers in order; once they are used up every further
  // request gets the streamed text "ok".
  void push_answer(FakeChatAnswer answer);
  // The models GET /v1/models lists (initially "fake-model"); `status` other than 200
  // answers that status with an error body instead.
  void set_models(std::vector<std::string> ids, int status = 200);

  std::vector<RecordedRequest> requests() const;
  // The bodies of the chat requests received so far, in order.
  std::vector<std::string> chat_bodies() const;

  // A loopback base URL on which nothing listens (connections are refused).
  static std::string refusing_base_url();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vq::test
