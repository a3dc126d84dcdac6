#pragma once
// Whether an outbound transfer ends with its awaiter: a loopback upstream that trickles its answer
// (one byte every 250 ms, 100 s in all) is called through `task`, which is awaited under a short
// time-out and so given up; the upstream must then see the connection closed within a few
// seconds, long before the transfer's own time limit.
#include "common/runtime/runtime.hpp"
#include "support/loopback_http_server.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vq::test {

// Makes `server` trickle its answer at `path`.
inline void trickle_at(LoopbackHttpServer& server, std::string path) {
  ScriptedResponse trickle;
  trickle.chunks.assign(400, "x");
  trickle.chunk_delay = std::chrono::milliseconds(250);
  server.on(std::move(path), trickle);
}

// Empty when `task`, given up after `patience`, was let go by the upstream within `within`;
// else what went wrong.
inline std::string given_up_transfer_outcome(rt::Runtime& runtime, LoopbackHttpServer& server, rt::Task<void> task,
                                             std::chrono::milliseconds patience = std::chrono::seconds(1),
                                             std::chrono::milliseconds within = std::chrono::seconds(3)) {
  const std::size_t closed = server.closed_connections();
  const std::size_t opened = server.connections();
  if (runtime.block_on(rt::timeout(patience, std::move(task)))) return "the transfer ended before it was given up";
  if (server.connections() == opened) return "no transfer reached the upstream";
  const auto until = std::chrono::steady_clock::now() + within;
  while (server.closed_connections() == closed && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (server.closed_connections() == closed) return "the transfer outlived its awaiter";
  return {};
}

}  // namespace vq::test
