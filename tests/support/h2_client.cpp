#include "support/h2_client.hpp"

#include <nghttp2/nghttp2.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace vq::test::h2 {

struct ClientCallbacks {
  static Client& of(void* user) { return *static_cast<Client*>(user); }

  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* user) {
    Client& c = of(user);
    auto& s = c.streams_[id];
    const std::size_t n = std::min(length, s.body.size() - s.at);
    if (n == 0 && !s.end) return NGHTTP2_ERR_DEFERRED;  // held back for good
    std::memcpy(buf, s.body.data() + s.at, n);
    s.at += n;
    c.sent_ += n;
    if (s.at == s.body.size() && s.end) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status")
      of(user).streams_[frame->hd.stream_id].result.status.assign(reinterpret_cast<const char*>(value), valuelen);
    return 0;
  }
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                     void* user) {
    of(user).streams_[id].result.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
    auto& r = of(user).streams_[id].result;
    r.closed = true;
    r.close_code = code;
    return 0;
  }
  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_GOAWAY) of(user).goaway_ = frame->goaway.error_code;
    return 0;
  }
};

Client::Client(std::uint16_t port, std::vector<std::pair<std::int32_t, std::uint32_t>> settings) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &ClientCallbacks::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &ClientCallbacks::on_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &ClientCallbacks::on_close);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &ClientCallbacks::on_frame);
  nghttp2_session_client_new(&session_, cbs, this);
  nghttp2_session_callbacks_del(cbs);
  std::vector<nghttp2_settings_entry> iv;
  for (auto [id, value] : settings) iv.push_back({id, value});
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv.data(), iv.size());
}

Client::~Client() {
  if (session_) nghttp2_session_del(session_);
  if (fd_ >= 0) ::close(fd_);
}

std::int32_t Client::submit(const Request& r) {
  std::vector<std::pair<std::string, std::string>> fields = {
      {":method", r.method}, {":scheme", "http"}, {":path", r.path}, {":authority", "127.0.0.1"}};
  fields.insert(fields.end(), r.headers.begin(), r.headers.end());
  std::vector<nghttp2_nv> nva;
  for (auto& [n, v] : fields)
    nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()), n.size(),
                   v.size(), NGHTTP2_NV_FLAG_NONE});
  nghttp2_data_provider provider{};
  provider.read_callback = &ClientCallbacks::read_body;
  const bool has_body = !r.body.empty() || !r.end;
  const std::int32_t id =
      nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), has_body ? &provider : nullptr, nullptr);
  if (id > 0) {
    streams_[id] = Stream{r.body, 0, r.end, {}};
    order_[id] = order_.size();
  }
  return id;
}

void Client::flush() {
  for (;;) {
    if (out_.empty()) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) return;
      out_.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    const auto n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the socket is full (or gone): later
    out_.erase(0, static_cast<std::size_t>(n));
  }
}

void Client::pump(std::chrono::milliseconds wait) {
  if (fd_ < 0 || ended_) return;
  flush();
  pollfd p{fd_, POLLIN, 0};
  if (!out_.empty()) p.events |= POLLOUT;
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
  if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
    char buf[65536];
    for (;;) {
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        ended_ = true;
        return;
      }
      if (n < 0) break;
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buf), static_cast<std::size_t>(n)) < 0) {
        ended_ = true;
        return;
      }
    }
  }
  flush();
}

bool Client::run(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && !ended_ && fd_ >= 0 && std::chrono::steady_clock::now() < deadline) pump(std::chrono::milliseconds(20));
  return done();
}

bool Client::all_closed() const {
  return std::all_of(streams_.begin(), streams_.end(), [](const auto& e) { return e.second.result.closed; });
}

std::uint32_t Client::remote_setting(std::int32_t id) const {
  return nghttp2_session_get_remote_settings(session_, static_cast<nghttp2_settings_id>(id));
}

}  // namespace vq::test::h2
