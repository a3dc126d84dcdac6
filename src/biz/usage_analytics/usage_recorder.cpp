// The queue and writer thread of usage recording.
#include "biz/usage_analytics/usage_recorder.hpp"

#include <pthread.h>

#include "biz/usage_analytics/call_records.hpp"
#include "biz/usage_analytics/dashboard.hpp"
#include "common/log/log.hpp"

namespace vq::analytics {
namespace {

constexpr std::string_view kTarget = "velquined_biz::usage_analytics::recorder";

}  // namespace

UsageRecorder::UsageRecorder(std::shared_ptr<UsageDashboard> dashboard)
    : UsageRecorder(std::move(dashboard), Options{}) {}

UsageRecorder::UsageRecorder(std::shared_ptr<UsageDashboard> dashboard, Options options)
    : dashboard_(std::move(dashboard)), options_(options) {
  writer_ = std::thread([this] { run(); });
  ::pthread_setname_np(writer_.native_handle(), "velquine-usage");
}

UsageRecorder::~UsageRecorder() { stop(); }

void UsageRecorder::model_request_finished(session::FinishedModelRequest request) noexcept {
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    if (!stopping_ && queue_.size() < options_.queue_capacity) {
      queue_.push_back(std::move(request));
      ++enqueued_;
      wake_.notify_one();
      return;
    }
    dropped = ++dropped_;
  }
  // One line for the first drop and then one per thousand, so a stuck writer cannot flood the log.
  if (dropped == 1 || dropped % 1000 == 0)
    log::warn(kTarget, "usage recording queue full; request dropped", {{"dropped_total", dropped}});
}

void UsageRecorder::flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = enqueued_;
  drained_.wait(lock, [&] { return written_ >= target || (stopping_ && !writer_.joinable()); });
}

void UsageRecorder::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
  drained_.notify_all();
}

UsageRecorder::Stats UsageRecorder::stats() const {
  return Stats{recorded_.load(), failed_.load(), dropped_.load(), batches_.load(), checkpoints_.load()};
}

std::size_t UsageRecorder::pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void UsageRecorder::run() {
  for (;;) {
    std::vector<session::FinishedModelRequest> batch;
    {
      std::unique_lock lock(mutex_);
      auto ready = [&] { return stopping_ || !queue_.empty(); };
      if (checkpoint_due_ && !wake_.wait_for(lock, options_.checkpoint_delay, ready)) {
        lock.unlock();
        checkpoint();
        lock.lock();
      }
      wake_.wait(lock, ready);
      if (queue_.empty() && stopping_) {
        lock.unlock();
        if (checkpoint_due_) checkpoint();
        return;
      }
      while (!queue_.empty() && batch.size() < options_.batch_limit) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    const std::size_t n = batch.size();
    write_batch(batch);
    {
      std::lock_guard lock(mutex_);
      written_ += n;
    }
    drained_.notify_all();
  }
}

void UsageRecorder::checkpoint() {
  checkpoint_due_ = false;
  auto store = analytics_store_handle();
  if (!store) return;
  try {
    store->checkpoint_analytics(dashboard_->data_dir());
    ++checkpoints_;
  } catch (const std::exception& e) {
    log::warn(kTarget, "analytics checkpoint failed", {{"error", e.what()}});
  }
}

void UsageRecorder::write_batch(std::vector<session::FinishedModelRequest>& batch) {
  try {
    auto store = analytics_store_handle();
    const auto catalog = dashboard_->catalog();
    std::vector<AnalyticsCallRecord> records;
    std::vector<UsageDashboard::RecordedCacheCount> cache_counts;
    records.reserve(batch.size());
    // Each request is let go as its record is made: a long reply is not kept twice.
    for (auto& request : batch) {
      std::optional<std::uint64_t> cache_count;
      AnalyticsCallRecord r = build_model_request_record(std::move(request), *catalog, &cache_count);
      if (is_synthetic_analytics_call(r.provider_name, r.model_id)) continue;
      cache_counts.push_back({r.id, cache_count});
      records.push_back(std::move(r));
    }
    if (records.empty()) return;
    if (!store) {
      // A wiring fault, not a passing failure: said every time, never dropped quietly.
      log::error(kTarget, "usage not recorded: analytics store not configured", {{"calls", records.size()}});
      failed_ += records.size();
      dashboard_->invalidate_caches();
      return;
    }
    std::string first_error;
    std::size_t refused = 0;
    {
      std::lock_guard writing(dashboard_->write_mutex());
      try {
        refused = store->record_analytics_calls(dashboard_->data_dir(), records, &first_error);
      } catch (const std::exception& e) {
        refused = records.size();
        first_error = e.what();
      }
    }
    ++batches_;
    checkpoint_due_ = true;
    recorded_ += records.size() - refused;
    failed_ += refused;
    if (refused != 0) {
      log::warn(kTarget, "failed to record model request usage", {{"count", refused}, {"error", first_error}});
      dashboard_->invalidate_caches();
    } else {
      dashboard_->requests_recorded(cache_counts);
    }
  } catch (const std::exception& e) {
    failed_ += batch.size();
    log::warn(kTarget, "failed to record model request usage", {{"error", e.what()}});
    dashboard_->invalidate_caches();
  }
}

}  // namespace vq::analytics
