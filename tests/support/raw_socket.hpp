#pragma once
// Raw TCP exchanges with the daemon on loopback, for requests a client library would refuse
// to send or would repair (malformed heads, partial requests, many open connections).
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vq::test {

// Connects, sends `bytes` and reads until the peer closes or `limit` passes. A send or read
// failure ends the exchange with what was read so far.
std::string raw_exchange(std::uint16_t port, std::string_view bytes,
                         std::chrono::milliseconds limit = std::chrono::seconds(10));
// The status of an HTTP answer ("HTTP/1.1 400 ..." gives 400); 0 when there is none.
unsigned status_of(std::string_view answer);

// A connected socket (file descriptor) that has sent `bytes`; -1 when the connection failed.
int open_and_send(std::uint16_t port, std::string_view bytes);
// Reads from `fd` until the peer closes or `limit` passes; `closed` tells which.
std::string read_until_closed(int fd, std::chrono::milliseconds limit, bool* closed = nullptr);
// Whether the server on loopback `port` still holds its end of the client socket `fd`, seen
// without reading: an end it closed lingers in the kernel (while what it sent waits for a client
// that reads nothing) but belongs to no process any more.
bool server_end_held(std::uint16_t port, int fd);

}  // namespace vq::test
