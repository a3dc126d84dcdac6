// Second dispatch stage of the Connect services: model capabilities, usage, catalogue,
// queue, project files, attachments, pairing and memories. Each method is one row, tested in
// order against the method key; a call whose method has no row is left to the next stage.
#include "open/http/connect_dispatch.hpp"

namespace vq::http {

rt::Task<std::optional<Response>> connect_dispatch_middle(ConnectRequest) {
  // Its methods, each tested in turn against the method key, go here.
  co_return std::nullopt;
}

}  // namespace vq::http
