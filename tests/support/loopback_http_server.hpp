#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for tests: handlers per path answer with a status,
// headers and a body (whole, or chunked piece by piece with delays, optionally cut off
// mid-body), and every request it got is recorded. It listens on an ephemeral port and
// serves on threads of its own; connections are kept alive between requests.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vq::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // as on the request line: path and query
  std::string path;    // the target without its query
  HeaderList headers;  // names as sent
  std::string body;    // de-chunked

  // The first value of the header (name compared ignoring ASCII case), "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

struct ScriptedResponse {
  int status = 200;
  HeaderList headers = {};  // sent as given; Content-Length / Transfer-Encoding are added when missing
  // Sent with a Content-Length when `chunks` is empty.
  std::string body = {};
  // When not empty: the body in chunked transfer coding, one write per chunk, each preceded
  // by `chunk_delay`.
  std::vector<std::string> chunks = {};
  std::chrono::milliseconds chunk_delay{0};
  // Close the connection after the chunks (no final chunk) or after half of `body`.
  bool cut_mid_body = false;
  // Wait this long before sending anything.
  std::chrono::milliseconds delay{0};

  // A whole answer: the status, headers and body, nothing delayed or cut.
  static ScriptedResponse whole(int status, HeaderList headers, std::string body) {
    ScriptedResponse r;
    r.status = status;
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
  }
};

using RequestHandler = std::function<ScriptedResponse(const RecordedRequest&)>;

class LoopbackHttpServer {
 public:
  LoopbackHttpServer();
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" followed by `path_and_query`.
  std::string url(std::string_view path_and_query = "/") const;

  // Answers requests whose path equals `path` (query ignored); replaces an earlier handler.
  // Paths without a handler get 404.
  void on(std::string path, RequestHandler handler);
  void on(std::string path, ScriptedResponse response);

  // Every request received so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  // The number of connections accepted so far.
  std::size_t connections() const;
  // The number of connections the server has stopped serving: the peer went away, or the
  // answer was cut off.
  std::size_t closed_connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vq::test
