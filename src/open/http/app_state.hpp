#pragma once
// The state shared by every HTTP handler: handles to the daemon's long-lived services, built
// once by the start-up code and bound to the router. The router and its middleware never
// look inside; each handler takes what it needs. Services are added here as they are wired.
namespace vq::http {

struct AppState {};

}  // namespace vq::http
