#pragma once
// Black-box waits for a turn's answer in a session's history. While a turn streams, the first
// history page ends with its provisional message (metadata "streaming": true), whose text can
// already equal the whole answer; only the stored message of an ended turn is the answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/http_client.hpp"

namespace vq::test {

// Whether a history message is a running turn's provisional message.
inline bool is_streaming_draft(const nlohmann::json& message) {
  const auto meta = nlohmann::json::parse(message.value("metadataJson", "null"), nullptr, false);
  return meta.is_object() && meta.value("streaming", false) == true;
}

// Whether a history message is a stored assistant message of an ended turn: the turn's outcome
// ("completed", "failed", ...) is its "status".
inline bool is_ended_answer(const nlohmann::json& message) {
  return message.is_object() && message.value("role", "") == "assistant" && message.contains("status") &&
         !is_streaming_draft(message);
}

// The first history page of a session, read with the token as a bearer header; null when the
// answer is no JSON.
inline nlohmann::json history_page(std::uint16_t port, const std::string& token, const std::string& session_id) {
  const auto answer = http_call(port, {"POST", "/api/rpc/session/chat/history",
                                       {{"content-type", "application/json"}, {"authorization", "Bearer " + token}},
                                       nlohmann::json{{"sessionId", session_id}}.dump()});
  return nlohmann::json::parse(answer.body, nullptr, false);
}

// The history's stored assistant message of an ended turn, with `content` when given; null (and
// a test failure) when none comes within `limit` (a first turn compiles the driver, slow on a busy
// machine). A page that holds a long answer costs the daemon and the test time to make and read,
// so the polls space out with it rather than take the machine from the turn they wait for.
inline nlohmann::json wait_for_assistant(std::uint16_t port, const std::string& token, const std::string& session_id,
                                         const std::optional<std::string>& content = std::nullopt,
                                         std::chrono::seconds limit = std::chrono::seconds(60)) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  nlohmann::json last;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto polled = std::chrono::steady_clock::now();
    last = history_page(port, token, session_id);
    if (last.is_object() && last["messages"].is_array())
      for (const auto& message : last["messages"])
        if (is_ended_answer(message) && (!content || message.value("content", "") == *content)) return message;
    std::this_thread::sleep_for(std::max<std::chrono::steady_clock::duration>(
        100ms, std::min<std::chrono::steady_clock::duration>(2s, 3 * (std::chrono::steady_clock::now() - polled))));
  }
  ADD_FAILURE() << "no stored assistant message of an ended turn within " << limit.count()
                << " s; last history: " << last.dump().substr(0, 4096);
  return nullptr;
}

}  // namespace vq::test
