// The two server-streaming methods; their forwarders are in stream/connect_stream.cpp.
#include "open/http/connect/handlers.hpp"
#include "open/http/stream/connect_stream.hpp"

namespace vq::http::connect_methods {

rt::Task<Response> stream_chat(ConnectRequest req) { return start_connect_chat_stream(std::move(req)); }

rt::Task<Response> stream_events(ConnectRequest req) { co_return start_connect_event_stream(req); }

}  // namespace vq::http::connect_methods
