#pragma once
// A small blocking HTTP/1.1 client for tests: one request per connection, on loopback.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vq::test {

struct HttpAnswer {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  bool has_header(std::string_view name) const;
  // The first value of the header, "" when absent.
  std::string header(std::string_view name) const;
};

struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;  // a "host" given here replaces the default
  std::string body;
  bool chunked = false;  // send the body with chunked transfer coding
};

// Sends `call` to 127.0.0.1:`port` and reads the answer (no body is expected for HEAD).
// Throws on a connection failure.
HttpAnswer http_call(std::uint16_t port, const HttpCall& call);

}  // namespace vq::test

