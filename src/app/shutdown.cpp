#include "app/shutdown.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "common/log/daily_log.hpp"
#include "common/log/log.hpp"

namespace vq::app {

namespace {
constexpr std::string_view kLogTarget = "velquined_app::shutdown";
}

struct ShutdownSignals::Impl {
  explicit Impl(boost::asio::any_io_executor ex) : set(std::move(ex)) {}
  boost::asio::signal_set set;
};

ShutdownSignals::ShutdownSignals() : impl_(std::make_shared<Impl>(rt::Runtime::current().executor())) {
  impl_->set.add(SIGTERM);
  impl_->set.add(SIGINT);
}

ShutdownSignals::~ShutdownSignals() = default;

rt::Task<int> wait_for_shutdown_signal(std::shared_ptr<ShutdownSignals> signals) {
  auto impl = signals->impl_;
  const int n = co_await impl->set.async_wait(boost::asio::use_awaitable);
  co_return n;
}

void arm_shutdown_watchdog(std::chrono::steady_clock::duration budget, std::function<void()> end) {
  static std::once_flag armed;
  std::call_once(armed, [&] {
    const auto deadline = std::chrono::steady_clock::now() + budget;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(budget).count();
    // Its own thread, never joined and owning what it uses: it may still be waiting while the
    // process ends in order, and must not touch anything a static destructor frees.
    std::thread([deadline, seconds, end = std::move(end)] {
      std::this_thread::sleep_until(deadline);
      log::warn(kLogTarget, "shutdown did not end within " + std::to_string(seconds) +
                                "s; ending the process with work still running");
      if (end) {
        end();
        return;
      }
      log::flush();
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(0);
    }).detach();
  });
}

rt::Task<void> shutdown_background_tasks(std::vector<rt::JoinHandle<void>> tasks,
                                         std::chrono::steady_clock::duration grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (auto& task : tasks) {
    std::exception_ptr failure;
    bool ended = false;
    const auto now = std::chrono::steady_clock::now();
    if (now < deadline) {
      try {
        ended = co_await rt::timeout(deadline - now, task.join());
      } catch (const std::exception&) {
        ended = true;
        failure = std::current_exception();
      }
    }
    if (!ended) {
      // Whatever an aborted task ends with is the abort taking effect (a loop racing two waits
      // ends with both of them cancelled), not a fault of its own.
      task.abort();
      try {
        co_await task.join();
      } catch (const std::exception&) {
      }
      continue;
    }
    if (!failure) continue;
    try {
      std::rethrow_exception(failure);
    } catch (const rt::TaskAborted&) {
    } catch (const std::exception& e) {
      log::error(kLogTarget, "background task panicked", {{"error", e.what()}});
    }
  }
}

}  // namespace vq::app
