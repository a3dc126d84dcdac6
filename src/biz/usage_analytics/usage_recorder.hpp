#pragma once
// Records every finished model request of the chat turns into the analytics database, off
// the turns' path: requests wait in a bounded queue and one writer thread stores them in
// batches (one transaction each). A full queue drops the request with a counted warning; the
// turn never waits.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "domain/session/model_request_usage_sink.hpp"
#include "infra/analytics_store/analytics_store.hpp"

namespace vq::analytics {

class UsageDashboard;

class UsageRecorder final : public session::ModelRequestUsageSink {
 public:
  struct Options {
    std::size_t queue_capacity = 10'000;
    // Large batches only form when the queue is deep; writing 4,096 calls in one transaction
    // costs about a sixth less CPU per call than eight transactions of 512.
    std::size_t batch_limit = 4096;
    // The writer copies the database's write-ahead log into the file once it has been idle
    // this long after a write, so batches never wait for the disk.
    std::chrono::milliseconds checkpoint_delay = std::chrono::seconds(2);
  };
  struct Stats {
    std::uint64_t recorded = 0;   // calls the store accepted
    std::uint64_t failed = 0;     // calls the store refused
    std::uint64_t dropped = 0;    // requests refused because the queue was full
    std::uint64_t batches = 0;
    std::uint64_t checkpoints = 0;
  };

  explicit UsageRecorder(std::shared_ptr<UsageDashboard> dashboard);
  UsageRecorder(std::shared_ptr<UsageDashboard> dashboard, Options options);
  ~UsageRecorder() override;

  void model_request_finished(session::FinishedModelRequest request) noexcept override;

  // Blocks until everything queued before the call is written (tests, shutdown).
  void flush();
  // Writes what is queued, then stops the writer; later requests are dropped.
  void stop();
  Stats stats() const;
  // Requests waiting for the writer.
  std::size_t pending() const;

 private:
  void run();
  void write_batch(std::vector<session::FinishedModelRequest>& batch);
  void checkpoint();

  std::shared_ptr<UsageDashboard> dashboard_;
  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<session::FinishedModelRequest> queue_;
  std::uint64_t enqueued_ = 0, written_ = 0;
  bool stopping_ = false;
  std::atomic<std::uint64_t> recorded_{0}, failed_{0}, dropped_{0}, batches_{0}, checkpoints_{0};
  bool checkpoint_due_ = false;  // written since the last checkpoint (writer thread only)
  std::thread writer_;
};

}  // namespace vq::analytics
