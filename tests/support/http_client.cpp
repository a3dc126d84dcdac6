#include "support/http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace vq::test {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
}  // namespace

bool HttpReply::has_header(std::string_view name) const {
  const auto n = lower(name);
  for (const auto& [k, v] : headers)
    if (k == n) return true;
  return false;
}

std::string HttpReply::header(std::string_view name) const {
  const auto n = lower(name);
  for (const auto& [k, v] : headers)
    if (k == n) return v;
  return {};
}

HttpReply http_call(std::uint16_t port, const HttpCall& call) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});

  http::request<http::string_body> req{http::string_to_verb(call.method), call.target, 11};
  if (req.method() == http::verb::unknown) req.method_string(call.method);
  bool has_host = false;
  for (const auto& [k, v] : call.headers) has_host = has_host || lower(k) == "host";
  if (!has_host) req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [k, v] : call.headers) req.insert(k, v);
  req.set(http::field::connection, "close");
  req.body() = call.body;
  if (call.chunked)
    req.chunked(true);
  else if (!call.body.empty() || call.method == "POST" || call.method == "PUT")
    req.prepare_payload();
  http::write(socket, req);

  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  do {  // interim answers (100 Continue) come before the final one
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    parser.skip(call.method == "HEAD");
    http::read(socket, buffer, parser);
    res = parser.release();
  } while (res.result_int() / 100 == 1);

  HttpReply out;
  out.status = res.result_int();
  for (const auto& f : res) out.headers.emplace_back(lower(f.name_string()), std::string(f.value()));
  out.body = std::move(res.body());
  beast::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  return out;
}

}  // namespace vq::test

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vq::test {
namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

DaemonProcess::DaemonProcess(Options options) {
  static std::atomic<unsigned> counter{0};
  root_ = std::filesystem::temp_directory_path() /
          ("vq-daemon-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(root_);
  std::filesystem::create_directories(root_);
  data_dir_ = root_ / "data";
  output_file_ = root_ / "output.txt";

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    const auto name = kv.substr(0, kv.find('='));
    bool drop = false;
    for (const auto& u : options.unset_env) drop = drop || name == u;
    for (const auto& [k, v] : options.env) drop = drop || name == k;
    if (!drop) env.emplace_back(kv);
  }
  for (const auto& [k, v] : options.env) env.push_back(k + "=" + v);
  std::vector<std::string> args{VQ_DAEMON_BINARY, "--host", "127.0.0.1", "--port", "0", "--data-dir", data_dir_.string()};
  for (const auto& a : options.args) args.push_back(a);

  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + std::string(argv[0]));
  pid_ = pid;

  const std::string ready = "VELQUINE_DAEMON_READY http://127.0.0.1:";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto out = read_file(output_file_);
    if (auto at = out.find(ready); at != std::string::npos) {
      const auto start = at + ready.size();
      const auto end = out.find_first_not_of("0123456789", start);
      if (end != std::string::npos) {
        port_ = static_cast<std::uint16_t>(std::stoi(out.substr(start, end - start)));
        return;
      }
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("daemon exited before it was ready:\n" + out);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("daemon not ready in time:\n" + read_file(output_file_));
}

DaemonProcess::~DaemonProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 500 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::string DaemonProcess::output() const { return read_file(output_file_); }

std::string DaemonProcess::logs() const {
  std::string all;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(data_dir_ / "logs", ec)) all += read_file(e.path());
  return all;
}

}  // namespace vq::test
