#include "biz/tool/shell/running_command.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <stdexcept>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/process/group_leader.hpp"
#include "common/process/port_fence.hpp"
#include "common/util/unicode.hpp"

namespace vq::tool::shell {
namespace {

namespace asio = boost::asio;

rt::Task<void> read_into(int raw_fd, std::shared_ptr<OutputCapture> capture) {
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor from(ex, raw_fd);
  std::array<char, 8192> buf;
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await from.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // end of file, or the pipe failed: nothing more to capture either way
    std::lock_guard lock(capture->mu);
    capture->seen += n;
    const std::size_t room = kCaptureLimit - capture->bytes.size();
    capture->bytes.append(buf.data(), std::min(n, room));
    if (n > room) capture->truncated = true;
  }
}

rt::Task<void> wait_readable(int raw_fd) {
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor d(ex, ::dup(raw_fd));
  co_await d.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
}

std::string text_of(const std::shared_ptr<OutputCapture>& c) {
  std::lock_guard lock(c->mu);
  return capture_to_text(c->bytes, c->truncated);
}

}  // namespace

std::string capture_to_text(std::string_view bytes, bool truncated) {
  std::string text = utf8_lossy(bytes);
  if (!truncated) return text;
  std::size_t cut = std::min(text.size(), kCaptureLimit - kTruncationNote.size());
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += kTruncationNote;
  return text;
}

std::shared_ptr<RunningCommand> RunningCommand::start(process::SpawnRequest request) {
  request.own_process_group = true;
  process::SpawnedChild spawned;
  if (auto unavailable = process::run_fenced([&] { spawned = process::spawn_child(request); }))
    throw std::runtime_error(*unavailable);
  std::shared_ptr<RunningCommand> cmd(new RunningCommand());
  cmd->pid_ = spawned.pid;
  cmd->child_ = std::make_unique<process::ChildProcess>(spawned.pid, true);
  cmd->pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, spawned.pid, 0)));
  const pid_t g = ::getpgid(spawned.pid);
  if (g >= 2 && g != ::getpgrp()) cmd->group_ = g;
  spawned.stdin_fd.reset();  // the command reads no input: end of file at once
  cmd->out_reader_ = rt::spawn(read_into(spawned.stdout_fd.release(), cmd->out_));
  cmd->err_reader_ = rt::spawn(read_into(spawned.stderr_fd.release(), cmd->err_));
  return cmd;
}

RunningCommand::~RunningCommand() {
  out_reader_.abort();
  err_reader_.abort();
  // ChildProcess kills the group and reaps a child that was not seen to exit.
}

bool RunningCommand::exited() {
  std::lock_guard lock(child_mu_);
  return child_->try_wait();
}

rt::Task<bool> RunningCommand::wait_exit(std::chrono::milliseconds limit) {
  if (exited()) co_return true;
  if (pidfd_.valid()) {
    auto wait = wait_readable(pidfd_.get());
    co_await rt::timeout(limit, std::move(wait));
    co_return exited();
  }
  // No pidfd (old kernel): look every few milliseconds.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!exited()) {
    if (std::chrono::steady_clock::now() >= end) co_return false;
    co_await rt::sleep(std::chrono::milliseconds(5));
  }
  co_return true;
}

std::optional<int> RunningCommand::exit_code() {
  std::lock_guard lock(child_mu_);
  if (!child_->try_wait()) return std::nullopt;
  if (auto c = child_->exit_code()) return *c;
  return -1;
}

void RunningCommand::signal_group(int sig) noexcept {
  if (group_) process::signal_process_group(*group_, sig);
}

void RunningCommand::kill_group() noexcept { signal_group(SIGKILL); }

void RunningCommand::kill_and_reap() noexcept {
  std::lock_guard lock(child_mu_);
  if (child_->try_wait()) return;
  child_->kill();
  // A killed child ends within moments; reaping it here leaves no zombie.
  while (!child_->try_wait()) ::usleep(1000);
}

rt::Task<void> RunningCommand::finish_readers(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (auto* r : {&out_reader_, &err_reader_}) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() > 0 && !r->is_finished()) {
      auto join = r->join();
      try {
        co_await rt::timeout(left, std::move(join));
      } catch (...) {
      }
    }
    r->abort();
  }
}

std::string RunningCommand::stdout_text() const { return text_of(out_); }
std::string RunningCommand::stderr_text() const { return text_of(err_); }

bool RunningCommand::truncated() const {
  std::lock_guard a(out_->mu);
  std::lock_guard b(err_->mu);
  return out_->truncated || err_->truncated;
}

std::size_t RunningCommand::captured_bytes() const {
  std::lock_guard a(out_->mu);
  std::lock_guard b(err_->mu);
  return out_->seen + err_->seen;
}

}  // namespace vq::tool::shell
