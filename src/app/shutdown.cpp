#include "app/shutdown.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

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
      task.abort();
      try {
        co_await task.join();
      } catch (const std::exception&) {
        failure = std::current_exception();
      }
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
