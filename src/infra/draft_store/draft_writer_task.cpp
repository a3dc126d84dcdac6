// The draft writer task. Until the process runtime exists there is no task: the store
// writes directly on the caller's thread.
#include "infra/draft_store/draft_writer.hpp"

namespace vq::session::detail {

struct DraftWriterSlot::Impl {};

DraftWriterSlot::DraftWriterSlot(std::shared_ptr<DraftMapState>, SessionDbLocation, std::function<std::int64_t()>)
    : impl_(std::make_unique<Impl>()) {}
DraftWriterSlot::~DraftWriterSlot() = default;
bool DraftWriterSlot::ensure_running() { return false; }
bool DraftWriterSlot::send(DraftWriteCommand) { return false; }

}  // namespace vq::session::detail
