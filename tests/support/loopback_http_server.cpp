#include "support/loopback_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vq::test {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const char* reason_of(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Buffered reading from one connection; false once the peer is gone.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  bool line(std::string& out) {
    for (;;) {
      auto at = buf_.find("\r\n");
      if (at != std::string::npos) {
        out = buf_.substr(0, at);
        buf_.erase(0, at + 2);
        return true;
      }
      if (!fill()) return false;
    }
  }
  bool exactly(std::size_t n, std::string& out) {
    while (buf_.size() < n)
      if (!fill()) return false;
    out.append(buf_, 0, n);
    buf_.erase(0, n);
    return true;
  }

 private:
  bool fill() {
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  std::string buf_;
};

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool read_request(Reader& in, int fd, RecordedRequest& req) {
  std::string line;
  do {
    if (!in.line(line)) return false;
  } while (line.empty());
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.path = req.target.substr(0, req.target.find('?'));
  for (;;) {
    if (!in.line(line)) return false;
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    req.headers.emplace_back(line.substr(0, colon), std::string(trim(std::string_view(line).substr(colon + 1))));
  }
  if (iequals(req.header("expect"), "100-continue") && !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
  if (iequals(req.header("transfer-encoding"), "chunked")) {
    for (;;) {
      if (!in.line(line)) return false;
      std::size_t size = std::stoul(line, nullptr, 16);
      if (size == 0) {
        do {
          if (!in.line(line)) return false;
        } while (!line.empty());
        break;
      }
      if (!in.exactly(size, req.body) || !in.line(line)) return false;
    }
  } else if (req.has_header("content-length")) {
    if (!in.exactly(std::stoul(req.header("content-length")), req.body)) return false;
  }
  return true;
}

bool has_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return true;
  return false;
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return "";
}

bool RecordedRequest::has_header(std::string_view name) const { return test::has_header(headers, name); }

struct LoopbackHttpServer::Impl {
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::thread acceptor;

  mutable std::mutex mu;
  std::condition_variable stop_cv;
  bool stopping = false;
  std::map<std::string, RequestHandler> handlers;
  std::vector<RecordedRequest> requests;
  std::vector<int> connection_fds;
  std::vector<std::thread> connection_threads;
  std::size_t closed = 0;

  // Sleeps unless the server stops first; false when it stops.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    return !stop_cv.wait_for(lk, d, [&] { return stopping; });
  }

  void accept_loop() {
    for (;;) {
      pollfd p{listen_fd, POLLIN, 0};
      if (::poll(&p, 1, 50) < 0) return;
      {
        std::lock_guard lk(mu);
        if (stopping) return;
      }
      if (!(p.revents & POLLIN)) continue;
      int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lk(mu);
      if (stopping) {
        ::close(fd);
        return;
      }
      connection_fds.push_back(fd);
      connection_threads.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    Reader in(fd);
    for (;;) {
      RecordedRequest req;
      try {
        if (!read_request(in, fd, req)) break;
      } catch (const std::exception&) {  // a malformed size or length
        break;
      }
      RequestHandler handler;
      {
        std::lock_guard lk(mu);
        requests.push_back(req);
        auto it = handlers.find(req.path);
        if (it != handlers.end()) handler = it->second;
      }
      ScriptedResponse resp;
      if (handler) {
        resp = handler(req);
      } else {
        resp.status = 404;
        resp.body = "no handler for " + req.path;
      }
      if (!respond(fd, req, resp)) break;
    }
    ::shutdown(fd, SHUT_RDWR);
    std::lock_guard lk(mu);
    ++closed;
  }

  // False when the connection is to be closed.
  bool respond(int fd, const RecordedRequest& req, const ScriptedResponse& resp) {
    if (resp.delay.count() > 0 && !pause(resp.delay)) return false;
    const bool chunked = !resp.chunks.empty();
    const bool head = req.method == "HEAD";
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason_of(resp.status) + "\r\n";
    for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
    if (chunked && !has_header(resp.headers, "transfer-encoding")) out += "Transfer-Encoding: chunked\r\n";
    if (!chunked && !has_header(resp.headers, "content-length"))
      out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
    out += "\r\n";
    if (head) return send_all(fd, out);
    if (!chunked) {
      if (resp.cut_mid_body) {
        out.append(resp.body, 0, resp.body.size() / 2);
        send_all(fd, out);
        return false;
      }
      return send_all(fd, out + resp.body);
    }
    if (!send_all(fd, out)) return false;
    for (const std::string& chunk : resp.chunks) {
      if (resp.chunk_delay.count() > 0 && !pause(resp.chunk_delay)) return false;
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
      if (chunk.empty()) continue;  // an empty chunk would end the body
      if (!send_all(fd, std::string(size) + chunk + "\r\n")) return false;
    }
    if (resp.cut_mid_body) return false;
    return send_all(fd, "0\r\n\r\n");
  }
};

LoopbackHttpServer::LoopbackHttpServer() : impl_(std::make_unique<Impl>()) {
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl_->listen_fd < 0) throw std::runtime_error("loopback server: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listen_fd, 64) != 0) {
    ::close(impl_->listen_fd);
    throw std::runtime_error(std::string("loopback server: bind/listen failed: ") + std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->port = ntohs(addr.sin_port);
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
    for (int fd : impl_->connection_fds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->stop_cv.notify_all();
  impl_->acceptor.join();
  // No new connection threads can appear now.
  for (std::thread& t : impl_->connection_threads) t.join();
  for (int fd : impl_->connection_fds) ::close(fd);
  ::close(impl_->listen_fd);
}

std::uint16_t LoopbackHttpServer::port() const { return impl_->port; }

std::string LoopbackHttpServer::url(std::string_view path_and_query) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path_and_query);
}

void LoopbackHttpServer::on(std::string path, RequestHandler handler) {
  std::lock_guard lk(impl_->mu);
  impl_->handlers[std::move(path)] = std::move(handler);
}

void LoopbackHttpServer::on(std::string path, ScriptedResponse response) {
  on(std::move(path), [response = std::move(response)](const RecordedRequest&) { return response; });
}

std::vector<RecordedRequest> LoopbackHttpServer::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

std::size_t LoopbackHttpServer::connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->connection_fds.size();
}

std::size_t LoopbackHttpServer::closed_connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->closed;
}

}  // namespace vq::test
