// The draft writer task: one per store at a time, started on demand on the process runtime.
// It batches the store's writes, coalescing each session's queued writes, runs every batch on
// the blocking pool and writes throttled drafts one flush delay after the first of them.
#include <chrono>
#include <mutex>
#include <optional>

#include "common/runtime/channel.hpp"
#include "common/runtime/runtime.hpp"
#include "infra/draft_store/draft_writer.hpp"

namespace vq::session::detail {

namespace {

using Clock = std::function<std::int64_t()>;
using Steady = std::chrono::steady_clock;

constexpr auto kGather = std::chrono::milliseconds(10);

struct WriterContext {
  std::shared_ptr<DraftMapState> map;
  SessionDbLocation location;
  Clock clock;
  Steady::duration flush_delay;
};

rt::Task<void> write_batch(std::shared_ptr<WriterContext> ctx, std::vector<DraftWriteCommand> batch) {
  if (batch.empty()) co_return;
  auto job = [ctx, batch = std::move(batch)]() mutable { write_draft_batch(ctx->location, std::move(batch)); };
  co_await rt::spawn_blocking(std::move(job));
}

// `settled_too`: a flush or the exit's write, not a deadline.
std::vector<DraftWriteCommand> pending_batch(WriterContext& ctx, bool settled_too) {
  std::vector<DraftWriteCommand> batch;
  for (auto& d : collect_pending_drafts(*ctx.map, ctx.clock(), settled_too))
    batch.push_back(DraftWriteCommand::persist(std::move(d)));
  return batch;
}

rt::Task<void> draft_writer_loop(rt::mpsc::Receiver<DraftWriteCommand> rx, std::shared_ptr<WriterContext> ctx) {
  std::optional<Steady::time_point> deadline;
  std::vector<std::function<void()>> waiting;
  for (;;) {
    std::optional<DraftWriteCommand> first;
    if (deadline) {
      const auto now = Steady::now();
      std::optional<std::optional<DraftWriteCommand>> got;
      if (now < *deadline) {
        auto next = rx.recv();
        got = co_await rt::timeout(*deadline - now, std::move(next));
      }
      if (!got) {
        deadline.reset();
        co_await write_batch(ctx, pending_batch(*ctx, false));
        continue;
      }
      first = std::move(*got);
    } else {
      first = co_await rx.recv();
    }
    if (!first) {
      // Every handle is gone: write what is still pending and end.
      co_await write_batch(ctx, pending_batch(*ctx, true));
      co_return;
    }

    std::vector<DraftWriteCommand> batch;
    bool schedule_requested = false;
    auto absorb = [&](DraftWriteCommand&& c) {
      switch (c.kind) {
        case DraftWriteCommand::Kind::ScheduleFlush:
          schedule_requested = true;
          break;
        case DraftWriteCommand::Kind::Flush:
          waiting.push_back(std::move(c.notify));
          break;
        default:
          add_to_batch(batch, std::move(c));
      }
    };
    absorb(std::move(*first));
    while (auto more = rx.try_recv()) absorb(std::move(*more));
    // A batch waits a moment for the commands that follow its first one (a turn's start sends
    // its empty draft just before the model is called): the row is written after the call
    // went out, not in its way. A waiting flush is served at once, and a lone flush request
    // sets its deadline at once.
    for (auto gathered = Steady::now() + kGather; waiting.empty() && !batch.empty();) {
      const auto now = Steady::now();
      if (now >= gathered) break;
      auto next = rx.recv();
      auto got = co_await rt::timeout(gathered - now, std::move(next));
      if (!got || !*got) break;
      absorb(std::move(**got));
    }

    if (!waiting.empty()) {
      deadline.reset();
      for (auto& c : pending_batch(*ctx, true)) add_to_batch(batch, std::move(c));
    } else {
      // A turn whose end began meanwhile stores its answer with all its draft holds.
      hold_back_settled(*ctx->map, batch);
    }
    co_await write_batch(ctx, std::move(batch));
    for (auto& notify : waiting) {
      if (notify) notify();
    }
    waiting.clear();
    if (schedule_requested && !deadline && any_pending(*ctx->map)) deadline = Steady::now() + ctx->flush_delay;
  }
}

}  // namespace

struct DraftWriterSlot::Impl {
  std::mutex mu;
  std::shared_ptr<WriterContext> ctx;
  std::optional<rt::mpsc::UnboundedSender<DraftWriteCommand>> tx;
  rt::JoinHandle<void> task;
};

DraftWriterSlot::DraftWriterSlot(std::shared_ptr<DraftMapState> map, SessionDbLocation location,
                                 std::function<std::int64_t()> clock, std::chrono::milliseconds flush_delay)
    : impl_(std::make_unique<Impl>()) {
  impl_->ctx = std::make_shared<WriterContext>(
      WriterContext{std::move(map), std::move(location), std::move(clock), flush_delay});
}

DraftWriterSlot::~DraftWriterSlot() = default;

bool DraftWriterSlot::ensure_running() {
  std::lock_guard lk(impl_->mu);
  if (impl_->tx && !impl_->tx->is_closed() && !impl_->task.is_finished()) return true;
  impl_->tx.reset();
  try {
    (void)rt::Runtime::current();
    auto [tx, rx] = rt::mpsc::unbounded_channel<DraftWriteCommand>();
    impl_->task = rt::spawn(draft_writer_loop(std::move(rx), impl_->ctx));
    impl_->tx = std::move(tx);
    return true;
  } catch (const std::exception&) {
    // No runtime (or it is shutting down): the store writes directly.
    return false;
  }
}

bool DraftWriterSlot::send(DraftWriteCommand command) {
  std::lock_guard lk(impl_->mu);
  return impl_->tx && impl_->tx->send(std::move(command));
}

}  // namespace vq::session::detail
